#include "brennix/records/import_log.h"

#include <openssl/evp.h>
#include <sqlite3.h>
#include <time.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>

#include "brennix/production/exit_codes.h"
#include "brennix/production/production_log.h"
#include "brennix/records/factory_store.h"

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
  std::string utc;  // the time in the records' form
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

// "2026-12-16T21:05:09+01:00" (LocalTimeText), "...Z" or no zone (taken as UTC) to seconds
// since the epoch. False when it is no such time.
bool ParseLogTime(const std::string& text, int64_t& epoch) {
  int year, month, day, hour, minute, second, used = 0;
  if (std::sscanf(text.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d%n", &year, &month, &day, &hour, &minute,
                  &second, &used) != 6 ||
      used != 19) {
    return false;
  }
  if (month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 || minute > 59 ||
      second > 60 || year < 1970) {
    return false;
  }
  int offsetMinutes = 0;
  const std::string zone = text.substr(19);
  if (zone.size() == 6 && (zone[0] == '+' || zone[0] == '-') && zone[3] == ':') {
    int hours = 0, minutes = 0;
    if (!Integer(zone.substr(1, 2), hours) || !Integer(zone.substr(4, 2), minutes) ||
        hours > 23 || minutes > 59) {
      return false;
    }
    offsetMinutes = (zone[0] == '-' ? -1 : 1) * (hours * 60 + minutes);
  } else if (!zone.empty() && zone != "Z") {
    return false;
  }
  tm utc{};
  utc.tm_year = year - 1900;
  utc.tm_mon = month - 1;
  utc.tm_mday = day;
  utc.tm_hour = hour;
  utc.tm_min = minute;
  utc.tm_sec = second;
  epoch = static_cast<int64_t>(timegm(&utc)) - offsetMinutes * 60;
  return true;
}

// Milliseconds since the epoch as the records write a time: "2026-12-17T11:43:00.123Z".
std::string IsoFromMs(int64_t ms) {
  const time_t seconds = static_cast<time_t>(ms >= 0 ? ms / 1000 : (ms - 999) / 1000);
  const int millis = static_cast<int>(ms - static_cast<int64_t>(seconds) * 1000);
  tm utc{};
  gmtime_r(&seconds, &utc);
  char text[64];
  std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", utc.tm_year + 1900,
                utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec, millis);
  return text;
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

