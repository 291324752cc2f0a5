/*
 * Builds the report command's output from either a station's SQLite unit records or the factory's
 * PostgreSQL database. RunReport checks the request, turns --since and --until into the station's
 * time text, and picks a source by IsPostgresName, opened read-only. It then asks that source for
 * a unit history (by serial, or by a text found in the unit data) or for per-group counts, and
 * formats the result as text, CSV or JSON. Both sources build their SQL from the same helpers,
 * differing only in placeholders and dialect, and fill the same CGroups map or CUnitRecord list.
 * The data and spent-value columns are read only when the schema has them.
 */
#include "brennix/records/report.h"

#include <sqlite3.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <tuple>
#include <vector>

#include "brennix/production/csv_text.h"
#include "brennix/production/flash_kit.h"
#include "brennix/production/iso_time.h"
#include "brennix/records/factory_store.h"
#include "brennix/records/pg_db.h"
#include "brennix/records/sqlite_db.h"
#include "brennix/records/unit_store.h"
#include "brennix/records/utf8_text.h"

namespace {

// How many failure messages a group shows.
constexpr size_t kTopFailures = 3;

// A group's identity. For "head" a head is a station's head: text is the station and head its
// number (line-1's head 1 and line-2's head 1 are two heads); for the others head is 0.
struct CGroupKey {
  std::string text;
  int64_t head = 0;
  // Ordering by text and then by head as a number sorts the report's groups: line-1/head 2 comes
  // before line-1/head 10, and day keys fall in date order because they are fixed-width text.
  bool operator<(const CGroupKey& other) const {
    return std::tie(text, head) < std::tie(other.text, other.head);
  }
};

// One failure message, and how many closed units of a group that did not pass carried it.
struct CFailureCount {
  std::string message;
  int64_t count = 0;
};

struct CGroup {
  // units counts closed units, and passed, cancelled and interrupted count those with that result,
  // so units - passed is what the report calls failed.
  int64_t units = 0;
  int64_t passed = 0;
  int64_t cancelled = 0;
  int64_t interrupted = 0;
  std::vector<CFailureCount> failures;  // every message, then cut to the top ones
  std::map<std::string, int64_t> spent;  // pool -> values its passed units spent
};

using CGroups = std::map<CGroupKey, CGroup>;

// A time bound as both back ends compare it: "YYYY-MM-DDTHH:MM:SS.mmmZ", the form the station
// writes `started` in, so SQLite's text comparison orders it as time, and PostgreSQL reads it
// as a timestamptz.
struct CBounds {
  // since is inclusive and until exclusive, as BoundsSql compares them; an absent one means no
  // bound on that side.
  std::optional<std::string> since, until;
};

// "YYYY-MM-DD" or a UTC time (iso_time.h's kUtc) in the form the station writes `started` in.
std::optional<std::string> NormalTime(const std::string& text) {
  // Returns nullopt when ParseIsoTime refuses the text, which RunReport then reports under the
  // option's name.
  const std::optional<CUtcMs> at = ParseIsoTime(text, IsoZones::kUtc);
  if (!at) return std::nullopt;
  return UtcText(*at);
}

// The report's data, from one back end. The SQL is the same on both where the dialects allow;
// its text depends on the grouping and on which bounds are given, never on their values.
class IReportSource {
 public:
  virtual ~IReportSource() = default;
  // Adds to groups the counts, failure messages and spent values, keyed by the grouping's key and
  // head.
  virtual bool Groups(const std::string& by, const CBounds& bounds, CGroups& groups,
                      std::string& why) = 0;
  // The units with that serial, or (when data is not empty) a unit data field equal to one of
  // data's texts, oldest first, each with its items.
  virtual bool History(const std::string& serial, const std::vector<std::string>& data,
                       const CBounds& bounds, std::vector<CUnitRecord>& units,
                       std::string& why) = 0;
};

// The group key's expression and the head's, per back end ("day" and "hour" differ in
// dialect only).
struct CKeySql {
  const char* key;
  const char* head;
};

// Anything else is "day", since RunReport refuses other values first. For a started of
// "2026-03-01T08:15:00.000Z", "day" takes "2026-03-01" and "hour" takes "2026-03-01T08".
// PostgreSQL first converts its timestamptz to UTC, so both back ends give the same key.
CKeySql KeySql(const std::string& by, bool postgres) {
  if (by == "kit") return {"kit", "0"};
  if (by == "station") return {"station", "0"};
  if (by == "head") return {"station", "head"};
  if (by == "hour")
    return {postgres ? "to_char(started AT TIME ZONE 'UTC', 'YYYY-MM-DD\"T\"HH24')"
                     : "substr(started, 1, 13)",
            "0"};
  return {postgres ? "to_char(started AT TIME ZONE 'UTC', 'YYYY-MM-DD')" : "substr(started, 1, 10)",
          "0"};
}

// " AND started >= <p1> AND started < <p2>" for the bounds given; placeholder(n) is the back
// end's n-th parameter.
template <typename F>
std::string BoundsSql(const CBounds& bounds, int first, F placeholder) {
  // Placeholders are numbered from first, since before until, the same order that Bind and Params
  // follow. With only until and first 1, SQLite's text is " AND started < ?1".
  std::string sql;
  int n = first;
  if (bounds.since) sql += " AND started >= " + placeholder(n++);
  if (bounds.until) sql += " AND started < " + placeholder(n++);
  return sql;
}

std::string GroupsSql(const CKeySql& key, const std::string& bounds) {
  // Only closed units count (result not NULL). Each sum counts one result, and GROUP BY 1, 2
  // groups by the key and head columns by position.
  return std::string("SELECT ") + key.key + ", " + key.head +
         ", count(*), sum(CASE WHEN result = 'passed' THEN 1 ELSE 0 END),"
         " sum(CASE WHEN result = 'cancelled' THEN 1 ELSE 0 END),"
         " sum(CASE WHEN result = 'interrupted' THEN 1 ELSE 0 END)"
         " FROM units WHERE result IS NOT NULL" +
         bounds + " GROUP BY 1, 2";
}

// The values passed units spent, per group and pool; values is the back end's FROM item of the
// units' pool -> value pairs, pool its pool column.
// withValues: the predicate of the units_with_values index, as its dialect writes it (the
// planners take a partial index only for the same words).
std::string SpentSql(const CKeySql& key, const std::string& bounds, const char* values,
                     const char* pool, const char* withValues) {
  return std::string("SELECT ") + key.key + ", " + key.head + ", " + pool +
         ", count(*) FROM units, " + values + " WHERE result = 'passed' AND " + withValues +
         bounds +
         " GROUP BY 1, 2, 3";
}

std::string FailuresSql(const CKeySql& key, const std::string& bounds) {
  // Every unit that did not pass adds to its message's count, an empty message included;
  // KeepTopFailures cuts the list later.
  return std::string("SELECT ") + key.key + ", " + key.head +
         ", message, count(*) FROM units WHERE result IS NOT NULL AND result <> 'passed'" +
         bounds + " GROUP BY 1, 2, 3";
}

// ---- SQLite ----

class CSqliteSource : public IReportSource {
 public:
  ~CSqliteSource() override {
    // sqlite3_open_v2 can leave a handle even when it fails, so the handle is closed whenever it
    // is set.
    if (m_db) sqlite3_close_v2(m_db);
  }

