#include "brennix/records/import_log.h"

#include <openssl/evp.h>
#include <sqlite3.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <thread>

#include "brennix/production/csv_text.h"
#include "brennix/production/exit_codes.h"
#include "brennix/production/iso_time.h"
#include "brennix/production/production_log.h"
#include "brennix/records/factory_store.h"
#include "brennix/records/pg_db.h"

namespace {

// The log's columns, in ProductionLogHeader's order.
enum : size_t {
  COL_TIME, COL_RECORD, COL_PORT, COL_BAUD, COL_DESCRIPTION, COL_FILE, COL_MODE,
  COL_IMAGE_BYTES, COL_BLOCKS, COL_RETRIES, COL_SECONDS, COL_BYTES_PER_SECOND, COL_RESULT,
  COL_TARGET_LINE, COL_EXIT_CODE, COL_MESSAGE, COL_COUNT
};

// One item or run line as read, with the raw text its unit's id is made of.
struct CLine {
  size_t number = 0;
  std::string raw;  // without its line end, so a log whose CR LF became LF gives the same ids
  std::vector<std::string> fields;
  CUtcMs at;        // the line's time
  long long imageBytes = 0;
  long long blocks = 0;
  long long retries = 0;
  double seconds = 0;
  std::optional<int> exitCode;
};

template <typename T>
bool Integer(const std::string& text, T& value) {
  const char* end = text.data() + text.size();
  const auto parsed = std::from_chars(text.data(), end, value);
  return !text.empty() && parsed.ec == std::errc() && parsed.ptr == end;
}

bool Decimal(const std::string& text, double& value) {
  const char* end = text.data() + text.size();
  const auto parsed = std::from_chars(text.data(), end, value, std::chars_format::fixed);
  return !text.empty() && parsed.ec == std::errc() && parsed.ptr == end && std::isfinite(value) &&
         value >= 0;
}

// A UUID of version 8 (RFC 9562: the bits are the maker's own) from the first 16 bytes of the
// SHA-256 of text. Empty when OpenSSL fails.
std::string UuidFromSha256(const std::string& text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_Digest(text.data(), text.size(), digest, &length, EVP_sha256(), nullptr) != 1 ||
      length < 16) {
    return std::string();
  }
  digest[6] = static_cast<unsigned char>((digest[6] & 0x0F) | 0x80);  // version 8
  digest[8] = static_cast<unsigned char>((digest[8] & 0x3F) | 0x80);  // the RFC's variant
  char uuid[40];
  std::snprintf(uuid, sizeof uuid,
                "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x",
                digest[0], digest[1], digest[2], digest[3], digest[4], digest[5], digest[6],
                digest[7], digest[8], digest[9], digest[10], digest[11], digest[12], digest[13],
                digest[14], digest[15]);
  return uuid;
}

// A unit's id from its own lines only (port, times, kit, items, figures) and the station: the
// station first, then each line (NUL cannot occur in a name given on a command line, and the
// line ends keep one line's text from running into the next). run is null for item lines
// without their run line. Two runs of the very same lines (one port, the same second, the same
// figures) are still two units: the second gets its occurrence mixed in, which a later import
// of the same runs repeats.
std::string ContentId(const std::string& station, const std::vector<CLine>& items,
                      const CLine* run, std::map<std::string, int>& seen) {
  std::string source = station + '\0';
  for (const CLine& item : items) source += item.raw + '\n';
  if (run) source += run->raw + '\n';
  std::string id = UuidFromSha256(source);
  const int occurrence = seen[id]++;
  if (occurrence > 0) id = UuidFromSha256(source + '\0' + std::to_string(occurrence));
  return id;
}

