// The virtual COM port relay must carry every byte unchanged and in order, both ways at once,
// and survive one side being closed and opened again (programs open their port many times).
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

class VcomRelay : public ::testing::Test {
protected:
  void SetUp() override {
    char tmpl[] = "/tmp/brx-vcom-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    a_ = dir_ + "/a";
    b_ = dir_ + "/b";
    pid_ = fork();
    ASSERT_GE(pid_, 0);
    if (pid_ == 0) {
      std::string pair = a_ + ":" + b_;
      execl(BRX_PYTHON3, BRX_PYTHON3, BRX_VCOM_SCRIPT, "--pair", pair.c_str(), (char*)nullptr);
      _exit(127);
    }
    for (int i = 0; i < 200; ++i) {
      struct stat st;
      if (stat(a_.c_str(), &st) == 0 && stat(b_.c_str(), &st) == 0) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    FAIL() << "vcom.py did not make its endpoints";
  }
  void TearDown() override {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      int status = 0;
      waitpid(pid_, &status, 0);
      EXPECT_TRUE(WIFEXITED(status)) << "relay did not end on SIGTERM";
    }
    struct stat st;
    EXPECT_NE(lstat(a_.c_str(), &st), 0) << "endpoint link left behind";
    rmdir(dir_.c_str());
  }

  std::string dir_, a_, b_;
  pid_t pid_ = -1;
};

std::vector<uint8_t> RandomBytes(size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::vector<uint8_t> v(n);
  for (auto& b : v) b = static_cast<uint8_t>(gen());
  return v;
}

// Writes all of `out` to wfd while reading `want` bytes from rfd; returns what was read.
std::vector<uint8_t> Exchange(int wfd, const std::vector<uint8_t>& out, int rfd, size_t want) {
  std::vector<uint8_t> got;
  size_t sent = 0;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while ((sent < out.size() || got.size() < want) && std::chrono::steady_clock::now() < deadline) {
    pollfd p[2] = {{wfd, short(sent < out.size() ? POLLOUT : 0), 0}, {rfd, POLLIN, 0}};
    if (poll(p, 2, 100) <= 0) continue;
    if (p[0].revents & POLLOUT) {
      ssize_t n = write(wfd, out.data() + sent, std::min<size_t>(4096, out.size() - sent));
      if (n > 0) sent += size_t(n);
    }
    if (p[1].revents & POLLIN) {
      uint8_t buf[8192];
      ssize_t n = read(rfd, buf, sizeof buf);
      if (n > 0) got.insert(got.end(), buf, buf + n);
    }
  }
  return got;
}

TEST_F(VcomRelay, CarriesBytesBothWaysExactly) {
  int fa = open(a_.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
  int fb = open(b_.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
  ASSERT_GE(fa, 0);
  ASSERT_GE(fb, 0);
  // Every byte value, including the ones a cooked terminal would eat or translate.
  auto ab = RandomBytes(256 * 1024, 1);
  for (int i = 0; i < 256; ++i) ab[i] = uint8_t(i);
  auto ba = RandomBytes(256 * 1024, 2);
  // Both directions at once: a -> b on one thread, b -> a on this one.
  std::vector<uint8_t> at_b;
  std::thread t([&] { at_b = Exchange(fa, ab, fb, ab.size()); });
  std::vector<uint8_t> at_a = Exchange(fb, ba, fa, ba.size());
  t.join();
  EXPECT_EQ(at_b, ab);
  EXPECT_EQ(at_a, ba);

  // Close and reopen one side: the link stays and nothing stale arrives.
  close(fa);
  fa = open(a_.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
  ASSERT_GE(fa, 0);
  std::vector<uint8_t> small = {0x0D, 0x0A, 0x03, 0x11, 0x13, 0x7F, 0xFF};
  EXPECT_EQ(Exchange(fa, small, fb, small.size()), small);
  close(fa);
  close(fb);
}

}  // namespace
