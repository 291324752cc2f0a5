#include "brennix/records/factory_store.h"

#include <algorithm>
#include <tuple>
#include <utility>

namespace {

// The schema's steps: the statements that take a database from version i to i + 1, run in the
// migrating transaction. A step is never changed once it shipped; a change is a new step. They
// follow the station's own steps (unit_store.cpp) table for table and column for column, with
// PostgreSQL's types; the factory keeps closed units only, so result is required and the
// station's index of open units has no counterpart.
const std::vector<std::vector<const char*>> kSteps = {
    // 1: units and their items, and the indexes of the reports (by station, by kit, by day,
    // by serial number).
    {
        "CREATE TABLE units("
        "  id uuid PRIMARY KEY,"
        "  station text NOT NULL,"
        "  station_seq bigint NOT NULL,"
        "  head int NOT NULL,"
        "  port text NOT NULL,"
        "  kit text NOT NULL,"
        "  kit_sha256 text NOT NULL,"
        "  mode text NOT NULL,"
        "  serial text,"
        "  started timestamptz NOT NULL,"
        "  ended timestamptz,"
        "  seconds double precision,"
        "  bytes bigint,"
        "  exit_code int,"
        "  result text NOT NULL"
        "    CHECK(result IN ('passed', 'failed', 'cancelled', 'interrupted')),"
        "  message text NOT NULL DEFAULT '',"
        "  received timestamptz NOT NULL DEFAULT now())",
        "CREATE TABLE unit_items("
        "  unit_id uuid NOT NULL REFERENCES units(id),"
        "  position int NOT NULL,"
        "  file text NOT NULL,"
        "  bytes bigint NOT NULL,"
        "  retries int NOT NULL,"
        "  exit_code int NOT NULL,"
        "  target_line text NOT NULL,"
        "  PRIMARY KEY(unit_id, position))",
        "CREATE INDEX units_station_started ON units(station, started)",
        "CREATE INDEX units_kit_started ON units(kit, started)",
        "CREATE INDEX units_started ON units(started)",
        "CREATE INDEX units_serial ON units(serial) WHERE serial IS NOT NULL",
    },
    // 2: units per hour of their end, as the station's page counts them.
    {
        "CREATE INDEX units_ended ON units(ended)",
    },
    // 3: per-unit data from pools. A unit's data block as shown and the value it took from each
    // pool (jsonb: a report finds a unit by any field). The pools, their ranges (values in
    // [next, last] never handed out; next NULL once used up), a row for every value ever handed
    // out, and the values passed units spent, keyed by value: the last guard against a value
    // spent twice. Its trigger refuses a value another unit spent with a message naming both
    // (the key's own message names neither unit), waiting first on an advisory lock of the
    // pool so that two units spending a value at once meet there rather than at the key. One
    // lock a pool, not a value: a backlog of hundreds of units would fill the server's lock
    // table (max_locks_per_transaction) with a lock a value; the wait lasts one transaction.
    {
        "ALTER TABLE units ADD COLUMN data jsonb NOT NULL DEFAULT '{}',"
        "  ADD COLUMN unit_values jsonb NOT NULL DEFAULT '{}'",
        // The spent counts of a report read only the units that took values, not every unit.
        "CREATE INDEX units_with_values ON units(started) WHERE unit_values <> '{}'::jsonb",
        "CREATE TABLE pools(name text PRIMARY KEY)",
        "CREATE TABLE pool_ranges("
        "  pool text NOT NULL REFERENCES pools(name),"
        "  first bigint NOT NULL CHECK(first >= 0),"
        "  last bigint NOT NULL CHECK(last >= first),"
        "  next bigint CHECK(next IS NULL OR (next >= first AND next <= last)),"
        "  PRIMARY KEY(pool, first))",
        "CREATE TABLE pool_values("
        "  pool text NOT NULL REFERENCES pools(name),"
        "  value bigint NOT NULL,"
        "  state text NOT NULL CHECK(state IN ('leased', 'free', 'spent')),"
        "  station text,"
        "  unit_id uuid,"
        "  PRIMARY KEY(pool, value))",
        "CREATE INDEX pool_values_free ON pool_values(pool, value) WHERE state = 'free'",
        "CREATE INDEX pool_values_leased ON pool_values(pool, station, value) "
        "  WHERE state = 'leased'",
        "CREATE TABLE spent_values("
        "  pool text NOT NULL,"
        "  value bigint NOT NULL,"
        "  unit_id uuid NOT NULL REFERENCES units(id),"
        "  PRIMARY KEY(pool, value))",
        "CREATE INDEX spent_values_unit ON spent_values(unit_id)",
        "CREATE FUNCTION spent_values_once() RETURNS trigger LANGUAGE plpgsql AS $$\n"
        "DECLARE other uuid;\n"
        "BEGIN\n"
        "  PERFORM pg_advisory_xact_lock(hashtextextended('spent ' || NEW.pool, 0));\n"
        "  SELECT unit_id INTO other FROM spent_values\n"
        "    WHERE pool = NEW.pool AND value = NEW.value;\n"
        "  IF NOT FOUND THEN RETURN NEW; END IF;\n"
        "  IF other = NEW.unit_id THEN RETURN NULL; END IF;\n"
        "  RAISE EXCEPTION\n"
        "    'value % of pool % is spent by unit % already; unit % cannot spend it',\n"
        "    NEW.value, NEW.pool, other, NEW.unit_id USING ERRCODE = 'unique_violation';\n"
        "END $$",
        "CREATE TRIGGER spent_values_once BEFORE INSERT ON spent_values "
        "  FOR EACH ROW EXECUTE FUNCTION spent_values_once()",
    },
    // 4: kits released to lines (kit_release.h): append-only, so the history of what each line
    // was told to run stays whole; a rollback is the older kit released again, a new row. The
    // trigger refuses UPDATE, DELETE and TRUNCATE for every role (the owner and superusers
    // too), and fires also with session_replication_role = replica (ENABLE ALWAYS).
    {
        "CREATE TABLE kit_releases("
        "  id bigserial PRIMARY KEY,"
        "  line text NOT NULL CHECK(line <> ''),"
        "  version text NOT NULL,"
        "  kit_sha256 text NOT NULL,"
        "  kit bytea NOT NULL,"
        "  signature text,"
        "  released_by text NOT NULL,"
        "  host text NOT NULL,"
        "  released_at timestamptz NOT NULL DEFAULT now())",
        "CREATE INDEX kit_releases_line_id ON kit_releases(line, id)",
        "CREATE FUNCTION kit_releases_append_only() RETURNS trigger LANGUAGE plpgsql AS $$\n"
        "BEGIN\n"
        "  RAISE EXCEPTION\n"
        "    'kit_releases is append-only: % is refused (to roll a line back, release its older "
        "kit again)', TG_OP USING ERRCODE = 'insufficient_privilege';\n"
        "END $$",
        "CREATE TRIGGER kit_releases_append_only BEFORE UPDATE OR DELETE ON kit_releases "
        "  FOR EACH ROW EXECUTE FUNCTION kit_releases_append_only()",
        "CREATE TRIGGER kit_releases_no_truncate BEFORE TRUNCATE ON kit_releases "
        "  FOR EACH STATEMENT EXECUTE FUNCTION kit_releases_append_only()",
        "ALTER TABLE kit_releases ENABLE ALWAYS TRIGGER kit_releases_append_only, "
        "  ENABLE ALWAYS TRIGGER kit_releases_no_truncate",
    },
};

// The columns a unit is sent with, each with the cast its text parameter needs.
struct CColumn {
  const char* name;
  const char* cast;
};
const CColumn kUnitColumns[] = {
    {"id", "uuid"},           {"station", "text"},         {"station_seq", "bigint"},
    {"head", "int"},          {"port", "text"},            {"kit", "text"},
    {"kit_sha256", "text"},   {"mode", "text"},            {"serial", "text"},
    {"started", "timestamptz"}, {"ended", "timestamptz"},  {"seconds", "float8"},
    {"bytes", "bigint"},      {"exit_code", "int"},        {"result", "text"},
    {"message", "text"},      {"data", "jsonb"},           {"unit_values", "jsonb"},
};
const CColumn kItemColumns[] = {
    {"unit_id", "uuid"}, {"position", "int"},  {"file", "text"},        {"bytes", "bigint"},
    {"retries", "int"},  {"exit_code", "int"}, {"target_line", "text"},
};

// Rows a single INSERT carries: PostgreSQL takes at most 65535 parameters a statement (18 a
// unit, 7 an item, 3 a spent value), and a few hundred rows already make the round trips
// negligible.
constexpr size_t kRowsPerInsert = 500;

// "INSERT INTO table(columns) VALUES($1::cast, ...), (...) ON CONFLICT (key) DO NOTHING" for
// rows rows: the program's own text, only the number of rows varies.
template <size_t N>
std::string InsertText(const char* table, const CColumn (&columns)[N], size_t rows,
                       const char* key) {
  std::string sql = std::string("INSERT INTO ") + table + "(";
  for (size_t c = 0; c < N; ++c) sql += (c ? ", " : "") + std::string(columns[c].name);
  sql += ") VALUES ";
  size_t param = 1;
  for (size_t r = 0; r < rows; ++r) {
    sql += r ? ", (" : "(";
    for (size_t c = 0; c < N; ++c) {
      sql += (c ? ", $" : "$") + std::to_string(param++) + "::" + columns[c].cast;
    }
    sql += ")";
  }
  return sql + " ON CONFLICT (" + key + ") DO NOTHING";
}

void AddUnitParams(const CUnitRecord& unit, CPgParams& params) {
  params.push_back(unit.id);
  params.push_back(unit.station);
  params.push_back(PgText(unit.seq));
  params.push_back(PgText(static_cast<int64_t>(unit.head)));
  params.push_back(unit.port);
  params.push_back(unit.kit);
  params.push_back(unit.kitSha256);
  params.push_back(unit.mode);
  params.push_back(unit.serial);
  params.push_back(unit.started);
  params.push_back(unit.ended);
  params.push_back(PgText(unit.seconds));
  params.push_back(PgText(unit.bytes));
  params.push_back(unit.exitCode ? CPgParam(PgText(static_cast<int64_t>(*unit.exitCode)))
                                 : CPgParam());
  params.push_back(unit.result);
  params.push_back(unit.message);
  params.push_back(UnitDataJson(unit.data));
  params.push_back(UnitValuesJson(unit.values));
}

void AddItemParams(const CUnitRecord& unit, size_t index, CPgParams& params) {
  const CUnitItem& item = unit.items[index];
  params.push_back(unit.id);
  params.push_back(PgText(static_cast<int64_t>(index + 1)));
  params.push_back(item.file);
  params.push_back(PgText(item.bytes));
  params.push_back(PgText(static_cast<int64_t>(item.retries)));
  params.push_back(PgText(static_cast<int64_t>(item.exitCode)));
  params.push_back(item.targetLine);
}

// A unit as the station's record has it; the times in the station's own form
// ("2026-12-17T11:43:00.123Z") whatever the session's time zone.
constexpr char kSelectUnit[] =
    "SELECT id, station, station_seq, head, port, kit, kit_sha256, mode, serial, "
    "to_char(started AT TIME ZONE 'UTC', 'YYYY-MM-DD\"T\"HH24:MI:SS.MS\"Z\"'), "
    "to_char(ended AT TIME ZONE 'UTC', 'YYYY-MM-DD\"T\"HH24:MI:SS.MS\"Z\"'), "
    "seconds, bytes, exit_code, result, message, data::text, unit_values::text FROM units "
    "WHERE id = $1::uuid";

}  // namespace

