// Built only with BRX_TURN_TRACE (see turn_trace.h). The file goes to TURN_TRACE_DIR, fixed when
// the bench build is configured, so the traced program reads nothing from its environment.
#include "brennix/link/win32/turn_trace.h"

#include <windows.h>

#include <atomic>
#include <cstdio>

namespace turn_trace {
namespace {

struct Record {
  int64_t ticks;
  uint32_t count;
  uint8_t point;
};

// About 40 s of 128-byte blocks at 8 points each; later points are dropped, not wrapped.
constexpr uint32_t kRecords = 1u << 20;
Record g_records[kRecords];
std::atomic<uint32_t> g_next{0};

}  // namespace

void Mark(Point point, uint32_t count) {
  LARGE_INTEGER now;
  QueryPerformanceCounter(&now);
  uint32_t i = g_next.fetch_add(1, std::memory_order_relaxed);
  if (i < kRecords) g_records[i] = Record{now.QuadPart, count, point};
}

void Dump() {
  uint32_t n = g_next.exchange(0);
  if (n > kRecords) n = kRecords;
  char path[MAX_PATH];
  std::snprintf(path, sizeof path, "%s\\turn-%lu.txt", TURN_TRACE_DIR, GetCurrentProcessId());
  FILE* f = std::fopen(path, "a");
  if (!f) return;
  LARGE_INTEGER freq;
  QueryPerformanceFrequency(&freq);
  std::fprintf(f, "freq %lld\n", static_cast<long long>(freq.QuadPart));
  for (uint32_t i = 0; i < n; ++i)
    std::fprintf(f, "%u %u %lld\n", g_records[i].point, g_records[i].count,
                 static_cast<long long>(g_records[i].ticks));
  std::fclose(f);
}

}  // namespace turn_trace