  // Read only: a report never creates a file at a mistyped path, nor writes to a station's.
  bool Open(const std::string& path, std::string& why) {
    // Without SQLITE_OPEN_CREATE, a path that does not exist fails here.
    const int r = sqlite3_open_v2(path.c_str(), &m_db, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX,
                                  nullptr);
    if (r != SQLITE_OK) {
      why = "cannot open the unit records at " + Printable(path) + ": " +
            (m_db ? sqlite3_errmsg(m_db) : sqlite3_errstr(r)) + "; give the station's file";
      return false;
    }
    // A head's commit holds the lock for a moment; a report waits for it (ms).
    sqlite3_busy_timeout(m_db, 5000);
    // A file that is not an SQLite database fails at this first read.
    CSqliteStatement version = Prepare("PRAGMA user_version");
    if (!version.Valid() || !version.Step()) {
      why = Printable(path) + " is no unit record of a station: " +
            (version.Valid() ? sqlite3_errmsg(m_db) : version.Why());
      return false;
    }
    const int64_t schema = version.Int(0);
    CSqliteStatement tables = Prepare(
        "SELECT count(*) FROM sqlite_master WHERE type = 'table' AND name IN ('units', "
        "'unit_items')");
    // A user_version below 1 or a missing table means a file of another kind; the count must be
    // exactly 2 for both tables to be there.
    if (schema < 1 || !tables.Valid() || !tables.Step() || tables.Int(0) != 2) {
      why = Printable(path) + " is no unit record of a station (no units table)";
      return false;
    }
    // A newer file is refused rather than read with this program's column list.
    if (schema > kUnitSchemaVersion) {
      why = "the unit records at " + Printable(path) + " are of schema version " +
            std::to_string(schema) + ", newer than this program's " +
            std::to_string(kUnitSchemaVersion) + "; use the brennix that wrote them";
      return false;
    }
    m_path = path;
    m_pools = schema >= 5;
    return true;
  }

