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
//   lines (port, times, kit, items), never the file's name: the same runs imported again, from
//   this file, a rotated copy or a renamed one, give the same ids and the stores keep each once.
// - Item lines whose run line is missing (their program stopped, or the line was damaged) are
//   told from the port's next run by their times and the next run's totals, and become a unit
//   of their own: result "interrupted", no end time and no exit code, a message that says the
//   log has no run line for them (kOrphanMessage). Item lines at the end of the file with no
//   run line after them may be a run still going: they are reported and not imported.
// - A line that cannot be read is reported with its number and skipped; a spreadsheet's
//   apostrophe that the writer put before a leading '=', '+', '-' or '@' is taken off again.
// - Lines are read with csv_text.h, times with iso_time.h.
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

// The station name of an import when none is given: "import", whatever the file is called.
extern const char* const kDefaultImportStation;

// The message of a unit made of item lines without their run line.
extern const char* const kOrphanMessage;

// Reads the log at path (whole, then parsed in memory). stationName empty:
// kDefaultImportStation. Returns the units and the lines it skipped. When the file cannot
// be read or is no production log (its first line is not the log's header), why says so and
// the result holds no units; why is empty otherwise.
CImportResult ReadProductionLog(const std::string& path, const std::string& stationName,
                                std::string& why);

// How many units one transaction of ImportUnits writes into a SQLite file: a station's heads
// on that file wait for the write lock at most that long (a few ms; well under 100 ms).
constexpr size_t kImportUnitsPerTransaction = 200;

// Writes the closed units into the unit records at db: a SQLite file or a factory database
// (IsPostgresName, pg_db.h). Units whose id is there already are left as they are. added: how
// many were new. False with why.
// A SQLite file may be a running station's: it is created, or migrated when its schema is older
// than this program's, but units open in it are never closed (they may be a live head's), and
// the units go in kImportUnitsPerTransaction at a time, each transaction BEGIN IMMEDIATE, so the
// station's own writes wait a moment at most. Each new unit also enters the outbox, so a station
// on that file sends it on to the factory. On a failure the transactions before it stay, which
// is harmless: an import again adds only what is missing.
bool ImportUnits(const std::string& db, const std::vector<CUnitRecord>& units, size_t& added,
                 std::string& why);
