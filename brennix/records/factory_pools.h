// The factory's pools (its PostgreSQL, schema 3, factory_store.cpp): the ranges of every pool
// and a row for every value ever handed out (pool_values: leased to a station, free again after
// a return, or spent by a passed unit). Stations lease values in blocks into their own reserve
// (pool_store.h) and spend them there; a passed unit reaching the factory marks its values spent
// (CFactoryStore::InsertUnits), and spent_values' key, checked by its trigger, refuses a value
// spent by two units.
//
// Values are bigint: a value above 2^63-1 is refused where it enters.
//
// Threads: the functions run on the connection they are given, on its owner's thread; any
// number of stations may lease from one database at once.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "brennix/records/pg_db.h"
#include "brennix/records/pool_store.h"

// Adds [first, last] to the pool (made when it is not there), in one transaction with the pool
// locked. False with why: first > last, a value above kPoolValueMost, a range overlapping one the
// pool has (both named), the server refused.
bool FactoryAddPoolRange(CPgDb& db, const std::string& pool, uint64_t first, uint64_t last,
                         std::string& why);
// Every pool, by name: ranges; free (never handed out, or given back); leased, by station; spent.
// inUse is 0: the factory does not see units in progress. False with why.
bool FactoryListPools(CPgDb& db, std::vector<CPoolState>& pools, std::string& why);
// Whether the factory has the pool. False with why on failure.
bool FactoryPoolExists(CPgDb& db, const std::string& pool, bool& exists, std::string& why);
// Leases up to n values of the pool to station, in one transaction with the pool's row locked
// (FOR UPDATE, so two stations leasing at once queue and never get one value twice): values
// given back first, lowest first, then the lowest range with room from its `next` on. values:
// those leased, in that order (fewer than n, or none, once the pool runs out). False with why: no
// such pool, the server refused (nothing is leased then).
bool FactoryLease(CPgDb& db, const std::string& station, const std::string& pool, int64_t n,
                  std::vector<uint64_t>& values, std::string& why);
// The values of the pool leased to station and neither spent nor given back, lowest first: what
// a station that crashed between the factory's commit and its own must take into its reserve.
bool FactoryLeased(CPgDb& db, const std::string& station, const std::string& pool,
                   std::vector<uint64_t>& values, std::string& why);
// Station gives these values back: those leased to it become free (lent again first). A value
// spent, free already or leased to another station is left as it is. False with why.
bool FactoryReturn(CPgDb& db, const std::string& station, const std::string& pool,
                   const std::vector<uint64_t>& values, std::string& why);
