// The block transfer's port (dlcore::ITransferPort) over the POSIX serial port engine: what the
// Windows download job does over its target link, here over CPosixSerialPort, so the native
// flasher speaks exactly the protocol of block_transfer.h. POSIX edge, kept thin.
//
// Threads: one object per port, used by that port's thread; StopRequested reads the process's
// stop flag, which the signal handler sets.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "brennix/link/transfer_port.h"
#include "brennix/link/posix/posix_port.h"

class CPosixTransferPort : public dlcore::ITransferPort {
 public:
  // port: open, owned by the caller. stopFd: readable once the run must stop (every wait
  // watches it). stop: the same request as a flag, for the transfer's checks between waits.
  CPosixTransferPort(CPosixSerialPort& port, int stopFd, const std::atomic<int>& stop)
      : m_port(port), m_stopFd(stopFd), m_stop(stop) {}

  bool IsUsb() const override { return false; }
  void Send(const uint8_t* bytes, size_t count) override;
  // The link's seconds (LinkSecondMs each) become the engine's milliseconds.
  RxResult Receive(std::vector<uint8_t>& out, size_t count, int timeoutSeconds) override;
  RxResult ReceiveLine(std::string& text, int timeoutSeconds) override;
  void WaitSent() override { m_port.DrainOutput(); }
  void Pause(int ms) override;
  bool StopRequested() const override { return m_stop.load() != 0; }
  int64_t NowInSeconds() const override;

 private:
  int TimeoutMs(int timeoutSeconds) const;

  CPosixSerialPort& m_port;
  int m_stopFd;
  const std::atomic<int>& m_stop;
};
