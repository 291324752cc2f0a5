// The few places where the description and file list models meet the platform: case rules for
// names and keys, the process's current folder, and the search for files by pattern. Windows
// follows the ANSI code page (description_platform_win32.cpp); the native build, which serves
// tests and fuzzing only, uses ASCII rules and POSIX calls (description_platform_posix.cpp).
// Everything here runs on the main dialog's thread.
#pragma once

#include <string>
#include <vector>

// Upper-case copy of text under the platform's case rules (Windows: the ANSI code page, so
// accented letters and double-byte characters convert as the system converts them).
std::string TextUpper(std::string text);

// Lower-case copy of text under the same rules.
std::string TextLower(std::string text);

// TRUE when a and b are the same text ignoring case, under the same rules. Used for section
// names, keys, file names and the words "Firmware" and "Enable".
bool TextEqualNoCase(const std::string& a, const std::string& b);

// Makes dir the process's current folder. False when the platform refuses (missing folder,
// no access). Relative names of firmware files resolve against it during a flash run.
bool ChangeCurrentFolder(const std::string& dir);

// The current folder, or an empty text when it cannot be read. Tests use it to restore the
// folder they changed.
std::string GetCurrentFolder();

// Names (name and extension, no folder) of the files matching pattern, a folder followed
// directly by a wildcard name such as "*.inf", in the order the file system returns them.
// Folders are not returned. An empty list when the folder does not exist or nothing matches.
std::vector<std::string> FindFileNames(const std::string& pattern);
