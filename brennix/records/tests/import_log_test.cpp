// Importing a production log into the unit records: logs written by the program's own writer
// (the run recorder, two ports interleaved as copies sharing a log write them) and a sample in
// the window's form read back into units; the same log imported twice counted once; damaged
// lines reported by number while the other runs still arrive; a target's hostile text kept.
#include "brennix/records/import_log.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "brennix/production/csv_text.h"
#include "brennix/production/exit_codes.h"
#include "brennix/production/production_log.h"
#include "brennix/production/run_record.h"
#include "brennix/records/pg_db.h"

namespace {

namespace fs = std::filesystem;

// A target's last line with everything a log, a spreadsheet and SQL fear.
const char kHostileLine[] = "=cmd|' /C calc'!A0, \"boom\"; DROP TABLE units;-- <script>x</script> ";

// Tests how a production log becomes unit records: CsvSplitLine and CsvUnguarded against the
// writer's own fields, ReadProductionLog on whole logs, ImportUnits into SQLite store files, and
// IsPostgresName. The fixture gives each test its own empty temporary folder. WriteRecorderLog
// produces a log by driving two CRunRecorders into one file. Other tests use Lines, Joined and
// LineNumberOf to cut, damage, rename or split that log before reading it. They then check the
// units and numbered problems that come back, the ids, and what a CUnitStore opened on the same
// file holds after import, including a store the station keeps open and an older schema.
class ImportLogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The name joins the process id and the test's name, so neither other tests nor other
    // processes share the folder. Removing it first clears what an aborted earlier run left.
    m_dir = fs::temp_directory_path() /
            ("brx-import-" + std::to_string(::getpid()) + "-" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(m_dir);
    fs::create_directories(m_dir);
  }
  void TearDown() override { fs::remove_all(m_dir); }

  std::string PathOf(const std::string& name) const { return (m_dir / name).string(); }

  // Binary mode keeps CR LF as written, so line counts and comparisons see the file's exact bytes.
  static std::string ReadText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
  }
  // trunc makes each write replace the file, which the damage tests rely on when they reuse one
  // name.
  static void WriteText(const std::string& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
  }

  // Runs as two copies of the program write them into one log through their recorders, their
  // lines interleaved: COM3: passes (two items), COM4: fails with the hostile target line,
  // COM3: is cancelled in its second item, COM4: passes. Clocks step 1.5 s a reading.
  std::string WriteRecorderLog() {
    const std::string path = PathOf("line.csv");
    // Both recorders read the one shared counter, and each reading adds 1500 ms before returning
    // it, so readings are 2500, 4000, 5500 ms and so on. Times therefore rise strictly across both
    // ports.
    auto clock = std::make_shared<uint64_t>(1000);
    CRecorderSinks sinks;
    sinks.nowMs = [clock]() { return *clock += 1500; };
    CRunRecorder com3(sinks), com4(sinks);
    // Both recorders are given the same path, which is how the two ports' lines end up interleaved
    // in one file.
    com3.Configure(path, false, false);
    com4.Configure(path, false, false);
    CRunContext c3{"COM3:", 115200, "C:\\kits\\KVT.inf", "Flash", false};
    CRunContext c4{"COM4:", 115200, "C:\\kits\\KVT.inf", "Flash", false};

    com3.BeginRun();
    com4.BeginRun();
    com3.BeginItem("boot.hex");
    com4.BeginItem("boot.hex");
    // The braces give image bytes, blocks, retries and the target's line, in the order the wanted
    // items of RunsOfInterleavedPortsBecomeTheirUnits read them back.
    com3.EndItem(c3, "success", "", {4096, 4, 0, "OK boot"});
    com3.BeginItem("app.hex");
    com4.EndItem(c4, "failed", "the target refused the image", {1024, 1, 2, kHostileLine});
    com3.EndItem(c3, "success", "", {70000, 69, 1, "OK app"});
    com4.EndRun(c4, "failed", "the target refused the image", EXIT_TARGET_REFUSED);
    com3.EndRun(c3, "success", "", EXIT_OK);
    // A message line between runs, which the reader must pass over without making a unit of it.
    com3.WriteMessage(c3, "Brennix: waiting for the next display");

    com3.BeginRun();
    com4.BeginRun();
    com3.BeginItem("boot.hex");
    com4.BeginItem("boot.hex");
    com3.EndItem(c3, "success", "", {4096, 4, 0, "OK boot"});
    com4.EndItem(c4, "success", "", {4096, 4, 0, "OK boot"});
    com3.BeginItem("app.hex");
    // COM3:'s second run ends cancelled during its second item, so its unit holds one passed and
    // one cancelled item.
    com3.EndItem(c3, "cancelled", "cancelled by the user", {2048, 2, 0, ""});
    com3.EndRun(c3, "cancelled", "cancelled by the user", EXIT_CANCELLED);
    com4.EndRun(c4, "success", "", EXIT_OK);
    std::string error;
    // TakeLogFailure returning false means no line failed to reach the file, so the log is whole.
    EXPECT_FALSE(com3.TakeLogFailure(error)) << error;
    EXPECT_FALSE(com4.TakeLogFailure(error)) << error;
    return path;
  }

  fs::path m_dir;
};

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  // getline splits on '\n' only, so a CR stays in its line. The '\n' added back lets Joined
  // rebuild the text, and a last line without an end gains one.
  for (std::string line; std::getline(in, line);) lines.push_back(line + "\n");
  return lines;
}

