// The unit records under the station's load, for bench/station/run.sh:
//
//   station_store_bench latency DB [--threads N] [--units N] [--together]
//       N threads (16: one per head) write units through one CUnitStore under one lock, as the
//       station's recorders do: BeginUnit, then EndUnit with three items. Each thread writes
//       --units units (100) back to back: the store's most, far beyond a line's pace (a head
//       begins and ends a unit about every 24 s). With --together the threads meet before
//       every call and all call at once, as sixteen heads started together on one kit at one
//       line rate do at every unit's start and end. Prints one JSON line: per call, the time
//       inside the store (the commit) and the time the head's thread waits in all (the lock and
//       the commit), p50, p99 and max in ms.
//   station_store_bench fill DB --units N
//       N closed units (three items each; every 50th failed, every 97th cancelled, the rest
//       passed) written through the store's own BeginUnit and EndUnit, so the file has exactly
//       the program's schema. The filling connection alone runs with synchronous=OFF: it
//       measures nothing, and 2 N fsyncs would take minutes. Prints one JSON line.
//
// DB must be on the local disk whose latency is wanted: the store syncs every commit.
#include <algorithm>
#include <barrier>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "brennix/station/unit_recorder.h"  // CUnitSource: the fields every record of a head carries
#include "brennix/records/unit_store.h"

namespace {

using Clock = std::chrono::steady_clock;

double MsSince(Clock::time_point from, Clock::time_point to) {
  return std::chrono::duration<double, std::milli>(to - from).count();
}

// One call's two times, in ms: inside the store, and from asking for the lock to its return.
struct CCallTimes {
  std::vector<double> store;
  std::vector<double> total;
};

// Per writer thread; read by main once the threads are joined.
struct CWriter {
  CCallTimes begin;
  CCallTimes end;
  std::string failure;
};

CUnitSource SourceOf(int head) {
  CUnitSource source;
  source.station = "bench-station";
  source.head = head;
  source.port = "/dev/ttyUSB" + std::to_string(head - 1);
  source.kit = "/srv/kits/KVT-7/KVT.inf";
  source.kitSha256 = std::string(64, 'a');
  source.mode = "Flash";
  return source;
}

CUnitRecord NewUnit(const CUnitSource& source, long long n) {
  CUnitRecord unit;
  unit.station = source.station;
  unit.head = source.head;
  unit.port = source.port;
  unit.kit = source.kit;
  unit.kitSha256 = source.kitSha256;
  unit.mode = source.mode;
  char serial[32];
  std::snprintf(serial, sizeof serial, "KVT-%02d-%07lld", source.head, n);
  unit.serial = std::string(serial);
  return unit;
}

// The unit's end as a recorder writes it: its figures, result and three items.
void CloseUnit(CUnitRecord& unit, long long n) {
  const bool failed = n % 50 == 49;
  const bool cancelled = !failed && n % 97 == 96;
  static const char* const kFiles[] = {"Boot.hex", "Main.hex", "Panel\\panel.hex"};
  static const int64_t kBytes[] = {2048, 262144, 16384};
  unit.items.clear();
  unit.bytes = 0;
  for (int i = 0; i < 3; ++i) {
    CUnitItem item;
    item.file = kFiles[i];
    item.bytes = kBytes[i];
    item.retries = static_cast<int>(n % 3 == 0);
    item.exitCode = failed && i == 2 ? 6 : 0;
    item.targetLine = failed && i == 2 ? "Panel ID mismatch" : "Flash success";
    unit.bytes += item.bytes;
    unit.items.push_back(item);
  }
  unit.ended = UtcNowIso8601();
  unit.seconds = 24.125;
  unit.exitCode = failed ? 6 : cancelled ? 4 : 0;
  unit.result = failed ? "failed" : cancelled ? "cancelled" : "passed";
  unit.message = failed ? "Panel ID mismatch" : cancelled ? "cancelled by the operator" : "";
}

// p-th quantile (0..1) of the values, nearest rank.
double Quantile(std::vector<double> values, double p) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  size_t rank = static_cast<size_t>(p * static_cast<double>(values.size()) + 0.999999);
  rank = std::clamp<size_t>(rank, 1, values.size());
  return values[rank - 1];
}

std::string Summary(const std::vector<double>& values) {
  char text[160];
  std::snprintf(text, sizeof text, "{\"n\": %zu, \"p50\": %.3f, \"p99\": %.3f, \"max\": %.3f}",
                values.size(), Quantile(values, 0.50), Quantile(values, 0.99),
                values.empty() ? 0.0 : *std::max_element(values.begin(), values.end()));
  return text;
}

bool ParseNumber(const char* text, long long low, long long high, long long& value) {
  char* end = nullptr;
  const long long n = std::strtoll(text, &end, 10);
  if (end == text || *end != '\0' || n < low || n > high) return false;
  value = n;
  return true;
}

int Usage() {
  std::fputs(
      "usage: station_store_bench latency DB [--threads N] [--units N] [--together]\n"
      "       station_store_bench fill DB --units N\n",
      stderr);
  return 2;
}

