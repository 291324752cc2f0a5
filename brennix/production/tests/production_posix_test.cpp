// The POSIX production log: writers in threads and in other processes append to one file at
// once; the file must hold the header exactly once, first, and every line whole. And the local
// time's form.
#include "brennix/production/production_file.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "brennix/production/production_log.h"

namespace {

namespace fs = std::filesystem;

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// A line long enough that a torn write would show (several KiB, over a pipe buffer's atomic
// size), tagged with its writer and number.
std::string TaggedLine(int writer, int number) {
  CLogRecord record;
  record.time = "2026-01-02T03:04:05+00:00";
  record.kind = "item";
  record.port = "/dev/ttyUSB" + std::to_string(writer);
  record.file = "w" + std::to_string(writer) + "-n" + std::to_string(number);
  record.message = std::string(6000, static_cast<char>('a' + writer % 26));
  return ProductionLogLine(record);
}

void WriteLines(const std::string& path, int writer, int count) {
  CProductionLog log;
  log.SetPath(path);
  for (int i = 0; i < count; ++i) {
    std::string error;
    ASSERT_TRUE(log.Append(TaggedLine(writer, i), error)) << error;
  }
}

TEST(ProductionPosix, WritersInThreadsAndProcessesNeverMixLinesOrRepeatTheHeader) {
  const fs::path dir = fs::temp_directory_path() / ("brx-log-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  const std::string path = (dir / "line.csv").string();
  constexpr int kLines = 40;

  // Two processes with two threads each: the file lock must hold between processes and between
  // the threads of one.
  std::vector<pid_t> children;
  for (int process = 0; process < 2; ++process) {
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      std::thread a([&] { WriteLines(path, process * 2, kLines); });
      std::thread b([&] { WriteLines(path, process * 2 + 1, kLines); });
      a.join();
      b.join();
      ::_exit(::testing::Test::HasFailure() ? 1 : 0);
    }
    children.push_back(pid);
  }
  std::thread local([&] { WriteLines(path, 4, kLines); });
  WriteLines(path, 5, kLines);
  local.join();
  for (const pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }

  const std::string text = ReadFile(path);
  const std::string header = ProductionLogHeader();
  ASSERT_EQ(text.compare(0, header.size(), header), 0) << text.substr(0, 200);
  std::map<std::string, int> seen;
  size_t at = header.size();
  int lines = 0;
  while (at < text.size()) {
    const size_t end = text.find("\r\n", at);
    ASSERT_NE(end, std::string::npos) << "a line without its end at byte " << at;
    const std::string line = text.substr(at, end + 2 - at);
    at = end + 2;
    ++lines;
    const std::smatch found = [&] {
      std::smatch m;
      std::regex_search(line, m, std::regex(",w([0-9]+)-n([0-9]+),"));
      return m;
    }();
    ASSERT_EQ(found.size(), 3u) << line.substr(0, 120);
    const int writer = std::stoi(found[1]);
    const int number = std::stoi(found[2]);
    EXPECT_EQ(line, TaggedLine(writer, number)) << "a line was cut or mixed";
    ++seen[found[0]];
  }
  EXPECT_EQ(lines, 6 * kLines);
  EXPECT_EQ(seen.size(), static_cast<size_t>(6 * kLines)) << "a line was written twice";
  fs::remove_all(dir);
}

// Brennix.exe under Wine locks the log with LockFileEx, which Wine turns into a POSIX record
// lock of the file: a writer that took a lock of another kind (flock) would write beside it.
// A record lock held by another process keeps every line out until it is let go.
TEST(ProductionPosix, ARecordLockOfAnotherProcessKeepsTheLineOut) {
  const fs::path dir = fs::temp_directory_path() / ("brx-lock-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  const std::string path = (dir / "line.csv").string();
  int ready[2], release[2];
  ASSERT_EQ(::pipe(ready), 0);
  ASSERT_EQ(::pipe(release), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT, 0666);
    struct flock whole{};
    whole.l_type = F_WRLCK;
    whole.l_whence = SEEK_SET;
    const bool locked = fd >= 0 && ::fcntl(fd, F_SETLK, &whole) == 0;
    const char byte = locked ? 'L' : 'F';
    if (::write(ready[1], &byte, 1) != 1) ::_exit(2);
    char go;
    if (::read(release[0], &go, 1) != 1) ::_exit(2);
    ::_exit(0);  // the lock goes with the process
  }
  char state = 0;
  ASSERT_EQ(::read(ready[0], &state, 1), 1);
  ASSERT_EQ(state, 'L') << "the other process could not lock the file";

  CProductionLog log;
  log.SetPath(path);
  std::string error;
  EXPECT_FALSE(log.Append(TaggedLine(1, 1), error));
  EXPECT_NE(error.find("F_OFD_SETLK"), std::string::npos) << error;
  EXPECT_EQ(ReadFile(path), "");

  ASSERT_EQ(::write(release[1], "g", 1), 1);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(log.Append(TaggedLine(1, 2), error)) << error;
  EXPECT_EQ(ReadFile(path), ProductionLogHeader() + TaggedLine(1, 2));
  for (int fd : {ready[0], ready[1], release[0], release[1]}) ::close(fd);
  fs::remove_all(dir);
}

TEST(ProductionPosix, AppendSaysWhichCallFailed) {
  CProductionLog log;
  log.SetPath("/nonexistent-folder-of-brennix/line.csv");
  std::string error;
  EXPECT_FALSE(log.Append("x\r\n", error));
  EXPECT_EQ(error.rfind("open failed, errno ", 0), 0u) << error;
}

// A line's log names its displays' serial numbers: under a umask of 000 it is still not every
// local user's to read or change; a log that exists keeps the mode its owner gave it.
TEST(ProductionPosix, ALogItCreatesIs0640WhateverTheUmask) {
  const fs::path dir = fs::temp_directory_path() / ("brx-log-mode-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  const std::string created = (dir / "new.csv").string();
  const std::string existing = (dir / "old.csv").string();
  ::close(::open(existing.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
  const mode_t previous = ::umask(0);
  CProductionLog log;
  std::string error;
  log.SetPath(created);
  const bool wroteNew = log.Append("x\r\n", error);
  log.SetPath(existing);
  const bool wroteOld = log.Append("x\r\n", error);
  ::umask(previous);
  ASSERT_TRUE(wroteNew && wroteOld) << error;
  EXPECT_EQ(fs::status(created).permissions(),
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  EXPECT_EQ(fs::status(existing).permissions(), fs::perms::owner_read | fs::perms::owner_write);
  fs::remove_all(dir);
}

TEST(ProductionPosix, LocalTimeHasDateTimeAndOffset) {
  const char* previous = std::getenv("TZ");
  const std::string saved = previous ? previous : "";
  // A zone without summer time, so the offset is known whatever the date.
  ::setenv("TZ", "<+0530>-5:30", 1);
  ::tzset();
  const std::string now = LocalTimeNow();
  if (previous) {
    ::setenv("TZ", saved.c_str(), 1);
  } else {
    ::unsetenv("TZ");
  }
  ::tzset();
  EXPECT_TRUE(std::regex_match(now, std::regex("[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:"
                                               "[0-9]{2}\\+05:30")))
      << now;
}

}  // namespace
