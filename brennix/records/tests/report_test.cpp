// Reports over one fixed set of units with known answers, held both in a station's SQLite file
// and in a factory PostgreSQL (tools/pgtest): every grouping's counts, yields and top failures,
// time bounds at their edges, the CSV guard, the text table's total, a serial's history in
// time order, and the requests a report refuses.
#include "brennix/records/report.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <vector>

#include "brennix/records/factory_store.h"
#include "brennix/records/pool_store.h"
#include "brennix/records/unit_store.h"
#include "tools/pgtest/pg_test_server.h"

namespace {

// Begins with '=', so a spreadsheet would read it as a formula. The CSV output is expected to
// carry it with a leading quote. JSON keeps it unchanged, as SerialHistoryIsOldestFirst checks.
const char* const kFormula = "=cmd|' /C calc'!A0";
// Markup is expected to pass through CSV and JSON unchanged.
const char* const kMarkup = "<b>x</b>";
// Failure messages sort by count first and then by text. '<' sorts before '=', and both sort
// before 'n' and 's'. On a tie, the order is therefore empty, markup, formula, no answer, stopped.
const char* const kNoAnswer = "no answer from the display";
const char* const kStopped = "stopped by the operator";

// One unit as the report should see it. A null serial leaves unit.serial unset, and passes carry
// an empty message.
struct CUnitRow {
  const char* station;
  int head;
  const char* kit;
  const char* started;
  const char* result;
  const char* message;
  const char* serial;
};

// The data set; the expectations below were counted by hand from it.
const CUnitRow kUnits[] = {
    {"line-1", 1, "/kits/A.inf", "2026-12-15T08:10:00.000Z", "passed", "", nullptr},
    {"line-1", 1, "/kits/A.inf", "2026-12-15T08:20:00.000Z", "failed", kFormula, "SN-7"},
    {"line-1", 2, "/kits/A.inf", "2026-12-15T09:05:00.000Z", "passed", "", nullptr},
    {"line-2", 1, "/kits/B.inf", "2026-12-15T09:30:00.000Z", "failed", kNoAnswer, nullptr},
    {"line-2", 1, "/kits/B.inf", "2026-12-15T23:59:59.999Z", "passed", "", nullptr},
    {"line-1", 1, "/kits/A.inf", "2026-12-16T00:00:00.000Z", "passed", "", "SN-7"},
    {"line-1", 2, "/kits/A.inf", "2026-12-16T10:00:00.000Z", "failed", kFormula, nullptr},
    {"line-1", 2, "/kits/B.inf", "2026-12-16T10:15:00.000Z", "cancelled", kStopped, nullptr},
    {"line-2", 1, "/kits/B.inf", "2026-12-16T10:45:00.000Z", "failed", kMarkup, nullptr},
    {"line-2", 1, "/kits/B.inf", "2026-12-16T11:00:00.000Z", "passed", "", nullptr},
    {"line-2", 1, "/kits/A.inf", "2026-12-16T11:30:00.000Z", "interrupted", "", nullptr},
    {"line-1", 1, "/kits/B.inf", "2026-12-16T12:00:00.000Z", "passed", "", nullptr},
    {"line-1", 1, "/kits/A.inf", "2026-12-17T07:00:00.000Z", "failed", kNoAnswer, "SN-7"},
    {"line-1", 2, "/kits/A.inf", "2026-12-17T07:10:00.000Z", "passed", "", nullptr},
    {"line-2", 1, "/kits/B.inf", "2026-12-17T07:20:00.000Z", "failed", kFormula, nullptr},
    {"line-2", 1, "/kits/B.inf", "2026-12-17T07:40:00.000Z", "failed", kMarkup, nullptr},
    {"line-2", 1, "/kits/A.inf", "2026-12-17T08:00:00.000Z", "passed", "", nullptr},
    {"line-1", 1, "/kits/B.inf", "2026-12-17T08:30:00.000Z", "failed", kNoAnswer, nullptr},
    {"line-1", 2, "/kits/B.inf", "2026-12-17T09:00:00.000Z", "passed", "", nullptr},
    {"line-1", 1, "/kits/A.inf", "2026-12-17T09:30:00.000Z", "passed", "", "SN-7"},
};

// Unit data of some units (by their place in kUnits), from pools sn and mac. Unit 3 failed: its
// sn value was not spent.
struct CUnitDataRow {
  // Index into kUnits. At most one row names any given unit.
  size_t unit;
  const char* serial;
  const char* mac;  // nullptr: no MAC field
  // Pool values stored in unit.values. macValue is used only when mac is non-null.
  uint64_t sn, macValue;
};
// Units 0, 5 and 9 passed, so their values count as spent. Line-1 spends sn 2 and mac 2, and
// line-2 spends sn 1. Kit A spends sn 2 and mac 2, and kit B spends sn 1. Unit 3's sn value counts
// nowhere.
const CUnitDataRow kUnitData[] = {
    {0, "KVT000001", "00:50:C2:10:00:2A", 1, 0x0050C210002A},
    {3, "KVT000002", nullptr, 2, 0},
    {5, "KVT000003", "00:50:C2:10:00:2B", 3, 0x0050C210002B},
    {9, "KVT000004", nullptr, 4, 0},
};

// Sets the "serial" data field and the sn value, plus the MAC field and value only when the row
// has a MAC. This field is not unit.serial, so --find can match either one.
void AddUnitData(size_t index, CUnitRecord& unit) {
  for (const CUnitDataRow& row : kUnitData) {
    if (row.unit != index) continue;
    unit.data["serial"] = row.serial;
    unit.values["sn"] = row.sn;
    if (row.mac) {
      unit.data["mac"] = row.mac;
      unit.values["mac"] = row.macValue;
    }
  }
}

// Builds a finished or interrupted unit whose report fields all follow from the row, so the
// hand-counted expectations hold on both backends.
CUnitRecord Record(const CUnitRow& row) {
  CUnitRecord unit;
  unit.station = row.station;
  unit.head = row.head;
  unit.port = "/dev/ttyUSB" + std::to_string(row.head - 1);
  unit.kit = row.kit;
  // row.kit[6] is the letter after "/kits/". Kit A gets a 64-character hash starting
  // "0123456789ab", and the serial history expects only those twelve characters.
  unit.kitSha256 = std::string(row.kit[6] == 'A' ? "0123456789ab" : "fedcba987654") +
                   std::string(52, 'c');
  unit.mode = "Flash";
  if (row.serial) unit.serial = std::string(row.serial);
  unit.started = row.started;
  unit.result = std::string(row.result);
  unit.message = row.message;
  // An interrupted unit has no end time or exit code. Every other unit ends at its start time,
  // with exit code 0 on a pass and 4 otherwise.
  if (unit.result != "interrupted") {
    unit.ended = unit.started;
    unit.exitCode = *unit.result == "passed" ? 0 : 4;
  }
  unit.items.push_back({"boot.bin", 4096, 0, 0, "OK"});
  // app.bin's status on a pass holds a control byte. The text output is expected to escape it as
  // the four characters \x01.
  unit.items.push_back({"app.bin", 65536, 1, *unit.result == "passed" ? 0 : 4,
                        *unit.result == "passed" ? "OK\x01" : "ERR"});
  // The sum of the two item sizes, 4096 + 65536 = 69632.
  unit.bytes = 4096 + 65536;
  return unit;
}

// Each TEST_P runs once per backend over the same data, so both stores must give identical
// reports.
enum class Backend { kSqlite, kPostgres };

// The SQLite file, the factory database and their paths are built once in SetUpTestSuite. All
// tests and both backends then read them without writing units.
class ReportTest : public ::testing::TestWithParam<Backend> {
 public:
  static void SetUpTestSuite() {
    // mkdtemp replaces the XXXXXX in place and returns null on failure.
    char dir[] = "/tmp/brx-report-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    s_dir = dir;
    s_file = s_dir + "/units.db";
    std::string why;
    // The factory side is a fresh database named "report" on the test PostgreSQL server. Its URI
    // is used as request.db for the Postgres backend.
    ASSERT_TRUE(s_server.Attach(why)) << why;
    ASSERT_TRUE(s_server.CreateDatabase("report", why)) << why;
    s_uri = s_server.Uri("report");

    // Written newest first, so the store's order (seq) is the reverse of the units' time.
    CUnitStore store;
    ASSERT_TRUE(store.Open(s_file, why)) << why;
    std::vector<uint64_t> added;
    // The reserve is filled before any unit begins, because BeginUnit refuses a unit whose value
    // is not free in the reserve.
    ASSERT_TRUE(AddToReserve(store.Db(), "sn", {1, 2, 3, 4}, added, why)) << why;
    ASSERT_TRUE(AddToReserve(store.Db(), "mac", {0x0050C210002A, 0x0050C210002B}, added, why))
        << why;
    std::vector<CUnitRecord> units;
    // The post-decrement test runs i from 19 down to 0 without the unsigned index wrapping inside
    // the body. Seq order is therefore the reverse of time, so any report ordered by time must
    // sort on started.
    for (size_t i = std::size(kUnits); i-- > 0;) {
      CUnitRecord unit = Record(kUnits[i]);
      AddUnitData(i, unit);
      // The fields are set again from this copy before EndUnit. EndUnit then stores the row's
      // result, message, items and exit code, whatever BeginUnit left in the record.
      const CUnitRecord wanted = unit;
      ASSERT_TRUE(store.BeginUnit(unit, why)) << why;
      unit.ended = wanted.ended;
      unit.exitCode = wanted.exitCode;
      unit.result = wanted.result;
      unit.message = wanted.message;
      unit.items = wanted.items;
      unit.bytes = wanted.bytes;
      ASSERT_TRUE(store.EndUnit(unit, why)) << why;
      // Overwrites the stored start with the row's fixed time, since day, hour and bound
      // expectations were counted from it. The record gets the same time so the factory matches.
      CSqliteStatement fix = store.Db().Prepare("UPDATE units SET started = ?1 WHERE seq = ?2");
      ASSERT_TRUE(fix.Valid()) << fix.Why();
      fix.Bind(1, wanted.started);
      fix.Bind(2, unit.seq);
      ASSERT_TRUE(fix.Run()) << fix.Why();
      unit.started = wanted.started;
      units.push_back(unit);
    }
    // A unit still open counts nowhere.
    CUnitRecord open = Record(kUnits[0]);
    open.result.reset();
    ASSERT_TRUE(store.BeginUnit(open, why)) << why;

    // The factory receives the same 20 ended records, seqs and times included, in one insert.
    CFactoryStore factory;
    ASSERT_TRUE(factory.Open(s_uri, why)) << why;
    ASSERT_TRUE(factory.InsertUnits(units, why)) << why;
  }