// The line's fields checked and its numbers read; false with why.
bool ReadRecordLine(CLine& line, std::string& why) {
  const std::vector<std::string>& f = line.fields;
  const std::string& kind = f[COL_RECORD];
  const std::optional<CUtcMs> at = ParseIsoTime(f[COL_TIME], IsoZones::kAny);
  if (!at) {
    why = "the time \"" + f[COL_TIME] + "\" is not a date and time such as "
          "2026-12-16T21:05:09+01:00";
    return false;
  }
  line.at = *at;
  int baud = 0, bytesPerSecond = 0;
  const struct {
    size_t column;
    bool ok;
  } numbers[] = {
      {COL_BAUD, Integer(f[COL_BAUD], baud) && baud >= 0},
      {COL_IMAGE_BYTES, Integer(f[COL_IMAGE_BYTES], line.imageBytes) && line.imageBytes >= 0},
      {COL_BLOCKS, Integer(f[COL_BLOCKS], line.blocks) && line.blocks >= 0},
      {COL_RETRIES, Integer(f[COL_RETRIES], line.retries) && line.retries >= 0},
      {COL_SECONDS, Decimal(f[COL_SECONDS], line.seconds)},
      {COL_BYTES_PER_SECOND, Integer(f[COL_BYTES_PER_SECOND], bytesPerSecond)},
  };
  static const char* const kNames[] = {"time", "record", "port", "baud", "description", "file",
                                       "mode", "image_bytes", "blocks", "retries", "seconds",
                                       "bytes_per_second", "result", "target_line",
                                       "exit_code", "message"};
  for (const auto& number : numbers) {
    if (!number.ok) {
      why = std::string("the ") + kNames[number.column] + " column \"" + f[number.column] +
            "\" is not a number of the log";
      return false;
    }
  }
  const std::string& result = f[COL_RESULT];
  if (result != "success" && result != "failed" && result != "cancelled") {
    why = "the result \"" + result + "\" is none of success, failed, cancelled";
    return false;
  }
  if (kind == "run") {
    int code = 0;
    if (!Integer(f[COL_EXIT_CODE], code)) {
      why = "the run line's exit code \"" + f[COL_EXIT_CODE] + "\" is not a number";
      return false;
    }
    line.exitCode = code;
  }
  return true;
}

// The item's own code: the records keep one per item (0 for success), the log only the run's.
int ItemExitCode(const std::string& result, int runExitCode) {
  if (result == "success") return EXIT_OK;
  if (result == "cancelled") return EXIT_CANCELLED;
  // The run's code is its first failure's, which is this item's unless an earlier one failed.
  return runExitCode != EXIT_OK ? runExitCode : EXIT_TRANSFER_FAILED;
}

// The unit of one run: its item lines and its run line.
CUnitRecord UnitOfRun(const std::vector<CLine>& items, const CLine& run, const std::string& station,
                      int head, std::map<std::string, int>& seen) {
  const auto& f = run.fields;
  CUnitRecord unit;
  unit.seq = static_cast<int64_t>(run.number);
  unit.station = station;
  unit.head = head;
  unit.port = f[COL_PORT];
  unit.kit = CsvUnguarded(f[COL_DESCRIPTION]);
  unit.mode = f[COL_MODE];
  unit.ended = UtcText(run.at);
  unit.seconds = run.seconds;
  unit.started = UtcText(run.at - std::chrono::milliseconds(std::llround(run.seconds * 1000)));
  unit.bytes = run.imageBytes;
  unit.exitCode = run.exitCode;
  const std::string& result = f[COL_RESULT];
  unit.result = result == "success" ? "passed" : result;
  unit.message = CsvUnguarded(f[COL_MESSAGE]);
  for (const CLine& item : items) {
    unit.items.push_back({CsvUnguarded(item.fields[COL_FILE]), item.imageBytes,
                          static_cast<int>(item.retries),
                          ItemExitCode(item.fields[COL_RESULT], run.exitCode.value_or(0)),
                          CsvUnguarded(item.fields[COL_TARGET_LINE])});
  }
  unit.id = ContentId(station, items, &run, seen);
  return unit;
}

// The unit of item lines whose run line is missing: interrupted, as the station records a unit
// whose end nobody saw (no end time, no exit code).
CUnitRecord UnitOfOrphans(const std::vector<CLine>& items, const std::string& station, int head,
                          std::map<std::string, int>& seen) {
  const CLine& first = items.front();
  const auto& f = first.fields;
  CUnitRecord unit;
  unit.seq = static_cast<int64_t>(first.number);
  unit.station = station;
  unit.head = head;
  unit.port = f[COL_PORT];
  unit.kit = CsvUnguarded(f[COL_DESCRIPTION]);
  unit.mode = f[COL_MODE];
  unit.started =
      UtcText(first.at - std::chrono::milliseconds(std::llround(first.seconds * 1000)));
  unit.result = "interrupted";
  unit.message = kOrphanMessage;
  for (const CLine& item : items) {
    unit.bytes += item.imageBytes;
    unit.items.push_back({CsvUnguarded(item.fields[COL_FILE]), item.imageBytes,
                          static_cast<int>(item.retries),
                          ItemExitCode(item.fields[COL_RESULT], EXIT_OK),
                          CsvUnguarded(item.fields[COL_TARGET_LINE])});
  }
  unit.id = ContentId(station, items, nullptr, seen);
  return unit;
}

