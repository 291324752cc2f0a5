#include "brennix/link/posix/posix_port.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "brennix/link/rx_buffer.h"

namespace {

using Clock = std::chrono::steady_clock;

// glibc offers the GNU strerror_r (returns the text) or the XSI one (fills the buffer) depending
// on feature macros; these two overloads take whichever the headers declared. strerror itself is
// not safe while another thread formats an error of its own port.
[[maybe_unused]] const char* ErrnoTextOf(int result, const char* buffer) {
  return result == 0 ? buffer : "unknown error";
}
[[maybe_unused]] const char* ErrnoTextOf(const char* result, const char*) { return result; }

std::string ErrnoText(int err) {
  char buffer[128] = {};
  return ErrnoTextOf(strerror_r(err, buffer, sizeof buffer), buffer);
}

// What the user reads when opening the device failed with `err`: the cause in words and the
// step that usually cures it.
std::string OpenAdvice(int err) {
  switch (err) {
    case ENOENT:
      return "does not exist; check the cable and the device name";
    case ENXIO:
    case ENODEV:
      return "no device answers behind this name; check that the adapter is plugged in and the "
             "device name";
    case EACCES:
    case EPERM:
      return "permission denied; add your user to the group that owns the device (often "
             "dialout) and log in again, or run as that group";
    case EBUSY:
    case EWOULDBLOCK:
      return "busy: another program has the port open; close it and try again";
    case ENOTTY:
    case EISDIR:
      return "is not a serial port; name a serial device such as /dev/ttyUSB0";
    default:
      return "cannot be opened; check the device name and the cable";
  }
}

const char* kLineLost =
    "the line hung up or the device was unplugged; check the cable, then open the port again";

speed_t SpeedFor(int baudRate) {
  switch (baudRate) {
    case 57600:
      return B57600;
    case 115200:
      return B115200;
    default:
      return B0;
  }
}

int MsSince(Clock::time_point since) {
  return static_cast<int>(
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - since).count());
}

}  // namespace

CPosixSerialPort::~CPosixSerialPort() { Close(); }

void CPosixSerialPort::SetFailure(const char* call, int err, const std::string& what) {
  m_lastError.call = call;
  m_lastError.code = static_cast<uint32_t>(err);
  m_failureText = m_path + ": " + what + " (" + call;
  if (err != 0) m_failureText += ": errno " + std::to_string(err) + ", " + ErrnoText(err);
  m_failureText += ")";
}

void CPosixSerialPort::MarkFailed(const char* call, int err, const std::string& what) {
  // The first cause is the one worth reading; what follows a lost line only echoes it.
  if (!m_failed) SetFailure(call, err, what);
  m_failed = true;
}

