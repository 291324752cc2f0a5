// Yield reports over the unit records: the station's own SQLite file or the factory's
// PostgreSQL (factory/), read only. Units grouped by kit, station, head, day or hour (UTC), with
// their counts, yield and most frequent failure messages; or one serial number's whole history.
// As text for a terminal, CSV for a spreadsheet, or JSON.
//
// Threads: RunReport opens its own connection and closes it before it returns; any thread.
#pragma once

#include <optional>
#include <string>

struct CReportRequest {
  // A path to the station's SQLite file, or the factory's PostgreSQL as IsPostgresName (pg_db.h)
  // tells it: a libpq URI (postgresql://..., postgres://...) or key=value conninfo.
  std::string db;
  // "YYYY-MM-DD" (that day's 00:00 UTC) or ISO 8601 UTC ("2026-12-17T11:00Z",
  // "2026-12-17T11:00:00.250Z"); empty: no bound. A unit counts when since <= started < until.
  std::string since, until;
  std::string by = "day";       // kit | station | head | day | hour
  std::string serial;           // non-empty: that unit's whole history instead of groups
  // Non-empty (and serial empty): the units whose serial or any unit data field equals it, as
  // the serial's history is shown. A MAC matches in any usual spelling (0050c210002a,
  // 00-50-C2-10-00-2A, 00:50:c2:10:00:2a, 0050.c210.002a), as the records show it
  // ("00:50:C2:10:00:2A").
  std::string find;
  std::string format = "text";  // text | csv | json
};

// Groups also count the values their passed units spent, per pool: JSON "spent": {pool: n}, CSV
// a column spent_<pool> per pool at the end, text a "spent" line under each group and the total.
//
// Writes the report to out (replacing what it held). False with why, in the user's words, and
// out left empty: a value of the request that is none of those above, a database that cannot be
// opened or read, a file that holds no unit records, a schema newer than this program's.
bool RunReport(const CReportRequest& request, std::string& out, std::string& why);

// text as the records show a MAC ("00:50:C2:10:00:2A") when it is one in a usual spelling: 12
// hex digits bare, in pairs joined by ':' or '-', or in fours joined by '.'; absent otherwise.
std::optional<std::string> NormalMac(const std::string& text);
