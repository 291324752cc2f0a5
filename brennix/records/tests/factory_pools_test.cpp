// The factory's pools against a real PostgreSQL (tools/pgtest, a database per test): two
// stations leasing at once never get one value twice; values given back are lent first, the
// lowest range next; a passed unit spends its values and a value another unit spent refuses the
// unit with 23505 naming both; the counts always add up to the ranges' size; and the link leases
// for a low reserve and hands over at connect what the factory holds leased to its station.
#include "brennix/records/factory_pools.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "brennix/records/factory_link.h"
#include "brennix/records/factory_store.h"
#include "tools/pgtest/pg_test_server.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class FactoryPoolsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    ASSERT_TRUE(m_server.Attach(why)) << why;
    static int count = 0;
    const std::string name = "pools_" + std::to_string(++count);
    ASSERT_TRUE(m_server.CreateDatabase(name, why)) << why;
    m_uri = m_server.Uri(name);
    ASSERT_TRUE(m_store.Open(m_uri, why)) << why;
  }

  // free + every station's leased + spent: each value of the ranges counted once.
  static int64_t Counted(const CPoolState& pool) {
    int64_t total = pool.free + pool.spent + pool.inUse;
    for (const auto& [station, n] : pool.leased) total += n;
    return total;
  }

  CPoolState Pool(const std::string& name) {
    std::vector<CPoolState> pools;
    std::string why;
    EXPECT_TRUE(FactoryListPools(m_store.Db(), pools, why)) << why;
    for (const CPoolState& pool : pools) {
      if (pool.name == name) return pool;
    }
    ADD_FAILURE() << "no pool " << name;
    return CPoolState();
  }

  static CUnitRecord Unit(const std::string& result, std::map<std::string, uint64_t> values) {
    CUnitRecord unit;
    unit.seq = 1;
    unit.id = NewUuid();
    unit.station = "line-1";
    unit.head = 1;
    unit.port = "/dev/ttyUSB0";
    unit.kit = "/srv/kits/KVT.inf";
    unit.kitSha256 = std::string(64, 'a');
    unit.mode = "Flash";
    unit.started = "2026-12-17T11:43:00.123Z";
    unit.ended = "2026-12-17T11:43:09.400Z";
    unit.result = result;
    unit.exitCode = result == "passed" ? 0 : 3;
    unit.values = std::move(values);
    for (const auto& [pool, value] : unit.values) unit.data[pool] = std::to_string(value);
    return unit;
  }

  CPgTestServer m_server;
  std::string m_uri;
  CFactoryStore m_store;
};

// Two stations lease from one pool at once, on their own connections, giving some values back
// as they go, until the pool runs out: no value is ever held by both, and in the end every value
// is held by exactly one of them, as the factory's own rows say.
TEST_F(FactoryPoolsTest, TwoStationsLeasingAtOnceNeverGetOneValueTwice) {
  std::string why;
  ASSERT_TRUE(FactoryAddPoolRange(m_store.Db(), "sn", 1, 100, why)) << why;
  ASSERT_TRUE(FactoryAddPoolRange(m_store.Db(), "sn", 1000, 1049, why)) << why;
  struct CStation {
    std::string name;
    int64_t n;
    std::set<uint64_t> held;
    std::vector<std::string> faults;
  };
  CStation stations[2] = {{"line-1", 7, {}, {}}, {"line-2", 5, {}, {}}};
  auto lease = [this](CStation& station) {
    CPgDb db;
    std::string text;
    if (!db.Open(m_uri, text)) {
      station.faults.push_back(text);
      return;
    }
    for (int turn = 0;; ++turn) {
      std::vector<uint64_t> values;
      if (!FactoryLease(db, station.name, "sn", station.n, values, text)) {
        station.faults.push_back(text);
        return;
      }
      if (values.empty()) return;
      for (const uint64_t value : values) {
        if (!station.held.insert(value).second) {
          station.faults.push_back("leased " + std::to_string(value) + " twice");
        }
      }
      // For a while, the lowest value of each lease goes back, to be lent again.
      if (turn < 6) {
        if (!FactoryReturn(db, station.name, "sn", {values.front()}, text)) {
          station.faults.push_back(text);
          return;
        }
        station.held.erase(values.front());
      }
    }
  };
  std::thread other([&] { lease(stations[1]); });
  lease(stations[0]);
  other.join();
  for (const CStation& station : stations) {
    EXPECT_TRUE(station.faults.empty()) << station.name << ": " << station.faults.front();
  }
  std::set<uint64_t> all;
  for (const CStation& station : stations) {
    for (const uint64_t value : station.held) {
      EXPECT_TRUE(all.insert(value).second) << value << " is held by both stations";
    }
    std::vector<uint64_t> leased;
    ASSERT_TRUE(FactoryLeased(m_store.Db(), station.name, "sn", leased, why)) << why;
    EXPECT_EQ(std::set<uint64_t>(leased.begin(), leased.end()), station.held) << station.name;
  }
  EXPECT_EQ(all.size(), 150u);
  const CPoolState pool = Pool("sn");
  EXPECT_EQ(pool.free, 0);
  EXPECT_EQ(pool.leased.at("line-1"), static_cast<int64_t>(stations[0].held.size()));
  EXPECT_EQ(Counted(pool), 150);
}