CFactoryFault FactoryFaultOf(const std::string& state, bool connected) {
  if (!connected || state.empty()) return CFactoryFault::Lost;
  if (state.compare(0, 2, "22") == 0 || state.compare(0, 2, "23") == 0) {
    return CFactoryFault::Unit;
  }
  return CFactoryFault::Waiting;
}

bool CFactoryStore::Open(const std::string& uri, std::string& why) {
  m_stepsAtOpen = 0;
  if (uri.empty()) {
    why = "no factory database given: name one with a libpq URI such as "
          "postgresql://user@host/factory";
    return false;
  }
  m_db.SetStop(m_session.stopFd);
  if (!m_db.Open(uri, why)) {
    why = "the factory database: " + why;
    return false;
  }
  // The session's limits before anything can wait on a lock, the schema's included. A link
  // that can be stopped closes its connection without a word; the server (14 and later) then
  // finds the session gone within a second, even while it waits on a lock, rather than at
  // lock_timeout.
  const bool stoppable = m_session.stopFd >= 0 && PQserverVersion(m_db.Handle()) >= 140000;
  const std::pair<const char*, int> limits[] = {
      {"lock_timeout", m_session.lockTimeoutMs},
      {"statement_timeout", m_session.statementTimeoutMs},
      {"client_connection_check_interval", stoppable ? 1000 : 0},
  };
  for (const auto& [name, ms] : limits) {
    if (ms > 0 && !m_db.Exec("SELECT set_config($1, $2, false)",
                             {std::string(name), std::to_string(ms)}, why)) {
      why = "the factory database: " + why;
      m_db.Close();
      return false;
    }
  }
  // Text is sent as UTF-8; a database of another encoding would refuse some of it unit by
  // unit, long after the station started.
  CPgResult encoding;
  if (!m_db.Exec("SELECT current_setting('server_encoding')", why, &encoding)) {
    why = "the factory database: " + why;
    m_db.Close();
    return false;
  }
  if (encoding.Text(0, 0) != "UTF8") {
    why = "the factory database's encoding is " + encoding.Text(0, 0) +
          ", not UTF8: create it with ENCODING 'UTF8'";
    m_db.Close();
    return false;
  }
  if (!Migrate(why)) {
    why = "the factory database: " + why;
    m_db.Close();
    return false;
  }
  return true;
}

