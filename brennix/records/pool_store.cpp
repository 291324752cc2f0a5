/*
 * Keeps a station's pools in its SQLite records. pool_ranges holds each pool's ranges, with a next
 * column for the lowest value never handed out (NULL once a range is used up). pool_returned holds
 * values of those ranges that were given back. pool_reserve holds the values the station holds,
 * each free, in_use or spent. AddPoolRange runs in a transaction of its own, while the draw, add,
 * remove and unowned take, release and free functions work inside the caller's. Every new reserve
 * row in this file comes through EnterReserve, whose conflict clause leaves a value that is
 * already there untouched, and each function reports a failure as a false return with why set.
 */
#include "brennix/records/pool_store.h"

#include <algorithm>

namespace {

// Both ends are included, as in "100..199".
std::string RangeText(uint64_t first, uint64_t last) {
  return std::to_string(first) + ".." + std::to_string(last);
}

// A statement's failure as why; false for the caller to return.
bool Failed(const CSqliteStatement& statement, std::string& why) {
  why = statement.Why();
  return false;
}

// Enters value into the reserve as free unless it is there (in any state): whether it entered.
bool EnterReserve(CSqliteDb& db, const std::string& pool, uint64_t value, bool& entered,
                  std::string& why) {
  // The conflict clause turns a value already in the reserve (free, in use or spent) into a no-op
  // instead of an error, so a value is never entered twice or reset to free.
  CSqliteStatement insert = db.Prepare(
      "INSERT INTO pool_reserve(pool, value, state) VALUES(?1, ?2, 'free') "
      "ON CONFLICT(pool, value) DO NOTHING");
  insert.Bind(1, pool);
  insert.Bind(2, static_cast<int64_t>(value));
  if (!insert.Run()) return Failed(insert, why);
  // sqlite3_changes counts the rows of the connection's latest INSERT, UPDATE or DELETE, so it
  // must be read right after Run: 1 when the row went in, 0 when the conflict clause skipped it.
  entered = sqlite3_changes(db.Handle()) == 1;
  return true;
}

}  // namespace

bool CheckPoolRange(const std::string& pool, uint64_t first, uint64_t last, const char* holds,
                    std::string& why) {
  if (pool.empty()) {
    why = "a pool needs a name";
    return false;
  }
  // For example, 300..150 is refused here; last is then checked on its own below, because first <=
  // last already bounds first.
  if (first > last) {
    why = "pool " + pool + ": the range " + RangeText(first, last) + " ends before it starts";
    return false;
  }
  // A last of 2^63, one above INT64_MAX, fails here, since the file stores values as signed 64-bit
  // INTEGERs.
  if (last > kPoolValueMost) {
    why = "pool " + pool + ": the range " + RangeText(first, last) +
          " goes beyond the largest value " + holds + " (" + std::to_string(kPoolValueMost) + ")";
    return false;
  }
  return true;
}

std::string PoolOverlapText(const std::string& pool, uint64_t first, uint64_t last,
                            uint64_t otherFirst, uint64_t otherLast) {
  return "pool " + pool + ": the range " + RangeText(first, last) + " overlaps the range " +
         RangeText(otherFirst, otherLast) + " it has";
}

