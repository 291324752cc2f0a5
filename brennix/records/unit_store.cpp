#include "brennix/records/unit_store.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include <nlohmann/json.hpp>

#include "brennix/production/iso_time.h"

namespace {

// The schema's steps: the text that takes a file from version i to i + 1. A step is never
// changed once it shipped; a change is a new step.
const char* const kMigrations[] = {
    // 1: units and their items.
    "CREATE TABLE units("
    "  seq INTEGER PRIMARY KEY AUTOINCREMENT,"
    "  id TEXT NOT NULL UNIQUE,"
    "  station TEXT NOT NULL,"
    "  head INTEGER NOT NULL,"
    "  port TEXT NOT NULL,"
    "  kit TEXT NOT NULL,"
    "  kit_sha256 TEXT NOT NULL,"
    "  mode TEXT NOT NULL,"
    "  serial TEXT,"
    "  started TEXT NOT NULL,"
    "  ended TEXT,"
    "  seconds REAL,"
    "  bytes INTEGER,"
    "  exit_code INTEGER,"
    "  result TEXT CHECK(result IN ('passed', 'failed', 'cancelled', 'interrupted')),"
    "  message TEXT NOT NULL DEFAULT '');"
    "CREATE INDEX units_open ON units(result) WHERE result IS NULL;"
    "CREATE TABLE unit_items("
    "  unit_seq INTEGER NOT NULL REFERENCES units(seq),"
    "  position INTEGER NOT NULL,"
    "  file TEXT NOT NULL,"
    "  bytes INTEGER NOT NULL,"
    "  retries INTEGER NOT NULL,"
    "  exit_code INTEGER NOT NULL,"
    "  target_line TEXT NOT NULL,"
    "  PRIMARY KEY(unit_seq, position));",
    // 2: the page's units per hour count the units that ended in each hour.
    "CREATE INDEX units_ended ON units(ended);",
    // 3: the outbox to the factory database. A row per closed unit, in the order the units
    // closed (pos); state 0 while it waits, 1 once the factory has it, -1 when the factory
    // refused its data (why says how). A table of its own rather than a column of units: its
    // key is the close order, which seq is not (a long unit of one head closes after shorter
    // ones of others that began later). The station's units closed before this step wait too.
    // IF NOT EXISTS and OR IGNORE make the step safe to run on a file that has it already.
    "CREATE TABLE IF NOT EXISTS unit_outbox("
    "  pos INTEGER PRIMARY KEY AUTOINCREMENT,"
    "  unit_seq INTEGER NOT NULL UNIQUE REFERENCES units(seq),"
    "  entered TEXT NOT NULL DEFAULT (strftime('%Y-%m-%dT%H:%M:%fZ', 'now')),"
    "  state INTEGER NOT NULL DEFAULT 0 CHECK(state IN (-1, 0, 1)),"
    "  why TEXT);"
    "CREATE INDEX IF NOT EXISTS unit_outbox_waiting ON unit_outbox(pos) WHERE state = 0;"
    "CREATE TRIGGER IF NOT EXISTS units_closed_enter_outbox AFTER UPDATE OF result ON units "
    "  WHEN OLD.result IS NULL AND NEW.result IS NOT NULL "
    "  BEGIN INSERT OR IGNORE INTO unit_outbox(unit_seq) VALUES(NEW.seq); END;"
    "INSERT OR IGNORE INTO unit_outbox(unit_seq) "
    "  SELECT seq FROM units WHERE result IS NOT NULL ORDER BY seq;",
    // 4: the set-aside units, counted every second for the page, found without reading the
    // whole outbox.
    "CREATE INDEX IF NOT EXISTS unit_outbox_set_aside ON unit_outbox(pos) WHERE state = -1;",
    // 5: per-unit data from pools. A unit's data block as shown (data) and the value it took from
    // each pool (unit_values: "values" is a keyword of SQL), both JSON objects. The pools this
    // file draws from by itself (pools, pool_ranges: values in [next, last] were never handed
    // out, next NULL once the range is used up), the values given back to those ranges
    // (pool_returned, drawn again first), and the station's reserve: every value it holds,
    // leased or drawn, free, in use by an open unit, or spent by a passed one. Values are
    // INTEGER, SQLite's signed 64 bits: a pool's values stop at 2^63-1.
    "ALTER TABLE units ADD COLUMN data TEXT NOT NULL DEFAULT '{}';"
    "ALTER TABLE units ADD COLUMN unit_values TEXT NOT NULL DEFAULT '{}';"
    // The spent counts of a report read only the units that took values, not every unit.
    "CREATE INDEX units_with_values ON units(started) WHERE unit_values <> '{}';"
    "CREATE TABLE pools(name TEXT PRIMARY KEY);"
    "CREATE TABLE pool_ranges("
    "  pool TEXT NOT NULL REFERENCES pools(name),"
    "  first INTEGER NOT NULL CHECK(first >= 0),"
    "  last INTEGER NOT NULL CHECK(last >= first),"
    "  next INTEGER CHECK(next IS NULL OR (next >= first AND next <= last)),"
    "  PRIMARY KEY(pool, first));"
    "CREATE TABLE pool_returned("
    "  pool TEXT NOT NULL REFERENCES pools(name),"
    "  value INTEGER NOT NULL,"
    "  PRIMARY KEY(pool, value)) WITHOUT ROWID;"
    "CREATE TABLE pool_reserve("
    "  pool TEXT NOT NULL,"
    "  value INTEGER NOT NULL,"
    "  state TEXT NOT NULL CHECK(state IN ('free', 'in_use', 'spent')),"
    "  unit_seq INTEGER REFERENCES units(seq),"
    "  PRIMARY KEY(pool, value)) WITHOUT ROWID;"
    "CREATE INDEX pool_reserve_state ON pool_reserve(state, pool, value);"
    "CREATE INDEX pool_reserve_unit ON pool_reserve(unit_seq) WHERE unit_seq IS NOT NULL;",
};
static_assert(sizeof kMigrations / sizeof kMigrations[0] == kUnitSchemaVersion);

constexpr char kInterruptedMessage[] =
    "The station stopped before this unit ended (a crash or a power cut); its display may hold "
    "part of the kit: flash it again.";

// The hour of an ISO 8601 UTC time ("2026-12-17T11:43:00.123Z") as seconds since the epoch.
time_t ParseHour(const std::string& iso) {
  const std::optional<CUtcMs> at = ParseIsoTime(iso, IsoZones::kUtc);
  return at ? std::chrono::system_clock::to_time_t(*at) : time(nullptr);
}

std::string HourText(time_t at) {
  return UtcHourText(
      std::chrono::floor<std::chrono::milliseconds>(std::chrono::system_clock::from_time_t(at)));
}

// Creates the records file empty with mode 0640 when it is not there, so SQLite opens a file of
// that mode and gives its -wal and -shm the same; an existing file keeps the mode it has.
bool CreateRecordsFile(const std::string& path, std::string& why) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0640);
  // There already, or not to be made here: SQLite's open says why in its own words.
  if (fd < 0) return true;
  // The umask may have taken bits the mode asked for; fchmod is not subject to it.
  const bool ok = ::fchmod(fd, 0640) == 0;
  if (!ok) why = "cannot set the mode of " + path + ": " + std::strerror(errno);
  ::close(fd);
  return ok;
}

}  // namespace

