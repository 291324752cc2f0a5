// CPosixSerialPort against a pty pair made here (the test holds the master, the port opens the
// slave) and, for a lost line, against the virtual target killed under it.
#include "brennix/link/posix/posix_port.h"
#include "brennix/link/rx_buffer.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;
using Clock = std::chrono::steady_clock;

Bytes B(const std::string& s) { return Bytes(s.begin(), s.end()); }

int MsSince(Clock::time_point t) {
  return static_cast<int>(
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count());
}

// Writes everything to a non-blocking descriptor, waiting for room with poll.
bool WriteAll(int fd, const Bytes& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t w = write(fd, bytes.data() + done, bytes.size() - done);
    if (w > 0) {
      done += static_cast<size_t>(w);
    } else if (w < 0 && errno == EAGAIN) {
      pollfd p{fd, POLLOUT, 0};
      if (poll(&p, 1, 10000) <= 0) return false;
    } else if (!(w < 0 && errno == EINTR)) {
      return false;
    }
  }
  return true;
}

// Reads exactly `n` bytes within `ms`; fewer when the time is up or the descriptor fails.
Bytes ReadExactly(int fd, size_t n, int ms) {
  Bytes r;
  const Clock::time_point start = Clock::now();
  uint8_t chunk[4096];
  while (r.size() < n) {
    int left = ms - MsSince(start);
    if (left <= 0) break;
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, left) <= 0) break;
    ssize_t got = read(fd, chunk, std::min(sizeof chunk, n - r.size()));
    if (got > 0) {
      r.insert(r.end(), chunk, chunk + got);
    } else if (!(got < 0 && (errno == EAGAIN || errno == EINTR))) {
      break;
    }
  }
  return r;
}

// A pty pair: the test plays the device on the master; the slave path is the port's device.
class PosixPortTest : public ::testing::Test {
protected:
  void SetUp() override {
    master_ = posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(master_, 0) << std::strerror(errno);
    ASSERT_EQ(grantpt(master_), 0);
    ASSERT_EQ(unlockpt(master_), 0);
    char name[128] = {};
    ASSERT_EQ(ptsname_r(master_, name, sizeof name), 0);
    slave_ = name;
    char tmpl[] = "/tmp/brx-posix-port-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    CloseMaster();
    std::system(("rm -rf " + dir_).c_str());
  }
  void CloseMaster() {
    if (master_ >= 0) close(master_);
    master_ = -1;
  }

  int master_ = -1;
  std::string slave_;
  std::string dir_;
};

// ---- Opening ----

TEST_F(PosixPortTest, OpenIsRefusedWithAMessageThatSaysWhatToDo) {
  const std::string file = dir_ + "/plain-file";
  close(open(file.c_str(), O_CREAT | O_WRONLY, 0600));
  struct Case {
    const char* name;
    std::string path;
    int baud;
    const char* says;
    const char* call;  // the call and errno the text ends with
  } cases[] = {
      {"no such device", dir_ + "/ttyUSB7", 115200,
       ": does not exist; check the cable and the device name", "(open: errno 2, "},
      {"regular file", file, 115200, ": is not a serial port; name a serial device",
       "(ioctl(TIOCEXCL): errno 25, "},
      {"directory", dir_, 115200, ": is not a serial port", "(open: errno 21, "},
      {"baud 9600", slave_, 9600, ": baud rate 9600 is not supported; use 57600 or 115200",
       "(Open)"},
      {"baud 0", slave_, 0, ": baud rate 0 is not supported; use 57600 or 115200", "(Open)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CPosixSerialPort port;
    EXPECT_FALSE(port.Open(c.path, c.baud));
    EXPECT_FALSE(port.IsOpen());
    EXPECT_TRUE(port.LastError().Failed());
    const std::string& text = port.FailureText();
    EXPECT_EQ(text.rfind(c.path + c.says, 0), 0u) << text;
    EXPECT_NE(text.find(c.call), std::string::npos) << text;
  }
  // A refused open holds nothing: the device opens at once afterwards.
  CPosixSerialPort port;
  EXPECT_TRUE(port.Open(slave_, 115200)) << port.FailureText();
  EXPECT_TRUE(port.FailureText().empty());
}

TEST_F(PosixPortTest, OpenLeavesTheLineRawAtTheChosenRate) {
  for (auto [baud, speed] : {std::pair{57600, B57600}, std::pair{115200, B115200}}) {
    SCOPED_TRACE(baud);
    CPosixSerialPort port;
    ASSERT_TRUE(port.Open(slave_, baud)) << port.FailureText();
    // On Linux the master reports the slave's settings.
    termios t{};
    ASSERT_EQ(tcgetattr(master_, &t), 0);
    EXPECT_EQ(cfgetospeed(&t), speed);
    EXPECT_EQ(cfgetispeed(&t), speed);
    EXPECT_EQ(t.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));
    EXPECT_EQ(t.c_cflag & (PARENB | CSTOPB | CRTSCTS), 0u);
    EXPECT_EQ(t.c_cflag & (CREAD | CLOCAL), static_cast<tcflag_t>(CREAD | CLOCAL));
    EXPECT_EQ(t.c_iflag & (IXON | IXOFF | IXANY | ICRNL | INLCR | IGNCR | ISTRIP), 0u);
    EXPECT_EQ(t.c_oflag & OPOST, 0u);
    EXPECT_EQ(t.c_lflag & (ICANON | ECHO | ISIG | IEXTEN), 0u);
  }
}

