// The unit records against real SQLite files in a scratch folder: what is written and read
// back, the pragmas a line's records need, and a station killed mid-unit.
#include "brennix/records/unit_store.h"

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <set>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

// Each test gets its own scratch folder, named by process id and test name, so concurrent test
// processes never share a file; TearDown removes it again.
class UnitStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    m_dir = fs::temp_directory_path() /
            ("brx-units-" + std::to_string(getpid()) + "-" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Clearing first drops anything a killed earlier run with the same pid and test name left
    // behind, so Open always starts from no file.
    fs::remove_all(m_dir);
    fs::create_directories(m_dir);
    m_path = (m_dir / "units.db").string();
  }
  void TearDown() override { fs::remove_all(m_dir); }

  static CUnitRecord Unit(int head, const std::string& serial = std::string()) {
    CUnitRecord unit;
    unit.station = "line-3";
    unit.head = head;
    unit.port = "/dev/ttyUSB" + std::to_string(head - 1);
    unit.kit = "/srv/kits/KVT.inf";
    // 64 characters, the length of a SHA-256 digest written in hex.
    unit.kitSha256 = std::string(64, 'a');
    unit.mode = "Flash";
    if (!serial.empty()) unit.serial = serial;
    return unit;
  }

  static void End(CUnitRecord& unit, const std::string& result, int code,
                  const std::string& message, std::vector<CUnitItem> items) {
    unit.ended = UtcNowIso8601();
    unit.seconds = 1.5;
    unit.result = result;
    unit.exitCode = code;
    unit.message = message;
    unit.items = std::move(items);
    for (const CUnitItem& item : unit.items) unit.bytes += item.bytes;
  }

  // What schema 5 added (the pools), taken off so a file of this program reads as an older one.
  static constexpr char kUndoSchemaFive[] =
      "DROP TABLE pool_reserve; DROP TABLE pool_returned; DROP TABLE pool_ranges; "
      "DROP TABLE pools; DROP INDEX units_with_values; ALTER TABLE units DROP COLUMN data; "
      "ALTER TABLE units DROP COLUMN unit_values; ";

  fs::path m_dir;
  std::string m_path;
};

// A fresh file comes out in WAL mode with FULL sync and the current schema version, and has no
// units to interrupt.
TEST_F(UnitStoreTest, OpensWithTheSchemaAndThePragmasALineNeeds) {
  CUnitStore store;
  std::string why;
  ASSERT_TRUE(store.Open(m_path, why)) << why;
  EXPECT_EQ(store.Db().QueryText("PRAGMA journal_mode"), "wal");
  EXPECT_EQ(store.Db().QueryText("PRAGMA synchronous"), "2") << "FULL";
  EXPECT_EQ(store.Db().QueryText("PRAGMA user_version"), std::to_string(kUnitSchemaVersion));
  EXPECT_EQ(store.InterruptedAtOpen(), 0);
  // A second open of the same file migrates nothing and loses nothing.
  CUnitRecord unit = Unit(1);
  ASSERT_TRUE(store.BeginUnit(unit, why)) << why;
  End(unit, "passed", 0, "", {});
  ASSERT_TRUE(store.EndUnit(unit, why)) << why;
  // A second store opens the same file while the first is still open, and it sees the one closed
  // unit.
  CUnitStore again;
  ASSERT_TRUE(again.Open(m_path, why)) << why;
  EXPECT_EQ(again.Units(10).size(), 1u);
}