std::string Joined(const std::vector<std::string>& lines) {
  std::string text;
  for (const std::string& line : lines) text += line;
  return text;
}

// The number (from 1) of the n-th line (from 0) that holds needle.
size_t LineNumberOf(const std::vector<std::string>& lines, const std::string& needle, int n = 0) {
  for (size_t i = 0; i < lines.size(); ++i) {
    // n counts down only on lines that match, so n = 1 returns the second matching line's number,
    // e.g. 4 when matches sit at indexes 1 and 3.
    if (lines[i].find(needle) != std::string::npos && n-- == 0) return i + 1;
  }
  // 0 is never a valid line number, and the recorded failure marks the test as failed.
  ADD_FAILURE() << "no line holds " << needle;
  return 0;
}

TEST(ImportLogCsv, TheWritersFieldsReadBackAsTheyWereWritten) {
  // Texts chosen to need quoting, to start like spreadsheet formulas, to hold commas, quotes or
  // backslashes, or to be empty or non-ASCII.
  const std::string texts[] = {
      "",           "plain",         "a,b",      "say \"hi\"", "\"",
      "\"\"",       " padded ",      ",",        "=1+2",       "-boot.hex",
      "@SUM(A1)",   "+x,y",          "'quoted'", kHostileLine, "C:\\kit, line 2\\KVT.inf",
      "\xC3\xA4\xE2\x82\xAC utf-8", "trailing,",
  };
  for (const std::string& text : texts) {
    CLogRecord record;
    record.time = "2026-12-16T21:05:09+01:00";
    record.kind = "item";
    record.port = text;
    record.description = text;
    record.file = text;
    record.targetLine = text;
    record.message = text;
    std::string line = ProductionLogLine(record);
    // Drops the two characters of the line's CR LF end so CsvSplitLine sees only the fields.
    line.resize(line.size() - 2);
    std::vector<std::string> fields;
    std::string why;
    ASSERT_TRUE(CsvSplitLine(line, fields, why)) << why << ": " << line;
    // 16 is the header's column count, as kWindowLog's header shows.
    ASSERT_EQ(fields.size(), 16u) << line;
    // Columns 2, 4, 5, 13 and 15 are port, description, file, target_line and message, the fields
    // set to text above.
    for (size_t column : {2u, 4u, 5u, 13u, 15u}) {
      // CsvUnguarded removes the writer's guard, e.g. the leading apostrophe in kWindowLog's
      // "'-ERR verify, block 3". Every text must come back unchanged.
      EXPECT_EQ(CsvUnguarded(fields[column]), text) << "column " << column << " of " << line;
    }
  }
}

TEST(ImportLogCsv, BrokenQuotingIsRefused) {
  // Each line leaves a quote open, puts a quote inside an unquoted field, or has text after a
  // closing quote.
  const char* const lines[] = {
      "\"open", "a,\"open,b", "\"closed\"x,b", "a\"b,c", "a,b\"", "\"a\"\"",
  };
  for (const char* line : lines) {
    std::vector<std::string> fields;
    std::string why;
    EXPECT_FALSE(CsvSplitLine(line, fields, why)) << line;
    EXPECT_FALSE(why.empty()) << line;
  }
}