const char* const kUnitRowColumns =
    "seq, id, station, head, port, kit, kit_sha256, mode, serial, started, ended, seconds, "
    "bytes, exit_code, result, message, data, unit_values";
const char* const kUnitItemsQuery =
    "SELECT file, bytes, retries, exit_code, target_line FROM unit_items WHERE unit_seq = ?1 "
    "ORDER BY position";

CUnitRecord UnitFromRow(const CSqliteStatement& row) {
  CUnitRecord unit;
  unit.seq = row.Int(0);
  unit.id = row.Text(1);
  unit.station = row.Text(2);
  unit.head = static_cast<int>(row.Int(3));
  unit.port = row.Text(4);
  unit.kit = row.Text(5);
  unit.kitSha256 = row.Text(6);
  unit.mode = row.Text(7);
  if (!row.IsNull(8)) unit.serial = row.Text(8);
  unit.started = row.Text(9);
  if (!row.IsNull(10)) unit.ended = row.Text(10);
  unit.seconds = row.Real(11);
  unit.bytes = row.Int(12);
  if (!row.IsNull(13)) unit.exitCode = static_cast<int>(row.Int(13));
  if (!row.IsNull(14)) unit.result = row.Text(14);
  unit.message = row.Text(15);
  unit.data = UnitDataFromJson(row.Text(16));
  unit.values = UnitValuesFromJson(row.Text(17));
  return unit;
}

