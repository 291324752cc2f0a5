#include "brennix/production/posix/posix_run_port.h"

#include <poll.h>
#include <signal.h>

#include <cerrno>
#include <utility>

#include "brennix/link/posix/monotonic_ms.h"

namespace {

// How long the line stays open after a CAN, in ms: far above a loader's quiet-line check (tens
// of ms), short against a person's Ctrl-C.
constexpr int kCanQuietMs = 200;

}  // namespace

CPosixRunPort::CPosixRunPort(std::string device, int baudRate, int stopFd,
                             const std::atomic<int>& stopSignal)
    : m_device(std::move(device)),
      m_baudRate(baudRate),
      m_stopFd(stopFd),
      m_stopSignal(stopSignal),
      m_transfer(m_port, stopFd, stopSignal) {}

bool CPosixRunPort::Open(std::string& why) {
  if (m_port.Open(m_device, m_baudRate)) return true;
  why = m_port.FailureText();
  return false;
}

std::string CPosixRunPort::FailureDetail() {
  return m_port.LastError().Failed() ? m_port.LastError().Text() : std::string();
}

void CPosixRunPort::Close(bool afterStop) {
  // A target takes the CAN of a stopped transfer once the line stays quiet after it; a close at
  // once can end the session before it looks (a pty's far end sees the close).
  if (afterStop) ::poll(nullptr, 0, kCanQuietMs);
  m_port.Close();
}

bool CPosixRunPort::WaitForStop(int ms) {
  const uint64_t end = MonotonicMs() + static_cast<uint64_t>(ms > 0 ? ms : 0);
  for (;;) {
    const uint64_t now = MonotonicMs();
    const int left = now >= end ? 0 : static_cast<int>(end - now);
    pollfd stop{m_stopFd, POLLIN, 0};
    const int r = ::poll(&stop, 1, left);
    if (r > 0) return true;
    if (r == 0) return false;
    if (errno != EINTR) return false;
  }
}

std::string CPosixRunPort::StopText() const {
  return m_stopSignal.load() == SIGTERM ? "cancelled by SIGTERM" : "cancelled by Ctrl-C (SIGINT)";
}

uint64_t CPosixRunPort::NowMs() const { return MonotonicMs(); }