TEST_F(ImportLogTest, RunsOfInterleavedPortsBecomeTheirUnits) {
  const std::string path = WriteRecorderLog();
  std::string why;
  const CImportResult read = ReadProductionLog(path, "line-7", why);
  ASSERT_TRUE(why.empty()) << why;
  EXPECT_TRUE(read.problems.empty()) << read.problems.front().line << ": "
                                     << read.problems.front().why;
  // read.lines counts every line of the file, the header and the message line included.
  EXPECT_EQ(read.lines, Lines(ReadText(path)).size());
  // Four runs, two per port. The message line and item lines make no unit of their own.
  ASSERT_EQ(read.units.size(), 4u);

  struct Want {
    const char* port;
    int head;
    const char* result;
    int exitCode;
    int64_t bytes;
    std::vector<CUnitItem> items;
  } const wants[] = {
      {"COM4:", 2, "failed", EXIT_TARGET_REFUSED, 1024,
       {{"boot.hex", 1024, 2, EXIT_TARGET_REFUSED, kHostileLine}}},
      {"COM3:", 1, "passed", EXIT_OK, 74096,
       {{"boot.hex", 4096, 0, EXIT_OK, "OK boot"}, {"app.hex", 70000, 1, EXIT_OK, "OK app"}}},
      {"COM3:", 1, "cancelled", EXIT_CANCELLED, 6144,
       {{"boot.hex", 4096, 0, EXIT_OK, "OK boot"}, {"app.hex", 2048, 0, EXIT_CANCELLED, ""}}},
      {"COM4:", 2, "passed", EXIT_OK, 4096, {{"boot.hex", 4096, 0, EXIT_OK, "OK boot"}}},
  };
  for (size_t i = 0; i < read.units.size(); ++i) {
    const CUnitRecord& unit = read.units[i];
    const Want& want = wants[i];
    SCOPED_TRACE("unit " + std::to_string(i));
    EXPECT_EQ(unit.station, "line-7");
    EXPECT_EQ(unit.port, want.port);
    EXPECT_EQ(unit.head, want.head);
    EXPECT_EQ(unit.kit, "C:\\kits\\KVT.inf");
    EXPECT_EQ(unit.mode, "Flash");
    EXPECT_EQ(unit.result, want.result);
    EXPECT_EQ(unit.exitCode, want.exitCode);
    EXPECT_EQ(unit.bytes, want.bytes);
    ASSERT_EQ(unit.items.size(), want.items.size());
    for (size_t k = 0; k < unit.items.size(); ++k) {
      EXPECT_EQ(unit.items[k].file, want.items[k].file);
      EXPECT_EQ(unit.items[k].bytes, want.items[k].bytes);
      EXPECT_EQ(unit.items[k].retries, want.items[k].retries);
      EXPECT_EQ(unit.items[k].exitCode, want.items[k].exitCode);
      EXPECT_EQ(unit.items[k].targetLine, want.items[k].targetLine);
    }
    EXPECT_GT(unit.seconds, 0);
    ASSERT_TRUE(unit.ended.has_value());
    // 24 characters is a UTC time with milliseconds, e.g. "2026-12-16T20:05:09.000Z".
    EXPECT_EQ(unit.ended->size(), 24u) << *unit.ended;
    EXPECT_EQ(unit.ended->back(), 'Z');
    EXPECT_LT(unit.started, *unit.ended);
    EXPECT_EQ(unit.id.size(), 36u);
    // Index 14 is the first character of the id's third dash-separated group.
    EXPECT_EQ(unit.id[14], '8') << unit.id;  // version 8
  }
  // Every unit its own id.
  std::vector<std::string> ids;
  for (const CUnitRecord& unit : read.units) ids.push_back(unit.id);
  std::sort(ids.begin(), ids.end());
  // After sorting, any duplicate ids would sit next to each other, so unique returning end() means
  // all four differ.
  EXPECT_EQ(std::unique(ids.begin(), ids.end()), ids.end());
}

// Lines as the window writes them when four copies share one log (CR LF, local times with
// their offset, boxes as message lines), runs of COM3: and COM4: interleaved.
const char kWindowLog[] =
    "time,record,port,baud,description,file,mode,image_bytes,blocks,retries,seconds,"
    "bytes_per_second,result,target_line,exit_code,message\r\n"
    "2026-12-16T21:05:07+01:00,item,COM3:,115200,C:\\kits\\KVT.inf,boot.hex,Flash,4096,4,0,"
    "1.000,4096,success,OK boot,,\r\n"
    "2026-12-16T21:05:08+01:00,item,COM4:,57600,C:\\kits\\KVT.inf,boot.hex,Verify,4096,4,1,"
    "2.000,2048,failed,\"'-ERR verify, block 3\",,Error: the target refused\r\n"
    "2026-12-16T21:05:08+01:00,message,COM4:,57600,C:\\kits\\KVT.inf,,,0,0,0,0.000,0,,,,"
    "Brennix: Error: the target refused\r\n"
    "2026-12-16T21:05:09+01:00,item,COM3:,115200,C:\\kits\\KVT.inf,app.hex,Flash,8192,8,0,"
    "1.500,5461,success,OK app,,\r\n"
    "2026-12-16T21:05:09+01:00,run,COM4:,57600,C:\\kits\\KVT.inf,,Verify,4096,4,1,2.250,1820,"
    "failed,,-1,Error: the target refused\r\n"
    "2026-12-16T21:05:09+01:00,run,COM3:,115200,C:\\kits\\KVT.inf,,Flash,12288,12,0,2.500,"
    "4915,success,,0,\r\n"
    "2026-12-17T00:30:00-05:30,item,COM3:,115200,C:\\kits\\KVT.inf,boot.hex,Flash,4096,4,0,"
    "0.250,16384,success,OK boot,,\r\n"
    "2026-12-17T00:30:00-05:30,run,COM3:,115200,C:\\kits\\KVT.inf,,Flash,4096,4,0,0.250,"
    "16384,success,,0,\r\n";

