#include "brennix/link/posix/posix_transfer_port.h"

#include <poll.h>

#include <climits>

#include "brennix/link/posix/monotonic_ms.h"
#include "brennix/link/link_time.h"
#include "brennix/link/rx_buffer.h"

void CPosixTransferPort::Send(const uint8_t* bytes, size_t count) {
  // A write that fails marks the port failed (the next receive says PortFailed); a stalled one
  // leaves it usable and the reply's time-out decides, as the contract wants.
  m_port.Write(bytes, count);
}

int CPosixTransferPort::TimeoutMs(int timeoutSeconds) const {
  if (timeoutSeconds < 0) return -1;
  // 0 is the rest of the current second: the handshake asks for it while its limit's last
  // second runs out, and a wait of nothing would have it poll the port in a tight loop.
  if (timeoutSeconds == 0) return static_cast<int>(LinkSecondMs() - MonotonicMs() % LinkSecondMs());
  const int64_t ms = static_cast<int64_t>(timeoutSeconds) * LinkSecondMs();
  return ms > INT_MAX ? INT_MAX : static_cast<int>(ms);
}

RxResult CPosixTransferPort::Receive(std::vector<uint8_t>& out, size_t count, int timeoutSeconds) {
  return m_port.Receive(out, count, TimeoutMs(timeoutSeconds), m_stopFd);
}

RxResult CPosixTransferPort::ReceiveLine(std::string& text, int timeoutSeconds) {
  std::vector<uint8_t> bytes;
  const RxResult r = m_port.Receive(bytes, 0, TimeoutMs(timeoutSeconds), m_stopFd, true);
  text.assign(bytes.begin(), bytes.end());
  if (r == RxResult::Done) CleanLine(text);
  return r;
}

void CPosixTransferPort::Pause(int ms) {
  // The USB handshake's pause; a stop ends it early like every other wait.
  pollfd stop{m_stopFd, POLLIN, 0};
  ::poll(&stop, m_stopFd >= 0 ? 1 : 0, ms);
}

int64_t CPosixTransferPort::NowInSeconds() const {
  return static_cast<int64_t>(MonotonicMs() / LinkSecondMs());
}