bool CFactoryStore::Migrate(std::string& why) {
  // READ COMMITTED whatever the database's default: each statement after the lock must see
  // what a station that migrated first committed.
  if (!m_db.Exec("BEGIN ISOLATION LEVEL READ COMMITTED", why)) return false;
  auto fail = [this]() {
    m_db.RollbackQuietly();
    return false;
  };
  // Stations starting together queue here; the first migrates, the others find it done.
  CPgResult version;
  if (!m_db.Exec("SELECT pg_advisory_xact_lock($1::bigint)", {PgText(kFactorySchemaLock)},
                 why) ||
      !m_db.Exec("SELECT to_regclass('schema_version') IS NOT NULL", why, &version)) {
    return fail();
  }
  int64_t at = 0;
  if (version.Text(0, 0) == "t") {
    if (!m_db.Exec("SELECT count(*), coalesce(max(version), 0) FROM schema_version", why,
                   &version)) {
      return fail();
    }
    if (version.Int(0, 0) > 1) {
      why = "its schema_version table has " + version.Text(0, 0) +
            " rows instead of one; keep the row of the highest version";
      return fail();
    }
    at = version.Int(0, 1);
    if (version.Int(0, 0) == 0 &&
        !m_db.Exec("INSERT INTO schema_version(version) VALUES(0)", why)) {
      return fail();
    }
  } else if (!m_db.Exec("CREATE TABLE schema_version(version int NOT NULL)", why) ||
             !m_db.Exec("INSERT INTO schema_version(version) VALUES(0)", why)) {
    return fail();
  }
  if (at < 0 || at > kFactorySchemaVersion) {
    why = "its schema is version " + std::to_string(at) + ", newer than this program's " +
          std::to_string(kFactorySchemaVersion) +
          "; update brennix on this station to one that knows it";
    return fail();
  }
  // A migration's index over a large table may take long; the lock it waits for is bounded by
  // lock_timeout still.
  if (at < kFactorySchemaVersion && !m_db.Exec("SET LOCAL statement_timeout = 0", why)) {
    return fail();
  }
  for (int64_t step = at; step < kFactorySchemaVersion; ++step) {
    for (const char* statement : kSteps[static_cast<size_t>(step)]) {
      if (!m_db.Exec(statement, why)) {
        why = "migration to version " + std::to_string(step + 1) + ": " + why;
        return fail();
      }
    }
  }
  if (at < kFactorySchemaVersion &&
      !m_db.Exec("UPDATE schema_version SET version = $1::int",
                 {PgText(static_cast<int64_t>(kFactorySchemaVersion))}, why)) {
    return fail();
  }
  if (!m_db.Exec("COMMIT", why)) return fail();
  m_stepsAtOpen = static_cast<int>(kFactorySchemaVersion - at);
  return true;
}