std::string UnitDataJson(const std::map<std::string, std::string>& data) {
  return nlohmann::json(data).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string UnitValuesJson(const std::map<std::string, uint64_t>& values) {
  return nlohmann::json(values).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::map<std::string, std::string> UnitDataFromJson(const std::string& text) {
  std::map<std::string, std::string> data;
  const nlohmann::json json = nlohmann::json::parse(text, nullptr, false);
  if (!json.is_object()) return data;
  for (const auto& [name, value] : json.items()) {
    if (value.is_string()) data[name] = value.get<std::string>();
  }
  return data;
}

std::map<std::string, uint64_t> UnitValuesFromJson(const std::string& text) {
  std::map<std::string, uint64_t> values;
  const nlohmann::json json = nlohmann::json::parse(text, nullptr, false);
  if (!json.is_object()) return values;
  for (const auto& [pool, value] : json.items()) {
    if (value.is_number_unsigned()) values[pool] = value.get<uint64_t>();
  }
  return values;
}

std::string UnitDataText(const std::map<std::string, std::string>& data) {
  std::string text;
  for (const auto& [name, shown] : data) text += (text.empty() ? "" : ";") + name + "=" + shown;
  return text;
}

std::string UnitValuesText(const std::map<std::string, uint64_t>& values) {
  std::string text;
  for (const auto& [pool, value] : values) {
    text += (text.empty() ? "" : ";") + pool + "=" + std::to_string(value);
  }
  return text;
}

CUnitItem ItemFromRow(const CSqliteStatement& row) {
  return {row.Text(0), row.Int(1), static_cast<int>(row.Int(2)), static_cast<int>(row.Int(3)),
          row.Text(4)};
}

std::string UtcNowIso8601() { return UtcNowText(); }

std::string NewUuid() {
  unsigned char b[16];
  size_t got = 0;
  while (got < sizeof b) {
    const ssize_t n = getrandom(b + got, sizeof b - got, 0);
    if (n > 0) got += static_cast<size_t>(n);
    else if (errno != EINTR) break;
  }
  b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);  // version 4
  b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);  // the RFC's variant
  char text[40];
  std::snprintf(text, sizeof text,
                "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", b[0],
                b[1], b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13],
                b[14], b[15]);
  return text;
}

bool CUnitStore::Open(const std::string& path, std::string& why) {
  return OpenWriter(path, true, why);
}

bool CUnitStore::OpenForImport(const std::string& path, std::string& why) {
  return OpenWriter(path, false, why);
}

bool CUnitStore::OpenWriter(const std::string& path, bool closeInterrupted, std::string& why) {
  m_interruptedAtOpen = 0;
  if (!CreateRecordsFile(path, why)) {
    why = "the unit records at " + path + ": " + why;
    return false;
  }
  if (!m_db.Open(path, why)) return false;
  // A second process (a report, a restarted station) may hold the file a moment.
  sqlite3_busy_timeout(m_db.Handle(), 5000);
  std::string mode = m_db.QueryText("PRAGMA journal_mode=WAL");
  if (mode != "wal") {
    why = "the unit records at " + path + " cannot use write-ahead logging (journal mode \"" +
          mode + "\"): " + m_db.Error("PRAGMA journal_mode") +
          "; keep the database on a local disk, not a network share";
    m_db.Close();
    return false;
  }
  // A modest page cache: a head's writes touch the newest pages only, and the cache is full (and
  // the station's memory flat) after a few hundred units instead of a few thousand.
  if (!m_db.Exec("PRAGMA synchronous=FULL; PRAGMA foreign_keys=ON; PRAGMA cache_size=-512;",
                 why) ||
      !Migrate(why) ||
      (closeInterrupted && !CloseInterrupted(why))) {
    why = "the unit records at " + path + ": " + why;
    m_db.Close();
    return false;
  }
  return true;
}

