// The pools of numbers a station's unit data draws from (serial numbers, MAC addresses), in its
// SQLite records (schema 5, unit_store.cpp): the ranges the file draws from by itself, and the
// station's reserve of values it holds (drawn from those ranges, or leased from the factory,
// factory_pools.h). A value in the reserve is free, in use by an open unit, or spent by a passed
// one (CUnitStore moves it between those with its units, in their transactions).
//
// Values are unsigned to the world and INTEGER (signed 64 bits) in the file: a value above
// 2^63-1 is refused where it enters.
//
// Threads: the functions run on the connection they are given, on its owner's thread (in the
// station, the records writer's).
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "brennix/records/sqlite_db.h"

// One range of a pool's values, both ends included.
struct CPoolRange {
  uint64_t first = 0, last = 0;
};

// A pool as `brennix pool list` shows it. free: values never handed out (and those given back);
// leased: values held by each station's reserve and not in use; inUse: taken by open units (a
// station's own file only: the factory does not see units in progress); spent: by passed units.
struct CPoolState {
  std::string name;
  std::vector<CPoolRange> ranges;
  int64_t free = 0;
  std::map<std::string, int64_t> leased;
  int64_t inUse = 0;
  int64_t spent = 0;
};

// The largest value a pool may hold (the files' signed 64 bits).
constexpr uint64_t kPoolValueMost = static_cast<uint64_t>(INT64_MAX);

// The checks of a range before any database sees it, for the station's file and the factory
// alike: a pool name, first <= last, nothing above kPoolValueMost (holds: who, in the message:
// "the records hold", "the factory holds"). False with why.
bool CheckPoolRange(const std::string& pool, uint64_t first, uint64_t last, const char* holds,
                    std::string& why);
// "pool sn: the range 150..300 overlaps the range 100..199 it has".
std::string PoolOverlapText(const std::string& pool, uint64_t first, uint64_t last,
                            uint64_t otherFirst, uint64_t otherLast);

// A flash's values: taken and given back without a unit record (unit_seq stays NULL), each
// inside the caller's transaction. TakeUnowned marks the pool's lowest free reserve value in use
// (found false when none is free); ReleaseUnowned spends it (spent) or frees it; FreeUnowned frees
// every value a flash that died left in use (freed: how many). False with why.
bool TakeUnowned(CSqliteDb& db, const std::string& pool, bool& found, uint64_t& value,
                 std::string& why);
bool ReleaseUnowned(CSqliteDb& db, const std::string& pool, uint64_t value, bool spent,
                    std::string& why);
bool FreeUnowned(CSqliteDb& db, int64_t& freed, std::string& why);

// Adds [first, last] to the pool (made when it is not there), in a transaction of its own. False
// with why: first > last, a value above kPoolValueMost, or a range that overlaps one the pool
// has (both named: "pool sn: the range 150..300 overlaps the range 100..199 it has").
bool AddPoolRange(CSqliteDb& db, const std::string& pool, uint64_t first, uint64_t last,
                  std::string& why);
// Every pool the file knows (its own and those it holds reserve values of), by name. leased
// holds one entry, keyed station, with the reserve's free values when there are any. False with
// why.
bool ListPools(CSqliteDb& db, const std::string& station, std::vector<CPoolState>& pools,
               std::string& why);
// Whether the file has its own pool of that name. False with why on failure.
bool PoolExists(CSqliteDb& db, const std::string& pool, bool& exists, std::string& why);
// Local draw (no factory): up to n of the pool's lowest values not yet handed out, those given
// back first (pool_returned), then the ranges' in order, into the reserve as free, inside the
// caller's transaction. taken: the values drawn, in order (empty when the pool has none left).
// False with why: no such pool, or the file refused.
bool DrawLocal(CSqliteDb& db, const std::string& pool, int64_t n, std::vector<uint64_t>& taken,
               std::string& why);
// Values leased from the factory (or found leased to this station on reconnect) enter the
// reserve as free, inside the caller's transaction. A value already there, whatever its state,
// is left as it is (a value in use or spent is never made free again); added: the new ones.
// False with why (a value above kPoolValueMost, the file refused).
bool AddToReserve(CSqliteDb& db, const std::string& pool, const std::vector<uint64_t>& values,
                  std::vector<uint64_t>& added, std::string& why);
// Every free value of the reserve, by pool, lowest first. False with why.
bool FreeReserve(CSqliteDb& db, std::map<std::string, std::vector<uint64_t>>& free,
                 std::string& why);
// Takes these values out of the reserve (they go back to the factory), inside the caller's
// transaction; only free ones: a value in use or spent stays. A value of the file's own ranges
// goes to pool_returned, so it is drawn again rather than lost. removed, when given: the values
// taken out (only those may go back to the factory). False with why.
bool RemoveFromReserve(CSqliteDb& db, const std::string& pool, const std::vector<uint64_t>& values,
                       std::string& why, std::vector<uint64_t>* removed = nullptr);
