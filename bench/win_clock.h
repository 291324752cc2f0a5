// Milliseconds since construction on the performance counter, for the Windows probes of the
// benchmarks (the window and flash-run probes). Header-only; one object per thread.
#pragma once

#include <windows.h>

class Clock {
 public:
  Clock() {
    QueryPerformanceFrequency(&m_frequency);
    QueryPerformanceCounter(&m_start);
  }
  double Ms() const {
    LARGE_INTEGER now;
    QueryPerformanceCounter(&now);
    return double(now.QuadPart - m_start.QuadPart) * 1000.0 / double(m_frequency.QuadPart);
  }

 private:
  LARGE_INTEGER m_frequency{};
  LARGE_INTEGER m_start{};
};