bool CUnitStore::OpenForReading(const std::string& path, std::string& why) {
  m_interruptedAtOpen = 0;
  if (!m_db.Open(path, why)) return false;
  sqlite3_busy_timeout(m_db.Handle(), 5000);
  if (!m_db.Exec("PRAGMA query_only=ON; PRAGMA cache_size=-512;", why)) {
    why = "the unit records at " + path + ": " + why;
    m_db.Close();
    return false;
  }
  return true;
}

bool CUnitStore::OpenForOutbox(const std::string& path, std::string& why) {
  m_interruptedAtOpen = 0;
  if (!m_db.Open(path, why)) return false;
  // A head's commit holds the write lock for a moment; the outbox's writes wait for it.
  sqlite3_busy_timeout(m_db.Handle(), 5000);
  const std::string version = m_db.QueryText("PRAGMA user_version");
  if (version != std::to_string(kUnitSchemaVersion)) {
    why = "the unit records at " + path + " are of schema version \"" + version +
          "\", not this program's " + std::to_string(kUnitSchemaVersion) +
          "; the station opens (and migrates) them before the factory link starts";
    m_db.Close();
    return false;
  }
  if (!m_db.Exec("PRAGMA synchronous=FULL; PRAGMA foreign_keys=ON; PRAGMA cache_size=-512;",
                 why)) {
    why = "the unit records at " + path + ": " + why;
    m_db.Close();
    return false;
  }
  return true;
}

bool CUnitStore::Migrate(std::string& why) {
  // BEGIN IMMEDIATE: two stations starting on one file must not both migrate it.
  if (!m_db.Exec("BEGIN IMMEDIATE", why)) return false;
  CSqliteStatement version = m_db.Prepare("PRAGMA user_version");
  const int64_t at = version.Step() ? version.Int(0) : -1;
  if (at < 0 || at > kUnitSchemaVersion) {
    std::string ignored;
    m_db.Exec("ROLLBACK", ignored);
    why = at < 0 ? version.Why()
                 : "its schema is version " + std::to_string(at) + ", newer than this program's " +
                       std::to_string(kUnitSchemaVersion) + "; use the brennix that wrote it";
    return false;
  }
  for (int64_t step = at; step < kUnitSchemaVersion; ++step) {
    const std::string bump = "PRAGMA user_version=" + std::to_string(step + 1);
    if (!m_db.Exec(kMigrations[step], why) || !m_db.Exec(bump.c_str(), why)) {
      std::string ignored;
      m_db.Exec("ROLLBACK", ignored);
      return false;
    }
  }
  return m_db.Exec("COMMIT", why);
}

bool CUnitStore::CloseInterrupted(std::string& why) {
  // One transaction: an interrupted unit never passed, so its values are free again, and a
  // crash here leaves both the units and their values as they were.
  if (!m_db.Exec("BEGIN IMMEDIATE", why)) return false;
  auto fail = [this](const CSqliteStatement& statement, std::string& out) {
    out = statement.Why();
    std::string ignored;
    m_db.Exec("ROLLBACK", ignored);
    return false;
  };
  CSqliteStatement free = m_db.Prepare(
      "UPDATE pool_reserve SET state = 'free', unit_seq = NULL WHERE state = 'in_use' AND "
      "unit_seq IN (SELECT seq FROM units WHERE result IS NULL)");
  if (!free.Run()) return fail(free, why);
  CSqliteStatement close = m_db.Prepare(
      "UPDATE units SET result = 'interrupted', message = ?1 WHERE result IS NULL");
  close.Bind(1, std::string(kInterruptedMessage));
  if (!close.Run()) return fail(close, why);
  const int closed = sqlite3_changes(m_db.Handle());
  if (!m_db.Exec("COMMIT", why)) {
    std::string ignored;
    m_db.Exec("ROLLBACK", ignored);
    return false;
  }
  m_interruptedAtOpen = closed;
  return true;
}

bool CUnitStore::BeginUnit(CUnitRecord& unit, std::string& why) {
  unit.id = NewUuid();
  unit.started = UtcNowIso8601();
  if (!m_db.Exec("BEGIN IMMEDIATE", why)) return false;
  if (!InsertUnit(unit, why)) {
    std::string ignored;
    m_db.Exec("ROLLBACK", ignored);
    return false;
  }
  return m_db.Exec("COMMIT", why);
}