bool CFactoryStore::InsertUnit(const CUnitRecord& unit, std::string& why) {
  return InsertUnits({unit}, why);
}

bool CFactoryStore::InsertUnits(const std::vector<CUnitRecord>& units, std::string& why) {
  for (const CUnitRecord& unit : units) {
    if (!unit.result) {
      why = "unit " + unit.id + " is still open (no result): only closed units go to the "
            "factory database";
      return false;
    }
  }
  if (units.empty()) return true;
  if (!m_db.Exec("BEGIN", why)) return false;
  // The units first, then the items that refer to them; a unit already there keeps its items,
  // and its items sent again meet theirs and are dropped too.
  for (size_t first = 0; first < units.size(); first += kRowsPerInsert) {
    const size_t rows = std::min(kRowsPerInsert, units.size() - first);
    CPgParams params;
    for (size_t i = first; i < first + rows; ++i) AddUnitParams(units[i], params);
    if (!m_db.Exec(InsertText("units", kUnitColumns, rows, "id"), params, why)) {
      m_db.RollbackQuietly();
      return false;
    }
  }
  CPgParams params;
  size_t rows = 0;
  auto flush = [&]() {
    if (rows == 0) return true;
    const bool ok = m_db.Exec(InsertText("unit_items", kItemColumns, rows, "unit_id, position"),
                              params, why);
    params.clear();
    rows = 0;
    return ok;
  };
  for (const CUnitRecord& unit : units) {
    for (size_t i = 0; i < unit.items.size(); ++i) {
      AddItemParams(unit, i, params);
      if (++rows == kRowsPerInsert && !flush()) {
        m_db.RollbackQuietly();
        return false;
      }
    }
  }
  if (!flush()) {
    m_db.RollbackQuietly();
    return false;
  }
  // A passed unit's values are spent: its rows in spent_values (whose trigger refuses a value
  // another unit spent), then the pools' rows of them. A unit sent again meets its own rows.
  CPgParams spent;
  std::string ids;
  size_t spentRows = 0;
  auto spend = [&]() {
    if (spentRows == 0) return true;
    std::string sql = "INSERT INTO spent_values(pool, value, unit_id) VALUES ";
    for (size_t r = 0; r < spentRows; ++r) {
      sql += (r ? ", ($" : "($") + std::to_string(3 * r + 1) + "::text, $" +
             std::to_string(3 * r + 2) + "::bigint, $" + std::to_string(3 * r + 3) + "::uuid)";
    }
    const bool ok = m_db.Exec(sql, spent, why);
    spent.clear();
    spentRows = 0;
    return ok;
  };
  // In pool order, so the trigger takes its pools' locks in one order in every transaction
  // and two stations' batches never wait on each other in a circle.
  std::vector<std::tuple<std::string, uint64_t, std::string>> values;
  for (const CUnitRecord& unit : units) {
    if (unit.values.empty() || *unit.result != "passed") continue;
    ids += (ids.empty() ? "{" : ",") + unit.id;
    for (const auto& [pool, value] : unit.values) values.emplace_back(pool, value, unit.id);
  }
  std::sort(values.begin(), values.end());
  for (const auto& [pool, value, id] : values) {
    spent.push_back(pool);
    spent.push_back(std::to_string(value));
    spent.push_back(id);
    if (++spentRows == kRowsPerInsert && !spend()) {
      m_db.RollbackQuietly();
      return false;
    }
  }
  if (!spend() ||
      (!ids.empty() &&
       !m_db.Exec("UPDATE pool_values p SET state = 'spent', unit_id = s.unit_id FROM "
                  "spent_values s WHERE s.unit_id = ANY($1::uuid[]) AND p.pool = s.pool AND "
                  "p.value = s.value AND p.state <> 'spent'",
                  {ids + "}"}, why))) {
    m_db.RollbackQuietly();
    return false;
  }
  // A connection lost during COMMIT leaves the outcome unknown: the caller sends the units
  // again, and the keys make that harmless.
  if (!m_db.Exec("COMMIT", why)) {
    m_db.RollbackQuietly();
    return false;
  }
  return true;
}

