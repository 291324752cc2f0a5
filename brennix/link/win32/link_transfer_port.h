// The block transfer's port (dlcore::ITransferPort) over a target link: the download job's
// worker speaks the protocol of block_transfer.h through it, as the command-line flasher does
// over its POSIX port (brennix/link/posix/posix_transfer_port.h). Win32 edge, kept thin.
//
// Threads: the job's worker, which owns it for one transfer; StopRequested reads the owner's
// stop flag, and every receive also wakes on the owner's stop event.
#pragma once

#include <windows.h>

#include <atomic>

#include "brennix/link/transfer_port.h"
#include "brennix/link/win32/target_link.h"

class CLinkTransferPort : public dlcore::ITransferPort {
 public:
  // link: open and attached, not owned. stopEvent and stopRequested: the owner's stop, as an
  // event for the waits and a flag for the checks between them. scaledMs: the owner's
  // millisecond clock (tests shorten it with the link's second).
  CLinkTransferPort(CTargetLink& link, HANDLE stopEvent, const std::atomic<BOOL>& stopRequested,
                    DWORD (*scaledMs)(DWORD))
      : m_link(link), m_stopEvent(stopEvent), m_stopRequested(stopRequested), m_scaledMs(scaledMs) {}

  bool IsUsb() const override { return m_link.m_kind == LK_USB; }
  void Send(const uint8_t* bytes, size_t count) override;
  RxResult Receive(std::vector<uint8_t>& out, size_t count, int timeoutSeconds) override;
  RxResult ReceiveLine(std::string& text, int timeoutSeconds) override;
  void WaitSent() override;
  void Pause(int ms) override;
  bool StopRequested() const override { return m_stopRequested.load() != FALSE; }
  int64_t NowInSeconds() const override;

 protected:
  CTargetLink& m_link;

 private:
  HANDLE m_stopEvent;
  const std::atomic<BOOL>& m_stopRequested;
  DWORD (*m_scaledMs)(DWORD);
};