bool CUnitStore::InsertUnit(CUnitRecord& unit, std::string& why) {
  CSqliteStatement insert = m_db.Prepare(
      "INSERT INTO units(id, station, head, port, kit, kit_sha256, mode, serial, started, data, "
      "unit_values) VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11)");
  insert.Bind(1, unit.id);
  insert.Bind(2, unit.station);
  insert.Bind(3, static_cast<int64_t>(unit.head));
  insert.Bind(4, unit.port);
  insert.Bind(5, unit.kit);
  insert.Bind(6, unit.kitSha256);
  insert.Bind(7, unit.mode);
  insert.Bind(8, unit.serial);
  insert.Bind(9, unit.started);
  insert.Bind(10, UnitDataJson(unit.data));
  insert.Bind(11, UnitValuesJson(unit.values));
  if (!insert.Run()) {
    why = insert.Why();
    return false;
  }
  unit.seq = m_db.LastInsertRowId();
  for (const auto& [pool, value] : unit.values) {
    if (value > static_cast<uint64_t>(INT64_MAX)) {
      why = "unit " + unit.id + " took value " + std::to_string(value) + " of pool " + pool +
            ", beyond the records' largest (2^63-1)";
      return false;
    }
    CSqliteStatement take = m_db.Prepare(
        "UPDATE pool_reserve SET state = 'in_use', unit_seq = ?3 "
        "WHERE pool = ?1 AND value = ?2 AND state = 'free'");
    take.Bind(1, pool);
    take.Bind(2, static_cast<int64_t>(value));
    take.Bind(3, unit.seq);
    if (!take.Run()) {
      why = take.Why();
      return false;
    }
    // Not free: another unit holds it, a passed one spent it, or it never was this station's.
    // Refused, never taken a second time.
    if (sqlite3_changes(m_db.Handle()) != 1) {
      why = "unit " + unit.id + " cannot take value " + std::to_string(value) + " of pool " +
            pool + ": it is not free in the station's reserve";
      return false;
    }
  }
  return true;
}

bool CUnitStore::EndUnit(const CUnitRecord& unit, std::string& why) {
  if (!m_db.Exec("BEGIN IMMEDIATE", why)) return false;
  if (!CloseUnit(unit, why)) {
    std::string ignored;
    m_db.Exec("ROLLBACK", ignored);
    return false;
  }
  return m_db.Exec("COMMIT", why);
}

bool CUnitStore::CloseUnit(const CUnitRecord& unit, std::string& why) {
  CSqliteStatement update = m_db.Prepare(
      "UPDATE units SET ended = ?1, seconds = ?2, bytes = ?3, exit_code = ?4, result = ?5, "
      "message = ?6, serial = ?7 WHERE seq = ?8 AND result IS NULL");
  update.Bind(1, unit.ended);
  update.Bind(2, unit.seconds);
  update.Bind(3, unit.bytes);
  if (unit.exitCode) {
    update.Bind(4, static_cast<int64_t>(*unit.exitCode));
  } else {
    update.BindNull(4);
  }
  update.Bind(5, unit.result);
  update.Bind(6, unit.message);
  update.Bind(7, unit.serial);
  update.Bind(8, unit.seq);
  if (!update.Run()) {
    why = update.Why();
    return false;
  }
  // A unit closed already (by a restart's recovery) is never closed again or counted twice.
  if (sqlite3_changes(m_db.Handle()) != 1) {
    why = "unit " + unit.id + " is not open in the records";
    return false;
  }
  // A pass spends the values the unit took at its start; anything else gives them back.
  CSqliteStatement values = m_db.Prepare(
      unit.result && *unit.result == "passed"
          ? "UPDATE pool_reserve SET state = 'spent' WHERE unit_seq = ?1 AND state = 'in_use'"
          : "UPDATE pool_reserve SET state = 'free', unit_seq = NULL "
            "WHERE unit_seq = ?1 AND state = 'in_use'");
  values.Bind(1, unit.seq);
  if (!values.Run()) {
    why = values.Why();
    return false;
  }
  return InsertUnitItems(m_db, unit.seq, unit.items, why);
}