TEST_F(PosixPortTest, SecondOpenerIsToldThePortIsBusy) {
  const std::string link = dir_ + "/port-link";
  ASSERT_EQ(symlink(slave_.c_str(), link.c_str()), 0);
  const char* busy = ": busy: another program has the port open; close it and try again";
  CPosixSerialPort first;
  ASSERT_TRUE(first.Open(slave_, 115200)) << first.FailureText();

  struct Case {
    const char* name;
    std::string path;
    bool otherProcess;
  } cases[] = {
      {"same path, second object", slave_, false},
      {"through a symlink, second object", link, false},
      {"same path, another process", slave_, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.otherProcess) {
      pid_t pid = fork();
      ASSERT_GE(pid, 0);
      if (pid == 0) {
        CPosixSerialPort second;
        const bool opened = second.Open(c.path, 115200);
        const bool saysBusy = second.FailureText().rfind(c.path + busy, 0) == 0;
        _exit(opened ? 1 : saysBusy ? 0 : 2);
      }
      int status = 0;
      ASSERT_EQ(waitpid(pid, &status, 0), pid);
      ASSERT_TRUE(WIFEXITED(status));
      EXPECT_EQ(WEXITSTATUS(status), 0) << "1: it opened, 2: the text did not say busy";
    } else {
      CPosixSerialPort second;
      EXPECT_FALSE(second.Open(c.path, 115200));
      EXPECT_FALSE(second.IsOpen());
      EXPECT_EQ(second.FailureText().rfind(c.path + busy, 0), 0u) << second.FailureText();
    }
  }

  // The refused openers left the first one's line alone: both directions still work.
  ASSERT_TRUE(WriteAll(master_, B("ok")));
  Bytes got;
  EXPECT_EQ(first.Receive(got, 2, 5000, -1), RxResult::Done);
  EXPECT_EQ(got, B("ok"));
  ASSERT_TRUE(first.Write(B("hi").data(), 2));
  EXPECT_EQ(ReadExactly(master_, 2, 5000), B("hi"));

  // Closing hands the port over.
  first.Close();
  CPosixSerialPort second;
  EXPECT_TRUE(second.Open(link, 115200)) << second.FailureText();
}

// ---- Bytes ----

TEST_F(PosixPortTest, EveryByteValuePassesUntouchedBothWays) {
  Bytes all(256);
  for (int i = 0; i < 256; ++i) all[i] = static_cast<uint8_t>(i);
  // The values a cooked tty would eat or change: NUL, XON, XOFF, CR, LF, ^C, ^\, DEL, ^D.
  const Bytes control = {0x00, 0x11, 0x13, 0x0D, 0x0A, 0x03, 0x1C, 0x7F, 0x04, 0x0D, 0x0A, 0xFF};
  Bytes big(300 * 1024);
  uint32_t x = 12345;
  for (uint8_t& b : big) b = static_cast<uint8_t>((x = x * 1103515245u + 12345u) >> 16);

  CPosixSerialPort port;
  ASSERT_TRUE(port.Open(slave_, 115200)) << port.FailureText();
  for (const Bytes* payload : std::initializer_list<const Bytes*>{&all, &control, &big}) {
    SCOPED_TRACE(payload->size());
    // Device to port: larger than the tty's queues, so the writer waits on the reader.
    std::atomic<bool> wrote{false};
    std::thread device([&] { wrote = WriteAll(master_, *payload); });
    Bytes got;
    EXPECT_EQ(port.Receive(got, payload->size(), 10000, -1), RxResult::Done);
    device.join();
    EXPECT_TRUE(wrote);
    EXPECT_TRUE(got == *payload);

    // Port to device: Write has to wait for room on the big one.
    Bytes seen;
    std::thread reader([&] { seen = ReadExactly(master_, payload->size(), 10000); });
    EXPECT_TRUE(port.Write(payload->data(), payload->size())) << port.FailureText();
    reader.join();
    EXPECT_TRUE(seen == *payload) << seen.size() << " bytes seen";
  }
}

