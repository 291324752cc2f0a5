// The factory database: one PostgreSQL that every station of a factory sends its closed units
// to (the station's SQLite records are the outbox; this is where they arrive). A unit is keyed
// by its UUID and inserted with ON CONFLICT DO NOTHING, so a unit sent again after an unknown
// commit outcome (a connection lost during COMMIT) is never counted twice.
//
// Text from a target or a file goes in as bound text parameters only. PostgreSQL text holds
// only valid UTF-8 without NUL: each ill-formed sequence and each NUL arrives as U+FFFD
// (PgValidUtf8); the station's own records keep the bytes as they came.
//
// Threads: one store is one connection, used by one thread at a time. Any number of stations
// (stores) may use one database at once.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "brennix/records/pg_db.h"
#include "brennix/records/unit_store.h"

// The schema this program writes; a database of a newer one is refused.
constexpr int kFactorySchemaVersion = 3;
// The advisory lock (pg_advisory_xact_lock) that serialises stations migrating one database.
constexpr int64_t kFactorySchemaLock = 0x6272786661637431;  // "brxfact1"

// What the station does with units the factory did not take, by the server's SQLSTATE.
enum class CFactoryFault {
  Lost,     // no answer, or the session ended (class 08, 57P01..57P03): reconnect, units wait
  Unit,     // one unit's data (class 22 data exception, 23 integrity constraint): set aside
  Waiting,  // anything else (read-only, rights, time-outs, disk full, serialization...): wait
};
// The fault of a failed statement: state is its SQLSTATE ("" when the server said nothing),
// connected whether the connection outlived it. Pure function.
CFactoryFault FactoryFaultOf(const std::string& state, bool connected);

// The session limits of a store's connection; 0 leaves the server's setting.
struct CFactorySession {
  int lockTimeoutMs = 0;       // lock_timeout, the schema's advisory lock included
  int statementTimeoutMs = 0;  // statement_timeout (never for a migration's own statements)
  int stopFd = -1;             // see CPgDb::SetStop
};

class CFactoryStore {
 public:
  // The limits for the next Open.
  void SetSession(const CFactorySession& session) { m_session = session; }
  // Connects to the factory database at uri (a libpq URI or key=value string; see CPgDb::Open
  // for the time-outs and keep-alives it adds) and brings its schema to kFactorySchemaVersion:
  // one transaction under kFactorySchemaLock, so stations starting together migrate once.
  // False with why: no connection (Connected() is then false), a database of a newer schema, a
  // database whose encoding is not UTF8, a migration the server refused.
  bool Open(const std::string& uri, std::string& why);
  void Close() { m_db.Close(); }
  // How many migration steps the last successful Open applied (0: the schema was current).
  int StepsAppliedAtOpen() const { return m_stepsAtOpen; }

  // Whether the connection is there. After a failure: false means the connection is gone (the
  // server stopped, the network broke) and the caller opens a new one with Open, after a
  // pause; true means the server refused the data itself, and sending it again over this
  // connection would fail the same way.
  bool Connected() const { return m_db.Connected(); }

  // Adds one closed unit and its items: one transaction. A unit already there (the same id)
  // is left as it is, items included, and counts as success. False with why; nothing of the
  // unit is then written. A unit without a result (still open) is refused before anything is
  // sent: the factory keeps closed units only, and would never hear of its end.
  // A passed unit's values are spent with it (spent_values, and pool_values marked spent); a
  // value another unit spent refuses the unit with SQLSTATE 23505 and a message that names the
  // pool, the value and both units (the link then sets the unit aside).
  bool InsertUnit(const CUnitRecord& unit, std::string& why);
  // Adds several closed units in one transaction (a backlog drains in few round trips): all
  // or none, each unit already there left as it is.
  bool InsertUnits(const std::vector<CUnitRecord>& units, std::string& why);

  // The unit with that id as the factory holds it, with its items (unit->seq is the station's
  // seq it was sent with); absent when there is none. False with why on failure.
  bool ReadUnit(const std::string& id, std::optional<CUnitRecord>& unit, std::string& why);

  CPgDb& Db() { return m_db; }
  // The server's words about the last failure: its SQLSTATE and primary message ("" when the
  // last failure was none of the server's).
  const std::string& LastState() const { return m_db.LastState(); }
  const std::string& LastMessage() const { return m_db.LastMessage(); }

 private:
  bool Migrate(std::string& why);

  CPgDb m_db;
  CFactorySession m_session;
  int m_stepsAtOpen = 0;
};