// Values given back are lent first, lowest first; then the lowest range with room; a return
// only frees what is leased to the station returning it.
TEST_F(FactoryPoolsTest, ReturnedValuesAreLentFirstThenTheLowestRangeWithRoom) {
  std::string why;
  ASSERT_TRUE(FactoryAddPoolRange(m_store.Db(), "sn", 10, 14, why)) << why;
  ASSERT_TRUE(FactoryAddPoolRange(m_store.Db(), "sn", 1, 3, why)) << why;
  std::vector<uint64_t> values;
  ASSERT_TRUE(FactoryLease(m_store.Db(), "line-1", "sn", 4, values, why)) << why;
  EXPECT_EQ(values, (std::vector<uint64_t>{1, 2, 3, 10}));
  ASSERT_TRUE(FactoryLease(m_store.Db(), "line-2", "sn", 2, values, why)) << why;
  EXPECT_EQ(values, (std::vector<uint64_t>{11, 12}));
  ASSERT_TRUE(FactoryReturn(m_store.Db(), "line-1", "sn", {10, 2, 12}, why)) << why;
  ASSERT_TRUE(FactoryLease(m_store.Db(), "line-2", "sn", 3, values, why)) << why;
  EXPECT_EQ(values, (std::vector<uint64_t>{2, 10, 13}));
  ASSERT_TRUE(FactoryLeased(m_store.Db(), "line-1", "sn", values, why)) << why;
  EXPECT_EQ(values, (std::vector<uint64_t>{1, 3}));
  ASSERT_TRUE(FactoryLeased(m_store.Db(), "line-2", "sn", values, why)) << why;
  EXPECT_EQ(values, (std::vector<uint64_t>{2, 10, 11, 12, 13}));
  CPoolState pool = Pool("sn");
  EXPECT_EQ(pool.free, 1);
  EXPECT_EQ(pool.leased, (std::map<std::string, int64_t>{{"line-1", 2}, {"line-2", 5}}));
  EXPECT_EQ(Counted(pool), 8);
  ASSERT_TRUE(FactoryLease(m_store.Db(), "line-1", "sn", 5, values, why)) << why;
  EXPECT_EQ(values, (std::vector<uint64_t>{14}));
  ASSERT_TRUE(FactoryLease(m_store.Db(), "line-1", "sn", 5, values, why)) << why;
  EXPECT_TRUE(values.empty());

  EXPECT_FALSE(FactoryLease(m_store.Db(), "line-1", "nosuch", 5, values, why));
  EXPECT_NE(why.find("no pool nosuch"), std::string::npos) << why;
  bool exists = true;
  ASSERT_TRUE(FactoryPoolExists(m_store.Db(), "nosuch", exists, why)) << why;
  EXPECT_FALSE(exists);
  ASSERT_TRUE(FactoryPoolExists(m_store.Db(), "sn", exists, why)) << why;
  EXPECT_TRUE(exists);
}