  bool Groups(const std::string& by, const CBounds& bounds, CGroups& groups,
              std::string& why) override {
    const CKeySql key = KeySql(by, false);
    // The three statements share one bounds text, so their parameters start at ?1 and are bound
    // the same way each time.
    const std::string where = BoundsSql(bounds, 1, Placeholder);
    CSqliteStatement counts = Prepare(GroupsSql(key, where).c_str());
    if (!Bind(counts, bounds, 1, why)) return false;
    while (counts.Step()) {
      // Column 0 is the key and column 1 the head, which is 0 unless grouping by head.
      CGroup& group = groups[{counts.Text(0), counts.Int(1)}];
      group.units = counts.Int(2);
      group.passed = counts.Int(3);
      group.cancelled = counts.Int(4);
      group.interrupted = counts.Int(5);
    }
    if (counts.Failed()) return Failed(counts, why);
    CSqliteStatement failures = Prepare(FailuresSql(key, where).c_str());
    if (!Bind(failures, bounds, 1, why)) return false;
    while (failures.Step())
      groups[{failures.Text(0), failures.Int(1)}].failures.push_back(
          {failures.Text(2), failures.Int(3)});
    if (failures.Failed()) return Failed(failures, why);
    if (!m_pools) return true;  // a file from before the pools: nothing spent
    // json_each yields a row per top-level key of unit_values, with the key (the pool) in v.key,
    // so count(*) counts those rows per group and pool.
    CSqliteStatement spent =
        Prepare(SpentSql(key, where, "json_each(units.unit_values) AS v", "v.key",
                         "units.unit_values <> '{}'").c_str());
    if (!Bind(spent, bounds, 1, why)) return false;
    while (spent.Step()) groups[{spent.Text(0), spent.Int(1)}].spent[spent.Text(2)] = spent.Int(3);
    if (spent.Failed()) return Failed(spent, why);
    return true;
  }

  bool History(const std::string& serial, const std::vector<std::string>& data,
               const CBounds& bounds, std::vector<CUnitRecord>& units,
               std::string& why) override {
    // A file from before the pools has no data columns: the row's reader gets empty ones.
    std::string columns = kUnitRowColumns;
    // 17 is the length of "data, unit_values", and the two literals keep the column count
    // UnitFromRow reads. If kUnitRowColumns lacked that text, rfind's npos would make replace
    // throw std::out_of_range.
    if (!m_pools) columns.replace(columns.rfind("data, unit_values"), 17, "'{}', '{}'");
    // A file from before the pools has no data column, so there the search looks at serials only.
    const bool byData = m_pools && !data.empty();
    const std::string sql =
        "SELECT " + columns + " FROM units WHERE (serial = ?1" +
        (byData ? " OR EXISTS (SELECT 1 FROM json_each(units.data) AS d WHERE d.value IN (?2, ?3))"
                : "") +
        ")" + BoundsSql(bounds, byData ? 4 : 2, Placeholder) + " ORDER BY started, seq";
    CSqliteStatement query = Prepare(sql.c_str());
    if (!query.Valid()) return Failed(query, why);
    query.Bind(1, serial);
    if (byData) {
      query.Bind(2, data.front());
      query.Bind(3, data.back());
    }
    if (!Bind(query, bounds, byData ? 4 : 2, why)) return false;
    while (query.Step()) {
      units.push_back(UnitFromRow(query));
    }
    if (query.Failed()) return Failed(query, why);
    // One items statement runs per unit, with its ?1 bound to the unit's seq.
    for (CUnitRecord& unit : units) {
      CSqliteStatement items = Prepare(kUnitItemsQuery);
      if (!items.Valid()) return Failed(items, why);
      items.Bind(1, unit.seq);
      while (items.Step()) unit.items.push_back(ItemFromRow(items));
      if (items.Failed()) return Failed(items, why);
    }
    return true;
  }

 private:
  static std::string Placeholder(int n) { return "?" + std::to_string(n); }

  // A failed prepare gives a statement with no handle and the connection's message, which Bind and
  // Failed turn into why.
  CSqliteStatement Prepare(const char* sql) {
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(m_db, sql, -1, &statement, nullptr) != SQLITE_OK)
      return CSqliteStatement(m_db, nullptr,
                              std::string("sqlite3_prepare_v2: ") + sqlite3_errmsg(m_db));
    return CSqliteStatement(m_db, statement, std::string());
  }

  bool Bind(CSqliteStatement& statement, const CBounds& bounds, int first, std::string& why) {
    // A statement that did not prepare fails here; otherwise since and until are bound from first,
    // in BoundsSql's order.
    if (!statement.Valid()) return Failed(statement, why);
    int n = first;
    if (bounds.since) statement.Bind(n++, *bounds.since);
    if (bounds.until) statement.Bind(n++, *bounds.until);
    return true;
  }

  bool Failed(const CSqliteStatement& statement, std::string& why) {
    // Uses the statement's own message when it has one, and the connection's last error otherwise.
    why = "reading the unit records at " + Printable(m_path) + ": " +
          (statement.Why().empty() ? std::string(sqlite3_errmsg(m_db)) : statement.Why());
    return false;
  }

  sqlite3* m_db = nullptr;
  std::string m_path;
  bool m_pools = false;  // schema 5 or later: units have data and values
};

// ---- PostgreSQL ----

