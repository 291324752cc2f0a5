// Importing a production log into the factory database, against a real PostgreSQL
// (tools/pgtest): the same log imported twice is there once, its target's hostile text as it
// came.
#include "brennix/records/import_log.h"
#include "brennix/records/pg_db.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "brennix/production/production_log.h"
#include "brennix/records/factory_store.h"
#include "tools/pgtest/pg_test_server.h"

namespace {

namespace fs = std::filesystem;

// Checks ImportUnits against a real PostgreSQL database made fresh through CPgTestServer. Line
// builds CLogRecords, and the test writes them as a production log with ProductionLogHeader and
// ProductionLogLine. ReadProductionLog turns that file into units under station "line-9", and
// ImportUnits is then called twice with the same units. The first call must report two added and
// the second none. A CFactoryStore opened on the same URI must then hold exactly two rows, whose
// fields and first item's target line match what was read, kHostileLine among them.
const char kHostileLine[] = "=cmd|' /C calc'!A0, \"boom\"; DROP TABLE units;-- \xE2\x82\xAC";

// Every field the log writer takes gets a fixed value apart from the six given. Only "run" records
// get an exit code: 0 when result is "success", -1 otherwise. Item lines leave hasExitCode unset.
CLogRecord Line(const char* kind, const char* port, const char* file, long long bytes,
                const char* result, const char* targetLine) {
  CLogRecord record;
  record.time = "2026-12-16T21:05:09+01:00";
  record.kind = kind;
  record.port = port;
  record.baudRate = 115200;
  record.description = "C:\\kits\\KVT.inf";
  record.file = file;
  record.mode = "Flash";
  record.imageBytes = bytes;
  record.blocks = 1;
  record.seconds = 1.5;
  record.result = result;
  record.targetLine = targetLine;
  if (std::string(kind) == "run") {
    record.hasExitCode = true;
    record.exitCode = std::string(result) == "success" ? 0 : -1;
  }
  return record;
}

TEST(ImportLogFactory, ImportedTwiceTheUnitsAreThereOnce) {
  CPgTestServer server;
  std::string why;
  ASSERT_TRUE(server.Attach(why)) << why;
  ASSERT_TRUE(server.CreateDatabase("imported", why)) << why;
  const std::string uri = server.Uri("imported");
  ASSERT_TRUE(IsPostgresName(uri)) << uri;

  // The process id in the name keeps test processes that run at the same time from sharing one
  // temporary file.
  const fs::path path = fs::temp_directory_path() / ("brx-import-pg-" + std::to_string(getpid()) + ".csv");
  {
    // The inner scope closes the stream, so the file is complete before ReadProductionLog opens
    // it.
    std::ofstream out(path, std::ios::binary);
    out << ProductionLogHeader();
    // There are two item lines, then two run lines, one of each per port, so the reader makes two
    // units. The failed COM4: item carries kHostileLine.
    out << ProductionLogLine(Line("item", "COM3:", "boot.hex", 100, "success", "OK"));
    out << ProductionLogLine(Line("item", "COM4:", "boot.hex", 200, "failed", kHostileLine));
    out << ProductionLogLine(Line("run", "COM3:", "", 100, "success", ""));
    out << ProductionLogLine(Line("run", "COM4:", "", 200, "failed", ""));
  }
  const CImportResult read = ReadProductionLog(path.string(), "line-9", why);
  fs::remove(path);
  ASSERT_TRUE(why.empty()) << why;
  ASSERT_TRUE(read.problems.empty()) << read.problems.front().why;
  ASSERT_EQ(read.units.size(), 2u);

  // Starting at 99 shows that ImportUnits sets the count rather than leaving it as it was.
  size_t added = 99;
  ASSERT_TRUE(ImportUnits(uri, read.units, added, why)) << why;
  EXPECT_EQ(added, 2u);
  // The same units a second time must add none, and the count(*) below confirms that no row was
  // doubled.
  ASSERT_TRUE(ImportUnits(uri, read.units, added, why)) << why;
  EXPECT_EQ(added, 0u);

  CFactoryStore store;
  ASSERT_TRUE(store.Open(uri, why)) << why;
  CPgResult count;
  ASSERT_TRUE(store.Db().Exec("SELECT count(*) FROM units", why, &count)) << why;
  EXPECT_EQ(count.Int(0, 0), 2);
  for (const CUnitRecord& want : read.units) {
    std::optional<CUnitRecord> got;
    ASSERT_TRUE(store.ReadUnit(want.id, got, why)) << why;
    ASSERT_TRUE(got.has_value()) << want.id;
    EXPECT_EQ(got->station, "line-9");
    EXPECT_EQ(got->seq, want.seq);
    EXPECT_EQ(got->port, want.port);
    EXPECT_EQ(got->head, want.head);
    EXPECT_EQ(got->started, want.started);
    EXPECT_EQ(got->ended, want.ended);
    EXPECT_EQ(got->result, want.result);
    EXPECT_EQ(got->exitCode, want.exitCode);
    ASSERT_EQ(got->items.size(), want.items.size());
    EXPECT_EQ(got->items[0].targetLine, want.items[0].targetLine);
  }
  // units[1] must be COM4:'s unit, the only one whose item line carried kHostileLine, so its text
  // is compared with the constant byte for byte.
  EXPECT_EQ(read.units[1].items[0].targetLine, kHostileLine);
}

}  // namespace
