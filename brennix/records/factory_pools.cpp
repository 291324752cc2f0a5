/*
 * Keeps the factory's value pools in PostgreSQL: ranges are added to a pool, values are leased to
 * stations, the pools are listed, a station's leased values are found again, and values are given
 * back. Each function that writes runs one transaction, which locks the pool's row with FOR UPDATE
 * before it changes anything, so two stations leasing from one pool take turns. Any failure rolls
 * back through Undo. A range hands out fresh values by moving its next column forward. Each value
 * handed out becomes a pool_values row with a state and a station, and given-back free rows are
 * leased again before any fresh value.
 */
#include "brennix/records/factory_pools.h"

#include <algorithm>

namespace {

// Values travel as the text of a signed 64-bit number, the type of the bigint columns the
// statements cast to.
std::string Value(uint64_t value) { return PgText(static_cast<int64_t>(value)); }

// Rolls back after a failure: false for the caller to return.
bool Undo(CPgDb& db) {
  db.RollbackQuietly();
  return false;
}

// A transaction that sees what others committed before each statement: the pool's lock then
// orders two stations' leases.
bool Begin(CPgDb& db, std::string& why) {
  return db.Exec("BEGIN ISOLATION LEVEL READ COMMITTED", why);
}

// Locks the pool's row for the rest of the transaction. False with why: no such pool (then
// rolled back), the server refused.
bool LockPool(CPgDb& db, const std::string& pool, std::string& why) {
  CPgResult row;
  // The row lock lasts until COMMIT or rollback. A second lease of the same pool waits here, and
  // under READ COMMITTED its later statements then see what the first one committed.
  if (!db.Exec("SELECT 1 FROM pools WHERE name = $1 FOR UPDATE", {pool}, why, &row)) {
    return Undo(db);
  }
  if (row.Rows() == 0) {
    why = "the factory database has no pool " + pool +
          ": add a range with brennix pool add " + pool + " --first N --last N --db URI";
    return Undo(db);
  }
  return true;
}

}  // namespace

bool FactoryAddPoolRange(CPgDb& db, const std::string& pool, uint64_t first, uint64_t last,
                         std::string& why) {
  if (!CheckPoolRange(pool, first, last, "the factory holds", why)) return false;
  if (!Begin(db, why)) return false;
  CPgResult overlap;
  // The pool row is made first if absent, so it can be locked. A range first..last overlaps an
  // existing a..b when a <= last and b >= first: with 100..199 held, adding 150..300 finds it,
  // since 100 <= 300 and 199 >= 150.
  if (!db.Exec("INSERT INTO pools(name) VALUES($1) ON CONFLICT DO NOTHING", {pool}, why) ||
      !LockPool(db, pool, why) ||
      !db.Exec("SELECT first, last FROM pool_ranges WHERE pool = $1 AND first <= $3::bigint "
               "AND last >= $2::bigint ORDER BY first LIMIT 1",
               {pool, Value(first), Value(last)}, why, &overlap)) {
    return Undo(db);
  }
  if (overlap.Rows() > 0) {
    why = PoolOverlapText(pool, first, last, static_cast<uint64_t>(overlap.Int(0, 0)),
                          static_cast<uint64_t>(overlap.Int(0, 1)));
    return Undo(db);
  }
  // next starts at first, so the whole new range is free.
  if (!db.Exec("INSERT INTO pool_ranges(pool, first, last, next) "
               "VALUES($1, $2::bigint, $3::bigint, $2::bigint)",
               {pool, Value(first), Value(last)}, why) ||
      !db.Exec("COMMIT", why)) {
    return Undo(db);
  }
  return true;
}

bool FactoryListPools(CPgDb& db, std::vector<CPoolState>& pools, std::string& why) {
  pools.clear();
  CPgResult names, ranges, counts;
  // One snapshot for the three reads, so the counts add up while stations lease.
  if (!db.Exec("BEGIN ISOLATION LEVEL REPEATABLE READ READ ONLY", why)) return false;
  if (!db.Exec("SELECT name FROM pools ORDER BY name", why, &names) ||
      !db.Exec("SELECT pool, first, last, next FROM pool_ranges ORDER BY pool, first", why,
               &ranges) ||
      !db.Exec("SELECT pool, state, coalesce(station, ''), count(*) FROM pool_values "
               "GROUP BY 1, 2, 3",
               why, &counts) ||
      !db.Exec("COMMIT", why)) {
    return Undo(db);
  }
  // A pool with no range yet is listed with no ranges and zero counts.
  for (int r = 0; r < names.Rows(); ++r) pools.push_back({names.Text(r, 0), {}, 0, {}, 0, 0});
  auto find = [&pools](const std::string& name) -> CPoolState* {
    for (CPoolState& pool : pools) {
      if (pool.name == name) return &pool;
    }
    return nullptr;
  };
  for (int r = 0; r < ranges.Rows(); ++r) {
    CPoolState* pool = find(ranges.Text(r, 0));
    if (!pool) continue;
    pool->ranges.push_back(
        {static_cast<uint64_t>(ranges.Int(r, 1)), static_cast<uint64_t>(ranges.Int(r, 2))});
    // The untouched rest of a range is last - next + 1: for 1..1000 with next 901 that is 100. A
    // NULL next is a range used up.
    if (!ranges.IsNull(r, 3)) pool->free += ranges.Int(r, 2) - ranges.Int(r, 3) + 1;
  }
  for (int r = 0; r < counts.Rows(); ++r) {
    CPoolState* pool = find(counts.Text(r, 0));
    if (!pool) continue;
    const std::string state = counts.Text(r, 1);
    const int64_t count = counts.Int(r, 3);
    if (state == "free") pool->free += count;
    if (state == "spent") pool->spent += count;
    // Leased values are counted per station. coalesce turns a missing station into "" so the
    // grouping keeps such rows.
    if (state == "leased") pool->leased[counts.Text(r, 2)] += count;
  }
  return true;
}