class CPgSource : public IReportSource {
 public:
  bool Open(const std::string& uri, std::string& why) {
    // The uri is not quoted back: it may hold a password.
    if (!m_db.Open(uri, why)) {
      why = "cannot connect to the factory database: " + why;
      return false;
    }
    // A report only reads; the server refuses any write this session might try.
    CPgResult version;
    // The session setting comes first, so this and every later statement runs read-only. A failure
    // of either Exec, or a schema_version with no version, means this is no factory database;
    // libpq's text goes in the parentheses.
    if (!m_db.Exec("SET SESSION CHARACTERISTICS AS TRANSACTION READ ONLY", why) ||
        !m_db.Exec("SELECT max(version) FROM schema_version", why, &version) ||
        version.Rows() != 1 || version.IsNull(0, 0)) {
      why = "the database holds no factory unit records (" + why + ")";
      return false;
    }
    // The data and unit_values columns arrive with factory schema 3.
    m_pools = version.Int(0, 0) >= 3;
    if (version.Int(0, 0) > kFactorySchemaVersion) {
      why = "the factory database's schema is version " + version.Text(0, 0) +
            ", newer than this program's " + std::to_string(kFactorySchemaVersion) +
            "; update brennix";
      return false;
    }
    return true;
  }

  bool Groups(const std::string& by, const CBounds& bounds, CGroups& groups,
              std::string& why) override {
    const CKeySql key = KeySql(by, true);
    const std::string where = BoundsSql(bounds, 1, Placeholder);
    const CPgParams params = Params(bounds);
    CPgResult counts, failures;
    // The two statements share params, and the second runs only if the first succeeded; either
    // failure ends the call before anything is added to groups.
    if (!m_db.Exec(GroupsSql(key, where), params, why, &counts) ||
        !m_db.Exec(FailuresSql(key, where), params, why, &failures)) {
      why = "reading the factory database: " + why;
      return false;
    }
    for (int row = 0; row < counts.Rows(); ++row) {
      CGroup& group = groups[{counts.Text(row, 0), counts.Int(row, 1)}];
      group.units = counts.Int(row, 2);
      group.passed = counts.Int(row, 3);
      group.cancelled = counts.Int(row, 4);
      group.interrupted = counts.Int(row, 5);
    }
    for (int row = 0; row < failures.Rows(); ++row)
      groups[{failures.Text(row, 0), failures.Int(row, 1)}].failures.push_back(
          {failures.Text(row, 2), failures.Int(row, 3)});
    if (!m_pools) return true;  // a factory from before the pools: nothing spent
    CPgResult spent;
    // jsonb_each names its columns pool and value here, so v.pool is the pool for the grouping.
    if (!m_db.Exec(SpentSql(key, where, "jsonb_each(unit_values) AS v(pool, value)", "v.pool",
                          "unit_values <> '{}'::jsonb"),
                   params, why, &spent)) {
      why = "reading the factory database: " + why;
      return false;
    }
    for (int row = 0; row < spent.Rows(); ++row)
      groups[{spent.Text(row, 0), spent.Int(row, 1)}].spent[spent.Text(row, 2)] =
          spent.Int(row, 3);
    return true;
  }

  bool History(const std::string& serial, const std::vector<std::string>& data,
               const CBounds& bounds, std::vector<CUnitRecord>& units,
               std::string& why) override {
    const bool byData = m_pools && !data.empty();
    // The columns are read by index below, 0 to 17, so their order is fixed; TimeText gives
    // started and ended the station's text form.
    const std::string sql =
        "SELECT id, station_seq, station, head, port, kit, kit_sha256, mode, serial, " +
        TimeText("started") + ", " + TimeText("ended") +
        ", seconds, bytes, exit_code, result, message, " +
        (m_pools ? "data::text, unit_values::text" : "'{}', '{}'") +
        " FROM units WHERE (serial = $1" +
        (byData ? " OR EXISTS (SELECT 1 FROM jsonb_each_text(data) AS d WHERE d.value IN ($2, $3))"
                : "") +
        ")" + BoundsSql(bounds, byData ? 4 : 2, Placeholder) +
        " ORDER BY started, station, station_seq";
    // $1 is the serial and $2 and $3 are the data texts when data is searched; the bounds follow
    // from $4, or from $2, matching the numbering given to BoundsSql.
    CPgParams params{serial};
    if (byData) {
      params.push_back(data.front());
      params.push_back(data.back());
    }
    for (const CPgParam& bound : Params(bounds)) params.push_back(bound);
    CPgResult rows;
    if (!m_db.Exec(sql, params, why, &rows)) {
      why = "reading the factory database: " + why;
      return false;
    }
    for (int row = 0; row < rows.Rows(); ++row) {
      CUnitRecord unit;
      unit.id = rows.Text(row, 0);
      unit.seq = rows.Int(row, 1);
      unit.station = rows.Text(row, 2);
      unit.head = static_cast<int>(rows.Int(row, 3));
      unit.port = rows.Text(row, 4);
      unit.kit = rows.Text(row, 5);
      unit.kitSha256 = rows.Text(row, 6);
      unit.mode = rows.Text(row, 7);
      // A NULL serial, ended or exit code leaves that optional of the record empty.
      if (!rows.IsNull(row, 8)) unit.serial = rows.Text(row, 8);
      unit.started = rows.Text(row, 9);
      if (!rows.IsNull(row, 10)) unit.ended = rows.Text(row, 10);
      unit.seconds = rows.Real(row, 11);
      unit.bytes = rows.Int(row, 12);
      if (!rows.IsNull(row, 13)) unit.exitCode = static_cast<int>(rows.Int(row, 13));
      unit.result = rows.Text(row, 14);
      unit.message = rows.Text(row, 15);
      unit.data = UnitDataFromJson(rows.Text(row, 16));
      unit.values = UnitValuesFromJson(rows.Text(row, 17));
      CPgResult items;
      // One query per unit fetches its items, in their position order.
      if (!m_db.Exec("SELECT file, bytes, retries, exit_code, target_line FROM unit_items "
                     "WHERE unit_id = $1 ORDER BY position",
                     {unit.id}, why, &items)) {
        why = "reading the factory database: " + why;
        return false;
      }
      for (int item = 0; item < items.Rows(); ++item)
        unit.items.push_back({items.Text(item, 0), items.Int(item, 1),
                              static_cast<int>(items.Int(item, 2)),
                              static_cast<int>(items.Int(item, 3)), items.Text(item, 4)});
      units.push_back(std::move(unit));
    }
    return true;
  }

