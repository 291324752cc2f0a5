/*
 * Runs `brennix pool` and adds the unit data part of a plan. The add and list actions go either to
 * a PostgreSQL factory database or to a station's records file, depending on whether
 * IsPostgresName accepts --db. The return action moves a station file's free values that the
 * factory leased to that station back to the factory: it first removes them from the file in one
 * committed transaction, then tells the factory pool by pool. PlanUnitData prints the layout's
 * plan lines and, with --db, each pool's counts, and refuses when a field names a pool the records
 * lack.
 */
#include "brennix/cli/pool_command.h"

#include <unistd.h>

#include <algorithm>
#include <map>
#include <set>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "brennix/cli/cli_text.h"
#include "brennix/cli/console.h"
#include "brennix/cli/station_command.h"
#include "brennix/production/exit_codes.h"
#include "brennix/production/unit_data.h"
#include "brennix/records/factory_pools.h"
#include "brennix/records/factory_store.h"
#include "brennix/records/pg_db.h"
#include "brennix/records/pool_store.h"
#include "brennix/records/unit_store.h"

namespace {

// Prefixes the complaint with the action's name and returns code unchanged, so each caller picks
// between a usage exit and a refusal.
int Complain(const CCliOptions& options, const std::string& why, int code) {
  WriteOut(STDERR_FILENO, "brennix pool " + options.poolAction + ": " + Printable(why) + "\n");
  return code;
}

// A refusal exits as EXIT_RUN_NOT_STARTED looks to the shell.
int Refused(const CCliOptions& options, const std::string& why) {
  return Complain(options, why, ShellExitCode(EXIT_RUN_NOT_STARTED));
}

// e.g. ranges 1..10 and 20..29 give "1..10,20..29"; no ranges give "-", so a table cell is never
// empty.
std::string RangesText(const std::vector<CPoolRange>& ranges) {
  std::string text;
  for (const CPoolRange& range : ranges) {
    text += (text.empty() ? "" : ",") + std::to_string(range.first) + ".." +
            std::to_string(range.last);
  }
  return text.empty() ? "-" : text;
}

// Stations come in the map's sorted order, e.g. "a=5,b=3"; "-" when nothing is leased.
std::string LeasedText(const std::map<std::string, int64_t>& leased) {
  std::string text;
  for (const auto& [station, count] : leased) {
    text += (text.empty() ? "" : ",") + station + "=" + std::to_string(count);
  }
  return text.empty() ? "-" : text;
}

// The pools as `pool list` prints them: a table for people, or the JSON list scripts read.
std::string PoolsText(const std::vector<CPoolState>& pools, const std::string& format) {
  if (format == "json") {
    nlohmann::json list = nlohmann::json::array();
    for (const CPoolState& pool : pools) {
      nlohmann::json ranges = nlohmann::json::array();
      // Each range becomes a two-number array [first, last].
      for (const CPoolRange& range : pool.ranges) ranges.push_back({range.first, range.last});
      nlohmann::json leased = nlohmann::json::object();
      for (const auto& [station, count] : pool.leased) leased[station] = count;
      list.push_back({{"name", pool.name},     {"ranges", ranges}, {"free", pool.free},
                      {"leased", leased},      {"in_use", pool.inUse},
                      {"spent", pool.spent}});
    }
    // Outside text (names) as the JSON library escapes it; invalid UTF-8 replaced, not thrown.
    return list.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
  }
  // The header row comes first: it fixes the column count, and its labels count toward each
  // column's width.
  std::vector<std::vector<std::string>> rows = {
      {"POOL", "RANGES", "FREE", "LEASED", "IN USE", "SPENT"}};
  for (const CPoolState& pool : pools) {
    rows.push_back({Printable(pool.name), RangesText(pool.ranges), std::to_string(pool.free),
                    Printable(LeasedText(pool.leased)), std::to_string(pool.inUse),
                    std::to_string(pool.spent)});
  }
  std::vector<size_t> widths(rows.front().size(), 0);
  for (const auto& row : rows) {
    for (size_t i = 0; i < row.size(); ++i) widths[i] = std::max(widths[i], row[i].size());
  }
  std::string text;
  for (const auto& row : rows) {
    std::string line;
    for (size_t i = 0; i < row.size(); ++i) {
      line += row[i];
      // Every column but the last is padded to its widest cell plus two spaces; e.g. width 6 and a
      // 4-byte cell add 4 spaces. The last cell gets no padding.
      if (i + 1 < row.size()) line += std::string(widths[i] - row[i].size() + 2, ' ');
    }
    text += line + "\n";
  }
  // An empty list still prints the header row, followed by this hint.
  if (pools.empty()) text += "(no pools: add a range with brennix pool add)\n";
  return text;
}

int AddOrList(const CCliOptions& options) {
  std::string why;
  std::vector<CPoolState> pools;
  // A PostgreSQL name on --db means the factory database; anything else is taken as a records file
  // path.
  if (IsPostgresName(options.dbPath)) {
    CFactoryStore factory;
    if (!factory.Open(options.dbPath, why)) return Refused(options, why);
    if (options.poolAction == "add") {
      if (!FactoryAddPoolRange(factory.Db(), options.poolName, options.poolFirst,
                               options.poolLast, why)) {
        return Refused(options, why);
      }
    } else if (!FactoryListPools(factory.Db(), pools, why)) {
      return Refused(options, why);
    }
  } else {
    CUnitStore store;
    if (!store.OpenForImport(options.dbPath, why)) return Refused(options, why);
    if (options.poolAction == "add") {
      if (!AddPoolRange(store.Db(), options.poolName, options.poolFirst, options.poolLast,
                        why)) {
        return Refused(options, why);
      }
    } else if (!ListPools(store.Db(), StationName(options.stationName), pools, why)) {
      return Refused(options, why);
    }
  }
  if (options.poolAction == "add") {
    WriteOut(STDOUT_FILENO, "brennix pool add: " + Printable(options.poolName) + " " +
                                std::to_string(options.poolFirst) + ".." +
                                std::to_string(options.poolLast) + " added\n");
  } else {
    WriteOut(STDOUT_FILENO, PoolsText(pools, options.format));
  }
  return 0;
}

int Return(const CCliOptions& options) {
  // Returning from the factory itself makes no sense, so a PostgreSQL --db is a usage error, not a
  // refusal.
  if (IsPostgresName(options.dbPath)) {
    return Complain(options, "--db names the station's records file, whose free values go back "
                             "to the factory that --factory-db names",
                    kExitUsage);
  }
  std::string why, conninfo = options.factoryDb;
  // A --factory-db-file replaces the --factory-db connection string with what LoadFactoryDbFile
  // reads.
  if (!options.factoryDbFile.empty() && !LoadFactoryDbFile(options.factoryDbFile, conninfo, why)) {
    return Refused(options, why);
  }
  const std::string station = StationName(options.stationName);
  // The factory first: a factory that cannot be reached takes nothing out of the file.
  CFactoryStore factory;
  // The factory is opened first, so a factory that cannot be reached takes nothing out of the
  // file.
  if (!factory.Open(conninfo, why)) return Refused(options, why);
  CUnitStore store;
  if (!store.HoldPools(options.dbPath, why) || !store.Open(options.dbPath, why)) {
    return Refused(options, why);
  }
  CSqliteDb& db = store.Db();

  // Out of the file, committed, before the factory hears of it.
  std::map<std::string, std::vector<uint64_t>> removed;
  // BEGIN IMMEDIATE takes the write lock at once, so the free values read below cannot change
  // before they are removed.
  if (!db.Exec("BEGIN IMMEDIATE", why)) return Refused(options, why);
  auto rollBack = [&db] {
    std::string ignored;
    db.Exec("ROLLBACK", ignored);
  };
  std::map<std::string, std::vector<uint64_t>> free;
  std::vector<CPoolState> pools;
  // FreeReserve gives every pool's free values; ListPools gives each pool's own ranges, which tell
  // the file's own values apart from leased ones.
  if (!FreeReserve(db, free, why) || !ListPools(db, station, pools, why)) {
    rollBack();
    return Refused(options, why);
  }
  std::map<std::string, size_t> strangers;  // free values the factory has not leased to station
  for (const auto& [pool, values] : free) {
    // Only what the factory says it leased to this station leaves the file: the file's own
    // ranges are no factory's, and a value leased to another name (a wrong --name) would be lost.
    std::vector<uint64_t> held;
    if (!FactoryLeased(factory.Db(), station, pool, held, why)) {
      rollBack();
      return Refused(options, why);
    }
    const std::set<uint64_t> toStation(held.begin(), held.end());
    std::vector<CPoolRange> own;
    for (const CPoolState& state : pools) {
      // When no state carries the pool's name, own stays empty and every free value is checked
      // against the lease alone.
      if (state.name == pool) own = state.ranges;
    }
    std::vector<uint64_t> leased;
    for (const uint64_t value : values) {
      // A value inside any of the file's own ranges, bounds included, stays in the file; e.g. with
      // own range 1..100, value 100 stays while 101 is checked against the lease.
      const bool mine = std::any_of(own.begin(), own.end(), [value](const CPoolRange& r) {
        return r.first <= value && value <= r.last;
      });
      if (mine) continue;
      if (toStation.count(value)) {
        leased.push_back(value);
      } else {
        ++strangers[pool];
      }
    }
    if (leased.empty()) continue;
    // RemoveFromReserve writes into removed[pool], and only what it puts there is offered to the
    // factory below.
    if (!RemoveFromReserve(db, pool, leased, why, &removed[pool])) {
      rollBack();
      return Refused(options, why);
    }
  }
  // The removal is committed before the factory hears of it; from here on a failure cannot put the
  // values back into the file.
  if (!db.Exec("COMMIT", why)) {
    rollBack();
    return Refused(options, why);
  }

  int64_t total = 0;
  for (const auto& [pool, values] : removed) {
    if (values.empty()) continue;
    // A failure stops at this pool: earlier pools are already back, while this pool and any later
    // ones are out of the file but still leased at the factory, and the total is not printed.
    if (!FactoryReturn(factory.Db(), station, pool, values, why)) {
      return Refused(options, "pool " + pool + ": " + std::to_string(values.size()) +
                                  " value(s) left the records but the factory did not take "
                                  "them back (they stay leased to " + station + "): " + why);
    }
    total += static_cast<int64_t>(values.size());
    WriteOut(STDOUT_FILENO, "brennix pool return: " + Printable(pool) + ": " +
                                std::to_string(values.size()) + " value(s) back to the factory\n");
  }
  // Free values not leased to this station are only reported, on standard error; the exit code
  // stays 0.
  for (const auto& [pool, count] : strangers) {
    WriteOut(STDERR_FILENO, "brennix pool return: " + Printable(pool) + ": " +
                                std::to_string(count) + " free value(s) are not leased to " +
                                Printable(station) + " in the factory and stay in the records "
                                "(is --name the station's?)\n");
  }
  // The total counts only values the factory took back, over every pool.
  WriteOut(STDOUT_FILENO, "brennix pool return: " + std::to_string(total) +
                              " value(s) of " + Printable(station) + " back to the factory\n");
  return 0;
}

}  // namespace