// What a unit carries comes back as it went in: text from a target or a file is data, never SQL
// or markup, and items keep their order.
TEST_F(UnitStoreTest, UnitsComeBackAsTheyWereWrittenNewestFirst) {
  CUnitStore store;
  std::string why;
  ASSERT_TRUE(store.Open(m_path, why)) << why;
  // Mixes an SQL quote and comment with HTML, so the checks below prove the text is stored and
  // read back verbatim.
  const std::string hostile = "Flash failed'); DROP TABLE units; -- <img src=x onerror=alert(1)>";
  std::vector<CUnitRecord> written;
  for (int i = 0; i < 5; ++i) {
    // Heads alternate 1, 2, 1, 2, 1. Only unit 3 carries a serial, and it holds double quotes.
    CUnitRecord unit = Unit(1 + i % 2, i == 3 ? "SN-0003 \"quoted\"" : "");
    ASSERT_TRUE(store.BeginUnit(unit, why)) << why;
    // Unit 1 is the only failure, with two items. The second item carries the hostile text and has
    // a negative exit code.
    if (i == 1) {
      End(unit, "failed", -1, "Error: " + hostile,
          {{"Boot.hex", 277, 0, 0, "Flash success"}, {"Panel\\panel.hex", 1045, 3, -1, hostile}});
    } else {
      End(unit, "passed", 0, "", {{"Boot.hex", 277, 0, 0, "Flash success"}});
    }
    ASSERT_TRUE(store.EndUnit(unit, why)) << why;
    written.push_back(unit);
  }
  // Five rows still here means the hostile message was bound as a value and never run as SQL.
  EXPECT_EQ(store.Db().QueryText("SELECT count(*) FROM units"), "5") << "the table is still there";

  // Units are returned newest first, so a limit of 3 yields written[4], written[3] and written[2].
  const std::vector<CUnitRecord> newest = store.Units(3);
  ASSERT_EQ(newest.size(), 3u);
  EXPECT_EQ(newest[0].id, written[4].id);
  EXPECT_EQ(newest[2].id, written[2].id);
  // A seq as the second argument pages past it: only older units come back, here written[1] and
  // then written[0].
  const std::vector<CUnitRecord> older = store.Units(10, newest[2].seq);
  ASSERT_EQ(older.size(), 2u);
  EXPECT_EQ(older[0].id, written[1].id);
  EXPECT_EQ(older[1].id, written[0].id);

  const CUnitRecord& failed = older[0];
  EXPECT_EQ(failed.result, std::optional<std::string>("failed"));
  EXPECT_EQ(failed.exitCode, std::optional<int>(-1));
  EXPECT_EQ(failed.message, "Error: " + hostile);
  EXPECT_EQ(failed.bytes, 277 + 1045);
  ASSERT_EQ(failed.items.size(), 2u);
  EXPECT_EQ(failed.items[1].file, "Panel\\panel.hex");
  EXPECT_EQ(failed.items[1].retries, 3);
  EXPECT_EQ(failed.items[1].exitCode, -1);
  EXPECT_EQ(failed.items[1].targetLine, hostile);
  // newest[1] is written[3], the one unit given a serial.
  EXPECT_EQ(newest[1].serial, std::optional<std::string>("SN-0003 \"quoted\""));
  EXPECT_FALSE(newest[0].serial.has_value());

  std::set<std::string> ids;
  // Accepts only version-4 UUIDs: the third group starts with 4 and the fourth starts with 8, 9, a
  // or b.
  const std::regex uuid("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  // UTC time with milliseconds and a trailing Z.
  const std::regex iso("\\d{4}-\\d{2}-\\d{2}T\\d{2}:\\d{2}:\\d{2}\\.\\d{3}Z");
  for (const CUnitRecord& unit : store.Units(10)) {
    EXPECT_TRUE(std::regex_match(unit.id, uuid)) << unit.id;
    EXPECT_TRUE(std::regex_match(unit.started, iso)) << unit.started;
    ASSERT_TRUE(unit.ended.has_value());
    EXPECT_TRUE(std::regex_match(*unit.ended, iso)) << *unit.ended;
    ids.insert(unit.id);
  }
  EXPECT_EQ(ids.size(), 5u);
}

// A station killed while heads flash: the restarted one closes the open units as interrupted,
// keeps every closed unit once, and the file is sound.
TEST_F(UnitStoreTest, AStationKilledMidUnitLeavesItInterruptedAndTheRestIntact) {
  constexpr int kClosed = 20;
  // A real child process is killed with units open. The parent's store opens only after the child
  // is gone.
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    CUnitStore store;
    std::string why;
    if (!store.Open(m_path, why)) _exit(2);
    for (int i = 0; i < kClosed; ++i) {
      CUnitRecord unit = Unit(1 + i % 4);
      if (!store.BeginUnit(unit, why)) _exit(3);
      End(unit, i % 3 == 0 ? "failed" : "passed", i % 3 == 0 ? 6 : 0, "", {{"a.hex", 100, 0, 0, "x"}});
      if (!store.EndUnit(unit, why)) _exit(4);
    }
    // Heads 1 and 2 begin units that are never ended.
    for (int head = 1; head <= 2; ++head) {
      CUnitRecord open = Unit(head);
      if (!store.BeginUnit(open, why)) _exit(5);
    }
    raise(SIGKILL);  // mid-unit: two heads were flashing
    _exit(6);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "the writer ended " << status;

  CUnitStore store;
  std::string why;
  ASSERT_TRUE(store.Open(m_path, why)) << why;
  // Reopening closes exactly the two units the child left open.
  EXPECT_EQ(store.InterruptedAtOpen(), 2);
  EXPECT_EQ(store.Db().QueryText("PRAGMA integrity_check"), "ok");
  const std::vector<CUnitRecord> units = store.Units(100);
  // 20 closed units plus the 2 that reopening marked interrupted.
  ASSERT_EQ(units.size(), static_cast<size_t>(kClosed + 2));
  int interrupted = 0, passed = 0, failed = 0;
  for (const CUnitRecord& unit : units) {
    ASSERT_TRUE(unit.result.has_value()) << unit.id << " left open";
    interrupted += *unit.result == "interrupted";
    passed += *unit.result == "passed";
    failed += *unit.result == "failed";
    if (*unit.result == "interrupted") {
      // An interrupted unit has no exit code, and its message tells the operator to flash it
      // again.
      EXPECT_FALSE(unit.exitCode.has_value());
      EXPECT_NE(unit.message.find("flash it again"), std::string::npos);
    } else {
      EXPECT_EQ(unit.items.size(), 1u);
    }
  }
  EXPECT_EQ(interrupted, 2);
  EXPECT_EQ(failed, 7);
  EXPECT_EQ(passed, kClosed - 7);

  // A head that still held an interrupted unit cannot close it a second time.
  CUnitRecord late = units[0];
  // units[0] is the newest, one of the two interrupted units. Ending it again must be refused
  // because it is no longer open.
  late.result = "passed";
  EXPECT_FALSE(store.EndUnit(late, why));
  EXPECT_NE(why.find("is not open"), std::string::npos) << why;
  // A third open finds nothing left open, which shows the interruption was written once and not
  // repeated.
  CUnitStore again;
  ASSERT_TRUE(again.Open(m_path, why)) << why;
  EXPECT_EQ(again.InterruptedAtOpen(), 0) << "nothing is closed twice";
}

// A file the first station wrote (schema 1, a unit in it) opens in this one: brought up to date
// with its unit intact.
TEST_F(UnitStoreTest, AnOlderFileIsMigratedWithItsUnits) {
  {
    CUnitStore store;
    std::string why;
    ASSERT_TRUE(store.Open(m_path, why)) << why;
    CUnitRecord unit = Unit(1);
    ASSERT_TRUE(store.BeginUnit(unit, why)) << why;
    unit.result = "passed";
    unit.exitCode = 0;
    unit.ended = UtcNowIso8601();
    ASSERT_TRUE(store.EndUnit(unit, why)) << why;
    // Removing what schema 5 added, plus the units_ended index, and setting user_version to 1
    // makes the file look like the first station's.
    const std::string older =
        std::string(kUndoSchemaFive) + "DROP INDEX units_ended; PRAGMA user_version=1";
    ASSERT_TRUE(store.Db().Exec(older.c_str(), why)) << why;
  }
  CUnitStore store;
  std::string why;
  ASSERT_TRUE(store.Open(m_path, why)) << why;
  EXPECT_EQ(store.Db().QueryText("PRAGMA user_version"), std::to_string(kUnitSchemaVersion));
  // The migration recreates the index that was dropped.
  EXPECT_EQ(store.Db().QueryText("SELECT count(*) FROM sqlite_master WHERE name = 'units_ended'"),
            "1");
  const std::vector<CUnitRecord> units = store.Units(10);
  ASSERT_EQ(units.size(), 1u);
  EXPECT_EQ(units[0].result, std::optional<std::string>("passed"));
  // Asks for two hourly buckets ending at the unit's end time. The last bucket is that hour, keyed
  // by the first 13 characters (date and hour), and the one before it holds no units.
  const CUnitTotals totals = store.Totals(2, *units[0].ended);
  EXPECT_EQ(totals.units, 1);
  EXPECT_EQ(totals.passed, 1);
  ASSERT_EQ(totals.lastHours.size(), 2u);
  EXPECT_EQ(totals.lastHours[1].hour, units[0].ended->substr(0, 13));
  EXPECT_EQ(totals.lastHours[1].units, 1);
  EXPECT_EQ(totals.lastHours[0].units, 0);
}

TEST_F(UnitStoreTest, FilesItCannotUseAreRefusedWithTheReason) {
  {
    CUnitStore store;
    std::string why;
    ASSERT_TRUE(store.Open(m_path, why)) << why;
    // Stamps a version above this program's, which the next Open must refuse rather than migrate
    // down.
    ASSERT_TRUE(store.Db().Exec("PRAGMA user_version=99", why)) << why;
  }
  const std::string notADatabase = (m_dir / "notes.txt").string();
  FILE* f = std::fopen(notADatabase.c_str(), "wb");
  ASSERT_NE(f, nullptr);
  // The text is long enough that SQLite reads a full header and reports "not a database" rather
  // than treating the file as empty.
  std::fputs("these are not unit records, but a text that is long enough to be read as a header", f);
  std::fclose(f);
  const struct {
    std::string path;
    std::string says;
  } cases[] = {
      {m_path, "its schema is version 99, newer than this program's " +
                   std::to_string(kUnitSchemaVersion)},
      {notADatabase, "not a database"},
      {(m_dir / "no-such-folder" / "units.db").string(), "unable to open"},
  };
  for (const auto& c : cases) {
    CUnitStore store;
    std::string why;
    // Each case uses a fresh store, and the reason it gives must contain the expected words.
    EXPECT_FALSE(store.Open(c.path, why)) << c.path;
    EXPECT_NE(why.find(c.says), std::string::npos) << why;
  }
}

// The records name every display's serial and its target's words: under a umask of 000 the file
// and its -wal and -shm are still 0640.
TEST_F(UnitStoreTest, TheFilesItCreatesAre0640WhateverTheUmask) {
  // With a umask of 0, any mode the store leaves to the umask would show. The old umask is
  // restored right after Open so later tests are unaffected.
  const mode_t previous = ::umask(0);
  CUnitStore store;
  std::string why;
  const bool opened = store.Open(m_path, why);
  ::umask(previous);
  ASSERT_TRUE(opened) << why;
  CUnitRecord unit = Unit(1);
  // A write ensures the -wal and -shm files exist before their modes are checked.
  ASSERT_TRUE(store.BeginUnit(unit, why)) << why;
  // Owner read-write and group read only, i.e. 0640.
  const fs::perms expected =
      fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read;
  for (const std::string& path : {m_path, m_path + "-wal", m_path + "-shm"}) {
    ASSERT_TRUE(fs::exists(path)) << path;
    EXPECT_EQ(fs::status(path).permissions(), expected) << path;
  }
}

}  // namespace