bool CPosixSerialPort::Open(const std::string& path, int baudRate) {
  Close();
  m_path = path;
  m_failureText.clear();
  m_lastError = CSysError{};

  const speed_t speed = SpeedFor(baudRate);
  if (speed == B0) {
    SetFailure("Open", 0, "baud rate " + std::to_string(baudRate) +
                              " is not supported; use 57600 or 115200");
    return false;
  }

  // O_NONBLOCK: the open must not wait for a carrier, and reads and writes never block, so a
  // stuck device cannot hold the thread beyond the waits Receive and Write bound.
  const int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    const int err = errno;
    SetFailure("open", err, OpenAdvice(err));
    return false;
  }
  auto fail = [&](const char* call, int err, const std::string& what) {
    SetFailure(call, err, what);
    ::close(fd);
    return false;
  };

  // The lock comes before any change to the device, so a refused second opener has not flushed
  // or reconfigured the line under the first. flock rather than TIOCEXCL alone: TIOCEXCL does
  // not stop a privileged opener, and it says nothing to a second object of this process.
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const int err = errno;
    return fail("flock", err, OpenAdvice(err == EWOULDBLOCK ? EBUSY : err));
  }
  // Keeps out programs that do not take the lock (terminal programs, a getty) from now on.
  if (::ioctl(fd, TIOCEXCL) != 0) {
    const int err = errno;
    return fail("ioctl(TIOCEXCL)", err, OpenAdvice(err));
  }

  termios tio{};
  if (::tcgetattr(fd, &tio) != 0) {
    const int err = errno;
    return fail("tcgetattr", err, OpenAdvice(err));
  }
  cfmakeraw(&tio);
  tio.c_iflag &= ~static_cast<tcflag_t>(IXON | IXOFF | IXANY);
  tio.c_cflag &= ~static_cast<tcflag_t>(CSIZE | CSTOPB | PARENB | CRTSCTS);
  tio.c_cflag |= CS8 | CREAD | CLOCAL;
  // VMIN 1: with VMIN 0 a read of an empty tty returns 0 even without a hang-up, and 0 is how a
  // hung-up line shows itself to Drain.
  tio.c_cc[VMIN] = 1;
  tio.c_cc[VTIME] = 0;
  cfsetispeed(&tio, speed);
  cfsetospeed(&tio, speed);
  if (::tcsetattr(fd, TCSANOW, &tio) != 0) {
    const int err = errno;
    return fail("tcsetattr", err, "the device refused the line settings (raw 8N1 at " +
                                      std::to_string(baudRate) + " baud); try the other baud rate");
  }
  // tcsetattr succeeds when any one of the settings was taken; read back what the driver holds.
  termios now{};
  if (::tcgetattr(fd, &now) != 0) {
    const int err = errno;
    return fail("tcgetattr", err, OpenAdvice(err));
  }
  if (cfgetospeed(&now) != speed || cfgetispeed(&now) != speed || (now.c_cflag & CSIZE) != CS8 ||
      (now.c_cflag & (PARENB | CSTOPB | CRTSCTS)) != 0 || (now.c_lflag & (ICANON | ECHO)) != 0 ||
      (now.c_iflag & (IXON | IXOFF)) != 0) {
    return fail("tcsetattr", 0, "the device did not take the line settings (raw 8N1 at " +
                                    std::to_string(baudRate) + " baud); try the other baud rate");
  }
  // Whatever the device sent before we were listening belongs to no request of ours.
  if (::tcflush(fd, TCIFLUSH) != 0) {
    const int err = errno;
    return fail("tcflush", err, "the device's input could not be flushed; open the port again");
  }
  m_fd = fd;
  return true;
}

void CPosixSerialPort::DrainOutput() {
  if (m_fd < 0 || m_failed) return;
  while (::tcdrain(m_fd) != 0 && errno == EINTR) {
  }
}

void CPosixSerialPort::Close() {
  if (m_fd >= 0) {
    // TIOCEXCL stays on the tty while anyone else still holds it open; a hung-up descriptor
    // refuses the call, and then the tty is going away anyway.
    ::ioctl(m_fd, TIOCNXCL);
    // The flock goes with the last descriptor of this open file (O_CLOEXEC: no child keeps it).
    ::close(m_fd);
    m_fd = -1;
  }
  m_failed = false;
  m_rxBuffer.Clear();
}

bool CPosixSerialPort::Write(const uint8_t* bytes, size_t n) {
  if (m_fd < 0) {
    SetFailure("write", EBADF, "the port is not open; open it first");
    return false;
  }
  if (m_failed) return false;
  size_t done = 0;
  Clock::time_point lastProgress = Clock::now();
  while (done < n) {
    const ssize_t w = ::write(m_fd, bytes + done, n - done);
    if (w > 0) {
      done += static_cast<size_t>(w);
      lastProgress = Clock::now();
      continue;
    }
    if (w < 0 && errno == EINTR) continue;
    if (w < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
      MarkFailed("write", errno, kLineLost);
      return false;
    }
    // The device's output queue is full: wait for room, but not forever.
    const int left = m_writeStallMs - MsSince(lastProgress);
    if (left <= 0) {
      SetFailure("write", 0, "the device took no data for " + std::to_string(m_writeStallMs) +
                                 " ms; check that it is switched on and the cable");
      return false;
    }
    pollfd p{m_fd, POLLOUT, 0};
    const int r = ::poll(&p, 1, left);
    if (r < 0 && errno != EINTR) {
      SetFailure("poll", errno, "waiting to write failed");
      return false;
    }
    if (r > 0 && (p.revents & POLLNVAL)) {
      MarkFailed("poll", EBADF, kLineLost);
      return false;
    }
    // A hung-up line may report POLLOUT too: then the next write names the error (EIO).
    // Without POLLOUT nothing else would end the wait before the stall limit.
    if (r > 0 && (p.revents & (POLLHUP | POLLERR)) && !(p.revents & POLLOUT)) {
      MarkFailed("poll", 0, kLineLost);
      return false;
    }
  }
  return true;
}