bool InsertUnitItems(CSqliteDb& db, int64_t seq, const std::vector<CUnitItem>& items,
                     std::string& why) {
  for (size_t i = 0; i < items.size(); ++i) {
    const CUnitItem& item = items[i];
    CSqliteStatement insert = db.Prepare(
        "INSERT INTO unit_items(unit_seq, position, file, bytes, retries, exit_code, "
        "target_line) VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7)");
    insert.Bind(1, seq);
    insert.Bind(2, static_cast<int64_t>(i + 1));
    insert.Bind(3, item.file);
    insert.Bind(4, item.bytes);
    insert.Bind(5, static_cast<int64_t>(item.retries));
    insert.Bind(6, static_cast<int64_t>(item.exitCode));
    insert.Bind(7, item.targetLine);
    if (!insert.Run()) {
      why = insert.Why();
      return false;
    }
  }
  return true;
}

std::vector<CUnitRecord> CUnitStore::Units(int limit, int64_t before, const std::string& result) {
  std::vector<CUnitRecord> units;
  const std::string sql = std::string("SELECT ") + kUnitRowColumns +
                          " FROM units WHERE seq < ?1 AND (?3 = '' OR result = ?3) "
                          "ORDER BY seq DESC LIMIT ?2";
  CSqliteStatement query = m_db.Prepare(sql.c_str());
  // "From the newest" as the largest seq, not as an OR: SQLite then walks the key from `before`
  // down instead of scanning from the newest row, so a deep page costs what the first does.
  query.Bind(1, before > 0 ? before : INT64_MAX);
  query.Bind(2, static_cast<int64_t>(limit));
  query.Bind(3, result);
  while (query.Step()) {
    units.push_back(UnitFromRow(query));
  }
  for (CUnitRecord& unit : units) {
    CSqliteStatement items = m_db.Prepare(kUnitItemsQuery);
    items.Bind(1, unit.seq);
    while (items.Step()) unit.items.push_back(ItemFromRow(items));
  }
  return units;
}

std::vector<CUnitRecord> CUnitStore::WaitingUnits(int limit) {
  std::vector<CUnitRecord> units;
  // The outbox's columns (pos, unit_seq, entered, state, why) share no name with a unit's.
  const std::string sql = std::string("SELECT ") + kUnitRowColumns +
                          " FROM unit_outbox o JOIN units u ON u.seq = o.unit_seq "
                          "WHERE o.state = 0 ORDER BY o.pos LIMIT ?1";
  CSqliteStatement query = m_db.Prepare(sql.c_str());
  query.Bind(1, static_cast<int64_t>(limit));
  while (query.Step()) {
    units.push_back(UnitFromRow(query));
  }
  // A unit enters the outbox in the transaction that closes it, with its items: they are all
  // there by the time it can be read here.
  for (CUnitRecord& unit : units) {
    CSqliteStatement items = m_db.Prepare(kUnitItemsQuery);
    items.Bind(1, unit.seq);
    while (items.Step()) unit.items.push_back(ItemFromRow(items));
  }
  return units;
}

bool CUnitStore::MarkForwarded(const std::vector<int64_t>& seqs, std::string& why) {
  if (seqs.empty()) return true;
  if (!m_db.Exec("BEGIN IMMEDIATE", why)) return false;
  for (const int64_t seq : seqs) {
    CSqliteStatement mark =
        m_db.Prepare("UPDATE unit_outbox SET state = 1 WHERE unit_seq = ?1 AND state = 0");
    mark.Bind(1, seq);
    if (!mark.Run()) {
      why = mark.Why();
      std::string ignored;
      m_db.Exec("ROLLBACK", ignored);
      return false;
    }
  }
  return m_db.Exec("COMMIT", why);
}

bool CUnitStore::SetAside(int64_t seq, const std::string& reason, std::string& why) {
  CSqliteStatement mark = m_db.Prepare(
      "UPDATE unit_outbox SET state = -1, why = ?2 WHERE unit_seq = ?1 AND state = 0");
  mark.Bind(1, seq);
  mark.Bind(2, reason);
  if (!mark.Run()) {
    why = mark.Why();
    return false;
  }
  return true;
}

