// The Win32 edges of the production-line additions: the console of the program that started
// this one and the unattended answer to a box; the local time and the production log are
// declared in production_file.h and implemented in production_win32.cpp.
#pragma once

#include <windows.h>

#include <string>

#include "brennix/production/production_file.h"

// Writes text (several lines if it holds line breaks, written as CR LF) and a line end to the console of the starting program: standard output when it
// was handed one (a pipe or a file), else the parent's console, attached on first use. Nothing
// happens when there is neither (started from a desktop shortcut). Any thread; lines written
// by several threads do not mix.
void ConsoleWriteLine(const std::string& text);

// The button an unattended run takes for a box of MB_ type: the one that changes nothing
// (No, Cancel, Abort), OK when there is no other.
int UnattendedAnswer(UINT type);
