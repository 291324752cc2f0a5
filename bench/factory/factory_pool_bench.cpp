// The factory's pools under load, for bench/factory/run.sh (factory_bench.py gives it a fresh
// database of tools/pgtest's server):
//
//   factory_pool_bench lease URI --stations N --seconds S --block B
//       N threads, each a station of its own ("line-1" ...) on its own connection, lease B
//       values at a time from one pool through FactoryLease, back to back, for S seconds. Prints
//       one JSON line: leases and values in all and per second, each lease's time (p50, p99,
//       max ms), and the values given twice (counted over every value every thread received).
//   factory_pool_bench insert URI --seconds S --batch K --values V
//       Passed units of three items each (as a station's link sends them) inserted through
//       CFactoryStore::InsertUnits, K a transaction, for S seconds; with V = 2 each unit carries
//       one value of pool "sn" and one of "mac", leased to the station first (outside the timed
//       calls), so the factory checks and marks their spend. Prints one JSON line: units/s and
//       each transaction's time (p50, p99 ms).
//
// No goal is checked here: the driver prints the figures beside the README's reading.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

#include "brennix/records/factory_pools.h"
#include "brennix/records/factory_store.h"
#include "brennix/records/unit_store.h"

namespace {

using Clock = std::chrono::steady_clock;

double MsSince(Clock::time_point from, Clock::time_point to) {
  return std::chrono::duration<double, std::milli>(to - from).count();
}

double Percentile(std::vector<double> samples, double p) {
  if (samples.empty()) return 0;
  std::sort(samples.begin(), samples.end());
  const size_t at = std::min(samples.size() - 1, static_cast<size_t>(p * samples.size()));
  return samples[at];
}

// One leasing station's thread: its own connection, its values, each lease's time.
struct CLeaser {
  std::vector<uint64_t> values;
  std::vector<double> ms;
  int64_t empty = 0;  // leases that got fewer values than asked (the pool ran out)
  std::string failure;
};

int Lease(const std::string& uri, int stations, double seconds, int64_t block) {
  std::string why;
  {
    CFactoryStore store;
    if (!store.Open(uri, why) ||
        !FactoryAddPoolRange(store.Db(), "bench", 1, 1000000000000ULL, why)) {
      std::fprintf(stderr, "factory_pool_bench: %s\n", why.c_str());
      return 1;
    }
  }
  std::vector<CLeaser> leasers(stations);
  std::vector<std::thread> threads;
  const Clock::time_point start = Clock::now();
  const Clock::time_point deadline =
      start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
  for (int s = 0; s < stations; ++s) {
    threads.emplace_back([&, s]() {
      CLeaser& me = leasers[s];
      CFactoryStore store;
      if (!store.Open(uri, me.failure)) return;
      const std::string station = "line-" + std::to_string(s + 1);
      std::vector<uint64_t> got;
      while (Clock::now() < deadline) {
        const Clock::time_point at = Clock::now();
        if (!FactoryLease(store.Db(), station, "bench", block, got, me.failure)) return;
        me.ms.push_back(MsSince(at, Clock::now()));
        if (static_cast<int64_t>(got.size()) < block) ++me.empty;
        me.values.insert(me.values.end(), got.begin(), got.end());
      }
    });
  }
  for (std::thread& t : threads) t.join();
  const double elapsed = MsSince(start, Clock::now()) / 1000;
  std::vector<double> ms;
  std::unordered_set<uint64_t> distinct;
  size_t values = 0;
  int64_t empty = 0;
  std::string perStation;
  for (const CLeaser& l : leasers) {
    if (!l.failure.empty()) {
      std::fprintf(stderr, "factory_pool_bench: %s\n", l.failure.c_str());
      return 1;
    }
    ms.insert(ms.end(), l.ms.begin(), l.ms.end());
    values += l.values.size();
    distinct.insert(l.values.begin(), l.values.end());
    empty += l.empty;
    perStation += (perStation.empty() ? "" : ", ") + std::to_string(l.ms.size());
  }
  std::printf("{\"stations\": %d, \"block\": %lld, \"seconds\": %.3f, \"leases\": %zu, "
              "\"values\": %zu, \"distinct\": %zu, \"given_twice\": %zu, \"short_leases\": %lld, "
              "\"leases_per_s\": %.1f, \"values_per_s\": %.1f, \"leases_per_station\": [%s], "
              "\"lease_ms\": {\"p50\": %.3f, \"p99\": %.3f, \"max\": %.3f}}\n",
              stations, static_cast<long long>(block), elapsed, ms.size(), values,
              distinct.size(), values - distinct.size(), static_cast<long long>(empty),
              ms.size() / elapsed, values / elapsed, perStation.c_str(), Percentile(ms, 0.5),
              Percentile(ms, 0.99), Percentile(ms, 1.0));
  return 0;
}

CUnitRecord PassedUnit(int64_t seq) {
  CUnitRecord unit;
  unit.seq = seq;
  unit.id = NewUuid();
  unit.station = "line-1";
  unit.head = static_cast<int>(seq % 16) + 1;
  unit.port = "/dev/ttyUSB" + std::to_string(seq % 16);
  unit.kit = "/srv/kits/KVT-7/KVT.inf";
  unit.kitSha256 = std::string(64, 'a');
  unit.mode = "Flash";
  unit.serial = "SN-" + std::to_string(seq);
  unit.started = "2026-12-17T11:43:00.123Z";
  unit.ended = "2026-12-17T11:43:24.400Z";
  unit.seconds = 24.3;
  unit.bytes = 3 * 262144;
  unit.exitCode = 0;
  unit.result = "passed";
  for (int p = 1; p <= 3; ++p) {
    CUnitItem item;
    item.file = "fw" + std::to_string(p) + ".hex";
    item.bytes = 262144;
    item.targetLine = "OK";
    unit.items.push_back(item);
  }
  return unit;
}

int Insert(const std::string& uri, double seconds, int batch, int values) {
  std::string why;
  CFactoryStore store;
  if (!store.Open(uri, why)) {
    std::fprintf(stderr, "factory_pool_bench: %s\n", why.c_str());
    return 1;
  }
  const char* pools[] = {"sn", "mac"};
  if (values) {
    bool exists = false;
    for (const char* pool : pools) {
      if (!FactoryPoolExists(store.Db(), pool, exists, why) ||
          (!exists && !FactoryAddPoolRange(store.Db(), pool, 1, 1000000000000ULL, why))) {
        std::fprintf(stderr, "factory_pool_bench: %s\n", why.c_str());
        return 1;
      }
    }
  }
  std::map<std::string, std::vector<uint64_t>> leased;  // left to spend, highest last
  auto take = [&](const std::string& pool, uint64_t& value) {
    std::vector<uint64_t>& left = leased[pool];
    if (left.empty()) {
      std::vector<uint64_t> got;
      if (!FactoryLease(store.Db(), "line-1", pool, 20000, got, why) || got.empty()) return false;
      left.assign(got.rbegin(), got.rend());
    }
    value = left.back();
    left.pop_back();
    return true;
  };
  std::vector<double> ms;
  double timed = 0;
  int64_t units = 0, seq = 0;
  const Clock::time_point start = Clock::now();
  const Clock::time_point deadline =
      start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
  while (Clock::now() < deadline) {
    std::vector<CUnitRecord> list;
    for (int i = 0; i < batch; ++i) {
      CUnitRecord unit = PassedUnit(++seq);
      for (int v = 0; v < values && v < 2; ++v) {
        uint64_t value = 0;
        if (!take(pools[v], value)) {
          std::fprintf(stderr, "factory_pool_bench: lease: %s\n", why.c_str());
          return 1;
        }
        unit.values[pools[v]] = value;
        unit.data[pools[v]] = std::to_string(value);
      }
      list.push_back(std::move(unit));
    }
    const Clock::time_point at = Clock::now();
    if (!store.InsertUnits(list, why)) {
      std::fprintf(stderr, "factory_pool_bench: insert: %s\n", why.c_str());
      return 1;
    }
    const double took = MsSince(at, Clock::now());
    ms.push_back(took);
    timed += took / 1000;
    units += batch;
  }
  std::printf("{\"batch\": %d, \"values\": %d, \"units\": %lld, \"seconds_in_inserts\": %.3f, "
              "\"units_per_s\": %.1f, \"txn_ms\": {\"p50\": %.3f, \"p99\": %.3f, "
              "\"max\": %.3f}}\n",
              batch, values, static_cast<long long>(units), timed, units / timed,
              Percentile(ms, 0.5), Percentile(ms, 0.99), Percentile(ms, 1.0));
  return 0;
}

int Usage() {
  std::fprintf(stderr,
               "usage: factory_pool_bench lease URI --stations N --seconds S --block B\n"
               "       factory_pool_bench insert URI --seconds S --batch K --values 0|2\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return Usage();
  const std::string command = argv[1];
  const std::string uri = argv[2];
  int stations = 3, batch = 1, values = 0;
  int64_t block = 100;
  double seconds = 10;
  for (int i = 3; i + 1 < argc; i += 2) {
    const std::string option = argv[i];
    const char* value = argv[i + 1];
    if (option == "--stations") {
      stations = std::atoi(value);
    } else if (option == "--seconds") {
      seconds = std::atof(value);
    } else if (option == "--block") {
      block = std::atoll(value);
    } else if (option == "--batch") {
      batch = std::atoi(value);
    } else if (option == "--values") {
      values = std::atoi(value);
    } else {
      return Usage();
    }
  }
  if (stations < 1 || batch < 1 || block < 1 || seconds <= 0) return Usage();
  if (command == "lease") return Lease(uri, stations, seconds, block);
  if (command == "insert") return Insert(uri, seconds, batch, values);
  return Usage();
}
