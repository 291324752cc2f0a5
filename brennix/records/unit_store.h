// The station's record of every unit (one display flashed by one head): written when the unit
// starts and closed when it ends, in SQLite (WAL, synchronous=FULL, a versioned schema with
// migrations). After a crash or a power cut, opening the store closes the units left open as
// "interrupted"; nothing closed is lost or counted twice. Text from a target or a file is
// stored as it came, through bound parameters only.
//
// Threads: one store is one writer connection, used by one thread at a time (in the station,
// the records writer's thread, CUnitWriter). Another process or connection may read the file.
//
// Files: a records file this program creates is 0640 whatever the umask (SQLite gives its -wal
// and -shm the file's own mode), so the line's units are not every local user's to read.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "brennix/records/sqlite_db.h"

// The schema this program writes; a file of a newer one is refused.
constexpr int kUnitSchemaVersion = 5;

// One item of a unit: a file of the kit as the run sent it.
struct CUnitItem {
  std::string file;        // as the description writes it
  int64_t bytes = 0;       // image bytes acknowledged
  int retries = 0;
  int exitCode = 0;        // the item's code (0: success)
  std::string targetLine;  // the target's last line, as it came
};

struct CUnitRecord {
  int64_t seq = 0;          // the store's order (newest is largest); set by BeginUnit
  std::string id;           // a random UUID; set by BeginUnit
  std::string station;
  int head = 0;             // 1 for the first head
  std::string port;
  std::string kit;          // the description's path
  std::string kitSha256;
  std::string mode;         // "Flash", "Verify" or "Erase"
  std::optional<std::string> serial;
  std::string started;      // ISO 8601, UTC, with milliseconds; set by BeginUnit
  std::optional<std::string> ended;
  double seconds = 0;
  int64_t bytes = 0;
  std::optional<int> exitCode;
  // "passed", "failed", "cancelled" or "interrupted"; absent while the unit is open.
  std::optional<std::string> result;
  std::string message;
  std::vector<CUnitItem> items;
  // The unit data block written into the display (unit_data.h), set before Begin and kept as
  // Begin wrote it: each field's text as shown to people, and the value the unit took from each
  // pool. Empty for a kit without unit data.
  std::map<std::string, std::string> data;
  std::map<std::string, uint64_t> values;
};

// Units that ended in one hour (UTC).
struct CHourCount {
  std::string hour;  // "2026-12-17T11"
  int64_t units = 0;
  int64_t passed = 0;
};

// The records' totals: every closed unit in the store, and the last hours.
struct CUnitTotals {
  int64_t units = 0;
  int64_t passed = 0;
  int64_t failed = 0;
  int64_t cancelled = 0;
  int64_t interrupted = 0;
  std::vector<CHourCount> lastHours;  // oldest first, one per hour, hours without units included
};

// A unit's row as every reader of the records selects it: kUnitRowColumns after SELECT (the
// statement's first 18 columns), then UnitFromRow; its items with kUnitItemsQuery (?1 = its
// seq), each row through ItemFromRow.
extern const char* const kUnitRowColumns;
extern const char* const kUnitItemsQuery;
CUnitRecord UnitFromRow(const CSqliteStatement& row);
CUnitItem ItemFromRow(const CSqliteStatement& row);
// The unit with this seq's items, in their order, inside the caller's transaction on db (the
// station's close, the log import). False with why.
bool InsertUnitItems(CSqliteDb& db, int64_t seq, const std::vector<CUnitItem>& items,
                     std::string& why);

// The unit's data and values as the records' columns hold them (JSON objects: {"serial":
// "KVT000042"} and {"sn": 42}), and back. Text that is no such object reads as empty (a
// hand-edited file never stops a reader).
std::string UnitDataJson(const std::map<std::string, std::string>& data);
std::string UnitValuesJson(const std::map<std::string, uint64_t>& values);
std::map<std::string, std::string> UnitDataFromJson(const std::string& text);
std::map<std::string, uint64_t> UnitValuesFromJson(const std::string& text);
// The same as units.csv's `data` and `values` cells show them: "serial=KVT000042;mac=00:50:C2:
// 10:00:2A" and "sn=42;mac=345052807210", in name order.
std::string UnitDataText(const std::map<std::string, std::string>& data);
std::string UnitValuesText(const std::map<std::string, uint64_t>& values);

// The time now as the records write it: "2026-12-17T11:43:00.123Z".
std::string UtcNowIso8601();

// A random (version 4) UUID in its usual text form, from the system's random source.
std::string NewUuid();

