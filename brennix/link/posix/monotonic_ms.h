// The flasher's one clock: milliseconds that only go forward, so that setting the computer's
// clock during a run neither cuts a wait short nor stretches it, nor bends a rate.
#pragma once

#include <chrono>
#include <cstdint>

inline uint64_t MonotonicMs() {
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                   std::chrono::steady_clock::now().time_since_epoch())
                                   .count());
}
