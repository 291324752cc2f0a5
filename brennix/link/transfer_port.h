// What the block transfer (brennix/download/block_transfer.h) needs of the link to its target:
// the one small interface that each platform's engine implements beside itself
// (win32/link_transfer_port.h over the Win32 link, posix/posix_transfer_port.h over the POSIX
// port), so the protocol above it never sees a platform. Platform-free.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "brennix/link/link_defs.h"

namespace dlcore {

// What a transfer needs of the link to the target.
class ITransferPort {
 public:
  virtual ~ITransferPort() = default;
  virtual bool IsUsb() const = 0;
  // Hands bytes to the port in order. A port that fails shows at the next receive.
  virtual void Send(const uint8_t* bytes, size_t count) = 0;
  // Exactly `count` bytes (0: whatever has arrived), as CTargetLink::Receive: -1 waits without
  // limit, otherwise whole link seconds; ends early with Stopped once StopRequested is set, and
  // with PortFailed when the port failed. Bytes after the request stay for the next call.
  virtual RxResult Receive(std::vector<uint8_t>& out, size_t count, int timeoutSeconds) = 0;
  // One line up to its first CR or NUL (included), cleaned as CTargetLink::CleanLine cleans it.
  virtual RxResult ReceiveLine(std::string& text, int timeoutSeconds) = 0;
  // Returns once every byte handed to Send has left for the line: the owner may close the port
  // as soon as a stopped transfer returns, and its CAN must be out first.
  virtual void WaitSent() = 0;
  // The USB handshake's pauses, in milliseconds of the link's clock.
  virtual void Pause(int ms) = 0;
  // Whether the owner asked the transfer to stop. Any thread.
  virtual bool StopRequested() const = 0;
  // Whole seconds of the link's monotonic clock (the unit of the receive time-outs).
  virtual int64_t NowInSeconds() const = 0;
};

}  // namespace dlcore
