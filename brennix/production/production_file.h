// The production log file and the local time its lines carry: one declaration for both
// programs. win32/production_win32.cpp implements it for Brennix.exe (LockFileEx),
// posix/production_posix.cpp for the native flasher (a whole-file record lock, which Wine also gives LockFileEx, so the two
// programs may share one file); a build links exactly one of them.
#pragma once

#include <string>

// The local time now, as LocalTimeText writes it.
std::string LocalTimeNow();

// The production log: a CSV file that every process told to appends to. Each line goes out
// with one write while the whole file is locked, then is flushed: processes side by side (and
// the threads of the native flasher's gang, each line on its own open of the file) never mix or
// lose lines, and whoever finds the file empty writes the header first. Append keeps no state,
// so one object may be shared by threads.
class CProductionLog {
 public:
  // path empty: the log is off.
  void SetPath(const std::string& path) { m_path = path; }
  const std::string& Path() const { return m_path; }
  bool Enabled() const { return !m_path.empty(); }

  // Appends line (ending in CR LF). False when the file could not be opened, locked within a
  // few seconds or written; error then names the call that failed and its error number.
  bool Append(const std::string& line, std::string& error) const;

 private:
  std::string m_path;
};
