// The POSIX edges of the production-line additions, for the native command-line flasher: the
// local time, and appending to the production log that several processes (and the threads of a
// gang) share. The same names and contract as production_win32.h, which the Windows program
// links instead; the two never meet in one build.
#pragma once

#include <string>

// The local time now, as LocalTimeText writes it (offset from the C library's time zone).
std::string LocalTimeNow();

// The production log: a CSV file that every process told to appends to. Each line goes out
// with one write while the file is locked (a record lock of the whole file on its own open, so
// threads of one process exclude each other as other processes do, and so does Brennix.exe under
// Wine), then is synced: processes and threads side by side never mix or lose lines, and
// whoever finds the file empty writes the header first.
// Any thread; one object may be shared.
class CProductionLog {
 public:
  // path empty: the log is off.
  void SetPath(const std::string& path) { m_path = path; }
  const std::string& Path() const { return m_path; }
  bool Enabled() const { return !m_path.empty(); }

  // Appends line (ending in CR LF). False when the file could not be opened, locked within
  // about five seconds or written; error then names the call that failed and its errno.
  bool Append(const std::string& line, std::string& error) const;

 private:
  std::string m_path;
};