int Latency(const std::string& path, int threads, long long units, bool together) {
  CUnitStore store;
  std::string why;
  if (!store.Open(path, why)) {
    std::fprintf(stderr, "station_store_bench: %s\n", why.c_str());
    return 1;
  }
  std::mutex storeLock;  // the station's one lock over its one writer connection
  std::vector<CWriter> writers(static_cast<size_t>(threads));
  std::vector<std::thread> running;
  std::barrier meet(threads);
  const Clock::time_point started = Clock::now();
  for (int t = 0; t < threads; ++t) {
    running.emplace_back([&, t] {
      CWriter& me = writers[static_cast<size_t>(t)];
      const CUnitSource source = SourceOf(t + 1);
      // A thread that failed still meets the others, so none waits for it forever.
      auto pause = [&] {
        if (together) meet.arrive_and_wait();
      };
      for (long long n = 0; n < units; ++n) {
        CUnitRecord unit = NewUnit(source, n);
        std::string failed;
        pause();
        Clock::time_point asked = Clock::now();
        {
          std::lock_guard<std::mutex> guard(storeLock);
          const Clock::time_point held = Clock::now();
          if (me.failure.empty() && !store.BeginUnit(unit, failed)) {
            me.failure = "BeginUnit: " + failed;
          }
          const Clock::time_point done = Clock::now();
          me.begin.store.push_back(MsSince(held, done));
          me.begin.total.push_back(MsSince(asked, done));
        }
        CloseUnit(unit, n);
        pause();
        asked = Clock::now();
        {
          std::lock_guard<std::mutex> guard(storeLock);
          const Clock::time_point held = Clock::now();
          if (me.failure.empty() && !store.EndUnit(unit, failed)) {
            me.failure = "EndUnit: " + failed;
          }
          const Clock::time_point done = Clock::now();
          me.end.store.push_back(MsSince(held, done));
          me.end.total.push_back(MsSince(asked, done));
        }
      }
    });
  }
  for (std::thread& thread : running) thread.join();
  const double seconds = MsSince(started, Clock::now()) / 1000;
  CCallTimes begin;
  CCallTimes end;
  for (const CWriter& writer : writers) {
    if (!writer.failure.empty()) {
      std::fprintf(stderr, "station_store_bench: %s\n", writer.failure.c_str());
      return 1;
    }
    begin.store.insert(begin.store.end(), writer.begin.store.begin(), writer.begin.store.end());
    begin.total.insert(begin.total.end(), writer.begin.total.begin(), writer.begin.total.end());
    end.store.insert(end.store.end(), writer.end.store.begin(), writer.end.store.end());
    end.total.insert(end.total.end(), writer.end.total.begin(), writer.end.total.end());
  }
  std::printf(
      "{\"threads\": %d, \"units\": %zu, \"together\": %s, \"seconds\": %.3f, "
      "\"begin_store\": %s, \"begin_total\": %s, \"end_store\": %s, \"end_total\": %s}\n",
      threads, end.store.size(), together ? "true" : "false", seconds, Summary(begin.store).c_str(),
      Summary(begin.total).c_str(), Summary(end.store).c_str(), Summary(end.total).c_str());
  return 0;
}

int Fill(const std::string& path, long long units) {
  CUnitStore store;
  std::string why;
  if (!store.Open(path, why)) {
    std::fprintf(stderr, "station_store_bench: %s\n", why.c_str());
    return 1;
  }
  if (!store.Db().Exec("PRAGMA synchronous=OFF", why)) {
    std::fprintf(stderr, "station_store_bench: %s\n", why.c_str());
    return 1;
  }
  const Clock::time_point started = Clock::now();
  for (long long n = 0; n < units; ++n) {
    CUnitRecord unit = NewUnit(SourceOf(static_cast<int>(n % 16) + 1), n);
    CloseUnit(unit, n);
    if (!store.BeginUnit(unit, why) || !store.EndUnit(unit, why)) {
      std::fprintf(stderr, "station_store_bench: unit %lld: %s\n", n, why.c_str());
      return 1;
    }
  }
  if (!store.Db().Exec("PRAGMA wal_checkpoint(TRUNCATE)", why)) {
    std::fprintf(stderr, "station_store_bench: %s\n", why.c_str());
    return 1;
  }
  std::printf("{\"units\": %lld, \"seconds\": %.3f}\n", units,
              MsSince(started, Clock::now()) / 1000);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return Usage();
  const std::string mode = argv[1];
  const std::string path = argv[2];
  long long threads = 16;
  long long units = mode == "fill" ? 0 : 100;
  bool together = false;
  for (int i = 3; i < argc; ++i) {
    const std::string name = argv[i];
    if (name == "--together") {
      together = true;
      continue;
    }
    if (i + 1 >= argc) return Usage();
    bool ok = false;
    if (name == "--threads") ok = ParseNumber(argv[i + 1], 1, 256, threads);
    else if (name == "--units") ok = ParseNumber(argv[i + 1], 1, 100000000, units);
    if (!ok) return Usage();
    ++i;
  }
  if (mode == "latency") return Latency(path, static_cast<int>(threads), units, together);
  if (mode == "fill" && units > 0) return Fill(path, units);
  return Usage();
}