TEST_F(FactoryPoolsTest, RangesThatCannotBeAreRefusedWithBothRangesNamed) {
  std::string why;
  ASSERT_TRUE(FactoryAddPoolRange(m_store.Db(), "sn", 10, 20, why)) << why;
  const struct {
    uint64_t first, last;
    const char* refusal;
  } cases[] = {
      {20, 25, "the range 20..25 overlaps the range 10..20"},
      {1, 100, "the range 1..100 overlaps the range 10..20"},
      {9, 8, "ends before it starts"},
      {kPoolValueMost, kPoolValueMost + 1, "beyond the largest value"},
      {kPoolValueMost - 1, kPoolValueMost, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.first) + ".." + std::to_string(c.last));
    why.clear();
    EXPECT_EQ(FactoryAddPoolRange(m_store.Db(), "sn", c.first, c.last, why), !c.refusal) << why;
    if (c.refusal) {
      EXPECT_NE(why.find(c.refusal), std::string::npos) << why;
    }
  }
  // The top range is lent to its end without running past 2^63-1.
  std::vector<uint64_t> values;
  ASSERT_TRUE(FactoryLease(m_store.Db(), "line-1", "sn", 20, values, why)) << why;
  EXPECT_EQ(values.size(), 13u);
  EXPECT_EQ(values.back(), kPoolValueMost);
  EXPECT_EQ(Counted(Pool("sn")), 13);
}

// A passed unit spends its values (a failed one does not); sent again it is the same unit; a
// unit whose value another unit spent is refused with 23505, the message naming the value, the
// pool and both units, and nothing of it is written.
TEST_F(FactoryPoolsTest, AValueIsSpentOnceAndAnotherUnitSpendingItIsRefused) {
  std::string why;
  ASSERT_TRUE(FactoryAddPoolRange(m_store.Db(), "sn", 1, 10, why)) << why;
  std::vector<uint64_t> values;
  ASSERT_TRUE(FactoryLease(m_store.Db(), "line-1", "sn", 4, values, why)) << why;
  const CUnitRecord passed = Unit("passed", {{"sn", 1}, {"mac", 77}});
  const CUnitRecord failed = Unit("failed", {{"sn", 2}});
  ASSERT_TRUE(m_store.InsertUnits({passed, failed}, why)) << why;
  ASSERT_TRUE(m_store.InsertUnit(passed, why)) << why << " (sent again)";
  std::optional<CUnitRecord> read;
  ASSERT_TRUE(m_store.ReadUnit(passed.id, read, why)) << why;
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(read->values, passed.values);
  EXPECT_EQ(read->data, passed.data);
  ASSERT_TRUE(FactoryLeased(m_store.Db(), "line-1", "sn", values, why)) << why;
  EXPECT_EQ(values, (std::vector<uint64_t>{2, 3, 4})) << "1 is spent, 2 still leased";
  CPoolState pool = Pool("sn");
  EXPECT_EQ(pool.spent, 1);
  EXPECT_EQ(Counted(pool), 10);

  const CUnitRecord twice = Unit("passed", {{"sn", 1}});
  const CUnitRecord innocent = Unit("passed", {{"sn", 3}});
  for (const std::vector<CUnitRecord>& batch :
       {std::vector<CUnitRecord>{twice}, std::vector<CUnitRecord>{innocent, twice}}) {
    why.clear();
    EXPECT_FALSE(m_store.InsertUnits(batch, why));
    EXPECT_EQ(m_store.LastState(), "23505") << why;
    EXPECT_EQ(FactoryFaultOf(m_store.LastState(), m_store.Connected()), CFactoryFault::Unit);
    for (const std::string& part : {std::string("value 1 of pool sn"), passed.id, twice.id}) {
      EXPECT_NE(m_store.LastMessage().find(part), std::string::npos) << m_store.LastMessage();
    }
    ASSERT_TRUE(m_store.ReadUnit(innocent.id, read, why)) << why;
    EXPECT_FALSE(read.has_value()) << "all of the batch or none";
  }
  ASSERT_TRUE(m_store.ReadUnit(twice.id, read, why)) << why;
  EXPECT_FALSE(read.has_value());
  pool = Pool("sn");
  EXPECT_EQ(pool.spent, 1);
  EXPECT_EQ(pool.leased.at("line-1"), 3);
  EXPECT_EQ(Counted(pool), 10);
}