class CUnitStore {
 public:
  // Opens (creating) the store at path: WAL, synchronous=FULL, the schema brought to
  // kUnitSchemaVersion, and units left open by an earlier process closed as "interrupted"
  // (their values free again in the reserve).
  // False with why (a file of a newer schema, a file that is no database, no right).
  bool Open(const std::string& path, std::string& why);
  // Opens a second connection to a store another CUnitStore has opened, for reading only (the
  // page's and the API's queries, which then never wait for a head's commit). False with why.
  bool OpenForReading(const std::string& path, std::string& why);
  // Opens a second connection to a store another CUnitStore has opened (and so migrated), for
  // the factory link: it reads the waiting units and marks them sent in short BEGIN IMMEDIATE
  // transactions, never under the heads' lock. It neither migrates nor closes open units (the
  // heads' store owns both). False with why, also for a file of another schema version.
  bool OpenForOutbox(const std::string& path, std::string& why);
  // Opens the store for an import beside a station that may be recording on it right now: as
  // Open (WAL, synchronous=FULL, a file of an older schema migrated, a newer one refused), but
  // units found open stay open: they may be a live head's. False with why.
  bool OpenForImport(const std::string& path, std::string& why);
  // Takes the records file's pools for this program alone (an exclusive flock on the file,
  // held until the store is destroyed): a station, a flash drawing unit data and a pool return
  // each hold values in memory or outside any unit, which another of them on the same file
  // would free or take again. False with why when another program holds them. path: the
  // records file; called before Open (which closes open units as interrupted) it is created
  // empty when missing.
  bool HoldPools(const std::string& path, std::string& why);
  // How many open units the last Open closed as interrupted.
  int InterruptedAtOpen() const { return m_interruptedAtOpen; }

  // A unit starts: sets its id, seq and start, and writes it at once (with its values taken, as
  // InsertUnit does, in one transaction). False with why.
  bool BeginUnit(CUnitRecord& unit, std::string& why);
  // The unit (as BeginUnit left it, now with its end, figures, result and items) ends: one
  // transaction. False with why; the unit then stays open.
  bool EndUnit(const CUnitRecord& unit, std::string& why);

  // The two halves of BeginUnit and EndUnit without a transaction of their own, for a caller
  // that batches changes in one (CUnitWriter). InsertUnit writes a unit whose id and start its
  // caller set, and sets its seq; CloseUnit closes the open unit with unit.seq, with its items.
  // False with why (the connection's error code then tells a busy file from a refused row).
  // Pools: InsertUnit marks each of unit.values in_use by the unit in pool_reserve; a value that
  // is not free there (taken by another unit, spent, never in the reserve) refuses the unit, so
  // a value is never spent twice. CloseUnit spends the unit's values on "passed" and frees them
  // otherwise.
  bool InsertUnit(CUnitRecord& unit, std::string& why);
  bool CloseUnit(const CUnitRecord& unit, std::string& why);

  // Up to limit units, newest first, older than the unit with seq `before` (0: from the
  // newest), only those with that result when result is not empty, each with its items.
  std::vector<CUnitRecord> Units(int limit, int64_t before = 0,
                                 const std::string& result = std::string());
  // The seq of the unit with that id, if there is one.
  std::optional<int64_t> SeqOf(const std::string& id);
  // The closed units' counts, and those that ended in each of the `hours` hours up to the hour
  // of `now` (an ISO 8601 UTC time as UtcNowIso8601 gives).
  CUnitTotals Totals(int hours, const std::string& now);
  // Totals without the hours: one scan of every unit (the station does it once, at its start).
  CUnitTotals Counts();
  // The units that ended in each of the `hours` hours up to now's (the index on ended).
  std::vector<CHourCount> LastHours(int hours, const std::string& now);

  // The outbox: every unit enters it when it closes (a trigger, so a unit closed as
  // interrupted at Open enters too) and waits there until the factory has it. Close order is
  // the order of entry, and the factory gets the units in that order.
  //
  // Up to limit waiting units, in the order they closed, each with its items.
  std::vector<CUnitRecord> WaitingUnits(int limit);
  // The units with these seqs reached the factory: they wait no more. One transaction. False
  // with why; they then stay waiting (sending them again is harmless).
  bool MarkForwarded(const std::vector<int64_t>& seqs, std::string& why);
  // The factory refused the unit with this seq for a reason of its data (reason): it waits no
  // more, and the outbox keeps it with the reason. False with why.
  bool SetAside(int64_t seq, const std::string& reason, std::string& why);
  // The set-aside units wait again (their cause mended), each at its place in close order, so
  // a running link sends them. One short transaction. How many; -1 with why on failure.
  int64_t ResendSetAside(std::string& why);
  // How many units wait; how many were set aside.
  int64_t WaitingCount();
  int64_t SetAsideCount();
  // When the unit that has waited longest entered the outbox (its close, or the upgrade that
  // brought the outbox for units closed before it), ISO 8601 UTC; absent when none waits.
  std::optional<std::string> OldestWaitingSince();

  CSqliteDb& Db() { return m_db; }

 private:
  bool OpenWriter(const std::string& path, bool closeInterrupted, std::string& why);
  bool Migrate(std::string& why);
  bool CloseInterrupted(std::string& why);

  CSqliteDb m_db;
  int m_interruptedAtOpen = 0;
  struct CPoolHold {
    int fd = -1;
    ~CPoolHold();
  } m_poolHold;  // HoldPools's file; closing it lets the flock go
};