// How many of a port's pending item lines came before this run began, so belong to a run whose
// run line is missing. An item line is written when the item ends, the run line when the run
// ends, both to the second: an item whose second ended before the run began is another run's.
// Of the rest, when the run's totals are those of a shorter tail of them, and that tail starts
// with the same file as the first pending item (every run of a kit starts with its first
// file), the lines before that tail are another run's too. The latest such tail is taken.
size_t OrphansBefore(const std::vector<CLine>& items, const CLine& run) {
  const CUtcMs began = run.at - std::chrono::milliseconds(std::llround(run.seconds * 1000));
  size_t orphans = 0;
  while (orphans < items.size() && items[orphans].at + std::chrono::seconds(1) <= began) {
    ++orphans;
  }
  long long bytes = 0, blocks = 0, retries = 0;
  for (size_t k = items.size(); k-- > orphans + 1;) {
    bytes += items[k].imageBytes;
    blocks += items[k].blocks;
    retries += items[k].retries;
    if (bytes == run.imageBytes && blocks == run.blocks && retries == run.retries &&
        items[k].fields[COL_FILE] == items.front().fields[COL_FILE]) {
      return k;
    }
  }
  return orphans;
}

bool ReadWholeFile(const std::string& path, std::string& text, std::string& why) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    why = "the production log " + path + " cannot be opened: " + std::strerror(errno);
    return false;
  }
  std::ostringstream all;
  all << in.rdbuf();
  if (in.bad()) {
    why = "the production log " + path + " cannot be read: " + std::strerror(errno);
    return false;
  }
  text = all.str();
  return true;
}

// One unit and its items, inside the caller's transaction: false with why. inserted: whether it
// was new (a unit whose id is there already is left as it is).
bool InsertUnit(CSqliteDb& db, const CUnitRecord& unit, bool& inserted, std::string& why) {
  inserted = false;
  if (!unit.result) {
    why = "unit " + unit.id + " is still open (no result)";
    return false;
  }
  CSqliteStatement insert = db.Prepare(
      "INSERT OR IGNORE INTO units(id, station, head, port, kit, kit_sha256, mode, serial, "
      "started, ended, seconds, bytes, exit_code, result, message) "
      "VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15)");
  insert.Bind(1, unit.id);
  insert.Bind(2, unit.station);
  insert.Bind(3, static_cast<int64_t>(unit.head));
  insert.Bind(4, unit.port);
  insert.Bind(5, unit.kit);
  insert.Bind(6, unit.kitSha256);
  insert.Bind(7, unit.mode);
  insert.Bind(8, unit.serial);
  insert.Bind(9, unit.started);
  insert.Bind(10, unit.ended);
  insert.Bind(11, unit.seconds);
  insert.Bind(12, unit.bytes);
  if (unit.exitCode) {
    insert.Bind(13, static_cast<int64_t>(*unit.exitCode));
  } else {
    insert.BindNull(13);
  }
  insert.Bind(14, unit.result);
  insert.Bind(15, unit.message);
  if (!insert.Run()) {
    why = insert.Why();
    return false;
  }
  if (sqlite3_changes(db.Handle()) != 1) return true;  // there already
  const int64_t seq = db.LastInsertRowId();
  if (!InsertUnitItems(db, seq, unit.items, why)) return false;
  // The outbox's trigger fires when a unit closes by an UPDATE; a unit inserted closed enters
  // it here, so a station on this file sends it on to the factory.
  CSqliteStatement outbox = db.Prepare("INSERT OR IGNORE INTO unit_outbox(unit_seq) VALUES(?1)");
  outbox.Bind(1, seq);
  if (!outbox.Run()) {
    why = outbox.Why();
    return false;
  }
  inserted = true;
  return true;
}

