// A flash's unit data on a records file (CFlashUnitData): ports claiming at once never share a
// value, a run's values end spent or free, and the values a killed flash left in use are free
// again for the next one.
#include "brennix/cli/flash_unit_data.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "brennix/download/download_item.h"
#include "brennix/records/pool_store.h"

namespace {

namespace fs = std::filesystem;

// One 12-byte text field at offset 0 drawn from pool "sn" and formatted with six zero-padded
// digits, so value 1 shows as KVT000001.
CUnitDataLayout SerialLayout() {
  CUnitDataLayout layout;
  std::string why;
  EXPECT_TRUE(ParseUnitData(R"({"address": "0x3F000", "size": 16, "fill": "0xFF", "fields": [
      {"name": "serial", "at": 0, "type": "text", "size": 12, "pool": "sn",
       "format": "KVT{value:06d}"}]})",
                            layout, why))
      << why;
  return layout;
}

// The kit item Make is handed: the unit-data file name, flash-write flags and unitData set.
CKitItem UnitItem() {
  CKitItem item;
  item.item.fileName = kUnitDataItemName;
  item.item.flags = DLF_FLASH_WRITE | DLF_WRITE;
  item.unitData = true;
  return item;
}

class FlashUnitDataTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // One folder per process, so test binaries running side by side do not share a records file;
    // remove_all clears what an earlier crashed run left.
    m_dir = fs::temp_directory_path() / ("brx-flash-unit-data-" + std::to_string(getpid()));
    fs::remove_all(m_dir);
    fs::create_directories(m_dir);
    m_path = (m_dir / "units.db").string();
    std::string why;
    ASSERT_TRUE(m_store.OpenForImport(m_path, why)) << why;
    // Pool "sn" holds 1..1000 inclusive, far more than the 40 claims below, so running dry is
    // never what fails here.
    ASSERT_TRUE(AddPoolRange(m_store.Db(), "sn", 1, 1000, why)) << why;
  }
  void TearDown() override {
    m_store.Db().Close();
    // A failed test keeps its records file for inspection.
    if (!HasFailure()) fs::remove_all(m_dir);
  }

  // The first pool ListPools reports for "here" (only "sn" in the fixture), or a default state
  // when none is listed.
  CPoolState Pool() {
    std::vector<CPoolState> pools;
    std::string why;
    EXPECT_TRUE(ListPools(m_store.Db(), "here", pools, why)) << why;
    return pools.empty() ? CPoolState() : pools.front();
  }

  fs::path m_dir;
  std::string m_path;
  CUnitStore m_store;
};

TEST_F(FlashUnitDataTest, PortsClaimingAtOnceGetTheirOwnValues) {
  CFlashUnitData data(SerialLayout(), &m_store, "here");
  int64_t freed = -1;
  std::string why;
  ASSERT_TRUE(data.Prepare(freed, why)) << why;
  const CKitItem item = UnitItem();
  // Eight threads stand in for eight ports, each flashing five times against the same
  // CFlashUnitData and store.
  constexpr int kPorts = 8, kRuns = 5;
  // What the runs hold now and what they spent: a value claimed while another run holds it, or
  // after it was spent, is the fault.
  std::mutex mutex;
  std::set<uint64_t> held, spent;
  std::vector<std::thread> ports;
  for (int p = 0; p < kPorts; ++p) {
    ports.emplace_back([&, p] {
      for (int run = 0; run < kRuns; ++run) {
        std::map<std::string, uint64_t> values;
        CUnitDataBlock block;
        std::vector<uint8_t> image;
        std::string failed;
        // Each thread claims under its own port number, p + 1; a failed claim ends that thread's
        // runs.
        if (!data.Make(item, p + 1, values, block, image, failed)) {
          ADD_FAILURE() << failed;
          return;
        }
        const uint64_t value = values["sn"];
        const bool passes = run % 2 == 0;  // odd runs fail: their values go to the next claim
        {
          std::lock_guard<std::mutex> lock(mutex);
          EXPECT_TRUE(held.insert(value).second) << value << " held twice";
          EXPECT_EQ(spent.count(value), 0u) << value << " taken after it was spent";
        }
        std::this_thread::yield();  // the run: others claim meanwhile
        {
          std::lock_guard<std::mutex> lock(mutex);
          held.erase(value);
          if (passes) spent.insert(value);
        }
        // A passing run spends its value; a failing one hands it back to the pool for a later
        // claim.
        if (!data.Release(values, passes, failed)) ADD_FAILURE() << failed;
      }
    });
  }
  for (std::thread& port : ports) port.join();
  const CPoolState pool = Pool();
  EXPECT_EQ(pool.spent, static_cast<int64_t>(spent.size()));
  // Runs 0, 2 and 4 pass, so (5 + 1) / 2 = 3 values per port: 8 * 3 = 24 spent, matching the
  // pool's own count.
  EXPECT_EQ(spent.size(), static_cast<size_t>(kPorts * ((kRuns + 1) / 2)));
  // Every claim was released, so nothing is left in use.
  EXPECT_EQ(pool.inUse, 0);
}