bool AddPoolRange(CSqliteDb& db, const std::string& pool, uint64_t first, uint64_t last,
                  std::string& why) {
  if (!CheckPoolRange(pool, first, last, "the records hold", why)) return false;
  // BEGIN IMMEDIATE takes SQLite's write lock at once, so no other writer can add a range between
  // the overlap check and the insert.
  if (!db.Exec("BEGIN IMMEDIATE", why)) return false;
  // Rolls back and returns false; the rollback's own outcome is ignored, so why keeps the first
  // failure.
  auto fail = [&db]() {
    std::string ignored;
    db.Exec("ROLLBACK", ignored);
    return false;
  };
  // Makes the pool on its first range; a pool that already exists is left as it is.
  CSqliteStatement make = db.Prepare("INSERT OR IGNORE INTO pools(name) VALUES(?1)");
  make.Bind(1, pool);
  // Failed sets why and returns false, so the || always goes on to fail() and the transaction is
  // rolled back.
  if (!make.Run()) return Failed(make, why) || fail();
  // Two inclusive ranges overlap when each starts no later than the other ends. Adding 150..300
  // beside 100..199 matches, since 100 <= 300 and 199 >= 150; the lowest such range is the one
  // named.
  CSqliteStatement overlap = db.Prepare(
      "SELECT first, last FROM pool_ranges WHERE pool = ?1 AND first <= ?3 AND last >= ?2 "
      "ORDER BY first LIMIT 1");
  overlap.Bind(1, pool);
  overlap.Bind(2, static_cast<int64_t>(first));
  overlap.Bind(3, static_cast<int64_t>(last));
  if (overlap.Step()) {
    why = PoolOverlapText(pool, first, last, static_cast<uint64_t>(overlap.Int(0)),
                          static_cast<uint64_t>(overlap.Int(1)));
    return fail();
  }
  // Step gives false both at the end of the rows and on an error; Failed() tells the two apart.
  if (overlap.Failed()) return Failed(overlap, why) || fail();
  // next starts at first (?2 is bound once and used twice), because none of the new range has been
  // handed out yet.
  CSqliteStatement insert =
      db.Prepare("INSERT INTO pool_ranges(pool, first, last, next) VALUES(?1, ?2, ?3, ?2)");
  insert.Bind(1, pool);
  insert.Bind(2, static_cast<int64_t>(first));
  insert.Bind(3, static_cast<int64_t>(last));
  if (!insert.Run()) return Failed(insert, why) || fail();
  // Exec has already set why; fail() only rolls back.
  if (!db.Exec("COMMIT", why)) return fail();
  return true;
}

bool ListPools(CSqliteDb& db, const std::string& station, std::vector<CPoolState>& pools,
               std::string& why) {
  pools.clear();
  // UNION drops duplicates, so a pool that is both owned and held in the reserve appears once. A
  // name found only in the reserve (leased) gets no ranges and counts only reserve values.
  CSqliteStatement names = db.Prepare(
      "SELECT name FROM pools UNION SELECT DISTINCT pool FROM pool_reserve ORDER BY 1");
  while (names.Step()) pools.push_back({names.Text(0), {}, 0, {}, 0, 0});
  // Valid() is checked as well, so a statement that never prepared is reported instead of being
  // read as no pools.
  if (names.Failed() || !names.Valid()) return Failed(names, why);
  for (CPoolState& pool : pools) {
    CSqliteStatement ranges =
        db.Prepare("SELECT first, last, next FROM pool_ranges WHERE pool = ?1 ORDER BY first");
    ranges.Bind(1, pool.name);
    while (ranges.Step()) {
      pool.ranges.push_back(
          {static_cast<uint64_t>(ranges.Int(0)), static_cast<uint64_t>(ranges.Int(1))});
      // A used-up range (next NULL) adds nothing; otherwise it adds the values from next to last,
      // so 100..199 with next 150 adds 50.
      if (!ranges.IsNull(2)) pool.free += ranges.Int(1) - ranges.Int(2) + 1;
    }
    if (ranges.Failed()) return Failed(ranges, why);
    CSqliteStatement returned =
        db.Prepare("SELECT count(*) FROM pool_returned WHERE pool = ?1");
    returned.Bind(1, pool.name);
    // count(*) yields exactly one row, so no row means the query failed.
    if (!returned.Step()) return Failed(returned, why);
    pool.free += returned.Int(0);
    CSqliteStatement states =
        db.Prepare("SELECT state, count(*) FROM pool_reserve WHERE pool = ?1 GROUP BY state");
    states.Bind(1, pool.name);
    // A state with no rows in the reserve keeps its zero.
    while (states.Step()) {
      const std::string state = states.Text(0);
      if (state == "free" && states.Int(1) > 0) pool.leased[station] = states.Int(1);
      if (state == "in_use") pool.inUse = states.Int(1);
      if (state == "spent") pool.spent = states.Int(1);
    }
    if (states.Failed()) return Failed(states, why);
  }
  return true;
}

bool PoolExists(CSqliteDb& db, const std::string& pool, bool& exists, std::string& why) {
  // Only the file's own pools table counts here; a pool known only from reserve values is not one.
  CSqliteStatement query = db.Prepare("SELECT 1 FROM pools WHERE name = ?1");
  query.Bind(1, pool);
  exists = query.Step();
  if (query.Failed() || !query.Valid()) return Failed(query, why);
  return true;
}

