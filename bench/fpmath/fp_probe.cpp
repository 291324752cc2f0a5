// The floating point of a flash run's figures (rate, time left, the log's bytes per second),
// looped many times: prints how long it took and a digest of every result, so builds with other
// code generation can be compared for speed and for the same answers. See README.md.
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "brennix/production/run_estimate.h"

namespace {

struct CDigest {
  uint64_t value = 1469598103934665603ull;
  void Add(uint64_t word) {
    for (int i = 0; i < 8; ++i) {
      value ^= (word >> (8 * i)) & 0xff;
      value *= 1099511628211ull;
    }
  }
};

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 20;
  CDigest digest;
  const auto start = std::chrono::steady_clock::now();
  for (int round = 0; round < rounds; ++round) {
    // A 4 MiB item acknowledged block by block at odd times, as a paced line gives them.
    CRateMeter meter;
    meter.StartItem();
    uint64_t nowMs = 1000 + round;
    const long long total = 4 << 20;
    for (long long sent = 0; sent <= total; sent += 1024) {
      nowMs += 89 + (sent / 1024 + round) % 7;
      meter.Add(nowMs, sent);
      const double rate = meter.BytesPerSecond();
      digest.Add(static_cast<uint64_t>(SecondsLeft(total - sent, rate)));
      // The log's bytes per second of an item that took this long.
      const double seconds = static_cast<double>(nowMs - 1000) / 1000.0;
      digest.Add(static_cast<uint64_t>(std::llround(static_cast<double>(sent) / seconds)));
    }
  }
  const double ms = std::chrono::duration<double, std::milli>(
                        std::chrono::steady_clock::now() - start)
                        .count();
  std::printf("rounds %d  digest %016llx  %.1f ms\n", rounds,
              static_cast<unsigned long long>(digest.value), ms);
  return 0;
}
