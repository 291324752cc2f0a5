// The pools in a station's records (a real SQLite file in a scratch folder): a unit's values
// spent only on a pass and free again on anything else (a crash included), a value never taken
// by two units, draws lowest first with values given back first, ranges that overlap refused,
// and a file of schema 4 brought to 5 with its units.
#include "brennix/records/pool_store.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "brennix/records/report.h"
#include "brennix/records/unit_store.h"

namespace {

namespace fs = std::filesystem;

class PoolStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    m_dir = fs::temp_directory_path() /
            ("brx-pools-" + std::to_string(getpid()) + "-" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(m_dir);
    fs::create_directories(m_dir);
    m_path = (m_dir / "units.db").string();
  }
  void TearDown() override { fs::remove_all(m_dir); }

  static CUnitRecord Unit(std::map<std::string, uint64_t> values) {
    CUnitRecord unit;
    unit.station = "line-3";
    unit.head = 1;
    unit.port = "/dev/ttyUSB0";
    unit.kit = "/srv/kits/KVT.inf";
    unit.kitSha256 = std::string(64, 'a');
    unit.mode = "Flash";
    unit.values = std::move(values);
    for (const auto& [pool, value] : unit.values) {
      unit.data[pool == "sn" ? "serial" : pool] = pool + "-" + std::to_string(value);
    }
    return unit;
  }

  // Draws in a transaction of its own, as the writer does in its batch.
  static std::vector<uint64_t> Draw(CUnitStore& store, const std::string& pool, int64_t n) {
    std::string why;
    std::vector<uint64_t> taken;
    EXPECT_TRUE(store.Db().Exec("BEGIN IMMEDIATE", why)) << why;
    EXPECT_TRUE(DrawLocal(store.Db(), pool, n, taken, why)) << why;
    EXPECT_TRUE(store.Db().Exec("COMMIT", why)) << why;
    return taken;
  }

  // A value's state in the reserve and the unit holding it ("(none)" when it is not there).
  static std::string State(CUnitStore& store, const std::string& pool, uint64_t value) {
    CSqliteStatement query = store.Db().Prepare(
        "SELECT state || ':' || coalesce(unit_seq, '-') FROM pool_reserve "
        "WHERE pool = ?1 AND value = ?2");
    query.Bind(1, pool);
    query.Bind(2, static_cast<int64_t>(value));
    return query.Step() ? query.Text(0) : "(none)";
  }

  fs::path m_dir;
  std::string m_path;
};

// What becomes of a unit's values by how it ended: a pass spends them, anything else (a failure,
// a cancel, a station that died mid-unit) gives them back to the reserve.
TEST_F(PoolStoreTest, AUnitsValuesAreSpentOnAPassAndFreeOtherwise) {
  struct CCase {
    const char* result;  // nullptr: the station dies with the unit open
    const char* state;
  };
  const CCase cases[] = {{"passed", "spent"},
                         {"failed", "free"},
                         {"cancelled", "free"},
                         {nullptr, "free"}};
  for (const CCase& c : cases) {
    SCOPED_TRACE(c.result ? c.result : "killed mid-unit");
    fs::remove(m_path);
    std::string why;
    CUnitRecord unit = Unit({{"sn", 1}, {"mac", 0x0050C210002A}});
    {
      CUnitStore store;
      ASSERT_TRUE(store.Open(m_path, why)) << why;
      ASSERT_TRUE(AddPoolRange(store.Db(), "sn", 1, 10, why)) << why;
      ASSERT_TRUE(AddPoolRange(store.Db(), "mac", 0x0050C2100000, 0x0050C21000FF, why)) << why;
      Draw(store, "sn", 2);
      std::vector<uint64_t> added;
      ASSERT_TRUE(AddToReserve(store.Db(), "mac", {0x0050C210002A}, added, why)) << why;
      ASSERT_TRUE(store.BeginUnit(unit, why)) << why;
      const std::string inUse = "in_use:" + std::to_string(unit.seq);
      EXPECT_EQ(State(store, "sn", 1), inUse);
      EXPECT_EQ(State(store, "mac", 0x0050C210002A), inUse);
      EXPECT_EQ(State(store, "sn", 2), "free:-");
      if (c.result) {
        unit.result = c.result;
        unit.ended = UtcNowIso8601();
        ASSERT_TRUE(store.EndUnit(unit, why)) << why;
      }
    }
    CUnitStore store;
    ASSERT_TRUE(store.Open(m_path, why)) << why;
    EXPECT_EQ(store.InterruptedAtOpen(), c.result ? 0 : 1);
    const bool spent = std::string(c.state) == "spent";
    const std::string expected =
        std::string(c.state) + ":" + (spent ? std::to_string(unit.seq) : "-");
    EXPECT_EQ(State(store, "sn", 1), expected);
    EXPECT_EQ(State(store, "mac", 0x0050C210002A), expected);
    EXPECT_EQ(State(store, "sn", 2), "free:-") << "a value the unit did not take is untouched";
    // The unit keeps what it wrote into the display, whatever its end.
    const std::vector<CUnitRecord> units = store.Units(1);
    ASSERT_EQ(units.size(), 1u);
    EXPECT_EQ(units[0].values, unit.values);
    EXPECT_EQ(units[0].data, unit.data);
    // A value given back is taken by the next unit; a spent one never is.
    CUnitRecord next = Unit({{"sn", 1}});
    EXPECT_EQ(store.BeginUnit(next, why), !spent) << why;
  }
}