bool CFactoryStore::ReadUnit(const std::string& id, std::optional<CUnitRecord>& unit,
                             std::string& why) {
  unit.reset();
  CPgResult row;
  if (!m_db.Exec(kSelectUnit, {id}, why, &row)) {
    return false;
  }
  if (row.Rows() == 0) return true;
  CUnitRecord found;
  found.id = row.Text(0, 0);
  found.station = row.Text(0, 1);
  found.seq = row.Int(0, 2);
  found.head = static_cast<int>(row.Int(0, 3));
  found.port = row.Text(0, 4);
  found.kit = row.Text(0, 5);
  found.kitSha256 = row.Text(0, 6);
  found.mode = row.Text(0, 7);
  if (!row.IsNull(0, 8)) found.serial = row.Text(0, 8);
  found.started = row.Text(0, 9);
  if (!row.IsNull(0, 10)) found.ended = row.Text(0, 10);
  found.seconds = row.Real(0, 11);
  found.bytes = row.Int(0, 12);
  if (!row.IsNull(0, 13)) found.exitCode = static_cast<int>(row.Int(0, 13));
  found.result = row.Text(0, 14);
  found.message = row.Text(0, 15);
  found.data = UnitDataFromJson(row.Text(0, 16));
  found.values = UnitValuesFromJson(row.Text(0, 17));
  CPgResult items;
  if (!m_db.Exec("SELECT file, bytes, retries, exit_code, target_line FROM unit_items "
                 "WHERE unit_id = $1::uuid ORDER BY position",
                 {id}, why, &items)) {
    return false;
  }
  for (int r = 0; r < items.Rows(); ++r) {
    found.items.push_back({items.Text(r, 0), items.Int(r, 1), static_cast<int>(items.Int(r, 2)),
                           static_cast<int>(items.Int(r, 3)), items.Text(r, 4)});
  }
  unit = std::move(found);
  return true;
}