// The line's fields checked and its numbers read; false with why.
bool ReadRecordLine(CLine& line, std::string& why) {
  const std::vector<std::string>& f = line.fields;
  const std::string& kind = f[COL_RECORD];
  int64_t epoch = 0;
  if (!ParseLogTime(f[COL_TIME], epoch)) {
    why = "the time \"" + f[COL_TIME] + "\" is not a date and time such as "
          "2026-12-16T21:05:09+01:00";
    return false;
  }
  line.utc = IsoFromMs(epoch * 1000);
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
  unit.kit = LogFieldText(f[COL_DESCRIPTION]);
  unit.mode = f[COL_MODE];
  int64_t endedSeconds = 0;
  ParseLogTime(f[COL_TIME], endedSeconds);
  const int64_t endedMs = endedSeconds * 1000;
  unit.ended = IsoFromMs(endedMs);
  unit.seconds = run.seconds;
  unit.started = IsoFromMs(endedMs - std::llround(run.seconds * 1000));
  unit.bytes = run.imageBytes;
  unit.exitCode = run.exitCode;
  const std::string& result = f[COL_RESULT];
  unit.result = result == "success" ? "passed" : result;
  unit.message = LogFieldText(f[COL_MESSAGE]);
  for (const CLine& item : items) {
    unit.items.push_back({LogFieldText(item.fields[COL_FILE]), item.imageBytes,
                          static_cast<int>(item.retries),
                          ItemExitCode(item.fields[COL_RESULT], run.exitCode.value_or(0)),
                          LogFieldText(item.fields[COL_TARGET_LINE])});
  }
  // The station first, then each line: NUL cannot occur in a name given on a command line, and
  // the line ends keep one line's text from running into the next.
  std::string source = station + '\0';
  for (const CLine& item : items) source += item.raw + '\n';
  source += run.raw + '\n';
  // Two runs of the very same lines (one port, the same second, the same figures) are still
  // two units: the second gets its occurrence mixed in, which a later import repeats.
  unit.id = UuidFromSha256(source);
  const int occurrence = seen[unit.id]++;
  if (occurrence > 0) unit.id = UuidFromSha256(source + '\0' + std::to_string(occurrence));
  return unit;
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

bool InsertUnitsIntoSqlite(const std::string& path, const std::vector<CUnitRecord>& units,
                           size_t& added, std::string& why) {
  CUnitStore store;
  // A file of the current schema is opened without the station's start-up step that closes
  // open units as interrupted: a station may be recording on it right now. Anything else (a
  // new file, an older schema) is opened as the station opens it, and so migrated.
  std::string ignored;
  if (!store.OpenForOutbox(path, ignored) && !store.Open(path, why)) return false;
  CSqliteDb& db = store.Db();
  if (!db.Exec("BEGIN IMMEDIATE", why)) return false;
  auto fail = [&db, &why](const std::string& reason) {
    why = reason;
    std::string rollback;
    db.Exec("ROLLBACK", rollback);
    return false;
  };
  size_t count = 0;
  for (const CUnitRecord& unit : units) {
    if (!unit.result) return fail("unit " + unit.id + " is still open (no result)");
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
    if (!insert.Run()) return fail(insert.Why());
    if (sqlite3_changes(db.Handle()) != 1) continue;  // there already
    const int64_t seq = db.LastInsertRowId();
    for (size_t i = 0; i < unit.items.size(); ++i) {
      const CUnitItem& item = unit.items[i];
      CSqliteStatement row = db.Prepare(
          "INSERT INTO unit_items(unit_seq, position, file, bytes, retries, exit_code, "
          "target_line) VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7)");
      row.Bind(1, seq);
      row.Bind(2, static_cast<int64_t>(i + 1));
      row.Bind(3, item.file);
      row.Bind(4, item.bytes);
      row.Bind(5, static_cast<int64_t>(item.retries));
      row.Bind(6, static_cast<int64_t>(item.exitCode));
      row.Bind(7, item.targetLine);
      if (!row.Run()) return fail(row.Why());
    }
    // The outbox's trigger fires when a unit closes by an UPDATE; a unit inserted closed
    // enters it here, so a station on this file sends it on to the factory.
    CSqliteStatement outbox = db.Prepare("INSERT OR IGNORE INTO unit_outbox(unit_seq) VALUES(?1)");
    outbox.Bind(1, seq);
    if (!outbox.Run()) return fail(outbox.Why());
    ++count;
  }
  if (!db.Exec("COMMIT", why)) return fail(why);
  added = count;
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

bool SplitLogLine(const std::string& line, std::vector<std::string>& fields, std::string& why) {
  fields.clear();
  size_t at = 0;
  for (;;) {
    std::string field;
    if (at < line.size() && line[at] == '"') {
      ++at;
      for (;;) {
        if (at >= line.size()) {
          why = "a quoted field has no closing quote";
          return false;
        }
        if (line[at] == '"') {
          if (at + 1 < line.size() && line[at + 1] == '"') {
            field += '"';
            at += 2;
            continue;
          }
          ++at;
          break;
        }
        field += line[at++];
      }
      if (at < line.size() && line[at] != ',') {
        why = "text follows a quoted field's closing quote";
        return false;
      }
    } else {
      const size_t end = line.find(',', at);
      field = line.substr(at, end == std::string::npos ? std::string::npos : end - at);
      if (field.find('"') != std::string::npos) {
        why = "a field that is not quoted holds a double quote";
        return false;
      }
      at = end == std::string::npos ? line.size() : end;
    }
    fields.push_back(std::move(field));
    if (at >= line.size()) return true;
    ++at;  // the comma
  }
}

std::string LogFieldText(const std::string& field) {
  if (field.size() >= 2 && field[0] == '\'' &&
      (field[1] == '=' || field[1] == '+' || field[1] == '-' || field[1] == '@')) {
    return field.substr(1);
  }
  return field;
}

std::string DefaultImportStation(const std::string& path) {
  const size_t slash = path.find_last_of("/\\");
  return "import:" + (slash == std::string::npos ? path : path.substr(slash + 1));
}

CImportResult ReadProductionLog(const std::string& path, const std::string& stationName,
                                std::string& why) {
  why.clear();
  CImportResult result;
  std::string text;
  if (!ReadWholeFile(path, text, why)) return result;
  const std::string station = stationName.empty() ? DefaultImportStation(path) : stationName;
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
    if (!SplitLogLine(raw, line.fields, reason)) {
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

bool IsFactoryDatabase(const std::string& db) {
  return db.rfind("postgresql://", 0) == 0 || db.rfind("postgres://", 0) == 0 ||
         db.find("dbname=") != std::string::npos || db.find("host=") != std::string::npos ||
         db.find("service=") != std::string::npos;
}

bool ImportUnits(const std::string& db, const std::vector<CUnitRecord>& units, size_t& added,
                 std::string& why) {
  added = 0;
  if (db.empty()) {
    why = "no unit records given: name a SQLite file or a factory database URI";
    return false;
  }
  return IsFactoryDatabase(db) ? InsertUnitsIntoFactory(db, units, added, why)
                               : InsertUnitsIntoSqlite(db, units, added, why);
}