// A value another unit holds, one a passed unit spent, or one the station never held: the unit
// is refused whole (no row, no value taken), never given a value twice.
TEST_F(PoolStoreTest, AValueNotFreeInTheReserveRefusesTheUnit) {
  CUnitStore store;
  std::string why;
  ASSERT_TRUE(store.Open(m_path, why)) << why;
  ASSERT_TRUE(AddPoolRange(store.Db(), "sn", 1, 10, why)) << why;
  Draw(store, "sn", 3);
  CUnitRecord holder = Unit({{"sn", 1}});
  ASSERT_TRUE(store.BeginUnit(holder, why)) << why;
  CUnitRecord spender = Unit({{"sn", 2}});
  ASSERT_TRUE(store.BeginUnit(spender, why)) << why;
  spender.result = "passed";
  spender.ended = UtcNowIso8601();
  ASSERT_TRUE(store.EndUnit(spender, why)) << why;

  const std::pair<uint64_t, const char*> cases[] = {
      {1, "held by an open unit"}, {2, "spent"}, {7, "never drawn"}};
  for (const auto& [value, what] : cases) {
    SCOPED_TRACE(what);
    // With a free value of another pool beside it, which must stay free.
    ASSERT_TRUE(store.Db().Exec("INSERT OR IGNORE INTO pool_reserve(pool, value, state) "
                                "VALUES('mac', 5, 'free')",
                                why))
        << why;
    CUnitRecord unit = Unit({{"sn", value}, {"mac", 5}});
    why.clear();
    EXPECT_FALSE(store.BeginUnit(unit, why));
    EXPECT_NE(why.find("value " + std::to_string(value) + " of pool sn"), std::string::npos)
        << why;
    EXPECT_EQ(State(store, "mac", 5), "free:-");
    EXPECT_EQ(store.Units(10).size(), 2u) << "the refused unit left no row";
  }
  EXPECT_EQ(State(store, "sn", 1), "in_use:" + std::to_string(holder.seq));
  EXPECT_EQ(State(store, "sn", 2), "spent:" + std::to_string(spender.seq));
}