TEST_F(ImportLogTest, TheWindowsLogReadsWithItsTimesInUtc) {
  const std::string path = PathOf("window.csv");
  WriteText(path, kWindowLog);
  std::string why;
  // An empty station name makes the reader use kDefaultImportStation, as checked below.
  const CImportResult read = ReadProductionLog(path, "", why);
  ASSERT_TRUE(why.empty()) << why;
  EXPECT_TRUE(read.problems.empty()) << read.problems.front().why;
  // 9 is the header plus eight record lines.
  EXPECT_EQ(read.lines, 9u);
  // Only the three run lines make units. The COM4: message line does not.
  ASSERT_EQ(read.units.size(), 3u);
  struct Want {
    const char* port;
    int head;
    const char* mode;
    const char* started;
    const char* ended;
    int64_t seq;
  } const wants[] = {
      {"COM4:", 2, "Verify", "2026-12-16T20:05:06.750Z", "2026-12-16T20:05:09.000Z", 6},
      {"COM3:", 1, "Flash", "2026-12-16T20:05:06.500Z", "2026-12-16T20:05:09.000Z", 7},
      {"COM3:", 1, "Flash", "2026-12-17T05:59:59.750Z", "2026-12-17T06:00:00.000Z", 9},
  };
  for (size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE("unit " + std::to_string(i));
    const CUnitRecord& unit = read.units[i];
    EXPECT_EQ(unit.station, kDefaultImportStation);
    EXPECT_EQ(unit.port, wants[i].port);
    EXPECT_EQ(unit.head, wants[i].head);
    EXPECT_EQ(unit.mode, wants[i].mode);
    EXPECT_EQ(unit.started, wants[i].started);
    EXPECT_EQ(unit.ended, wants[i].ended);
    EXPECT_EQ(unit.seq, wants[i].seq);
  }
  ASSERT_EQ(read.units[0].items.size(), 1u);
  // The writer's apostrophe is the log's, not the target's.
  EXPECT_EQ(read.units[0].items[0].targetLine, "-ERR verify, block 3");
  EXPECT_EQ(read.units[0].message, "Error: the target refused");
  // The run line's exit_code column holds -1, yet the unit must carry EXIT_TARGET_REFUSED.
  EXPECT_EQ(read.units[0].exitCode, EXIT_TARGET_REFUSED);
  EXPECT_EQ(read.units[1].items.size(), 2u);

  // The same lines with LF line ends, in a file of another name, give the same ids; another
  // station gives others.
  std::string lf = kWindowLog;
  // Removing every CR turns CR LF ends into LF.
  lf.erase(std::remove(lf.begin(), lf.end(), '\r'), lf.end());
  WriteText(PathOf("lf.csv"), lf);
  const CImportResult again = ReadProductionLog(PathOf("lf.csv"), "", why);
  const CImportResult other = ReadProductionLog(path, "line-2", why);
  ASSERT_EQ(again.units.size(), 3u);
  ASSERT_EQ(other.units.size(), 3u);
  // Equal ids across line ends and file names, and different ids for "line-2", show that ids come
  // from the station and the lines' content only.
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(again.units[i].id, read.units[i].id);
    EXPECT_NE(other.units[i].id, read.units[i].id);
  }
}

TEST_F(ImportLogTest, ImportedTwiceTheUnitsAreThereOnce) {
  const std::string log = WriteRecorderLog();
  const std::string db = PathOf("units.db");
  std::string why;
  const CImportResult first = ReadProductionLog(log, "line-7", why);
  ASSERT_TRUE(why.empty()) << why;
  ASSERT_EQ(first.units.size(), 4u);
  // 99 shows that ImportUnits sets the count rather than leaving it as it was.
  size_t added = 99;
  ASSERT_TRUE(ImportUnits(db, first.units, added, why)) << why;
  EXPECT_EQ(added, 4u);

  // The log is read afresh, so the second import gets new CUnitRecord objects holding the same
  // ids.
  const CImportResult second = ReadProductionLog(log, "line-7", why);
  ASSERT_TRUE(ImportUnits(db, second.units, added, why)) << why;
  EXPECT_EQ(added, 0u);

  CUnitStore store;
  ASSERT_TRUE(store.Open(db, why)) << why;
  const std::vector<CUnitRecord> stored = store.Units(100);
  ASSERT_EQ(stored.size(), 4u);
  // The outbox holds each once, in the log's order, for the factory link.
  EXPECT_EQ(store.WaitingCount(), 4);
  const std::vector<CUnitRecord> waiting = store.WaitingUnits(100);
  ASSERT_EQ(waiting.size(), 4u);
  for (size_t i = 0; i < 4; ++i) {
    SCOPED_TRACE("unit " + std::to_string(i));
    const CUnitRecord& want = first.units[i];
    const CUnitRecord& got = waiting[i];
    EXPECT_EQ(got.id, want.id);
    EXPECT_EQ(got.station, want.station);
    EXPECT_EQ(got.head, want.head);
    EXPECT_EQ(got.port, want.port);
    EXPECT_EQ(got.kit, want.kit);
    EXPECT_EQ(got.mode, want.mode);
    EXPECT_EQ(got.started, want.started);
    EXPECT_EQ(got.ended, want.ended);
    // DOUBLE_EQ allows for rounding when seconds pass through the store as a floating-point value.
    EXPECT_DOUBLE_EQ(got.seconds, want.seconds);
    EXPECT_EQ(got.bytes, want.bytes);
    EXPECT_EQ(got.exitCode, want.exitCode);
    EXPECT_EQ(got.result, want.result);
    EXPECT_EQ(got.message, want.message);
    ASSERT_EQ(got.items.size(), want.items.size());
    for (size_t k = 0; k < got.items.size(); ++k) {
      EXPECT_EQ(got.items[k].file, want.items[k].file);
      EXPECT_EQ(got.items[k].exitCode, want.items[k].exitCode);
      EXPECT_EQ(got.items[k].targetLine, want.items[k].targetLine);
    }
  }
  // The hostile target line arrived byte for byte.
  EXPECT_EQ(waiting[0].items[0].targetLine, kHostileLine);
  const CUnitTotals totals = store.Totals(1, "2026-12-17T12:00:00.000Z");
  // These counts match WriteRecorderLog's four runs: two passed, COM4:'s one failed and COM3:'s
  // one cancelled.
  EXPECT_EQ(totals.units, 4);
  EXPECT_EQ(totals.passed, 2);
  EXPECT_EQ(totals.failed, 1);
  EXPECT_EQ(totals.cancelled, 1);
}