 private:
  // Bounds arrive as text and are read as times by the server; the column's type decides.
  static std::string Placeholder(int n) { return "$" + std::to_string(n) + "::timestamptz"; }
  // since goes before until, the order in which BoundsSql numbers them.
  static CPgParams Params(const CBounds& bounds) {
    CPgParams params;
    if (bounds.since) params.push_back(*bounds.since);
    if (bounds.until) params.push_back(*bounds.until);
    return params;
  }
  // A time column as the station writes it, whatever the session's time zone.
  static std::string TimeText(const char* column) {
    // Gives, for example, "2026-03-01T08:15:00.123Z", the text the station writes, whatever the
    // session's time zone.
    return std::string("to_char(") + column +
           " AT TIME ZONE 'UTC', 'YYYY-MM-DD\"T\"HH24:MI:SS.MS\"Z\"')";
  }

  CPgDb m_db;
  bool m_pools = false;  // schema 3 or later: units have data and values
};

// ---- Output ----

std::string GroupName(const std::string& by, const CGroupKey& key) {
  // Gives "line-1/head 2" when grouping by head, and the key text otherwise.
  return by == "head" ? key.text + "/head " + std::to_string(key.head) : key.text;
}

// Most frequent first, then by message (byte order, the same on both back ends).
void KeepTopFailures(CGroup& group) {
  // For example, counts c 7, a 5, b 5 and d 1 sort to c, a, b, d, and the top three keep c, a and
  // b.
  std::sort(group.failures.begin(), group.failures.end(),
            [](const CFailureCount& a, const CFailureCount& b) {
              return a.count != b.count ? a.count > b.count : a.message < b.message;
            });
  if (group.failures.size() > kTopFailures) group.failures.resize(kTopFailures);
}

std::optional<double> Yield(int64_t passed, int64_t units) {
  // No units means no yield: "-" in text, null in JSON and an empty cell in CSV.
  if (units == 0) return std::nullopt;
  return static_cast<double>(passed) / static_cast<double>(units);
}

std::string Fixed(double value, int decimals) {
  char text[64];
  // For example, Percent writes 0.9523 as 95.23 with one decimal, "95.2", while the CSV writes the
  // yield with four, "0.9523".
  std::snprintf(text, sizeof text, "%.*f", decimals, value);
  return text;
}

std::string Percent(std::optional<double> yield) {
  return yield ? Fixed(*yield * 100.0, 1) + "%" : "-";
}

// JSON of outside text: invalid UTF-8 (kept as it came in the station's file) becomes U+FFFD
// rather than failing the whole report.
std::string DumpJson(const nlohmann::json& json) {
  // Indents by 2, then adds a final newline.
  return DumpValidJson(json, 2) + "\n";
}

// A CSV cell of outside text, in the spreadsheets' style (csv_text.h); numbers are written by
// this program and need none.
std::string Cell(const std::string& text) { return CsvText(text, CsvStyle::kSheet); }

void CsvRow(std::string& out, const std::vector<std::string>& cells) { out += CsvLine(cells); }

std::string PadRight(const std::string& text, size_t width) {
  // A text longer than width comes back whole, never cut.
  return text.size() < width ? text + std::string(width - text.size(), ' ') : text;
}
std::string PadLeft(const std::string& text, size_t width) {
  return text.size() < width ? std::string(width - text.size(), ' ') + text : text;
}

// "sn 42, mac 40" (pools in name order); empty when none.
std::string SpentText(const std::map<std::string, int64_t>& spent) {
  std::string text;
  for (const auto& [pool, count] : spent) {
    // The map's order lists the pools by name.
    text += (text.empty() ? "" : ", ") + Printable(pool) + " " + std::to_string(count);
  }
  return text;
}