int64_t CUnitStore::ResendSetAside(std::string& why) {
  // One statement, its own short transaction: a head's commit waits a moment at most.
  CSqliteStatement resend =
      m_db.Prepare("UPDATE unit_outbox SET state = 0, why = NULL WHERE state = -1");
  if (!resend.Run()) {
    why = resend.Why();
    return -1;
  }
  return sqlite3_changes(m_db.Handle());
}

int64_t CUnitStore::WaitingCount() {
  CSqliteStatement query = m_db.Prepare("SELECT count(*) FROM unit_outbox WHERE state = 0");
  return query.Step() ? query.Int(0) : 0;
}

int64_t CUnitStore::SetAsideCount() {
  CSqliteStatement query = m_db.Prepare("SELECT count(*) FROM unit_outbox WHERE state = -1");
  return query.Step() ? query.Int(0) : 0;
}

std::optional<std::string> CUnitStore::OldestWaitingSince() {
  CSqliteStatement query =
      m_db.Prepare("SELECT entered FROM unit_outbox WHERE state = 0 ORDER BY pos LIMIT 1");
  if (!query.Step()) return std::nullopt;
  return query.Text(0);
}

std::optional<int64_t> CUnitStore::SeqOf(const std::string& id) {
  CSqliteStatement query = m_db.Prepare("SELECT seq FROM units WHERE id = ?1");
  query.Bind(1, id);
  if (!query.Step()) return std::nullopt;
  return query.Int(0);
}

CUnitTotals CUnitStore::Totals(int hours, const std::string& now) {
  CUnitTotals totals = Counts();
  totals.lastHours = LastHours(hours, now);
  return totals;
}

CUnitTotals CUnitStore::Counts() {
  CUnitTotals totals;
  CSqliteStatement counts = m_db.Prepare(
      "SELECT count(*), total(result = 'passed'), total(result = 'failed'), "
      "total(result = 'cancelled'), total(result = 'interrupted') FROM units "
      "WHERE result IS NOT NULL");
  if (counts.Step()) {
    totals.units = counts.Int(0);
    totals.passed = counts.Int(1);
    totals.failed = counts.Int(2);
    totals.cancelled = counts.Int(3);
    totals.interrupted = counts.Int(4);
  }
  return totals;
}

std::vector<CHourCount> CUnitStore::LastHours(int hours, const std::string& now) {
  std::vector<CHourCount> lastHours;
  // The hours are the UTC hours of the records' own times ("2026-12-17T11"), the last one being
  // now's, so the page's chart never has to guess a clock.
  const time_t nowSeconds = ParseHour(now);
  for (int i = hours - 1; i >= 0; --i) {
    CHourCount hour;
    hour.hour = HourText(nowSeconds - static_cast<time_t>(i) * 3600);
    lastHours.push_back(hour);
  }
  if (lastHours.empty()) return lastHours;
  CSqliteStatement perHour = m_db.Prepare(
      "SELECT substr(ended, 1, 13), count(*), total(result = 'passed') FROM units "
      "WHERE ended >= ?1 GROUP BY 1");
  perHour.Bind(1, lastHours.front().hour);
  while (perHour.Step()) {
    const std::string hour = perHour.Text(0);
    for (CHourCount& slot : lastHours) {
      if (slot.hour == hour) {
        slot.units = perHour.Int(1);
        slot.passed = perHour.Int(2);
      }
    }
  }
  return lastHours;
}

CUnitStore::CPoolHold::~CPoolHold() {
  if (fd >= 0) ::close(fd);
}

bool CUnitStore::HoldPools(const std::string& path, std::string& why) {
  if (m_poolHold.fd >= 0) return true;
  // flock, not the fcntl locks SQLite itself uses on the file, so the two never meet.
  // Before Open when the caller holds first (so a second station cannot close the first's units
  // as interrupted): the file may not exist yet, and an empty file is a new SQLite database.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0640);
  if (fd < 0) {
    why = "cannot open " + path + " to hold its pools: " + std::strerror(errno);
    return false;
  }
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const int error = errno;
    ::close(fd);
    why = error == EWOULDBLOCK
              ? "the records file " + path + " is in use by another brennix (a station, a flash "
                "with --unit-data or a pool return): one program at a time draws from a "
                "file's pools; stop the other one or give this one its own --db"
              : "cannot hold the pools of " + path + ": " + std::strerror(error);
    return false;
  }
  m_poolHold.fd = fd;
  return true;
}