TEST_F(ImportLogTest, AStoreAStationHasOpenKeepsItsOpenUnit) {
  const std::string db = PathOf("units.db");
  std::string why;
  CUnitStore station;
  ASSERT_TRUE(station.Open(db, why)) << why;
  CUnitRecord open;
  open.station = "line-7";
  open.head = 1;
  // BeginUnit leaves a unit without a result in the file while the station's store stays open
  // during the import.
  ASSERT_TRUE(station.BeginUnit(open, why)) << why;

  const CImportResult read = ReadProductionLog(WriteRecorderLog(), "line-7", why);
  size_t added = 0;
  ASSERT_TRUE(ImportUnits(db, read.units, added, why)) << why;
  EXPECT_EQ(added, 4u);
  const std::vector<CUnitRecord> units = station.Units(100);
  // Five rows: the four imported plus the station's open unit, which must come last and still have
  // no result.
  ASSERT_EQ(units.size(), 5u);
  EXPECT_EQ(units.back().id, open.id);
  EXPECT_FALSE(units.back().result.has_value()) << "the station's running unit was closed";
}

// The same runs count once under any file name: the station's default is no file's name and
// the ids are made of the runs' own lines.
TEST_F(ImportLogTest, TheSameRunsUnderAnyFileNameCountOnce) {
  const std::string log = WriteRecorderLog();
  const std::string text = ReadText(log);
  const std::vector<std::string> lines = Lines(text);
  // Rotated after COM3:'s first run (every run whole on one side), each half with its header.
  const size_t cut = LineNumberOf(lines, ",run,COM3:");
  const std::string firstHalf = Joined({lines.begin(), lines.begin() + static_cast<long>(cut)});
  const std::string secondHalf =
      lines[0] + Joined({lines.begin() + static_cast<long>(cut), lines.end()});
  std::string lf = text;
  lf.erase(std::remove(lf.begin(), lf.end(), '\r'), lf.end());
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> files;  // name, text
  } const cases[] = {
      {"the same file again", {{"line.csv", text}}},
      {"renamed", {{"line-2026-12-16.csv", text}}},
      {"in another folder, LF line ends", {{"old/archive.log", lf}}},
      {"rotated into two files", {{"line.csv.1", firstHalf}, {"line.csv", secondHalf}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // &c - cases is the case's index, so each case writes to its own database file.
    const std::string db = PathOf(std::string("units-") + std::to_string(&c - cases) + ".db");
    std::string why;
    size_t added = 0;
    // Each case first imports the original log, so everything after that is a repeat that must add
    // nothing.
    const CImportResult first = ReadProductionLog(log, "", why);
    ASSERT_TRUE(ImportUnits(db, first.units, added, why)) << why;
    ASSERT_EQ(added, 4u);
    size_t again = 0;
    for (const auto& [name, body] : c.files) {
      fs::create_directories(fs::path(PathOf(name)).parent_path());
      WriteText(PathOf(name), body);
      const CImportResult read = ReadProductionLog(PathOf(name), "", why);
      ASSERT_TRUE(why.empty()) << why;
      EXPECT_TRUE(read.problems.empty()) << read.problems.front().why;
      ASSERT_TRUE(ImportUnits(db, read.units, added, why)) << why;
      // Adding over all files of a case, e.g. both halves of the rotation, must still sum to 0.
      again += added;
    }
    EXPECT_EQ(again, 0u);
    CUnitStore store;
    ASSERT_TRUE(store.Open(db, why)) << why;
    EXPECT_EQ(store.Units(100).size(), 4u);
    // Imports with an empty station name store kDefaultImportStation.
    EXPECT_EQ(store.Units(1).front().station, kDefaultImportStation);
  }
}

// Item lines whose run line is missing are a unit of their own, interrupted, in the records as
// the station keeps an interrupted unit; item lines at the very end may be a run still going.
TEST_F(ImportLogTest, ItemLinesWithoutTheirRunLineAreAnInterruptedUnit) {
  std::vector<std::string> lines = Lines(ReadText(WriteRecorderLog()));
  // Both numbers are taken before the erase below. The first COM3: item comes before its run line,
  // so firstItem stays valid afterwards.
  const size_t lostRun = LineNumberOf(lines, ",run,COM3:");
  const size_t firstItem = LineNumberOf(lines, ",item,COM3:");
  // Erasing COM3:'s first run line leaves its two item lines without a run.
  lines.erase(lines.begin() + static_cast<long>(lostRun - 1));
  lines.push_back(lines[firstItem - 1]);  // a COM3: run begun as the log was copied
  WriteText(PathOf("cut.csv"), Joined(lines));
  std::string why;
  const CImportResult read = ReadProductionLog(PathOf("cut.csv"), "line-7", why);
  ASSERT_TRUE(why.empty()) << why;
  ASSERT_EQ(read.units.size(), 4u);
  // Only the trailing item is a problem, reported at the last line. The orphaned items earlier
  // make a unit instead.
  ASSERT_EQ(read.problems.size(), 1u);
  EXPECT_EQ(read.problems[0].line, lines.size());
  EXPECT_NE(read.problems[0].why.find("without a run line"), std::string::npos);

  const CUnitRecord& orphan = read.units[1];
  // With no run line, the orphan's seq is its first item's line number.
  EXPECT_EQ(orphan.seq, static_cast<int64_t>(firstItem));
  EXPECT_EQ(orphan.port, "COM3:");
  EXPECT_EQ(orphan.head, 1);
  ASSERT_EQ(orphan.items.size(), 2u);
  // 4096 + 70000: both items of the lost run.
  EXPECT_EQ(orphan.bytes, 74096);
  const CUnitRecord& next = read.units[2];
  // The port's next run keeps only its own two items and still ends cancelled.
  EXPECT_EQ(next.result, "cancelled");
  EXPECT_EQ(next.message, "cancelled by the user");
  ASSERT_EQ(next.items.size(), 2u);
  EXPECT_EQ(next.items[1].exitCode, EXIT_CANCELLED);

  const std::string db = PathOf("units.db");
  size_t added = 0;
  ASSERT_TRUE(ImportUnits(db, read.units, added, why)) << why;
  EXPECT_EQ(added, 4u);
  CUnitStore store;
  ASSERT_TRUE(store.Open(db, why)) << why;
  const auto seq = store.SeqOf(orphan.id);
  ASSERT_TRUE(seq.has_value());
  // Fetches the orphan from the store by its stored seq to see how it was written.
  const std::vector<CUnitRecord> stored = store.Units(1, *seq + 1);
  ASSERT_EQ(stored.size(), 1u);
  // Stored as interrupted, with no end time and no exit code, and counted under interrupted in the
  // totals.
  EXPECT_EQ(stored[0].result, "interrupted");
  EXPECT_EQ(stored[0].message, kOrphanMessage);
  EXPECT_FALSE(stored[0].ended.has_value());
  EXPECT_FALSE(stored[0].exitCode.has_value());
  EXPECT_EQ(stored[0].items.size(), 2u);
  EXPECT_EQ(store.Totals(1, "2026-12-17T12:00:00.000Z").interrupted, 1);
}

// A station's file of an older schema is migrated by the import, but the unit a head has open
// in it stays open.
TEST_F(ImportLogTest, AnOlderStoreIsMigratedAndItsOpenUnitKeptOpen) {
  const std::string db = PathOf("units.db");
  std::string why;
  CUnitRecord open;
  {
    CUnitStore station;
    ASSERT_TRUE(station.Open(db, why)) << why;
    open.station = "line-7";
    open.head = 1;
    ASSERT_TRUE(station.BeginUnit(open, why)) << why;
    // Back to version 2: no outbox yet, and no pools.
    ASSERT_TRUE(station.Db().Exec("DROP TABLE pool_reserve; DROP TABLE pool_returned; "
                                  "DROP TABLE pool_ranges; DROP TABLE pools; "
                                  "DROP INDEX units_with_values; ALTER TABLE units DROP COLUMN data; "
                                  "ALTER TABLE units DROP COLUMN unit_values; "
                                  "DROP TRIGGER units_closed_enter_outbox; DROP TABLE unit_outbox;"
                                  " PRAGMA user_version=2;",
                                  why))
        << why;
  }
  // ImportUnits itself must bring the file to kUnitSchemaVersion before adding the four units.
  const CImportResult read = ReadProductionLog(WriteRecorderLog(), "line-7", why);
  size_t added = 0;
  ASSERT_TRUE(ImportUnits(db, read.units, added, why)) << why;
  EXPECT_EQ(added, 4u);
  CUnitStore reader;
  ASSERT_TRUE(reader.OpenForReading(db, why)) << why;
  EXPECT_EQ(reader.Db().QueryText("PRAGMA user_version"), std::to_string(kUnitSchemaVersion));
  const std::vector<CUnitRecord> units = reader.Units(100);
  ASSERT_EQ(units.size(), 5u);
  EXPECT_EQ(units.back().id, open.id);
  EXPECT_FALSE(units.back().result.has_value()) << "the station's running unit was closed";
  // Only the four imported units wait in the outbox, so the station's open unit, still without a
  // result, is not among them.
  EXPECT_EQ(reader.WaitingCount(), 4);
}

// A long import into a running station's file leaves the station's writes a moment at most:
// while it runs, another connection's BEGIN IMMEDIATE with a 100 ms busy timeout gets the lock.
TEST_F(ImportLogTest, AStationWritesWhileALongImportRuns) {
  const std::string db = PathOf("units.db");
  std::string why;
  {
    CUnitStore station;
    ASSERT_TRUE(station.Open(db, why)) << why;
  }
  // 40000 units make one import long enough that a single transaction would hold the write lock
  // past the 100 ms timeout.
  constexpr size_t kRuns = 40000;
  std::vector<CUnitRecord> units(kRuns);
  for (size_t i = 0; i < kRuns; ++i) {
    CUnitRecord& unit = units[i];
    unit.id = "import-" + std::to_string(i);
    unit.station = "line-7";
    unit.head = 1;
    unit.port = "COM3:";
    unit.kit = "C:\\kits\\KVT.inf";
    unit.mode = "Flash";
    unit.started = "2026-12-16T20:05:06.500Z";
    unit.ended = "2026-12-16T20:05:09.000Z";
    unit.seconds = 2.5;
    unit.bytes = 4096;
    unit.exitCode = 0;
    unit.result = "passed";
    unit.items = {{"boot.hex", 4096, 0, 0, "OK boot"}};
  }
  // done is atomic because the import thread sets it while this thread polls it.
  std::atomic<bool> done{false};
  bool imported = false;
  size_t added = 0;
  std::string importWhy;
  std::thread import([&] {
    imported = ImportUnits(db, units, added, importWhy);
    done = true;
  });

  sqlite3* raw = nullptr;
  ASSERT_EQ(sqlite3_open(db.c_str(), &raw), SQLITE_OK);
  std::unique_ptr<sqlite3, int (*)(sqlite3*)> station(raw, sqlite3_close);
  // A write that waits longer than 100 ms for the lock fails with SQLITE_BUSY instead of blocking.
  sqlite3_busy_timeout(station.get(), 100);
  auto count = [&station] {
    sqlite3_stmt* query = nullptr;
    sqlite3_prepare_v2(station.get(), "SELECT count(*) FROM units", -1, &query, nullptr);
    const int64_t n = sqlite3_step(query) == SQLITE_ROW ? sqlite3_column_int64(query, 0) : -1;
    sqlite3_finalize(query);
    return n;
  };
  // The import's first transaction is in: from here on it is under way.
  while (!done && count() <= 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  // If the import finished before any rows were seen, the writes below could not show they got in
  // during it.
  const bool begunBeforeTheEnd = !done;
  int writes = 0;
  for (int i = 0; i < 5; ++i) {
    // BEGIN IMMEDIATE takes the write lock at once, so success within 100 ms shows that the import
    // releases the lock between its transactions.
    const std::string insert = "BEGIN IMMEDIATE; INSERT INTO units(id, station, head, port, kit, "
                               "kit_sha256, mode, started) VALUES('head-" + std::to_string(i) +
                               "', 'line-7', 2, 'COM4:', 'k', '', 'Flash', '2026-12-17'); COMMIT;";
    char* error = nullptr;
    const int rc = sqlite3_exec(station.get(), insert.c_str(), nullptr, nullptr, &error);
    EXPECT_EQ(rc, SQLITE_OK) << "write " << i << ": " << (error ? error : "");
    sqlite3_free(error);
    // A failed write leaves its transaction open, and the rollback lets the next attempt begin
    // afresh.
    if (rc != SQLITE_OK) sqlite3_exec(station.get(), "ROLLBACK", nullptr, nullptr, nullptr);
    if (rc == SQLITE_OK) ++writes;
  }
  const bool writtenBeforeTheEnd = !done;
  import.join();
  ASSERT_TRUE(imported) << importWhy;
  EXPECT_EQ(added, kRuns);
  EXPECT_TRUE(begunBeforeTheEnd && writtenBeforeTheEnd)
      << "the import's units appeared only once it was over: one long transaction";
  EXPECT_EQ(writes, 5);
  // 40000 imported units plus the five station writes.
  EXPECT_EQ(count(), static_cast<int64_t>(kRuns) + 5);
}

// One line of the log damaged in the middle: that line is reported by its number, the runs it
// does not belong to arrive all the same.
TEST_F(ImportLogTest, ADamagedLineIsReportedAndTheOtherRunsImported) {
  const std::vector<std::string> lines = Lines(ReadText(WriteRecorderLog()));
  // The COM4: failed item line (its run then has no items) and COM3:'s first run line.
  const size_t com4Item = LineNumberOf(lines, "COM4:,115200");
  const size_t com3Run = LineNumberOf(lines, ",run,COM3:");
  ASSERT_GT(com4Item, 1u);
  ASSERT_GT(com3Run, com4Item);

  struct Case {
    const char* name;
    size_t line;                    // the line changed
    std::string (*damage)(std::string);
    const char* why;                // in the problem of that line
    size_t units;                   // units still read
  } const cases[] = {
      {"a column short", com3Run,
       [](std::string l) { return l.substr(0, l.rfind(',')) + "\n"; }, "15 columns", 4},
      {"a column more", com4Item, [](std::string l) { return "x," + l; }, "17 columns", 3},
      {"a bad number", com3Run,
       [](std::string l) { return l.replace(l.find(",115200,"), 8, ",115k2,"); }, "baud", 4},
      {"broken quoting", com4Item,
       [](std::string l) { return l.replace(l.find("boot.hex"), 8, "boo\"t.hex"); }, "quote", 3},
      {"a bad time", com3Run, [](std::string l) { return "2026-13" + l.substr(7); }, "time", 4},
      {"an unknown result", com3Run,
       [](std::string l) { return l.replace(l.find("success"), 7, "maybe"); }, "result", 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> damaged = lines;
    // Line numbers count from 1, vectors from 0.
    damaged[c.line - 1] = c.damage(damaged[c.line - 1]);
    const std::string path = PathOf("damaged.csv");
    WriteText(path, Joined(damaged));
    std::string why;
    const CImportResult read = ReadProductionLog(path, "line-7", why);
    ASSERT_TRUE(why.empty()) << why;
    EXPECT_EQ(read.units.size(), c.units);
    ASSERT_FALSE(read.problems.empty());
    EXPECT_EQ(read.problems.front().line, c.line);
    EXPECT_NE(read.problems.front().why.find(c.why), std::string::npos)
        << read.problems.front().why;
    if (c.line == com3Run) {
      // A lost run line's items become a unit of their own, interrupted, and the port's next
      // run keeps its own items only (its totals agree: nothing more to say).
      EXPECT_EQ(read.problems.size(), 1u) << read.problems.back().why;
      const auto orphan =
          std::find_if(read.units.begin(), read.units.end(),
                       [](const CUnitRecord& u) { return u.result == "interrupted"; });
      ASSERT_NE(orphan, read.units.end());
      EXPECT_EQ(orphan->port, "COM3:");
      EXPECT_EQ(orphan->message, kOrphanMessage);
      EXPECT_FALSE(orphan->ended.has_value());
      EXPECT_FALSE(orphan->exitCode.has_value());
      ASSERT_EQ(orphan->items.size(), 2u);
      EXPECT_EQ(orphan->items[1].file, "app.hex");
      EXPECT_EQ(orphan->items[1].bytes, 70000);
      const CUnitRecord& next = *(orphan + 1);
      EXPECT_EQ(next.port, "COM3:");
      EXPECT_EQ(next.result, "cancelled");
      EXPECT_EQ(next.items.size(), 2u);
    } else {
      // A lost item line leaves its run without items, which is said at that run line.
      ASSERT_EQ(read.problems.size(), 2u) << read.problems.front().why;
      // The second problem sits at COM4:'s first run line, whose item was the one lost.
      EXPECT_EQ(read.problems[1].line, LineNumberOf(lines, ",run,COM4:")) << read.problems[1].why;
    }
    // Whatever was read imports.
    const std::string db = PathOf(std::string("units-") + std::to_string(&c - cases) + ".db");
    size_t added = 0;
    ASSERT_TRUE(ImportUnits(db, read.units, added, why)) << why;
    EXPECT_EQ(added, c.units);
  }
}

TEST_F(ImportLogTest, AMissingItemLineIsSaidAtItsRun) {
  std::vector<std::string> lines = Lines(ReadText(WriteRecorderLog()));
  // n = 1 selects the second COM3: item line, the app.hex of its first run.
  const size_t appItem = LineNumberOf(lines, ",item,COM3:", 1);  // COM3:'s app.hex of run 1
  lines.erase(lines.begin() + static_cast<long>(appItem - 1));
  // Found after the erase, so this is the run line's number in the shortened file.
  const size_t run = LineNumberOf(lines, ",run,COM3:");
  WriteText(PathOf("short.csv"), Joined(lines));
  std::string why;
  const CImportResult read = ReadProductionLog(PathOf("short.csv"), "line-7", why);
  ASSERT_EQ(read.problems.size(), 1u);
  EXPECT_EQ(read.problems[0].line, run);
  // The run line's totals no longer agree with its remaining item, and the problem says so at the
  // run.
  EXPECT_NE(read.problems[0].why.find("differ"), std::string::npos) << read.problems[0].why;
  ASSERT_EQ(read.units.size(), 4u);
  // units[1] is COM3:'s first run, left with boot.hex only.
  EXPECT_EQ(read.units[1].items.size(), 1u);
}

TEST_F(ImportLogTest, WhatIsNoLogIsRefusedWhole) {
  struct Case {
    const char* name;
    const char* text;  // nullptr: no file
  } const cases[] = {
      {"no file", nullptr},
      {"empty", ""},
      {"another CSV", "a,b,c\r\n1,2,3\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = PathOf("other.csv");
    // Removing the file first makes "no file" truly absent after an earlier case wrote it.
    fs::remove(path);
    if (c.text) WriteText(path, c.text);
    std::string why;
    const CImportResult read = ReadProductionLog(path, "", why);
    EXPECT_FALSE(why.empty());
    // In each case why is set and no unit is returned.
    EXPECT_TRUE(read.units.empty());
  }
}

// report and import-log ask the one function; what libpq reads as a connection is PostgreSQL.
TEST(ImportLogDatabase, PostgresNamesAreToldFromFiles) {
  const struct {
    const char* db;
    bool postgres;
  } cases[] = {
      {"postgresql://factory/units", true},
      {"postgres://u@h:5432/db", true},
      {"host=10.0.0.5 dbname=units", true},
      {"user=brx", true},
      {"service=factory", true},
      {"dbname = 'units' connect_timeout=5", true},
      {"/var/lib/brennix/units.db", false},
      {"units.db", false},
      {"runs=3.db", false},
      {"./a b=c.db", false},
  };
  // URIs and keyword=value connection strings count as PostgreSQL. Paths do not, even those
  // holding '=' like "runs=3.db".
  for (const auto& c : cases) EXPECT_EQ(IsPostgresName(c.db), c.postgres) << c.db;
}

}  // namespace