// ---- Receive ----

struct Step {
  size_t count;
  bool line;
  RxResult result;
  const char* bytes;  // expected out ("" with any result but Done)
  size_t length;      // of `bytes`, which may hold NUL
};
constexpr int kMissMs = 100;  // how long a step that must time out waits

TEST_F(PosixPortTest, ReceiveTakesCountsLinesAndLeavesTheRestForTheNextCall) {
  struct Case {
    const char* name;
    std::string input;  // written by the device in one write, before the steps
    std::vector<Step> steps;
  } cases[] = {
      {"count, then the rest",
       "123456",
       {{2, false, RxResult::Done, "12", 2},
        {4, false, RxResult::Done, "3456", 4},
        {1, false, RxResult::TimedOut, "", 0},
        {0, false, RxResult::Done, "", 0}}},
      {"lines end at CR or NUL, not LF",
       std::string("AB\rC\nD\0EF", 9),
       {{0, true, RxResult::Done, "AB\r", 3},
        {0, true, RxResult::Done, "C\nD\0", 4},
        {0, true, RxResult::TimedOut, "", 0},
        {2, false, RxResult::Done, "EF", 2}}},
      {"count 0 takes what is there",
       "xyz",
       {{1, false, RxResult::Done, "x", 1}, {0, false, RxResult::Done, "yz", 2}}},
      {"a short count times out and keeps its bytes",
       "ab",
       {{3, false, RxResult::TimedOut, "", 0}, {2, false, RxResult::Done, "ab", 2}}},
      {"a line after a count, from the leftovers",
       "12\r34\r",
       {{1, false, RxResult::Done, "1", 1},
        {0, true, RxResult::Done, "2\r", 2},
        {7, true, RxResult::Done, "34\r", 3}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CPosixSerialPort port;
    ASSERT_TRUE(port.Open(slave_, 115200)) << port.FailureText();
    ASSERT_TRUE(WriteAll(master_, B(c.input)));
    for (size_t i = 0; i < c.steps.size(); ++i) {
      const Step& s = c.steps[i];
      SCOPED_TRACE("step " + std::to_string(i));
      Bytes out = B("stale");
      const int timeout = s.result == RxResult::TimedOut ? kMissMs : 5000;
      EXPECT_EQ(port.Receive(out, s.count, timeout, -1, s.line), s.result);
      EXPECT_EQ(out, Bytes(s.bytes, s.bytes + s.length));
    }
    EXPECT_EQ(port.Buffered(), 0u);
  }
}

TEST_F(PosixPortTest, TimeOutsWaitTheirTimeAndNoLonger) {
  CPosixSerialPort port;
  ASSERT_TRUE(port.Open(slave_, 115200)) << port.FailureText();
  for (int ms : {0, 200}) {
    SCOPED_TRACE(ms);
    Bytes out;
    const Clock::time_point start = Clock::now();
    EXPECT_EQ(port.Receive(out, 1, ms, -1), RxResult::TimedOut);
    const int took = MsSince(start);
    EXPECT_GE(took, ms);
    EXPECT_LT(took, ms + 2000);
    EXPECT_TRUE(out.empty());
    EXPECT_FALSE(port.PortFailed());
  }
}

TEST_F(PosixPortTest, StopDescriptorEndsTheWait) {
  enum How { kSetBefore, kSetByAnotherThread, kWriterClosed };
  struct Case {
    const char* name;
    How how;
  } cases[] = {
      {"stop already set", kSetBefore},
      {"stop set while waiting", kSetByAnotherThread},
      {"stop pipe's writer closed", kWriterClosed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CPosixSerialPort port;
    ASSERT_TRUE(port.Open(slave_, 115200)) << port.FailureText();
    int stop[2];
    ASSERT_EQ(pipe2(stop, O_CLOEXEC), 0);
    ASSERT_TRUE(WriteAll(master_, B("ab")));
    std::thread setter;
    if (c.how == kSetBefore) {
      ASSERT_EQ(write(stop[1], "s", 1), 1);
    }
    if (c.how == kWriterClosed) close(stop[1]);
    // The order against the Receive below does not matter: either way the wait must end.
    if (c.how == kSetByAnotherThread) setter = std::thread([&] { (void)!write(stop[1], "s", 1); });

    Bytes out;
    const Clock::time_point start = Clock::now();
    EXPECT_EQ(port.Receive(out, 3, -1, stop[0]), RxResult::Stopped);
    EXPECT_LT(MsSince(start), 2000);
    EXPECT_TRUE(out.empty());
    if (setter.joinable()) setter.join();

    // The stop left the bytes buffered, and a request they meet is met despite the stop.
    EXPECT_EQ(port.Receive(out, 2, 0, stop[0]), RxResult::Done);
    EXPECT_EQ(out, B("ab"));
    close(stop[0]);
    if (c.how != kWriterClosed) close(stop[1]);
  }
}

// A device that chatters while the port waits for a line, as a target may while the host waits
// for its result line: megabytes without a line end. Each wait still ends at its limit, the
// buffer never holds more than a line's worth, what it drops is counted, and the line that
// finally ends gets its first bytes, as the cut of a received line would keep them.
TEST_F(PosixPortTest, NoiseDuringALineWaitIsBoundedAndTheLimitStillEndsEachWait) {
  constexpr size_t kNoise = 4 << 20;
  Bytes noise(kNoise);
  for (size_t i = 0; i < kNoise; ++i) noise[i] = static_cast<uint8_t>('a' + i % 26);
  CPosixSerialPort port;
  ASSERT_TRUE(port.Open(slave_, 115200)) << port.FailureText();
  std::atomic<bool> wrote{false};
  std::thread device([&] { wrote = WriteAll(master_, noise); });
  const Clock::time_point start = Clock::now();
  size_t largest = 0;
  while (port.Buffered() + port.DroppedBytes() < kNoise && MsSince(start) < 60000) {
    Bytes out;
    EXPECT_EQ(port.Receive(out, 0, 50, -1, true), RxResult::TimedOut);
    largest = std::max(largest, port.Buffered());
    if (largest > LINK_MAX_LINE_CHARS) break;
  }
  device.join();
  EXPECT_LE(largest, LINK_MAX_LINE_CHARS) << "the buffer grew with the noise";
  ASSERT_TRUE(wrote);
  ASSERT_EQ(port.Buffered() + port.DroppedBytes(), kNoise) << "not all of the noise arrived";
  EXPECT_EQ(port.DroppedBytes(), kNoise - LINK_MAX_LINE_CHARS);

  ASSERT_TRUE(WriteAll(master_, B("\r")));
  Bytes line;
  ASSERT_EQ(port.Receive(line, 0, 5000, -1, true), RxResult::Done);
  Bytes expected(noise.begin(), noise.begin() + LINK_MAX_LINE_CHARS);
  expected.push_back('\r');
  EXPECT_TRUE(line == expected) << line.size() << " bytes";
  EXPECT_EQ(port.Buffered(), 0u);
}

// ---- Stalls and lost lines ----

TEST_F(PosixPortTest, WriteGivesUpOnADeviceThatTakesNothingAndStaysUsable) {
  CPosixSerialPort port;
  ASSERT_TRUE(port.Open(slave_, 115200)) << port.FailureText();
  port.SetWriteStallMs(300);
  // Far more than the pty's queues hold while the device reads nothing.
  const Bytes flood(16 * 1024 * 1024, 0x55);
  const Clock::time_point start = Clock::now();
  EXPECT_FALSE(port.Write(flood.data(), flood.size()));
  EXPECT_LT(MsSince(start), 10000);
  EXPECT_NE(port.FailureText().find(": the device took no data for 300 ms;"), std::string::npos)
      << port.FailureText();
  EXPECT_FALSE(port.PortFailed());

  // Once the device reads again, writes go through.
  uint8_t sink[65536];
  while (read(master_, sink, sizeof sink) > 0) {
  }
  EXPECT_TRUE(port.Write(B("Z").data(), 1)) << port.FailureText();
}

TEST_F(PosixPortTest, HangUpIsReportedAfterTheBytesThatCameBeforeIt) {
  CPosixSerialPort port;
  ASSERT_TRUE(port.Open(slave_, 115200)) << port.FailureText();
  ASSERT_TRUE(WriteAll(master_, B("123456")));
  Bytes out;
  ASSERT_EQ(port.Receive(out, 2, 5000, -1), RxResult::Done);
  ASSERT_EQ(out, B("12"));

  CloseMaster();  // the cable is pulled
  // Bytes that arrived before the loss come first, also with count 0.
  EXPECT_EQ(port.Receive(out, 3, 5000, -1), RxResult::Done);
  EXPECT_EQ(out, B("345"));
  EXPECT_EQ(port.Receive(out, 0, 5000, -1), RxResult::Done);
  EXPECT_EQ(out, B("6"));

  const Clock::time_point start = Clock::now();
  EXPECT_EQ(port.Receive(out, 1, 10000, -1), RxResult::PortFailed);
  EXPECT_LT(MsSince(start), 2000);
  EXPECT_TRUE(out.empty());
  EXPECT_TRUE(port.PortFailed());
  EXPECT_EQ(port.FailureText().rfind(slave_ + ": the line hung up or the device was unplugged;", 0),
            0u)
      << port.FailureText();
  // Nothing more comes: every kind of request and a write say so at once.
  EXPECT_EQ(port.Receive(out, 0, 10000, -1), RxResult::PortFailed);
  EXPECT_EQ(port.Receive(out, 0, 10000, -1, true), RxResult::PortFailed);
  EXPECT_FALSE(port.Write(B("x").data(), 1));
}

TEST_F(PosixPortTest, HangUpEndsAWaitInProgress) {
  for (bool writing : {false, true}) {
    SCOPED_TRACE(writing ? "while writing" : "while receiving");
    if (master_ < 0) {
      SetUp();
    }
    CPosixSerialPort port;
    ASSERT_TRUE(port.Open(slave_, 115200)) << port.FailureText();
    std::atomic<int64_t> closedAt{0};
    // Whether the close lands before or during the wait, the result must be the same.
    std::thread puller([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      closedAt = Clock::now().time_since_epoch().count();
      CloseMaster();
    });
    if (writing) {
      const Bytes flood(16 * 1024 * 1024, 0xAA);  // fills the queues, then waits for room
      EXPECT_FALSE(port.Write(flood.data(), flood.size()));
    } else {
      Bytes out;
      EXPECT_EQ(port.Receive(out, 1, 30000, -1), RxResult::PortFailed);
    }
    const int64_t returnedAt = Clock::now().time_since_epoch().count();
    puller.join();
    EXPECT_TRUE(port.PortFailed()) << port.FailureText();
    EXPECT_LT(std::chrono::duration_cast<std::chrono::milliseconds>(
                  Clock::duration(returnedAt - closedAt.load()))
                  .count(),
              2000);
    std::system(("rm -rf " + dir_).c_str());
  }
}

#ifdef BRX_VTARGET_BIN
// The virtual target owns the pty here; killing it is a lost line as a vanished device shows it.
TEST_F(PosixPortTest, KilledTargetIsALostLine) {
  const std::string link = dir_ + "/vt-port";
  const std::string ctl = dir_ + "/vt-ctl";
  int said[2];
  ASSERT_EQ(pipe2(said, O_CLOEXEC), 0);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    dup2(said[1], STDERR_FILENO);
    execl(BRX_VTARGET_BIN, BRX_VTARGET_BIN, ("--link=" + link).c_str(),
          ("--control-link=" + ctl).c_str(), "--log=/dev/null", static_cast<char*>(nullptr));
    _exit(127);
  }
  close(said[1]);
  // It says "ready" once it watches the pty for the host's open; an open before that would go
  // unseen and get no announcement.
  std::string told;
  const Clock::time_point start = Clock::now();
  while (told.find("ready on") == std::string::npos && MsSince(start) < 10000) {
    pollfd p{said[0], POLLIN, 0};
    if (poll(&p, 1, 10000 - MsSince(start)) <= 0) break;
    char text[512];
    ssize_t n = read(said[0], text, sizeof text);
    if (n <= 0) break;
    told.append(text, static_cast<size_t>(n));
  }
  close(said[0]);
  ASSERT_NE(told.find("ready on"), std::string::npos) << told;
  struct stat st;
  ASSERT_EQ(lstat(link.c_str(), &st), 0) << "the virtual target made no link";

  CPosixSerialPort port;
  ASSERT_TRUE(port.Open(link, 115200)) << port.FailureText();
  Bytes out;
  EXPECT_EQ(port.Receive(out, 1, 5000, -1), RxResult::Done);
  EXPECT_EQ(out, B("D"));  // its announcement: 1024-byte blocks

  ASSERT_EQ(kill(pid, SIGKILL), 0);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  const Clock::time_point lost = Clock::now();
  EXPECT_EQ(port.Receive(out, 1, 10000, -1), RxResult::PortFailed);
  EXPECT_LT(MsSince(lost), 2000);
  EXPECT_NE(port.FailureText().find("the line hung up or the device was unplugged"),
            std::string::npos)
      << port.FailureText();

  // The name now leads nowhere, and the next open says so.
  CPosixSerialPort again;
  EXPECT_FALSE(again.Open(link, 115200));
  EXPECT_EQ(again.FailureText().rfind(link + ": does not exist;", 0), 0u) << again.FailureText();
}
#endif

}  // namespace
