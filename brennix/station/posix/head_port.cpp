/*
 * Gives each head a stop made of an atomic cause and a nonblocking pipe: Request stores the cause
 * and writes one byte that wakes any wait on the read end, and ClearPause undoes only a pause by
 * resetting the cause and draining the pipe. The head's port watches that read end and cause, and
 * names a stop from the cause. Also names threads and writes whole lines to stderr.
 */
#include "brennix/station/posix/head_port.h"

#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

const char* const kPauseStopText = "cancelled by a pause of the head";

CHeadStop::CHeadStop() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) == 0) {
    m_readFd = fds[0];
    m_writeFd = fds[1];
  }
}

CHeadStop::~CHeadStop() {
  if (m_readFd >= 0) ::close(m_readFd);
  if (m_writeFd >= 0) ::close(m_writeFd);
}

void CHeadStop::Request(int why) {
  int now = m_value.load();
  // Once the value is kStopEnd the loop ends without storing, so no later pause replaces it.
  while (now != kStopEnd && !m_value.compare_exchange_weak(now, why)) {
  }
  const char byte = 's';
  // A full pipe already wakes every wait: a byte that does not fit is not needed.
  [[maybe_unused]] const ssize_t n = ::write(m_writeFd, &byte, 1);
}

bool CHeadStop::ClearPause() {
  int expected = kStopPause;
  // Only a pending pause is reset to 0; a value of 0 or kStopEnd returns false with the pipe
  // untouched.
  if (!m_value.compare_exchange_strong(expected, 0)) return false;
  char bytes[64];
  // The pipe is nonblocking, so read fails once it is empty and the loop ends.
  while (::read(m_readFd, bytes, sizeof bytes) > 0) {
  }
  // The end may have come between the two: its byte must stay for the waits.
  if (m_value.load() != 0) Request(m_value.load());
  return true;
}

CHeadRunPort::CHeadRunPort(const std::string& device, int baudRate, CHeadStop& stop,
                           std::function<std::string()> endText)
    : CPosixRunPort(device, baudRate, stop.ReadFd(), stop.Flag()),
      m_stop(stop),
      m_endText(std::move(endText)) {}

std::string CHeadRunPort::StopText() const {
  return m_stop.Value() == kStopPause ? std::string(kPauseStopText) : m_endText();
}

void NameThisThread(const std::string& name) {
  // Linux caps thread names at 16 bytes including the terminator.
  pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
}

void WriteStderrLine(const std::string& text) {
  const std::string line = text + "\n";
  size_t done = 0;
  while (done < line.size()) {
    const ssize_t n = ::write(STDERR_FILENO, line.data() + done, line.size() - done);
    // Retries after a signal; any other failure or a zero write leaves the line partly written.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    done += static_cast<size_t>(n);
  }
}