// Draws take the lowest values: those given back first, then the lowest range with room, in
// order; a range whose last value is 2^63-1 is used up without overflowing.
TEST_F(PoolStoreTest, DrawsTakeReturnedValuesFirstThenTheLowestRangeWithRoom) {
  CUnitStore store;
  std::string why;
  ASSERT_TRUE(store.Open(m_path, why)) << why;
  ASSERT_TRUE(AddPoolRange(store.Db(), "sn", 100, 102, why)) << why;
  ASSERT_TRUE(AddPoolRange(store.Db(), "sn", 10, 11, why)) << why;
  EXPECT_EQ(Draw(store, "sn", 3), (std::vector<uint64_t>{10, 11, 100}));
  std::vector<uint64_t> removed;
  ASSERT_TRUE(store.Db().Exec("BEGIN IMMEDIATE", why)) << why;
  ASSERT_TRUE(RemoveFromReserve(store.Db(), "sn", {11, 10, 555}, why, &removed)) << why;
  ASSERT_TRUE(store.Db().Exec("COMMIT", why)) << why;
  EXPECT_EQ(removed, (std::vector<uint64_t>{11, 10}));
  CUnitRecord unit = Unit({{"sn", 100}});
  ASSERT_TRUE(store.BeginUnit(unit, why)) << why;
  ASSERT_TRUE(store.Db().Exec("BEGIN IMMEDIATE", why)) << why;
  ASSERT_TRUE(RemoveFromReserve(store.Db(), "sn", {100}, why, &removed)) << why;
  ASSERT_TRUE(store.Db().Exec("COMMIT", why)) << why;
  EXPECT_TRUE(removed.empty()) << "a value in use stays in the reserve";

  EXPECT_EQ(Draw(store, "sn", 3), (std::vector<uint64_t>{10, 11, 101}));
  EXPECT_EQ(Draw(store, "sn", 5), (std::vector<uint64_t>{102}));
  EXPECT_EQ(Draw(store, "sn", 5), (std::vector<uint64_t>{}));
  std::map<std::string, std::vector<uint64_t>> free;
  ASSERT_TRUE(FreeReserve(store.Db(), free, why)) << why;
  EXPECT_EQ(free["sn"], (std::vector<uint64_t>{10, 11, 101, 102}));

  constexpr uint64_t kMost = kPoolValueMost;
  ASSERT_TRUE(AddPoolRange(store.Db(), "top", kMost - 1, kMost, why)) << why;
  EXPECT_EQ(Draw(store, "top", 5), (std::vector<uint64_t>{kMost - 1, kMost}));
  EXPECT_EQ(Draw(store, "top", 5), (std::vector<uint64_t>{}));

  std::vector<uint64_t> taken;
  ASSERT_TRUE(store.Db().Exec("BEGIN IMMEDIATE", why)) << why;
  EXPECT_FALSE(DrawLocal(store.Db(), "nosuch", 1, taken, why));
  EXPECT_NE(why.find("brennix pool add"), std::string::npos) << why;
  ASSERT_TRUE(store.Db().Exec("ROLLBACK", why)) << why;

  std::vector<CPoolState> pools;
  ASSERT_TRUE(ListPools(store.Db(), "line-3", pools, why)) << why;
  ASSERT_EQ(pools.size(), 2u);
  EXPECT_EQ(pools[0].name, "sn");
  EXPECT_EQ(pools[0].ranges.size(), 2u);
  EXPECT_EQ(pools[0].free, 0);
  EXPECT_EQ(pools[0].leased, (std::map<std::string, int64_t>{{"line-3", 4}}));
  EXPECT_EQ(pools[0].inUse, 1);
  EXPECT_EQ(pools[0].free + pools[0].leased["line-3"] + pools[0].inUse + pools[0].spent, 5);
}

TEST_F(PoolStoreTest, RangesThatCannotBeAreRefusedWithBothRangesNamed) {
  CUnitStore store;
  std::string why;
  ASSERT_TRUE(store.Open(m_path, why)) << why;
  ASSERT_TRUE(AddPoolRange(store.Db(), "sn", 10, 20, why)) << why;
  ASSERT_TRUE(AddPoolRange(store.Db(), "mac", 5, 15, why)) << why << " (another pool's range)";
  struct CCase {
    uint64_t first, last;
    const char* refusal;  // nullptr: taken
  };
  const CCase cases[] = {
      {5, 15, "the range 5..15 overlaps the range 10..20"},
      {20, 25, "the range 20..25 overlaps the range 10..20"},
      {12, 13, "the range 12..13 overlaps the range 10..20"},
      {1, 100, "the range 1..100 overlaps the range 10..20"},
      {9, 8, "ends before it starts"},
      {1ull << 63, (1ull << 63) + 5, "beyond the largest value"},
      {21, 30, nullptr},
      {0, 9, nullptr},
  };
  for (const CCase& c : cases) {
    SCOPED_TRACE(std::to_string(c.first) + ".." + std::to_string(c.last));
    why.clear();
    EXPECT_EQ(AddPoolRange(store.Db(), "sn", c.first, c.last, why), c.refusal == nullptr) << why;
    if (c.refusal) {
      EXPECT_NE(why.find(c.refusal), std::string::npos) << why;
    }
  }
  bool exists = false;
  ASSERT_TRUE(PoolExists(store.Db(), "sn", exists, why)) << why;
  EXPECT_TRUE(exists);
  ASSERT_TRUE(PoolExists(store.Db(), "serial", exists, why)) << why;
  EXPECT_FALSE(exists);
  std::vector<CPoolState> pools;
  ASSERT_TRUE(ListPools(store.Db(), "line-3", pools, why)) << why;
  ASSERT_EQ(pools.size(), 2u);
  EXPECT_EQ(pools[1].name, "sn");
  EXPECT_EQ(pools[1].free, 11 + 10 + 10);
}