// kit is a copy, so AddUnitDataItem changes only it, and the item is added only when the kit has
// no run problem of its own.
int PlanUnitData(const CCliOptions& options, CFlashKit kit) {
  auto refused = [](const std::string& why) {
    WriteOut(STDERR_FILENO, "brennix plan: " + Printable(why) + "\n");
    return ShellExitCode(EXIT_RUN_NOT_STARTED);
  };
  CUnitDataLayout layout;
  std::string why;
  if (!LoadUnitData(options.unitData, layout, why)) return refused(why);
  std::string ignored;
  if (KitRunProblem(kit, ignored) == EXIT_OK && !AddUnitDataItem(kit, layout, why)) {
    return refused(why);
  }
  std::string text = "Unit data:\n";
  for (const std::string& line : UnitDataPlanLines(layout)) text += "  " + line + "\n";
  WriteOut(STDOUT_FILENO, text);
  // Without --db, or with a layout that has no pools, the plan ends after the layout's lines with
  // EXIT_OK.
  if (options.dbPath.empty() || layout.Pools().empty()) return EXIT_OK;

  std::vector<CPoolState> pools;
  if (IsPostgresName(options.dbPath)) {
    CFactoryStore factory;
    if (!factory.Open(options.dbPath, why) || !FactoryListPools(factory.Db(), pools, why)) {
      return refused(why);
    }
  } else {
    CUnitStore store;
    if (!store.OpenForImport(options.dbPath, why) ||
        !ListPools(store.Db(), StationName(std::string()), pools, why)) {
      return refused(why);
    }
  }
  text = "Pools in " + Printable(options.dbPath) + ":\n";
  std::string missing;
  // Every pool that exists gets its line; only the first missing pool is named in the refusal,
  // which comes after the lines are printed.
  for (size_t i = 0; i < layout.fields.size(); ++i) {
    const CUnitDataField& field = layout.fields[i];
    if (field.pool.empty()) continue;
    const auto state = std::find_if(pools.begin(), pools.end(), [&field](const CPoolState& p) {
      return p.name == field.pool;
    });
    if (state == pools.end()) {
      if (missing.empty()) {
        missing = "unit data file " + layout.path + ": fields[" + std::to_string(i) + "] (" +
                  field.name + "): the records have no pool " + field.pool +
                  "; add a range with brennix pool add";
      }
      continue;
    }
    text += "  " + Printable(field.pool) + ": ranges " + RangesText(state->ranges) + ", free " +
            std::to_string(state->free) + ", leased " + Printable(LeasedText(state->leased)) +
            ", in use " + std::to_string(state->inUse) + ", spent " +
            std::to_string(state->spent) + "\n";
  }
  WriteOut(STDOUT_FILENO, text);
  return missing.empty() ? EXIT_OK : refused(missing);
}

int RunPoolCommand(const CCliOptions& options) {
  // Any action other than return goes to AddOrList, which treats every action but add as list.
  if (options.poolAction == "return") return Return(options);
  return AddOrList(options);
}