std::string GroupsReport(const std::string& by, const std::string& format, CGroups& groups) {
  // Cutting the lists first means every format sees only the top three, already sorted.
  for (auto& entry : groups) KeepTopFailures(entry.second);
  // Every pool any group spent from, for the CSV's columns and the text's total.
  std::map<std::string, int64_t> spentTotal;
  for (const auto& entry : groups) {
    for (const auto& [pool, count] : entry.second.spent) spentTotal[pool] += count;
  }
  std::string out;
  if (format == "json") {
    nlohmann::json list = nlohmann::json::array();
    for (const auto& [key, group] : groups) {
      nlohmann::json item = {{"group", GroupName(by, key)},
                             {"units", group.units},
                             {"passed", group.passed},
                             {"failed", group.units - group.passed},
                             {"cancelled", group.cancelled},
                             {"interrupted", group.interrupted}};
      const auto yield = Yield(group.passed, group.units);
      item["yield"] = yield ? nlohmann::json(*yield) : nlohmann::json(nullptr);
      if (by == "head") {
        item["station"] = key.text;
        item["head"] = key.head;
      }
      item["top_failures"] = nlohmann::json::array();
      for (const CFailureCount& failure : group.failures)
        item["top_failures"].push_back({{"message", failure.message}, {"count", failure.count}});
      item["spent"] = nlohmann::json::object();
      for (const auto& [pool, count] : group.spent) item["spent"][pool] = count;
      list.push_back(std::move(item));
    }
    return DumpJson(list);
  }
  if (format == "csv") {
    // A column per pool, after the columns readers had before the pools.
    std::vector<std::string> header = {"group", "units", "passed", "failed", "yield",
                                       "top_failure", "top_failure_count"};
    // Pool names are outside text, so the header cells go through Cell.
    for (const auto& entry : spentTotal) header.push_back(Cell("spent_" + entry.first));
    CsvRow(out, header);
    for (const auto& [key, group] : groups) {
      const auto yield = Yield(group.passed, group.units);
      const bool hasFailure = !group.failures.empty();
      // Only the most frequent failure goes into the CSV.
      std::vector<std::string> row = {
          Cell(GroupName(by, key)), std::to_string(group.units), std::to_string(group.passed),
          std::to_string(group.units - group.passed), yield ? Fixed(*yield, 4) : "",
          hasFailure ? Cell(group.failures[0].message) : "",
          hasFailure ? std::to_string(group.failures[0].count) : ""};
      for (const auto& entry : spentTotal) {
        const auto count = group.spent.find(entry.first);
        // A group that spent nothing from a pool gets 0, so every row has a cell for each pool
        // column of the header.
        row.push_back(std::to_string(count == group.spent.end() ? 0 : count->second));
      }
      CsvRow(out, row);
    }
    return out;
  }
  // Text: a table; every cell of outside text printable, so a row stays one row.
  struct CRow {
    std::string name, units, passed, failed, yield;
    std::vector<std::string> failures;
  };
  std::vector<CRow> rows;
  int64_t units = 0, passed = 0;
  for (const auto& [key, group] : groups) {
    CRow row{Printable(GroupName(by, key)), std::to_string(group.units),
             std::to_string(group.passed), std::to_string(group.units - group.passed),
             Percent(Yield(group.passed, group.units)), {}};
    for (const CFailureCount& failure : group.failures)
      row.failures.push_back(std::to_string(failure.count) + " x " +
                             (failure.message.empty() ? "(no message)"
                                                      : Printable(failure.message)));
    if (!group.spent.empty()) row.failures.push_back("spent: " + SpentText(group.spent));
    units += group.units;
    passed += group.passed;
    rows.push_back(std::move(row));
  }
  // The total row comes last, summed over all groups.
  rows.push_back({"total", std::to_string(units), std::to_string(passed),
                  std::to_string(units - passed), Percent(Yield(passed, units)), {}});
  CRow header{by, "units", "passed", "failed", "yield", {}};
  // Failure lines under a row are not measured, because they are printed after the columns,
  // indented.
  size_t widths[5] = {};
  auto measure = [&widths](const CRow& row) {
    widths[0] = std::max(widths[0], row.name.size());
    widths[1] = std::max(widths[1], row.units.size());
    widths[2] = std::max(widths[2], row.passed.size());
    widths[3] = std::max(widths[3], row.failed.size());
    widths[4] = std::max(widths[4], row.yield.size());
  };
  measure(header);
  for (const CRow& row : rows) measure(row);
  auto line = [&](const CRow& row) {
    out += PadRight(row.name, widths[0]) + "  " + PadLeft(row.units, widths[1]) + "  " +
           PadLeft(row.passed, widths[2]) + "  " + PadLeft(row.failed, widths[3]) + "  " +
           PadLeft(row.yield, widths[4]) + "\n";
  };
  line(header);
  for (size_t i = 0; i < rows.size(); ++i) {
    // A rule goes before the last row (the total), as wide as the five columns plus four gaps of
    // two spaces: widths 10, 5, 6, 6 and 5 give 40 dashes.
    if (i + 1 == rows.size())
      out += std::string(widths[0] + widths[1] + widths[2] + widths[3] + widths[4] + 8, '-') +
             "\n";
    line(rows[i]);
    for (const std::string& failure : rows[i].failures) out += "    " + failure + "\n";
  }
  if (!spentTotal.empty()) out += "spent: " + SpentText(spentTotal) + "\n";
  out += "units: closed units that started in the period; failed: every unit that did not pass "
         "(failed, cancelled or interrupted)\n";
  if (!spentTotal.empty()) out += "spent: values of the pools the passed units took\n";
  return out;
}