// The least time the import leaves the write lock free after each transaction: longer than a
// head's busy handler's longest poll interval in its first 100 ms (25 ms).
constexpr std::chrono::milliseconds kImportPause(30);

bool InsertUnitsIntoSqlite(const std::string& path, const std::vector<CUnitRecord>& units,
                           size_t& added, std::string& why) {
  CUnitStore store;
  if (!store.OpenForImport(path, why)) return false;
  CSqliteDb& db = store.Db();
  // Short transactions: between two of them a station's head takes the write lock, so a head
  // never waits for the whole import, only for one batch.
  for (size_t from = 0; from < units.size(); from += kImportUnitsPerTransaction) {
    const size_t to = std::min(units.size(), from + kImportUnitsPerTransaction);
    if (!db.Exec("BEGIN IMMEDIATE", why)) return false;
    const auto locked = std::chrono::steady_clock::now();
    size_t count = 0;
    for (size_t i = from; i < to; ++i) {
      bool inserted = false;
      if (!InsertUnit(db, units[i], inserted, why)) {
        std::string rollback;
        db.Exec("ROLLBACK", rollback);
        return false;
      }
      if (inserted) ++count;
    }
    if (!db.Exec("COMMIT", why)) {
      std::string rollback;
      db.Exec("ROLLBACK", rollback);
      return false;
    }
    added += count;
    // SQLite queues no waiter: a head's busy handler polls (every 1 to 25 ms in its first 100
    // ms), and an import that took the lock again at once would win every time. So the import
    // leaves the lock free as long as it held it (at least kImportPause), and a head waiting
    // for it gets in.
    const auto held = std::chrono::steady_clock::now() - locked;
    std::this_thread::sleep_for(std::max<std::chrono::steady_clock::duration>(held, kImportPause));
  }
  return true;
}

bool InsertUnitsIntoFactory(const std::string& uri, const std::vector<CUnitRecord>& units,
                            size_t& added, std::string& why) {
  CFactoryStore store;
  if (!store.Open(uri, why)) return false;
  if (units.empty()) {
    added = 0;
    return true;
  }
  // The ids there before; InsertUnits does not say which rows were new. Another station
  // sending the same ids between the two statements would make the count too high, never the
  // records wrong.
  std::string ids = "{";
  for (const CUnitRecord& unit : units) ids += (ids.size() > 1 ? "," : "") + unit.id;
  ids += "}";
  CPgResult there;
  if (!store.Db().Exec("SELECT count(*) FROM units WHERE id = ANY($1::uuid[])", {ids}, why,
                       &there)) {
    return false;
  }
  const int64_t before = there.Rows() ? there.Int(0, 0) : 0;
  if (!store.InsertUnits(units, why)) return false;
  added = units.size() - static_cast<size_t>(before);
  return true;
}

}  // namespace

const char* const kDefaultImportStation = "import";

const char* const kOrphanMessage =
    "The log has no run line for these items (their program stopped before the run ended, or "
    "the line was lost); the display may hold part of the kit: flash it again.";

