// CPosixSerialPort: the serial port engine of the native command-line flasher. One object drives
// one serial device (/dev/ttyUSB0, /dev/ttyACM0, a pty) without threads of its own: Write and
// Receive do their I/O on the calling thread with poll, so a process can flash several ports at
// once with one object (and one thread, or one poll loop) per port. No global state.
//
// Threads: an object is used by one thread at a time; different objects are independent.
//
// Receive follows CTargetLink::Receive's contract (count, line mode, count 0, leftovers kept for
// the next call) with a time-out in milliseconds and a stop descriptor in place of the stop event,
// so the platform-free download steps can sit on either engine.
//
// Errors: every failure leaves a text for the user in FailureText() that names the device, says
// what happened and what to do, and ends with the call and its errno, e.g.
//   "/dev/ttyUSB0: busy: another program has the port open; close it and try again
//    (flock: errno 11, Resource temporarily unavailable)"
// LastError() holds the same call and errno for code that wants to branch on them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "brennix/link/link_defs.h"
#include "brennix/link/rx_buffer.h"
#include "brennix/link/sys_error.h"

class CPosixSerialPort {
public:
  // How long Write waits without the device taking a single byte before it gives up.
  static constexpr int kDefaultWriteStallMs = 5000;

  CPosixSerialPort() = default;
  ~CPosixSerialPort();  // Close()
  CPosixSerialPort(const CPosixSerialPort&) = delete;
  CPosixSerialPort& operator=(const CPosixSerialPort&) = delete;

  // Opens `path` for exclusive use and sets it raw 8N1 at `baudRate` (57600 or 115200; any other
  // rate is refused before the device is touched), no flow control, input flushed. An open port
  // is closed first. Exclusive: the descriptor holds flock(LOCK_EX) and TIOCEXCL, so a second
  // opener, in this process or another, gets the "busy" text and leaves this one undisturbed.
  // Returns false with FailureText() set when any step fails; the port is then closed.
  bool Open(const std::string& path, int baudRate);

  // Lifts TIOCEXCL, releases the lock and closes the descriptor; forgets the receive buffer and
  // the failed state (FailureText keeps the last failure until the next Open). Safe to call on a
  // closed port.
  void Close();

  bool IsOpen() const { return m_fd >= 0; }

  // Whether the line is lost (hang-up, device gone, read or write error): nothing more can be
  // received or sent until the port is opened again. Bytes received before the loss are still
  // handed out by Receive.
  bool PortFailed() const { return m_failed; }

  // Writes all `n` bytes, waiting with poll while the device's queue is full. Returns false when
  // the port is closed or failed, on a write error (the port is then failed), or when the device
  // took no byte for the write stall limit (the port stays usable: a stall may be flow held up
  // by the far end). FailureText() says which; some bytes may have been written.
  bool Write(const uint8_t* bytes, size_t n);

  // Returns once every byte Write took has left the device for the line (tcdrain), so a caller
  // may close the port right after a last byte that must reach the far end (a transfer's CAN).
  // Nothing to wait for on a closed or failed port; a refused drain is ignored (the close that
  // follows is what the caller wanted anyway).
  void DrainOutput();

  // Waits until what is asked for has arrived and moves it to `out`:
  //  - lineMode true: one line, up to and including its first CR or NUL (`count` is ignored);
  //  - otherwise exactly `count` bytes, or, with count 0, whatever has arrived (possibly none:
  //    count 0 never waits, it only collects what the device already holds).
  // Bytes after them stay buffered, in order, for the next call. `timeoutMs` -1 waits without
  // limit, 0 only looks. `stopFd` (-1: none) ends the wait when it becomes readable or its
  // writer closes (a self-pipe of a Ctrl-C handler, a cancel button's eventfd).
  // Returns Done, TimedOut, Stopped or PortFailed. PortFailed comes only once the bytes received
  // before the failure cannot meet the request any more; with count 0 it comes when the buffer is
  // empty (CTargetLink would report Done with nothing, which would hide the loss from a caller
  // that polls). On any result but Done `out` is empty and received bytes stay buffered.
  // A port that is closed gives PortFailed. A lost line is seen within one poll wake-up: a pty
  // whose master closed, or a device that vanished, wakes poll at once.
  RxResult Receive(std::vector<uint8_t>& out, size_t count, int timeoutMs, int stopFd,
                   bool lineMode = false);

  // Number of received bytes waiting in the buffer (not counting what the device still holds).
  size_t Buffered() const { return m_rxBuffer.size(); }
  // Bytes the buffer's bound dropped since the object was made (CRxBuffer, rx_buffer.h: a line
  // that has not ended keeps its first LINK_MAX_LINE_CHARS bytes, at most 1 MiB beyond what the
  // waiting count request needs).
  uint64_t DroppedBytes() const { return m_rxBuffer.Dropped(); }

  // The write stall limit in ms (at least 1); for callers that know their line better, and tests.
  void SetWriteStallMs(int ms) { m_writeStallMs = ms < 1 ? 1 : ms; }

  // The last failure for the user ("" when nothing failed since the open) and its call/errno.
  const std::string& FailureText() const { return m_failureText; }
  const CSysError& LastError() const { return m_lastError; }

  // The path given to the last Open ("" before the first).
  const std::string& Path() const { return m_path; }

private:
  // Reads what the device holds into m_rxBuffer without waiting; marks the port failed on
  // end of file, a hang-up or a read error. `hangupSeen`: poll reported POLLHUP/POLLERR.
  void Drain(bool hangupSeen);
  // Records a failure of `call` with `err` (0: none) and the user's text `what` after the path.
  void SetFailure(const char* call, int err, const std::string& what);
  void MarkFailed(const char* call, int err, const std::string& what);

  int m_fd = -1;
  bool m_failed = false;
  int m_writeStallMs = kDefaultWriteStallMs;
  std::string m_path;
  CRxBuffer m_rxBuffer;
  std::string m_failureText;
  CSysError m_lastError;
};
