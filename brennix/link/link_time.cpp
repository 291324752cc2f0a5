/*
 * Holds the time-out second's length in one relaxed atomic; the test setter clamps it to 1..1000
 * ms.
 */
#include "brennix/link/link_time.h"

#include <atomic>

namespace {
std::atomic<uint32_t> g_secondMs{1000};
}

uint32_t LinkSecondMs() { return g_secondMs.load(std::memory_order_relaxed); }

void SetLinkSecondMsForTests(uint32_t ms) {
  if (ms < 1) ms = 1;
  if (ms > 1000) ms = 1000;
  g_secondMs.store(ms, std::memory_order_relaxed);
}
