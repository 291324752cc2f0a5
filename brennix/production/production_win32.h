// The Win32 edges of the production-line additions: the console of the program that started
// this one, the local time, appending to the production log shared by several copies, and
// the unattended answer to a box.
#pragma once

#include <windows.h>

#include <string>

// Writes text (several lines if it holds line breaks, written as CR LF) and a line end to the console of the starting program: standard output when it
// was handed one (a pipe or a file), else the parent's console, attached on first use. Nothing
// happens when there is neither (started from a desktop shortcut). Any thread; lines written
// by several threads do not mix.
void ConsoleWriteLine(const std::string& text);

// The local time now, as LocalTimeText writes it.
std::string LocalTimeNow();

// The production log: a CSV file that every copy told to appends to. Each line is written
// with one write while the whole file is locked, and flushed, so that copies side by side
// never mix or lose lines; the header is written by whoever finds the file empty.
// Dialog thread.
class CProductionLog {
 public:
  // path empty: the log is off.
  void SetPath(const std::string& path) { m_path = path; }
  const std::string& Path() const { return m_path; }
  bool Enabled() const { return !m_path.empty(); }

  // Appends line (ending in CR LF). False when the file could not be opened, locked within a
  // few seconds or written; error then says which call failed and why.
  bool Append(const std::string& line, std::string& error) const;

 private:
  std::string m_path;
};

// The button an unattended run takes for a box of MB_ type: the one that changes nothing
// (No, Cancel, Abort), OK when there is no other.
int UnattendedAnswer(UINT type);