// A value that came from the factory and is in use, or spent, stays so when the factory hands it
// again (a reconnect's reconcile); only new ones are added.
TEST_F(PoolStoreTest, ValuesLeasedAgainLeaveTheReserveAsItIs) {
  CUnitStore store;
  std::string why;
  ASSERT_TRUE(store.Open(m_path, why)) << why;
  std::vector<uint64_t> added;
  ASSERT_TRUE(AddToReserve(store.Db(), "sn", {5, 6, 7}, added, why)) << why;
  EXPECT_EQ(added, (std::vector<uint64_t>{5, 6, 7}));
  CUnitRecord unit = Unit({{"sn", 6}});
  ASSERT_TRUE(store.BeginUnit(unit, why)) << why;
  ASSERT_TRUE(AddToReserve(store.Db(), "sn", {5, 6, 7, 8}, added, why)) << why;
  EXPECT_EQ(added, (std::vector<uint64_t>{8}));
  EXPECT_EQ(State(store, "sn", 6), "in_use:" + std::to_string(unit.seq));
  EXPECT_FALSE(AddToReserve(store.Db(), "sn", {9, kPoolValueMost + 1}, added, why));
  EXPECT_NE(why.find("beyond the largest"), std::string::npos) << why;
  EXPECT_EQ(State(store, "sn", 9), "(none)") << "refused whole";
}

// A file of schema 4 (units, no pools) is read by a report as it is, opens as 5 with its units
// intact and empty data, and draws from a pool added after.
TEST_F(PoolStoreTest, AFileOfSchemaFourIsMigratedWithItsUnits) {
  std::string id;
  {
    CUnitStore store;
    std::string why;
    ASSERT_TRUE(store.Open(m_path, why)) << why;
    CUnitRecord unit = Unit({});
    unit.serial = "KVT000001";
    ASSERT_TRUE(store.BeginUnit(unit, why)) << why;
    unit.result = "passed";
    unit.ended = UtcNowIso8601();
    ASSERT_TRUE(store.EndUnit(unit, why)) << why;
    id = unit.id;
    ASSERT_TRUE(store.Db().Exec("DROP TABLE pool_reserve; DROP TABLE pool_returned; "
                                "DROP TABLE pool_ranges; DROP TABLE pools; "
                                "DROP INDEX units_with_values; ALTER TABLE units DROP COLUMN data; "
                                "ALTER TABLE units DROP COLUMN unit_values; "
                                "PRAGMA user_version=4",
                                why))
        << why;
  }
  // A report reads the older file as it is: found by serial, nothing spent.
  std::string why;
  for (const bool find : {true, false}) {
    CReportRequest request;
    request.db = m_path;
    request.format = "json";
    request.by = "station";
    if (find) request.find = "KVT000001";
    std::string out;
    ASSERT_TRUE(RunReport(request, out, why)) << why;
    const nlohmann::json report = nlohmann::json::parse(out);
    ASSERT_EQ(report.size(), 1u) << out;
    EXPECT_EQ(report[0][find ? "data" : "spent"], nlohmann::json::object()) << out;
  }
  CUnitStore store;
  ASSERT_TRUE(store.Open(m_path, why)) << why;
  EXPECT_EQ(store.Db().QueryText("PRAGMA user_version"), "5");
  const std::vector<CUnitRecord> units = store.Units(10);
  ASSERT_EQ(units.size(), 1u);
  EXPECT_EQ(units[0].id, id);
  EXPECT_EQ(units[0].serial, std::optional<std::string>("KVT000001"));
  EXPECT_TRUE(units[0].data.empty());
  EXPECT_TRUE(units[0].values.empty());
  ASSERT_TRUE(AddPoolRange(store.Db(), "sn", 1, 5, why)) << why;
  EXPECT_EQ(Draw(store, "sn", 2), (std::vector<uint64_t>{1, 2}));
}

}  // namespace
