// A test-only trace of each block's turnaround (bench/flashrun/turn.sh), compiled in only when
// CMake's BRX_TURN_TRACE option is on: the shipped program holds no trace code. Each point is a
// high-resolution time stamp in a fixed table, written out when a download's worker ends.
#pragma once

#if defined(BRX_TURN_TRACE)
#include <cstdint>

namespace turn_trace {

enum Point : uint8_t {
  kSend = 1,     // worker: the bytes of a block (or EOT) go to the port's write queue
  kWriteIssued,  // writer thread: WriteFile started on a chunk
  kWriteDone,    // writer thread: the last byte of the queued bytes handed to the port
  kReadDone,     // reader thread: a read completed with bytes
  kNotify,       // the owner's thread: WM_PORT_NOTIFY handled by the link
  kEventSet,     // the owner's thread: bytes in the link's buffer, data event set
  kWake,         // worker: its wait returned on the data event
};

void Mark(Point point, uint32_t count);
// Appends the points so far to a file of its own per process and forgets them.
void Dump();

}  // namespace turn_trace

#define TURN_TRACE(point, count) ::turn_trace::Mark(::turn_trace::point, static_cast<uint32_t>(count))
#define TURN_TRACE_DUMP() ::turn_trace::Dump()
#else
#define TURN_TRACE(point, count) ((void)0)
#define TURN_TRACE_DUMP() ((void)0)
#endif