// Two units spending one value at once (one mid-transaction when the other arrives): the second
// waits for the first and is refused with both named, not with the key's own words.
TEST_F(FactoryPoolsTest, AUnitSpendingAValueAnotherUnitIsSpendingWaitsAndIsRefused) {
  std::string why;
  const CUnitRecord first = Unit("passed", {});
  ASSERT_TRUE(m_store.InsertUnit(first, why)) << why;
  CPgDb holder;
  ASSERT_TRUE(holder.Open(m_uri, why)) << why;
  ASSERT_TRUE(holder.Exec("BEGIN", why)) << why;
  ASSERT_TRUE(holder.Exec("INSERT INTO spent_values(pool, value, unit_id) "
                          "VALUES('sn', 5, $1::uuid)",
                          {first.id}, why))
      << why;
  const CUnitRecord second = Unit("passed", {{"sn", 5}});
  CFactoryStore other;
  ASSERT_TRUE(other.Open(m_uri, why)) << why;
  bool inserted = true;
  std::string otherWhy;
  std::thread station([&] { inserted = other.InsertUnit(second, otherWhy); });
  // The second unit's spend waits on the pool's lock: seen in pg_locks, not guessed by time.
  bool waiting = false;
  CPgDb watcher;
  ASSERT_TRUE(watcher.Open(m_uri, why)) << why;
  for (int i = 0; i < 10000 && !waiting; ++i) {
    CPgResult locks;
    ASSERT_TRUE(watcher.Exec("SELECT count(*) FROM pg_locks WHERE locktype = 'advisory' AND "
                             "NOT granted",
                             why, &locks))
        << why;
    waiting = locks.Int(0, 0) == 1;
    if (!waiting) std::this_thread::sleep_for(1ms);
  }
  EXPECT_TRUE(waiting);
  ASSERT_TRUE(holder.Exec("COMMIT", why)) << why;
  station.join();
  EXPECT_FALSE(inserted);
  EXPECT_EQ(other.LastState(), "23505") << otherWhy;
  for (const std::string& part : {std::string("value 5 of pool sn"), first.id, second.id}) {
    EXPECT_NE(other.LastMessage().find(part), std::string::npos) << other.LastMessage();
  }
}

// A factory of schema 2 with a unit opens as 3, the unit there with no data.
TEST_F(FactoryPoolsTest, AFactoryOfSchemaTwoIsMigratedWithItsUnits) {
  std::string why;
  const CUnitRecord unit = Unit("passed", {});
  ASSERT_TRUE(m_store.InsertUnit(unit, why)) << why;
  for (const char* sql :
       {"DROP TABLE spent_values", "DROP FUNCTION spent_values_once()", "DROP TABLE pool_values",
        "DROP TABLE pool_ranges", "DROP TABLE pools",
        "ALTER TABLE units DROP COLUMN data, DROP COLUMN unit_values",
        "UPDATE schema_version SET version = 2"}) {
    ASSERT_TRUE(m_store.Db().Exec(sql, why)) << why;
  }
  CFactoryStore again;
  ASSERT_TRUE(again.Open(m_uri, why)) << why;
  EXPECT_EQ(again.StepsAppliedAtOpen(), 1);
  std::optional<CUnitRecord> read;
  ASSERT_TRUE(again.ReadUnit(unit.id, read, why)) << why;
  ASSERT_TRUE(read.has_value());
  EXPECT_TRUE(read->data.empty());
  EXPECT_TRUE(read->values.empty());
  ASSERT_TRUE(FactoryAddPoolRange(again.Db(), "sn", 1, 3, why)) << why;
}