// A text shorter than 12 comes back whole.
std::string ShortSha(const std::string& sha) { return sha.substr(0, 12); }

// label: what the units were found by, printable ("serial SN-7", "\"KVT000042\"").
std::string HistoryReport(const std::string& label, const std::string& format,
                          const std::vector<CUnitRecord>& units) {
  std::string out;
  if (format == "json") {
    nlohmann::json list = nlohmann::json::array();
    for (const CUnitRecord& unit : units) {
      nlohmann::json item = {{"id", unit.id},
                             {"station", unit.station},
                             {"head", unit.head},
                             {"port", unit.port},
                             {"kit", unit.kit},
                             {"kit_sha256", ShortSha(unit.kitSha256)},
                             {"mode", unit.mode},
                             {"serial", unit.serial.value_or(std::string())},
                             {"started", unit.started},
                             {"seconds", unit.seconds},
                             {"bytes", unit.bytes},
                             {"message", unit.message}};
      // ended, result and exit code are optional, and an absent one is written as null.
      item["ended"] = unit.ended ? nlohmann::json(*unit.ended) : nlohmann::json(nullptr);
      item["result"] = unit.result ? nlohmann::json(*unit.result) : nlohmann::json(nullptr);
      item["exit_code"] = unit.exitCode ? nlohmann::json(*unit.exitCode) : nlohmann::json(nullptr);
      item["items"] = nlohmann::json::array();
      for (const CUnitItem& part : unit.items)
        item["items"].push_back({{"file", part.file},
                                 {"bytes", part.bytes},
                                 {"retries", part.retries},
                                 {"exit_code", part.exitCode},
                                 {"target_line", part.targetLine}});
      item["data"] = unit.data;
      item["values"] = unit.values;
      list.push_back(std::move(item));
    }
    return DumpJson(list);
  }
  if (format == "csv") {
    // One row per item, the unit's cells repeated; a unit without items has one row. The unit
    // data last, after the columns readers had before it.
    CsvRow(out, {"started", "ended", "station", "head", "port", "kit", "kit_sha256", "mode",
                 "result", "exit_code", "message", "item_file", "item_bytes", "item_retries",
                 "item_exit_code", "item_target_line", "data", "values"});
    for (const CUnitRecord& unit : units) {
      // These are eleven unit cells; an item adds five more, and data and values take the last
      // two, making the 18 columns of the header.
      const std::vector<std::string> head = {
          Cell(unit.started),
          Cell(unit.ended.value_or(std::string())),
          Cell(unit.station),
          std::to_string(unit.head),
          Cell(unit.port),
          Cell(unit.kit),
          Cell(ShortSha(unit.kitSha256)),
          Cell(unit.mode),
          Cell(unit.result.value_or("open")),
          unit.exitCode ? std::to_string(*unit.exitCode) : "",
          Cell(unit.message)};
      const std::string data = Cell(UnitDataText(unit.data));
      const std::string values = Cell(UnitValuesText(unit.values));
      if (unit.items.empty()) {
        std::vector<std::string> row = head;
        // Empty item cells keep data and values in their own columns.
        row.resize(head.size() + 5);
        row.push_back(data);
        row.push_back(values);
        CsvRow(out, row);
      }
      for (const CUnitItem& part : unit.items) {
        std::vector<std::string> row = head;
        row.push_back(Cell(part.file));
        row.push_back(std::to_string(part.bytes));
        row.push_back(std::to_string(part.retries));
        row.push_back(std::to_string(part.exitCode));
        row.push_back(Cell(part.targetLine));
        row.push_back(data);
        row.push_back(values);
        CsvRow(out, row);
      }
    }
    return out;
  }
  if (units.empty()) return "no units with " + label + "\n";
  out = label + ": " + std::to_string(units.size()) +
        (units.size() == 1 ? " unit" : " units") + ", oldest first\n";
  for (const CUnitRecord& unit : units) {
    out += "\n" + unit.started + "  " + Printable(unit.station) + "/head " +
           std::to_string(unit.head) + "  " + Printable(unit.port) + "  " +
           Printable(unit.mode) + "  " + Printable(unit.result.value_or("open"));
    if (unit.exitCode) out += " (exit " + std::to_string(*unit.exitCode) + ")";
    out += "\n  kit " + Printable(unit.kit) + " (sha256 " + Printable(ShortSha(unit.kitSha256)) +
           ")\n  ended " + (unit.ended ? *unit.ended : std::string("-")) + "\n";
    if (!unit.message.empty()) out += "  message " + Printable(unit.message) + "\n";
    if (!unit.data.empty()) out += "  data " + Printable(UnitDataText(unit.data)) + "\n";
    if (!unit.values.empty()) out += "  values " + Printable(UnitValuesText(unit.values)) + "\n";
    for (const CUnitItem& part : unit.items)
      out += "  item " + Printable(part.file) + "  " + std::to_string(part.bytes) + " bytes  " +
             std::to_string(part.retries) + " retries  exit " + std::to_string(part.exitCode) +
             "  " + Printable(part.targetLine) + "\n";
  }
  return out;
}

}  // namespace