bool DrawLocal(CSqliteDb& db, const std::string& pool, int64_t n, std::vector<uint64_t>& taken,
               std::string& why) {
  taken.clear();
  bool exists = false;
  if (!PoolExists(db, pool, exists, why)) return false;
  if (!exists) {
    why = "the records have no pool " + pool + ": add a range with brennix pool add";
    return false;
  }
  // Values given back first, lowest first: they were handed out once and must not be lost.
  std::vector<uint64_t> returned;
  {
    // The block ends the SELECT before the deletes below change pool_returned.
    CSqliteStatement query = db.Prepare(
        "SELECT value FROM pool_returned WHERE pool = ?1 ORDER BY value LIMIT ?2");
    query.Bind(1, pool);
    // SQLite reads a negative LIMIT as no limit, so a negative n is clamped to 0 and draws
    // nothing.
    query.Bind(2, std::max<int64_t>(n, 0));
    while (query.Step()) returned.push_back(static_cast<uint64_t>(query.Int(0)));
    if (query.Failed()) return Failed(query, why);
  }
  for (const uint64_t value : returned) {
    CSqliteStatement remove =
        db.Prepare("DELETE FROM pool_returned WHERE pool = ?1 AND value = ?2");
    remove.Bind(1, pool);
    remove.Bind(2, static_cast<int64_t>(value));
    bool entered = false;
    // A returned value is removed from pool_returned even when it is already in the reserve; only
    // one that actually entered counts as taken.
    if (!remove.Run()) return Failed(remove, why);
    if (!EnterReserve(db, pool, value, entered, why)) return false;
    if (entered) taken.push_back(value);
  }
  // Then the lowest range with values never handed out, and the next, until n are drawn.
  while (static_cast<int64_t>(taken.size()) < n) {
    // Each pass rereads the lowest range whose next is not NULL, because the update at the end of
    // the previous pass may have closed that range.
    CSqliteStatement range = db.Prepare(
        "SELECT first, last, next FROM pool_ranges WHERE pool = ?1 AND next IS NOT NULL "
        "ORDER BY first LIMIT 1");
    range.Bind(1, pool);
    if (!range.Step()) {
      if (range.Failed()) return Failed(range, why);
      break;  // used up: what was drawn is all there is
    }
    const uint64_t first = static_cast<uint64_t>(range.Int(0));
    const uint64_t last = static_cast<uint64_t>(range.Int(1));
    uint64_t next = static_cast<uint64_t>(range.Int(2));
    const uint64_t want = static_cast<uint64_t>(n) - taken.size();
    // Counted so that last == 2^63-1 never overflows: the range ends (next NULL) instead.
    const uint64_t count = std::min(want, last - next + 1);
    // A value already in the reserve (a leased one, say) is skipped but still passed over by next,
    // so taken can fall short and the while loop goes on to the next range.
    for (uint64_t i = 0; i < count; ++i) {
      bool entered = false;
      if (!EnterReserve(db, pool, next + i, entered, why)) return false;
      if (entered) taken.push_back(next + i);
    }
    CSqliteStatement advance =
        db.Prepare("UPDATE pool_ranges SET next = ?3 WHERE pool = ?1 AND first = ?2");
    advance.Bind(1, pool);
    advance.Bind(2, static_cast<int64_t>(first));
    // Closing with NULL, instead of storing last + 1, keeps next within the signed 64 bits.
    if (last - next + 1 == count) {
      advance.BindNull(3);
    } else {
      next += count;
      advance.Bind(3, static_cast<int64_t>(next));
    }
    if (!advance.Run()) return Failed(advance, why);
  }
  return true;
}

bool AddToReserve(CSqliteDb& db, const std::string& pool, const std::vector<uint64_t>& values,
                  std::vector<uint64_t>& added, std::string& why) {
  added.clear();
  for (const uint64_t value : values) {
    // Every value is checked before any is entered, so a value out of range fails the call with
    // nothing of it written.
    if (value > kPoolValueMost) {
      why = "pool " + pool + ": value " + std::to_string(value) +
            " is beyond the largest the records hold (" + std::to_string(kPoolValueMost) + ")";
      return false;
    }
  }
  for (const uint64_t value : values) {
    bool entered = false;
    if (!EnterReserve(db, pool, value, entered, why)) return false;
    if (entered) added.push_back(value);
  }
  return true;
}

