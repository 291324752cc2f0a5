// How long one "second" of the link's time-outs lasts. The link's receive time-outs are given
// in seconds (a download waits up to tens of seconds for its target); tests shorten them through
// this one setting so the suite stays fast, and the download job's tests use the same setting.
// The shipped value is 1000 ms and nothing but a test may change it.
// Platform-free; safe to read from any thread.
#pragma once

#include <cstdint>

// Length of one time-out second in milliseconds, 1000 unless a test changed it.
uint32_t LinkSecondMs();

// Test-only: make one time-out second last `ms` milliseconds (1 to 1000). Call it before the
// link is used (typically in a test's main or fixture set-up); values out of range are clamped.
void SetLinkSecondMsForTests(uint32_t ms);

// Restores the shipped length (1000 ms) when it leaves scope; for fixtures that scale time-outs.
class CScopedLinkSecond {
public:
  explicit CScopedLinkSecond(uint32_t ms) : m_previous(LinkSecondMs()) { SetLinkSecondMsForTests(ms); }
  ~CScopedLinkSecond() { SetLinkSecondMsForTests(m_previous); }
  CScopedLinkSecond(const CScopedLinkSecond&) = delete;
  CScopedLinkSecond& operator=(const CScopedLinkSecond&) = delete;

private:
  uint32_t m_previous;
};
