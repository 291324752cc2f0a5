// The receive-buffer rules of the link engines, free of any platform: when a receive request is
// met, which bytes it takes, how a received text line is cleaned, and how much of what arrives
// is kept. CRxBuffer is the buffer itself, shared by CTargetLink (Win32, under its lock) and
// CPosixSerialPort (POSIX); the functions on a plain byte vector state the same request rules
// without a bound or a memory of earlier searches, for tests and fuzzing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// A received text line is cut to this many characters.
constexpr size_t LINK_MAX_LINE_CHARS = 32768;

// Index of the first CR (0Dh) or NUL (00h) in `buffer`, or -1 if there is none.
int FindLineEndIn(const std::vector<uint8_t>& buffer);

// Whether `buffer` satisfies a receive request: in line mode a line end has arrived; otherwise
// `count` is 0 or at least `count` bytes are there.
bool ReceiveRequestMet(const std::vector<uint8_t>& buffer, size_t count, bool lineMode);

// Moves the bytes of a met request from the front of `buffer` to `out` (which is replaced):
// in line mode the first line with its CR or NUL; otherwise `count` bytes, or everything when
// `count` is 0. The bytes after them stay in `buffer`, in order. The request must be met
// (ReceiveRequestMet); if it is not, `out` gets what there is, up to `count`.
void TakeReceiveRequest(std::vector<uint8_t>& buffer, std::vector<uint8_t>& out, size_t count,
                        bool lineMode);

// Cleans a received text line in place: cuts it to LINK_MAX_LINE_CHARS, removes every LF and
// turns every run of two or more CRs into one CR.
void CleanLine(std::string& text);

// The bytes an engine received and no request has taken yet, in arrival order, with the
// requests above and a bound on what is kept. A target that chatters for as long as the host
// waits for its result line (up to 3000 s) must neither grow the process's memory without end
// nor make each look for a line end slower than the one before. So:
//  - a line whose end (CR or NUL) has not come keeps its first LINK_MAX_LINE_CHARS bytes and
//    drops the rest up to its end, which is kept: CleanLine would cut them off anyway, so a
//    line request gets the same text;
//  - beyond kMaxKept bytes the oldest are dropped: nobody took them in time, and the newest are
//    what the exchange in progress is about (a handshake looks for the latest 'C' or 'D');
//  - neither drops a byte that the count request in wait (SetWaiting) still needs.
// Dropped bytes are counted. A line search looks only at bytes it has not looked at before.
//
// Not thread-safe: CTargetLink keeps it under its lock; a CPosixSerialPort has one thread.
class CRxBuffer {
public:
  // What is kept at most while no count request needs more: a burst of 1 MiB, about 90 s of a
  // 115200-baud line, that the engine could not hand on yet.
  static constexpr size_t kMaxKept = size_t(1) << 20;

  // Appends received bytes, in order, under the bound above.
  void Append(const uint8_t* bytes, size_t count);
  // The request the receiver now waits for: a count request keeps up to `count` bytes whatever
  // the bound says; a line request (lineMode), a count of 0 or no request at all (`count` 0)
  // keep the bound. Stays until changed.
  void SetWaiting(size_t count, bool lineMode);

  // Index from the front of the first CR or NUL, or -1. Looks only at bytes that no earlier
  // search has looked at.
  int FindLineEnd();
  // Whether a request is met: in line mode a line end is there; otherwise `count` is 0 or at
  // least `count` bytes are there.
  bool RequestMet(size_t count, bool lineMode);
  // Moves the bytes of a request from the front to `out` (replaced), as TakeReceiveRequest does.
  void Take(std::vector<uint8_t>& out, size_t count, bool lineMode);
  // Forgets every byte (the dropped count stays).
  void Clear();

  size_t size() const { return m_bytes.size() - m_head; }
  bool empty() const { return size() == 0; }
  // Bytes dropped under the bound since construction.
  uint64_t Dropped() const { return m_dropped; }
  // Bytes the line searches have looked at since construction: each byte at most once between
  // two takes that reach it. For tests.
  uint64_t Searched() const { return m_searchedTotal; }

private:
  // Drops the `count` oldest bytes.
  void DropOldest(size_t count);
  // After bytes left the front: gives their room back once it is half the storage.
  void Compact();

  std::vector<uint8_t> m_bytes;  // from m_head on: the buffered bytes
  size_t m_head = 0;             // bytes before it were taken or dropped
  size_t m_scanned = 0;          // from the front: bytes known to hold no line end
  size_t m_lineBytes = 0;        // the last bytes without a line end (the line not ended yet)
  size_t m_need = 0;             // the count request in wait; 0: none
  uint64_t m_dropped = 0;
  uint64_t m_searchedTotal = 0;
};
