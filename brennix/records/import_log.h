// Importing a production log (the CSV file that Brennix.exe and `brennix flash -l` append to,
// production_log.h) into the unit records: each run of the log becomes one closed unit, as the
// station would have recorded it, so a line that flashed before it had a station shows in the
// same records and reaches the same factory database.
//
// How a log is read:
// - Several copies of the program append to one log at once (one per port), so the lines of
//   their runs interleave. A run is the item lines of one port up to that port's run line.
// - Each port is a head, numbered from 1 in the order the ports first appear in the file (an
//   appended log keeps that order, so a later import of the same file numbers them alike).
// - The log's times are local with their offset ("2026-12-16T21:05:09+01:00"); the records are
//   UTC. A time without an offset (not written by this program) is taken as UTC. The run line
//   is written when the run ends: ended is its time, started is ended less the run's seconds.
// - A unit's id is a UUID of version 8 made of SHA-256 over the station name and the run's own
//   lines, so importing the same log again gives the same ids and the stores keep each once.
// - A line that cannot be read is reported with its number and skipped; a spreadsheet's
//   apostrophe that the writer put before a leading '=', '+', '-' or '@' is taken off again.
//
// Threads: none of its own; the functions keep no state.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "brennix/records/unit_store.h"

// A line of the log that was not imported: its number (1 for the header) and why.
struct CImportProblem {
  size_t line = 0;
  std::string why;
};

struct CImportResult {
  // One closed unit per run, in the order their run lines come. seq is the run line's number
  // (the factory's station_seq for an imported unit); kitSha256 is empty (the log has no hash).
  std::vector<CUnitRecord> units;
  std::vector<CImportProblem> problems;
  size_t lines = 0;  // lines in the file, the header included
};

// Splits one line of the log (its CR LF taken off) into fields, undoing exactly what CsvField
// does: a field in double quotes with quotes doubled inside, an unquoted field with no quote
// in it. False with why on broken quoting.
bool SplitLogLine(const std::string& line, std::vector<std::string>& fields, std::string& why);

// The text a field of the log stands for: the writer's apostrophe before '=', '+', '-' or '@'
// taken off. (A text that began with "'=" itself reads back as "=": the log cannot tell.)
std::string LogFieldText(const std::string& field);

// The station name of an import when none is given: "import:" and the log file's name.
std::string DefaultImportStation(const std::string& path);

// Reads the log at path (whole, then parsed in memory). stationName empty:
// DefaultImportStation(path). Returns the units and the lines it skipped. When the file cannot
// be read or is no production log (its first line is not the log's header), why says so and
// the result holds no units; why is empty otherwise.
CImportResult ReadProductionLog(const std::string& path, const std::string& stationName,
                                std::string& why);

// Whether db names a PostgreSQL database (a "postgres://" or "postgresql://" URI, or a libpq
// "key=value" string naming dbname, host or service) rather than a SQLite file.
bool IsFactoryDatabase(const std::string& db);

// Writes the closed units into the unit records at db: a SQLite file (created and migrated
// when needed; each new unit also enters its outbox, so a station on that file sends it on to
// the factory) or a factory database (IsFactoryDatabase). Units whose id is there already are
// left as they are. One transaction: all or none. added: how many were new. False with why.
bool ImportUnits(const std::string& db, const std::vector<CUnitRecord>& units, size_t& added,
                 std::string& why);