// A file of schema 3 with a unit set aside opens as 4: the set-aside units are counted through
// their own index (the page counts them every second; a scan read the whole outbox), and once
// their cause is mended one call puts them back in the outbox's order, waiting.
TEST_F(UnitStoreTest, SchemaThreeGainsTheSetAsideIndexAndSetAsideUnitsCanWaitAgain) {
  std::vector<int64_t> seqs;
  {
    CUnitStore store;
    std::string why;
    ASSERT_TRUE(store.Open(m_path, why)) << why;
    for (int i = 0; i < 3; ++i) {
      CUnitRecord unit = Unit(1);
      ASSERT_TRUE(store.BeginUnit(unit, why)) << why;
      unit.result = "passed";
      unit.exitCode = 0;
      unit.ended = UtcNowIso8601();
      ASSERT_TRUE(store.EndUnit(unit, why)) << why;
      seqs.push_back(unit.seq);
    }
    // Units 0 and 2 are set aside with reasons, and unit 1 stays waiting.
    ASSERT_TRUE(store.SetAside(seqs[0], "value too long (SQLSTATE 22001)", why)) << why;
    ASSERT_TRUE(store.SetAside(seqs[2], "check violated (SQLSTATE 23514)", why)) << why;
    // IF EXISTS lets the downgrade run whether or not the file already carried the set-aside
    // index.
    const std::string older = std::string(kUndoSchemaFive) +
                              "DROP INDEX IF EXISTS unit_outbox_set_aside; PRAGMA user_version=3";
    ASSERT_TRUE(store.Db().Exec(older.c_str(), why)) << why;
  }
  CUnitStore store;
  std::string why;
  ASSERT_TRUE(store.Open(m_path, why)) << why;
  EXPECT_EQ(store.Db().QueryText("PRAGMA user_version"), std::to_string(kUnitSchemaVersion));
  std::string plan;
  // Column 3 of EXPLAIN QUERY PLAN is the detail text, which names any index the query uses.
  CSqliteStatement explain = store.Db().Prepare(
      "EXPLAIN QUERY PLAN SELECT count(*) FROM unit_outbox WHERE state = -1");
  while (explain.Step()) plan += explain.Text(3) + "; ";
  EXPECT_NE(plan.find("unit_outbox_set_aside"), std::string::npos) << plan;
  // Two set aside and one waiting, as set up before the downgrade.
  EXPECT_EQ(store.SetAsideCount(), 2);
  EXPECT_EQ(store.WaitingCount(), 1);

  // Returns how many units it put back: here both that were set aside.
  EXPECT_EQ(store.ResendSetAside(why), 2) << why;
  EXPECT_EQ(store.SetAsideCount(), 0);
  const std::vector<CUnitRecord> waiting = store.WaitingUnits(10);
  ASSERT_EQ(waiting.size(), 3u);
  // The three units wait in their original seq order, not in the order they were set aside.
  for (size_t i = 0; i < waiting.size(); ++i) EXPECT_EQ(waiting[i].seq, seqs[i]) << i;
  // Putting units back clears their reasons.
  EXPECT_EQ(store.Db().QueryText("SELECT count(*) FROM unit_outbox WHERE why IS NOT NULL"), "0");
  // A second call finds nothing set aside and returns 0.
  EXPECT_EQ(store.ResendSetAside(why), 0) << why;
}