void CPosixSerialPort::Drain(bool hangupSeen) {
  uint8_t chunk[4096];
  // A sender faster than us must not keep this loop reading forever: the caller checks its
  // request after this much and calls again.
  size_t total = 0;
  while (total < 64 * 1024) {
    const ssize_t r = ::read(m_fd, chunk, sizeof chunk);
    if (r > 0) {
      m_rxBuffer.Append(chunk, static_cast<size_t>(r));
      total += static_cast<size_t>(r);
      // A short read took all the driver held: asking again would only hear EAGAIN, one more
      // system call between a reply and the next block. After a hang-up the loop goes on to
      // the end of the data, where the loss shows.
      if (static_cast<size_t>(r) < sizeof chunk && !hangupSeen) return;
      continue;
    }
    if (r == 0) {
      // VMIN is 1, so an empty read is a hung-up tty, not an empty queue.
      MarkFailed("read", 0, kLineLost);
      return;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      // Everything that came before the hang-up is in the buffer now; poll would report the
      // hang-up again at once, so the line counts as lost here.
      if (hangupSeen) MarkFailed("poll", 0, kLineLost);
      return;
    }
    // EIO, ENXIO, ENODEV: the device vanished or the line hung up; anything else is no better.
    MarkFailed("read", errno, kLineLost);
    return;
  }
}

RxResult CPosixSerialPort::Receive(std::vector<uint8_t>& out, size_t count, int timeoutMs,
                                   int stopFd, bool lineMode) {
  out.clear();
  const Clock::time_point start = Clock::now();
  // What this request needs is kept whatever the buffer's bound. This engine reads only here,
  // so every read knows the request it serves.
  m_rxBuffer.SetWaiting(count, lineMode);
  struct CNoLongerWaiting {
    CRxBuffer& buffer;
    ~CNoLongerWaiting() { buffer.SetWaiting(0, false); }
  } noLongerWaiting{m_rxBuffer};
  // Only a count-0 request reads before it waits: it collects what the device holds and never
  // waits. Any other asks poll first, which returns at once when bytes wait; a read before it
  // would mostly hear EAGAIN (a block's reply comes a frame's time after the block), one system
  // call of four per block in a transfer.
  bool drained = lineMode || count > 0;
  for (;;) {
    if (m_fd >= 0 && !m_failed && !drained) Drain(false);
    drained = false;
    const bool usable = m_fd >= 0 && !m_failed;
    // Count 0 is met at once while the line works; on a lost line only by bytes still buffered.
    const bool met = (!lineMode && count == 0) ? (usable || !m_rxBuffer.empty())
                                               : m_rxBuffer.RequestMet(count, lineMode);
    if (met) break;
    if (m_fd < 0) {
      if (m_failureText.empty()) SetFailure("read", EBADF, "the port is not open; open it first");
      return RxResult::PortFailed;
    }
    if (m_failed) return RxResult::PortFailed;

    int waitMs = -1;
    if (timeoutMs >= 0) {
      waitMs = timeoutMs - MsSince(start);
      if (waitMs <= 0) return RxResult::TimedOut;
    }
    pollfd fds[2] = {{m_fd, POLLIN, 0}, {stopFd, POLLIN, 0}};
    const nfds_t nfds = stopFd >= 0 ? 2 : 1;
    const int r = ::poll(fds, nfds, waitMs);
    if (r < 0) {
      if (errno == EINTR) continue;
      SetFailure("poll", errno, "waiting for data failed");
      return RxResult::TimedOut;
    }
    if (fds[0].revents & POLLNVAL) {
      MarkFailed("poll", EBADF, kLineLost);
    } else if (fds[0].revents != 0) {
      Drain((fds[0].revents & (POLLHUP | POLLERR)) != 0);
      drained = true;
    }
    if (nfds == 2 && fds[1].revents != 0) {
      if (fds[1].revents & POLLNVAL) {
        SetFailure("poll", EBADF, "the stop descriptor given to Receive is not open");
        return RxResult::TimedOut;
      }
      // Bytes that arrived together with the stop still answer the request, as the data event
      // comes before the stop event in CTargetLink's wait.
      if (m_rxBuffer.RequestMet(count, lineMode) && (lineMode || count > 0)) break;
      return RxResult::Stopped;
    }
  }
  m_rxBuffer.Take(out, count, lineMode);
  return RxResult::Done;
}