TEST_F(FlashUnitDataTest, ValuesAKilledFlashLeftInUseAreFreeForTheNext) {
  const CKitItem item = UnitItem();
  std::string why;
  {
    // A flash that claimed and then died: no Release.
    CFlashUnitData dead(SerialLayout(), &m_store, "here");
    int64_t freed = -1;
    ASSERT_TRUE(dead.Prepare(freed, why)) << why;
    // A fresh pool has nothing in use for Prepare to free.
    EXPECT_EQ(freed, 0);
    std::map<std::string, uint64_t> values;
    CUnitDataBlock block;
    std::vector<uint8_t> image;
    ASSERT_TRUE(dead.Make(item, 1, values, block, image, why)) << why;
    EXPECT_EQ(values, (std::map<std::string, uint64_t>{{"sn", 1}}));
    EXPECT_EQ(block.shown["serial"], "KVT000001");
    EXPECT_FALSE(image.empty());
    // The claimed value stays counted as in use because dead is destroyed without calling Release.
    EXPECT_EQ(Pool().inUse, 1);
  }
  CFlashUnitData next(SerialLayout(), &m_store, "here");
  int64_t freed = -1;
  ASSERT_TRUE(next.Prepare(freed, why)) << why;
  // Prepare hands back the one value dead left in use.
  EXPECT_EQ(freed, 1);
  EXPECT_EQ(Pool().inUse, 0);
  std::map<std::string, uint64_t> values;
  CUnitDataBlock block;
  std::vector<uint8_t> image;
  ASSERT_TRUE(next.Make(item, 1, values, block, image, why)) << why;
  // Value 1 comes again because it was freed, not spent.
  EXPECT_EQ(values, (std::map<std::string, uint64_t>{{"sn", 1}}));
  ASSERT_TRUE(next.Release(values, true, why)) << why;
  ASSERT_TRUE(next.Make(item, 1, values, block, image, why)) << why;
  EXPECT_EQ(values, (std::map<std::string, uint64_t>{{"sn", 2}})) << "1 is spent";
}

// Prepare checks that each field's pool exists, before any claim is made.
TEST_F(FlashUnitDataTest, AnEmptyPoolOrAMissingOneSaysSo) {
  std::string why;
  ASSERT_TRUE(AddPoolRange(m_store.Db(), "tiny", 5, 5, why)) << why;
  CUnitDataLayout layout;
  ASSERT_TRUE(ParseUnitData(R"({"address": "0x3F000", "size": 16, "fill": "0xFF", "fields": [
      {"name": "n", "at": 0, "type": "u32le", "pool": "tiny"},
      {"name": "m", "at": 4, "type": "u32le", "pool": "none"}]})",
                            layout, why))
      << why;
  CFlashUnitData missing(layout, &m_store, "here");
  int64_t freed = 0;
  EXPECT_FALSE(missing.Prepare(freed, why));
  // The error names the field by its index and name: m is the second field, index 1.
  EXPECT_NE(why.find("fields[1] (m): the records have no pool none"), std::string::npos) << why;

  // Without m, only the pool "tiny" remains, which holds the single value 5.
  layout.fields.pop_back();
  CFlashUnitData tiny(layout, &m_store, "here");
  ASSERT_TRUE(tiny.Prepare(freed, why)) << why;
  const CKitItem item = UnitItem();
  std::map<std::string, uint64_t> values;
  CUnitDataBlock block;
  std::vector<uint8_t> image;
  ASSERT_TRUE(tiny.Make(item, 1, values, block, image, why)) << why;
  // Shown renders each field as name=value.
  EXPECT_EQ(tiny.Shown(block), "n=5");
  std::map<std::string, uint64_t> more;
  // The only value, 5, is still held, so this claim fails and leaves more empty: a failed Make
  // claims nothing.
  EXPECT_FALSE(tiny.Make(item, 2, more, block, image, why));
  EXPECT_NE(why.find("pool tiny has no values left"), std::string::npos) << why;
  EXPECT_TRUE(more.empty());
  // Releasing as failed returns 5 to the pool, so the next claim can take it.
  ASSERT_TRUE(tiny.Release(values, false, why)) << why;
  EXPECT_TRUE(tiny.Make(item, 2, more, block, image, why)) << why << ": 5 came back";
}

}  // namespace