  // Removes the SQLite file with its WAL and shared-memory companions, and the note
  // RefusesBadRequests writes. The folder goes last, because rmdir removes only an empty
  // directory.
  static void TearDownTestSuite() {
    for (const char* suffix : {"", "-wal", "-shm"}) unlink((s_file + suffix).c_str());
    unlink((s_dir + "/notes.txt").c_str());
    rmdir(s_dir.c_str());
  }

 protected:
  // Points the request at the file or at the factory URI, by the test's parameter, and defaults to
  // JSON.
  CReportRequest Request() const {
    CReportRequest request;
    request.db = GetParam() == Backend::kSqlite ? s_file : s_uri;
    request.format = "json";
    return request;
  }

  // Records a failed report without stopping the test and returns whatever output was produced.
  static std::string Run(const CReportRequest& request) {
    std::string out, why;
    EXPECT_TRUE(RunReport(request, out, why)) << why;
    return out;
  }

  static std::string s_dir, s_file, s_uri;
  static CPgTestServer s_server;
};

std::string ReportTest::s_dir, ReportTest::s_file, ReportTest::s_uri;
CPgTestServer ReportTest::s_server;

struct CFailure {
  std::string message;
  int count;
};

struct CGroupWant {
  std::string group;
  int units, passed, failed;
  std::vector<CFailure> top;
};

// An empty since or until leaves that side of the time range open.
struct CGroupsCase {
  const char* by;
  const char* since;
  const char* until;
  size_t groupCount;                // every group the report must hold
  std::vector<CGroupWant> groups;   // some of them, in the report's order among themselves
};

// Example: line-1 holds 12 units, and units 0, 2, 5, 11, 13, 18 and 19 passed. That gives 7
// passed, 5 failed and a yield of 7/12. "failed" counts every ended unit that did not pass,
// cancelled and interrupted ones included. So 2026-12-16 has 4 failures among 7 units.
TEST_P(ReportTest, GroupsHoldTheCountedUnits) {
  const std::vector<CGroupsCase> cases = {
      {"day", "", "", 3,
       {{"2026-12-15", 5, 3, 2, {{kFormula, 1}, {kNoAnswer, 1}}},
        // All ties: by message, so the fourth ("stopped ...") is cut.
        {"2026-12-16", 7, 3, 4, {{"", 1}, {kMarkup, 1}, {kFormula, 1}}},
        {"2026-12-17", 8, 4, 4, {{kNoAnswer, 2}, {kMarkup, 1}, {kFormula, 1}}}}},
      {"station", "", "", 2,
       {{"line-1", 12, 7, 5, {{kFormula, 2}, {kNoAnswer, 2}, {kStopped, 1}}},
        {"line-2", 8, 3, 5, {{kMarkup, 2}, {"", 1}, {kFormula, 1}}}}},
      {"head", "", "", 3,
       {{"line-1/head 1", 7, 4, 3, {{kNoAnswer, 2}, {kFormula, 1}}},
        {"line-1/head 2", 5, 3, 2, {{kFormula, 1}, {kStopped, 1}}},
        {"line-2/head 1", 8, 3, 5, {{kMarkup, 2}, {"", 1}, {kFormula, 1}}}}},
      {"kit", "", "", 2,
       {{"/kits/A.inf", 10, 6, 4, {{kFormula, 2}, {"", 1}, {kNoAnswer, 1}}},
        {"/kits/B.inf", 10, 4, 6, {{kMarkup, 2}, {kNoAnswer, 2}, {kFormula, 1}}}}},
      {"hour", "", "", 10,
       {{"2026-12-15T23", 1, 1, 0, {}},
        {"2026-12-16T10", 3, 0, 3, {{kMarkup, 1}, {kFormula, 1}, {kStopped, 1}}},
        {"2026-12-17T07", 4, 1, 3, {{kMarkup, 1}, {kFormula, 1}, {kNoAnswer, 1}}}}},
      // Bounds: since inclusive, until exclusive, a date alone is its day's 00:00 UTC.
      {"day", "2026-12-16", "2026-12-17", 1,
       {{"2026-12-16", 7, 3, 4, {{"", 1}, {kMarkup, 1}, {kFormula, 1}}}}},
      {"station", "2026-12-15T23:59:59.999Z", "2026-12-16T00:00:00Z", 1,
       {{"line-2", 1, 1, 0, {}}}},
      {"head", "2026-12-16T00:00Z", "2026-12-16T00:00:00.001Z", 1,
       {{"line-1/head 1", 1, 1, 0, {}}}},
      {"kit", "2026-12-18", "", 0, {}},
  };
  for (const CGroupsCase& c : cases) {
    SCOPED_TRACE(std::string("by ") + c.by + " since '" + c.since + "' until '" + c.until + "'");
    CReportRequest request = Request();
    request.by = c.by;
    request.since = c.since;
    request.until = c.until;
    const nlohmann::json report = nlohmann::json::parse(Run(request));
    ASSERT_TRUE(report.is_array());
    ASSERT_EQ(report.size(), c.groupCount);
    // Apart from head, each grouping must come out in strictly rising group text, which also rules
    // out a group appearing twice.
    if (std::string(c.by) != "head") {
      for (size_t i = 1; i < report.size(); ++i)
        EXPECT_LT(report[i - 1]["group"].get<std::string>(), report[i]["group"].get<std::string>());
    }
    size_t at = 0;
    for (const CGroupWant& want : c.groups) {
      while (at < report.size() && report[at]["group"] != want.group) ++at;
      ASSERT_LT(at, report.size()) << want.group << " missing or out of order";
      const nlohmann::json& got = report[at];
      SCOPED_TRACE(want.group);
      EXPECT_EQ(got["units"], want.units);
      EXPECT_EQ(got["passed"], want.passed);
      EXPECT_EQ(got["failed"], want.failed);
      // Yield is passed over units. For 2026-12-15 that is 3 / 5 = 0.6, which the CSV prints as
      // 0.6000.
      EXPECT_DOUBLE_EQ(got["yield"].get<double>(), double(want.passed) / want.units);
      // At most three messages are listed. A pass's empty message never appears, but an
      // interrupted unit's empty message does.
      ASSERT_EQ(got["top_failures"].size(), want.top.size());
      for (size_t i = 0; i < want.top.size(); ++i) {
        EXPECT_EQ(got["top_failures"][i]["message"], want.top[i].message) << i;
        EXPECT_EQ(got["top_failures"][i]["count"], want.top[i].count) << i;
      }
    }
  }
}

// rfind with position 0 matches only at the start, so the header must be the first line, ended by
// CRLF. The last two columns are the spent counts of the pools mac and sn.
TEST_P(ReportTest, CsvAndTextShowTheSameGroups) {
  CReportRequest request = Request();
  request.by = "kit";
  request.format = "csv";
  const std::string csv = Run(request);
  EXPECT_EQ(csv.rfind("group,units,passed,failed,yield,top_failure,top_failure_count,spent_mac,"
                      "spent_sn\r\n",
                      0),
            0u)
      << csv;
  // The formula-looking message is guarded; the markup goes as it is.
  EXPECT_NE(csv.find("\r\n/kits/A.inf,10,6,4,0.6000,'=cmd|' /C calc'!A0,2,2,2\r\n"),
            std::string::npos)
      << csv;
  // Kit B ties markup and no-answer at 2 each, and markup sorts first. Its only spender, unit 9,
  // took sn alone, which gives spent_mac 0 and spent_sn 1.
  EXPECT_NE(csv.find("\r\n/kits/B.inf,10,4,6,0.4000,<b>x</b>,2,0,1\r\n"), std::string::npos)
      << csv;

  // The total row sums every group: 20 units, 10 of them passed, for a yield of 50.0%.
  request.by = "day";
  request.format = "text";
  const std::string text = Run(request);
  std::istringstream lines(text);
  std::string line;
  bool total = false;
  while (std::getline(lines, line)) {
    std::istringstream words(line);
    std::vector<std::string> cells;
    for (std::string word; words >> word;) cells.push_back(word);
    if (!cells.empty() && cells[0] == "total") {
      EXPECT_EQ(cells, (std::vector<std::string>{"total", "20", "10", "10", "50.0%"}));
      total = true;
    }
  }
  EXPECT_TRUE(total) << text;
  // Inside a group, each top failure is indented four spaces as count x message. A group's spent
  // line is indented the same way. The unindented spent line is the report-wide sum, with pools in
  // name order.
  EXPECT_NE(text.find("\n    2 x no answer from the display\n"), std::string::npos) << text;
  EXPECT_NE(text.find("\n    spent: mac 1, sn 2\n"), std::string::npos) << text;
  EXPECT_NE(text.find("\nspent: mac 2, sn 3\n"), std::string::npos) << text;
}

// Four ended units carry the serial SN-7. They were stored newest first, yet must come out oldest
// first, alternating failed and passed.
TEST_P(ReportTest, SerialHistoryIsOldestFirst) {
  CReportRequest request = Request();
  request.serial = "SN-7";
  const nlohmann::json units = nlohmann::json::parse(Run(request));
  ASSERT_EQ(units.size(), 4u);
  const char* const started[] = {"2026-12-15T08:20:00.000Z", "2026-12-16T00:00:00.000Z",
                                 "2026-12-17T07:00:00.000Z", "2026-12-17T09:30:00.000Z"};
  const char* const result[] = {"failed", "passed", "failed", "passed"};
  for (size_t i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(units[i]["started"], started[i]);
    EXPECT_EQ(units[i]["result"], result[i]);
    EXPECT_EQ(units[i]["station"], "line-1");
    EXPECT_EQ(units[i]["head"], 1);
    EXPECT_EQ(units[i]["kit_sha256"], "0123456789ab");
    ASSERT_EQ(units[i]["items"].size(), 2u);
    EXPECT_EQ(units[i]["items"][1]["file"], "app.bin");
    EXPECT_EQ(units[i]["items"][1]["exit_code"], i % 2 ? 0 : 4);
  }
  // JSON holds the message raw, and the unit's own exit code is 4 for a failure.
  EXPECT_EQ(units[0]["message"], kFormula);
  EXPECT_EQ(units[0]["exit_code"], 4);

  request.format = "text";
  const std::string text = Run(request);
  EXPECT_LT(text.find("2026-12-15T08:20"), text.find("2026-12-17T09:30")) << text;
  EXPECT_NE(text.find("OK\\x01"), std::string::npos) << text;

  request.format = "csv";
  const std::string csv = Run(request);
  // The oldest SN-7 unit's row ends with its guarded message and its app.bin item. Two empty cells
  // follow because unit 1 has no data and no values.
  EXPECT_NE(csv.find(",'=cmd|' /C calc'!A0,app.bin,65536,1,4,ERR,,\r\n"), std::string::npos)
      << csv;

  request.format = "json";
  // A serial with no units gives an empty array, not a refusal.
  request.serial = "SN-none";
  EXPECT_EQ(nlohmann::json::parse(Run(request)).size(), 0u);
}

// Each group counts the values its passed units spent, per pool; a failed unit's value is not.
TEST_P(ReportTest, GroupsCountTheValuesTheirPassedUnitsSpent) {
  // A group whose passed units spent nothing still carries "spent" as an empty object. 2026-12-17
  // is an example: its only unit with values had failed.
  const struct {
    const char* by;
    std::map<std::string, nlohmann::json> spent;  // group -> its "spent"
  } cases[] = {
      {"station",
       {{"line-1", {{"sn", 2}, {"mac", 2}}}, {"line-2", {{"sn", 1}}}}},
      {"day",
       {{"2026-12-15", {{"sn", 1}, {"mac", 1}}},
        {"2026-12-16", {{"sn", 2}, {"mac", 1}}},
        {"2026-12-17", nlohmann::json::object()}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.by);
    CReportRequest request = Request();
    request.by = c.by;
    const nlohmann::json report = nlohmann::json::parse(Run(request));
    // Every group must appear in the map, because at() throws on any group the case does not list.
    ASSERT_EQ(report.size(), c.spent.size());
    for (const nlohmann::json& group : report) {
      EXPECT_EQ(group["spent"], c.spent.at(group["group"].get<std::string>())) << group["group"];
    }
  }
}

// --find: a serial, a field's text, or a MAC in any usual spelling finds the unit; the unit's
// data and values come along, in JSON and at the end of the CSV's rows.
TEST_P(ReportTest, FindMatchesSerialsAndUnitDataFieldsWithAnyMacSpelling) {
  // KVT000002 finds failed unit 3, because data matches whatever the unit's result. "0050c210002"
  // has eleven digits, so it is neither a MAC nor any field's whole text. "1" is sn's value in
  // unit.values but no field's text.
  const struct {
    const char* find;
    std::vector<const char*> started;  // the units found, oldest first
  } cases[] = {
      {"KVT000003", {"2026-12-16T00:00:00.000Z"}},
      {"KVT000002", {"2026-12-15T09:30:00.000Z"}},
      {"0050c210002a", {"2026-12-15T08:10:00.000Z"}},
      {"00-50-C2-10-00-2A", {"2026-12-15T08:10:00.000Z"}},
      {"00:50:c2:10:00:2a", {"2026-12-15T08:10:00.000Z"}},
      {"0050.c210.002a", {"2026-12-15T08:10:00.000Z"}},
      {"00:50:C2:10:00:2B", {"2026-12-16T00:00:00.000Z"}},
      {"SN-7",
       {"2026-12-15T08:20:00.000Z", "2026-12-16T00:00:00.000Z", "2026-12-17T07:00:00.000Z",
        "2026-12-17T09:30:00.000Z"}},
      {"00:50:C2:10:00:2C", {}},
      {"0050c210002", {}},
      {"1", {}},  // a value is no field's text
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.find);
    CReportRequest request = Request();
    request.find = c.find;
    const nlohmann::json units = nlohmann::json::parse(Run(request));
    ASSERT_EQ(units.size(), c.started.size());
    for (size_t i = 0; i < units.size(); ++i) EXPECT_EQ(units[i]["started"], c.started[i]) << i;
  }
  CReportRequest request = Request();
  request.find = "0050C210002A";
  const nlohmann::json units = nlohmann::json::parse(Run(request));
  ASSERT_EQ(units.size(), 1u);
  EXPECT_EQ(units[0]["data"],
            nlohmann::json({{"serial", "KVT000001"}, {"mac", "00:50:C2:10:00:2A"}}));
  EXPECT_EQ(units[0]["values"], nlohmann::json({{"sn", 1}, {"mac", 0x0050C210002A}}));
  request.format = "csv";
  const std::string csv = Run(request);
  // Data and values each become key=value pairs in key order, joined by ';'. Values print in
  // decimal, so the MAC value 0x0050C210002A appears as 346853212202.
  EXPECT_NE(csv.find(",OK,mac=00:50:C2:10:00:2A;serial=KVT000001,mac=346853212202;sn=1\r\n"),
            std::string::npos)
      << csv;
  request.format = "text";
  const std::string text = Run(request);
  // The text heading quotes the search exactly as given, followed by the number of units found.
  EXPECT_NE(text.find("\"0050C210002A\": 1 unit"), std::string::npos) << text;
  EXPECT_NE(text.find("  data mac=00:50:C2:10:00:2A;serial=KVT000001\n"), std::string::npos)
      << text;
}

// A MAC is accepted as twelve bare hex digits, as six pairs joined by only ':' or only '-', or as
// three dotted groups of four. Any mix of separators, other grouping, non-hex digit or wrong
// length gives no MAC. A match comes back upper-case and colon-joined.
TEST(NormalMacTest, TheUsualSpellingsAreOneMac) {
  const struct {
    const char* text;
    const char* mac;  // nullptr: no MAC
  } cases[] = {
      {"0050c210002a", "00:50:C2:10:00:2A"},    {"00-50-C2-10-00-2A", "00:50:C2:10:00:2A"},
      {"00:50:c2:10:00:2a", "00:50:C2:10:00:2A"}, {"0050.c210.002a", "00:50:C2:10:00:2A"},
      {"00:50-c2:10:00:2a", nullptr},           {"0050c210002g", nullptr},
      {"0050c210002", nullptr},                 {"0050:c210:002a", nullptr},
      {"00.50.c2.10.00.2a", nullptr},           {"", nullptr},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(NormalMac(c.text), c.mac ? std::optional<std::string>(c.mac) : std::nullopt)
        << c.text;
  }
}

// Each refusal must leave the output empty, even though it starts as "stale". The reason must name
// the bad part of the request.
TEST_P(ReportTest, RefusesBadRequests) {
  {
    std::ofstream notes(s_dir + "/notes.txt");
    notes << "this is no database, only a note about line 1\n";
  }
  const std::string missing = s_dir + "/no-such.db";
  struct CCase {
    const char* name;
    CReportRequest request;
    const char* whyHolds;
  };
  // Only capture-less lambdas convert to this function pointer, which is why each change below
  // captures nothing.
  auto with = [this](void (*change)(CReportRequest&)) {
    CReportRequest request = Request();
    change(request);
    return request;
  };
  std::vector<CCase> cases = {
      {"by week", with([](CReportRequest& r) { r.by = "week"; }), "week"},
      {"xml", with([](CReportRequest& r) { r.format = "xml"; }), "xml"},
      {"yesterday", with([](CReportRequest& r) { r.since = "yesterday"; }), "yesterday"},
      {"no such day", with([](CReportRequest& r) { r.until = "2026-02-30"; }), "2026-02-30"},
      {"local time", with([](CReportRequest& r) { r.until = "2026-12-17T10:00:00+01:00"; }),
       "ISO 8601"},
  };
  auto on = [](const std::string& db) {
    CReportRequest request;
    request.db = db;
    return request;
  };
  // The file requests set only db, and the Postgres case uses the server's default database, which
  // holds no factory tables.
  cases.push_back({"missing file", on(missing), "no-such.db"});
  cases.push_back({"text file", on(s_dir + "/notes.txt"), "no unit record"});
  cases.push_back({"database without units", on(s_server.Uri()), "no factory"});
  for (const CCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::string out = "stale", why;
    EXPECT_FALSE(RunReport(c.request, out, why));
    EXPECT_TRUE(out.empty());
    EXPECT_NE(why.find(c.whyHolds), std::string::npos) << why;
  }
  struct stat info;
  // Asking to read a missing file must not create it as an empty SQLite file.
  EXPECT_NE(stat(missing.c_str(), &info), 0) << "a report made the file it was asked to read";
}

// The name generator gives each instance a readable suffix, Sqlite or Postgres, instead of an
// index.
INSTANTIATE_TEST_SUITE_P(Backends, ReportTest,
                         ::testing::Values(Backend::kSqlite, Backend::kPostgres),
                         [](const ::testing::TestParamInfo<Backend>& info) {
                           return info.param == Backend::kSqlite ? "Sqlite" : "Postgres";
                         });

}  // namespace