// Gives a MAC as "00:11:22:33:44:55" in uppercase, from 17 characters with ':' or '-' after every
// two digits, 14 with '.' after every four, or 12 bare hex digits; anything else gives nullopt.
// For example, "0011.2233.4455" becomes "00:11:22:33:44:55".
std::optional<std::string> NormalMac(const std::string& text) {
  // The separator each usual spelling has, and after how many digits.
  size_t group = 0;
  char separator = 0;
  if (text.size() == 17 && (text[2] == ':' || text[2] == '-')) {
    group = 2;
    separator = text[2];
  } else if (text.size() == 14 && text[4] == '.') {
    group = 4;
    separator = '.';
  } else if (text.size() != 12) {
    return std::nullopt;
  }
  std::string digits;
  for (size_t i = 0; i < text.size(); ++i) {
    // Separators sit at every (group + 1)-th position: 2, 5, 8, 11 and 14 for pairs, 4 and 9 for
    // groups of four, and none for bare digits.
    const bool at = group > 0 && i % (group + 1) == group;
    const char c = text[i];
    if (at) {
      // Every separator must match the one at text[2], so "00:11-22:33:44:55" is refused.
      if (c != separator) return std::nullopt;
      continue;
    }
    if (!std::isxdigit(static_cast<unsigned char>(c))) return std::nullopt;
    digits += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  }
  // Each accepted spelling leaves exactly 12 digits for the six pairs.
  std::string mac;
  for (size_t i = 0; i < 12; i += 2) mac += (i ? ":" : "") + digits.substr(i, 2);
  return mac;
}

bool RunReport(const CReportRequest& request, std::string& out, std::string& why) {
  // out is cleared first and set only on success, so a failure leaves no partial report.
  out.clear();
  if (request.db.empty()) {
    why = "no database given: the station's unit records file or the factory database's URI";
    return false;
  }
  static const char* const kBy[] = {"kit", "station", "head", "day", "hour"};
  // by is checked even when a serial or find request does not use it.
  if (std::find(std::begin(kBy), std::end(kBy), request.by) == std::end(kBy)) {
    why = "cannot group by \"" + Printable(request.by) +
          "\": use kit, station, head, day or hour";
    return false;
  }
  if (request.format != "text" && request.format != "csv" && request.format != "json") {
    why = "no report format \"" + Printable(request.format) + "\": use text, csv or json";
    return false;
  }
  CBounds bounds;
  // An empty option means no bound on that side; each given one is replaced by its normal form or
  // refused with the option's name.
  for (auto [text, bound, name] :
       {std::make_tuple(&request.since, &bounds.since, "since"),
        std::make_tuple(&request.until, &bounds.until, "until")}) {
    if (text->empty()) continue;
    *bound = NormalTime(*text);
    if (!*bound) {
      why = std::string("--") + name + " \"" + Printable(*text) +
            "\" is no date: give YYYY-MM-DD or an ISO 8601 UTC time (2026-12-17T11:00:00Z)";
      return false;
    }
  }

  std::unique_ptr<IReportSource> source;
  if (IsPostgresName(request.db)) {
    auto pg = std::make_unique<CPgSource>();
    if (!pg->Open(request.db, why)) return false;
    source = std::move(pg);
  } else {
    auto file = std::make_unique<CSqliteSource>();
    if (!file->Open(request.db, why)) return false;
    source = std::move(file);
  }

  // A serial takes precedence over find, and either one over the grouped report.
  if (!request.serial.empty()) {
    std::vector<CUnitRecord> units;
    if (!source->History(request.serial, {}, bounds, units, why)) return false;
    out = HistoryReport("serial " + Printable(request.serial), request.format, units);
    return true;
  }
  if (!request.find.empty()) {
    // The text as given, and as the records show a MAC when it is one.
    const std::vector<std::string> data = {request.find,
                                           NormalMac(request.find).value_or(request.find)};
    std::vector<CUnitRecord> units;
    if (!source->History(request.find, data, bounds, units, why)) return false;
    out = HistoryReport("\"" + Printable(request.find) + "\"", request.format, units);
    return true;
  }
  CGroups groups;
  if (!source->Groups(request.by, bounds, groups, why)) return false;
  out = GroupsReport(request.by, request.format, groups);
  return true;
}