bool FactoryPoolExists(CPgDb& db, const std::string& pool, bool& exists, std::string& why) {
  CPgResult row;
  if (!db.Exec("SELECT 1 FROM pools WHERE name = $1", {pool}, why, &row)) return false;
  exists = row.Rows() > 0;
  return true;
}

bool FactoryLease(CPgDb& db, const std::string& station, const std::string& pool, int64_t n,
                  std::vector<uint64_t>& values, std::string& why) {
  values.clear();
  // Nothing is asked for, so no transaction is begun.
  if (n <= 0) return true;
  if (!Begin(db, why) || !LockPool(db, pool, why)) return false;
  // Given back first: they were handed out once already, and the ranges last longer.
  CPgResult returned;
  // Only the n lowest free values are taken, and unit_id is cleared so a reused value carries
  // nothing from its last unit.
  if (!db.Exec("UPDATE pool_values SET state = 'leased', station = $2, unit_id = NULL "
               "WHERE pool = $1 AND state = 'free' AND value IN (SELECT value FROM pool_values "
               "WHERE pool = $1 AND state = 'free' ORDER BY value LIMIT $3::bigint) "
               "RETURNING value",
               {pool, station, PgText(n)}, why, &returned)) {
    return Undo(db);
  }
  for (int r = 0; r < returned.Rows(); ++r) {
    values.push_back(static_cast<uint64_t>(returned.Int(r, 0)));
  }
  std::sort(values.begin(), values.end());
  // Each pass takes what it can from the lowest range that still has a next. With n = 100, 30
  // given back, and a range 1..50 at next 41, count is min(70, 10) = 10. That range ends, and the
  // next pass moves on to the following range.
  while (static_cast<int64_t>(values.size()) < n) {
    CPgResult range;
    if (!db.Exec("SELECT first, last, next FROM pool_ranges WHERE pool = $1 AND next IS NOT "
                 "NULL ORDER BY first LIMIT 1",
                 {pool}, why, &range)) {
      return Undo(db);
    }
    if (range.Rows() == 0) break;  // the pool has run out: what was leased is all there is
    const uint64_t first = static_cast<uint64_t>(range.Int(0, 0));
    const uint64_t last = static_cast<uint64_t>(range.Int(0, 1));
    const uint64_t next = static_cast<uint64_t>(range.Int(0, 2));
    const uint64_t count =
        std::min(static_cast<uint64_t>(n) - values.size(), last - next + 1);
    // The range ends (next NULL) rather than pointing past a last of 2^63-1.
    const CPgParam moved = count == last - next + 1 ? CPgParam() : CPgParam(Value(next + count));
    if (!db.Exec("UPDATE pool_ranges SET next = $3::bigint WHERE pool = $1 AND first = $2::bigint",
                 {pool, Value(first), moved}, why) ||
        !db.Exec("INSERT INTO pool_values(pool, value, state, station) "
                 "SELECT $1, v, 'leased', $2 FROM generate_series($3::bigint, $4::bigint) v",
                 {pool, station, Value(next), Value(next + count - 1)}, why)) {
      return Undo(db);
    }
    for (uint64_t i = 0; i < count; ++i) values.push_back(next + i);
  }
  if (!db.Exec("COMMIT", why)) {
    // After a failed COMMIT the caller must not take in values the factory never recorded as
    // leased.
    values.clear();
    return Undo(db);
  }
  return true;
}

bool FactoryLeased(CPgDb& db, const std::string& station, const std::string& pool,
                   std::vector<uint64_t>& values, std::string& why) {
  values.clear();
  CPgResult rows;
  if (!db.Exec("SELECT value FROM pool_values WHERE pool = $1 AND station = $2 AND "
               "state = 'leased' ORDER BY value",
               {pool, station}, why, &rows)) {
    // This is a plain read outside any transaction, so nothing is rolled back.
    return false;
  }
  for (int r = 0; r < rows.Rows(); ++r) values.push_back(static_cast<uint64_t>(rows.Int(r, 0)));
  return true;
}

bool FactoryReturn(CPgDb& db, const std::string& station, const std::string& pool,
                   const std::vector<uint64_t>& values, std::string& why) {
  if (values.empty()) return true;
  // A bigint[] literal of the program's own digits; the values come as one parameter.
  std::string array = "{";
  for (const uint64_t value : values) {
    // Values above kPoolValueMost are left out. If every value is left out, the array is {} and
    // the update changes no row.
    if (value > kPoolValueMost) continue;  // never leased
    array += (array.size() > 1 ? "," : "") + std::to_string(value);
  }
  array += "}";
  return db.Exec("UPDATE pool_values SET state = 'free', station = NULL WHERE pool = $1 AND "
                 "station = $2 AND state = 'leased' AND value = ANY($3::bigint[])",
                 {pool, station, array}, why);
}
