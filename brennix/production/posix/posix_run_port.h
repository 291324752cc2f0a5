// The run engine's port (IRunPort) on a POSIX serial device: opened afresh for each run, the
// process's stop descriptor and signal flag, the monotonic clock. The command-line flasher's
// ports use it, and so will the station's heads. POSIX edge, kept thin.
//
// Threads: one object per port, used by that port's thread; StopRequested reads the stop flag,
// which a signal handler (or the station) sets, and every wait watches the stop descriptor.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "brennix/link/posix/posix_port.h"
#include "brennix/link/posix/posix_transfer_port.h"
#include "brennix/production/run_engine.h"

class CPosixRunPort : public IRunPort {
 public:
  // device: the path as given; baudRate: the line's; stopFd: readable once the runs must stop;
  // stopSignal: the signal that asked for it (0: none yet; SIGTERM or SIGINT name the stop).
  CPosixRunPort(std::string device, int baudRate, int stopFd, const std::atomic<int>& stopSignal);

  bool Open(std::string& why) override;
  dlcore::ITransferPort& Transfer() override { return m_transfer; }
  std::string FailureDetail() override;
  std::string Name() const override { return m_device; }
  void Close(bool afterStop) override;
  bool WaitForStop(int ms) override;
  bool StopRequested() const override { return m_stopSignal.load() != 0; }
  std::string StopText() const override;
  uint64_t NowMs() const override;

 private:
  const std::string m_device;
  const int m_baudRate;
  const int m_stopFd;
  const std::atomic<int>& m_stopSignal;
  CPosixSerialPort m_port;
  CPosixTransferPort m_transfer;
};