bool FreeReserve(CSqliteDb& db, std::map<std::string, std::vector<uint64_t>>& free,
                 std::string& why) {
  free.clear();
  CSqliteStatement query = db.Prepare(
      "SELECT pool, value FROM pool_reserve WHERE state = 'free' ORDER BY pool, value");
  while (query.Step()) free[query.Text(0)].push_back(static_cast<uint64_t>(query.Int(1)));
  if (query.Failed() || !query.Valid()) return Failed(query, why);
  return true;
}

bool RemoveFromReserve(CSqliteDb& db, const std::string& pool, const std::vector<uint64_t>& values,
                       std::string& why, std::vector<uint64_t>* removed) {
  if (removed) removed->clear();
  for (const uint64_t value : values) {
    // A value above kPoolValueMost cannot be in the file, so it is skipped rather than refused.
    if (value > kPoolValueMost) continue;  // never entered
    CSqliteStatement remove = db.Prepare(
        "DELETE FROM pool_reserve WHERE pool = ?1 AND value = ?2 AND state = 'free'");
    remove.Bind(1, pool);
    remove.Bind(2, static_cast<int64_t>(value));
    if (!remove.Run()) return Failed(remove, why);
    // The count is also 0 when the value is not in the reserve at all; only a value removed while
    // free is reported and may go to pool_returned.
    if (sqlite3_changes(db.Handle()) != 1) continue;  // in use or spent: it stays
    if (removed) removed->push_back(value);
    // Only a value inside one of the pool's own ranges is kept for drawing again; a leased value
    // matches no range and is not kept. OR IGNORE keeps pool_returned free of duplicates.
    CSqliteStatement own = db.Prepare(
        "INSERT OR IGNORE INTO pool_returned(pool, value) SELECT ?1, ?2 WHERE EXISTS "
        "(SELECT 1 FROM pool_ranges WHERE pool = ?1 AND first <= ?2 AND last >= ?2)");
    own.Bind(1, pool);
    own.Bind(2, static_cast<int64_t>(value));
    if (!own.Run()) return Failed(own, why);
  }
  return true;
}

bool TakeUnowned(CSqliteDb& db, const std::string& pool, bool& found, uint64_t& value,
                 std::string& why) {
  CSqliteStatement query = db.Prepare(
      "SELECT value FROM pool_reserve WHERE pool = ?1 AND state = 'free' ORDER BY value LIMIT 1");
  query.Bind(1, pool);
  found = query.Step();
  if (!query.Valid() || query.Failed()) return Failed(query, why);
  // Finding no free value is not a failure: found is false, value is untouched and the call
  // returns true.
  if (!found) return true;
  value = static_cast<uint64_t>(query.Int(0));
  // The state = 'free' guard repeats the selection's condition. unit_seq NULL marks the value as
  // taken by a flash, which is what ReleaseUnowned and FreeUnowned look for.
  CSqliteStatement take = db.Prepare(
      "UPDATE pool_reserve SET state = 'in_use', unit_seq = NULL "
      "WHERE pool = ?1 AND value = ?2 AND state = 'free'");
  take.Bind(1, pool);
  take.Bind(2, static_cast<int64_t>(value));
  if (!take.Run()) return Failed(take, why);
  return true;
}

bool ReleaseUnowned(CSqliteDb& db, const std::string& pool, uint64_t value, bool spent,
                    std::string& why) {
  // Only a flash's value (in use, with no unit) changes. A value in use by a unit, or one already
  // released, matches no row, and the call still succeeds.
  CSqliteStatement mark = db.Prepare(
      "UPDATE pool_reserve SET state = ?3 "
      "WHERE pool = ?1 AND value = ?2 AND state = 'in_use' AND unit_seq IS NULL");
  mark.Bind(1, pool);
  mark.Bind(2, static_cast<int64_t>(value));
  mark.Bind(3, std::string(spent ? "spent" : "free"));
  if (!mark.Run()) return Failed(mark, why);
  return true;
}

bool FreeUnowned(CSqliteDb& db, int64_t& freed, std::string& why) {
  // In use without a unit: only a flash takes values so.
  CSqliteStatement free = db.Prepare(
      "UPDATE pool_reserve SET state = 'free' WHERE state = 'in_use' AND unit_seq IS NULL");
  if (!free.Run()) return Failed(free, why);
  // freed is the number of rows the update changed, read at once for the same reason as in
  // EnterReserve.
  freed = sqlite3_changes(db.Handle());
  return true;
}
