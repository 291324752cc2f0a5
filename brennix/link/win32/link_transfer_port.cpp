/*
 * Implements the transfer port by forwarding each call to the target link; every receive also ends
 * on the owner's stop event.
 */
#include "brennix/link/win32/link_transfer_port.h"

void CLinkTransferPort::Send(const uint8_t* bytes, size_t count) { m_link.SendBytes(bytes, count); }

RxResult CLinkTransferPort::Receive(std::vector<uint8_t>& out, size_t count, int timeoutSeconds) {
  return m_link.Receive(out, m_stopEvent, count, timeoutSeconds, FALSE);
}

RxResult CLinkTransferPort::ReceiveLine(std::string& text, int timeoutSeconds) {
  // Line mode: waits for one line up to its first CR or NUL, then cleans it.
  return m_link.ReceiveLine(text, m_stopEvent, timeoutSeconds, TRUE);
}

void CLinkTransferPort::WaitSent() { m_link.WaitWriteDrained(); }

// Scaled by the owner's clock, so tests that shorten the link's second shorten pauses too.
void CLinkTransferPort::Pause(int ms) { Sleep(m_scaledMs(static_cast<DWORD>(ms))); }

int64_t CLinkTransferPort::NowInSeconds() const { return CTargetLink::NowInSeconds(); }