CImportResult ReadProductionLog(const std::string& path, const std::string& stationName,
                                std::string& why) {
  why.clear();
  CImportResult result;
  std::string text;
  if (!ReadWholeFile(path, text, why)) return result;
  const std::string station = stationName.empty() ? kDefaultImportStation : stationName;
  std::string header = ProductionLogHeader();
  header.erase(header.find_last_not_of("\r\n") + 1);

  std::map<std::string, std::vector<CLine>> pending;  // a port's item lines since its last run
  std::map<std::string, int> heads;                   // a port's head, by first appearance
  std::map<std::string, int> seen;                    // runs per id of their lines (UnitOfRun)
  auto problem = [&result](size_t number, std::string reason) {
    result.problems.push_back({number, std::move(reason)});
  };

  bool headerSeen = false;
  size_t start = 0;
  if (text.compare(0, 3, "\xEF\xBB\xBF") == 0) start = 3;  // an editor's byte order mark
  for (size_t number = 1; start < text.size(); ++number) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string raw = text.substr(start, end - start);
    start = end + 1;
    if (!raw.empty() && raw.back() == '\r') raw.pop_back();
    result.lines = number;
    if (raw.empty()) continue;
    if (raw == header) {  // logs joined end to end each bring their own header
      headerSeen = true;
      continue;
    }
    if (!headerSeen) {
      why = path + " is not a production log: its first line is not the log's header (\"" +
            header.substr(0, 12) + "...\")";
      result.problems.clear();
      return result;
    }
    CLine line;
    line.number = number;
    std::string reason;
    if (!CsvSplitLine(raw, line.fields, reason)) {
      problem(number, reason);
      continue;
    }
    if (line.fields.size() != COL_COUNT) {
      problem(number, "it has " + std::to_string(line.fields.size()) + " columns, not " +
                          std::to_string(COL_COUNT));
      continue;
    }
    const std::string kind = line.fields[COL_RECORD];
    if (kind == "message") continue;  // a box an unattended run did not show: no unit of its own
    if (kind != "item" && kind != "run") {
      problem(number, "the record \"" + kind + "\" is none of item, run, message");
      continue;
    }
    if (!ReadRecordLine(line, reason)) {
      problem(number, reason);
      continue;
    }
    line.raw = std::move(raw);
    const std::string port = line.fields[COL_PORT];
    heads.emplace(port, static_cast<int>(heads.size()) + 1);
    std::vector<CLine>& items = pending[port];
    if (kind == "item") {
      items.push_back(std::move(line));
      continue;
    }
    if (items.empty()) {
      // The station records no unit for a run that no item began; here its item lines may
      // also have been lost. Either way there is nothing to record.
      problem(number, "a run line without item lines before it on port " + port +
                          ": no unit to record");
      continue;
    }
    const size_t orphans = OrphansBefore(items, line);
    if (orphans > 0) {
      const std::vector<CLine> lost(items.begin(), items.begin() + static_cast<long>(orphans));
      items.erase(items.begin(), items.begin() + static_cast<long>(orphans));
      result.units.push_back(UnitOfOrphans(lost, station, heads[port], seen));
    }
    if (items.empty()) {
      problem(number, "a run line whose item lines all ended before it began, on port " + port +
                          ": no unit to record");
      continue;
    }
    long long bytes = 0, blocks = 0, retries = 0;
    for (const CLine& item : items) {
      bytes += item.imageBytes;
      blocks += item.blocks;
      retries += item.retries;
    }
    if (bytes != line.imageBytes || blocks != line.blocks || retries != line.retries) {
      problem(number, "the run's totals (" + std::to_string(line.imageBytes) + " bytes, " +
                          std::to_string(line.blocks) + " blocks, " +
                          std::to_string(line.retries) + " retries) differ from its " +
                          std::to_string(items.size()) + " item lines' (" +
                          std::to_string(bytes) + ", " + std::to_string(blocks) + ", " +
                          std::to_string(retries) +
                          "): an item line is missing or damaged; the unit is imported with "
                          "the items that were read");
    }
    result.units.push_back(UnitOfRun(items, line, station, heads[port], seen));
    if (result.units.back().id.empty()) {
      why = "SHA-256 (EVP_Digest) failed: no id for the units";
      result.units.clear();
      return result;
    }
    items.clear();
  }
  if (!headerSeen && result.lines == 0) {
    why = path + " is empty: no production log";
    return result;
  }
  for (const auto& [port, items] : pending) {
    if (items.empty()) continue;
    problem(items.front().number,
            std::to_string(items.size()) + " item line(s) of port " + port +
                " without a run line after them (a run still going, or its program stopped): "
                "not imported");
  }
  std::stable_sort(result.problems.begin(), result.problems.end(),
                   [](const CImportProblem& a, const CImportProblem& b) { return a.line < b.line; });
  return result;
}

bool ImportUnits(const std::string& db, const std::vector<CUnitRecord>& units, size_t& added,
                 std::string& why) {
  added = 0;
  if (db.empty()) {
    why = "no unit records given: name a SQLite file or a factory database URI";
    return false;
  }
  return IsPostgresName(db) ? InsertUnitsIntoFactory(db, units, added, why)
                               : InsertUnitsIntoSqlite(db, units, added, why);
}