// The link: at connect it first hands over what the factory holds leased to its station (a
// station that died between the factory's commit and its own), then leases a block for a
// reserve that is low, and says when a pool has run out; a WakeForLease asks again at once.
TEST_F(FactoryPoolsTest, TheLinkReconcilesAtConnectAndLeasesForALowReserve) {
  std::string why;
  ASSERT_TRUE(FactoryAddPoolRange(m_store.Db(), "sn", 1, 25, why)) << why;
  std::vector<uint64_t> before;
  ASSERT_TRUE(FactoryLease(m_store.Db(), "line-1", "sn", 3, before, why)) << why;

  const fs::path dir = fs::temp_directory_path() / ("brx-pools-link-" + std::to_string(getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  CUnitStore records;
  ASSERT_TRUE(records.Open((dir / "units.db").string(), why)) << why;

  std::mutex lock;
  std::condition_variable changed;
  std::vector<std::vector<uint64_t>> handed;
  std::set<uint64_t> reserve;
  CFactoryLinkOptions options;
  options.uri = m_uri;
  options.storePath = (dir / "units.db").string();
  options.idle = 50ms;
  options.firstBackoff = 50ms;
  options.station = "line-1";
  options.pools = {"sn"};
  options.leaseSize = 10;
  options.leaseRetry = 1h;  // only a WakeForLease asks an empty pool again here
  options.reserveFree = [&](const std::string& pool) {
    std::lock_guard<std::mutex> guard(lock);
    return pool == "sn" ? static_cast<int64_t>(reserve.size()) : int64_t{0};
  };
  options.onLeased = [&](const std::string& pool, std::vector<uint64_t> values) {
    std::lock_guard<std::mutex> guard(lock);
    EXPECT_EQ(pool, "sn");
    handed.push_back(values);
    reserve.insert(values.begin(), values.end());
    changed.notify_all();
  };
  CFactoryLink link(options, nullptr);
  ASSERT_TRUE(link.Start(why)) << why;
  auto waitFor = [&](auto check) {
    std::unique_lock<std::mutex> guard(lock);
    return changed.wait_for(guard, 60s, check);
  };
  ASSERT_TRUE(waitFor([&] { return handed.size() == 2; }));
  {
    std::lock_guard<std::mutex> guard(lock);
    EXPECT_EQ(handed[0], before) << "what the factory held leased comes first";
    EXPECT_EQ(handed[1], (std::vector<uint64_t>{4, 5, 6, 7, 8, 9, 10, 11, 12, 13}));
    // Heads take values until the reserve is half empty, and one says so.
    for (uint64_t value = 1; value <= 8; ++value) reserve.erase(value);
  }
  link.WakeForLease();
  ASSERT_TRUE(waitFor([&] { return handed.size() == 3; }));
  {
    std::lock_guard<std::mutex> guard(lock);
    EXPECT_EQ(handed[2], (std::vector<uint64_t>{14, 15, 16, 17, 18, 19, 20, 21, 22, 23}));
    reserve.clear();
  }
  link.WakeForLease();
  ASSERT_TRUE(waitFor([&] { return handed.size() == 4; }));
  link.WakeForLease();
  // The pool has run out: said in the link's status, and nothing more handed.
  for (int i = 0; i < 6000 && link.Status().leaseProblem.empty(); ++i) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(link.Status().leaseProblem, "pool sn has no free values in the factory");
  link.Stop();
  {
    std::lock_guard<std::mutex> guard(lock);
    ASSERT_EQ(handed.size(), 4u);
    EXPECT_EQ(handed[3], (std::vector<uint64_t>{24, 25}));
  }
  const CPoolState pool = Pool("sn");
  EXPECT_EQ(pool.free, 0);
  EXPECT_EQ(pool.leased.at("line-1"), 25);
  records.Db().Close();
  fs::remove_all(dir);
}

}  // namespace
