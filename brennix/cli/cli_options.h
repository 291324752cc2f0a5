// The command line of the native flasher `brennix`: what a run is asked to do, read from argv
// without touching the system, so every rule of it can be tested as a table. Platform-free.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "brennix/description/description_host.h"
#include "brennix/link/link_defs.h"

// Exit code of a command line that cannot be run (unknown option, missing kit, bad value): the
// BSD EX_USAGE, outside the list of exit_codes.h (whose 2 is already taken).
constexpr int kExitUsage = 64;

// Default pause between two runs of a port in continuous mode, in ms (the window's Reset Time).
constexpr int kDefaultPauseMs = 3000;

enum class CliCommand {
  None, Flash, Verify, Erase, Plan, Station, Report, ImportLog, Resend, Pool
};

// The values a station's reserve takes at once (--lease): from the factory with --factory-db,
// else drawn from the records' own ranges.
constexpr int64_t kDefaultLeaseSize = 100;
constexpr int64_t kMaxLeaseSize = 100000;

// The station's page and API, unless --listen says otherwise: this machine only.
constexpr char kDefaultListen[] = "127.0.0.1:8080";

struct CCliOptions {
  CliCommand command = CliCommand::None;
  std::string kit;                 // the flash description as given (import-log: the CSV log)
  std::vector<std::string> ports;  // -p, in the order given (a gang when more than one)
  int baudRate = kDefaultBaudRate;
  int timeoutSeconds = -1;         // -o; -1: no limit for the handshake, 3000 s for the result
  bool reset = false;              // -r
  bool continuous = false;         // -c
  int pauseMs = kDefaultPauseMs;   // -c=MS
  int runs = 0;                    // -n; 0: until Ctrl-C
  std::string logPath;             // -l; empty: no log
  bool quiet = false;              // -q
  int planMode = MODE_FLASH;       // plan and station: -m flash|verify|erase
  // station only:
  int stationPauseMs = kDefaultPauseMs;  // --pause: after a unit, before the next display
  std::string listen = kDefaultListen;   // --listen ADDR:PORT
  std::string dbPath;                    // --db; empty: the service's state folder, else ./
                                         // (resend, pool: the records, required; flash: the
                                         // records file its pools draw from; plan: a file or
                                         // URI whose pools are shown)
  std::string tokenFile;                 // --token-file; empty: nothing can be changed
  std::string factoryDb;                 // --factory-db: a libpq URI; empty: no factory link
  std::string factoryDbFile;             // --factory-db-file: a file holding it (a password)
  std::string stationName;               // --name; empty: the host's name
  std::vector<std::string> allowHosts;   // --allow-host, each time given: names the page answers to
  int64_t leaseSize = kDefaultLeaseSize; // --lease N: a refill's size, leased or drawn locally
  // station, flash and plan (Flash mode only):
  std::string unitData;                  // --unit-data FILE: the per-unit block's layout
  // pool:
  std::string poolAction;                // add | list | return
  std::string poolName;                  // add: the pool's name
  uint64_t poolFirst = 0, poolLast = 0;  // add: --first, --last (first <= last <= INT64_MAX)
  // report and import-log (--db is theirs too: the records, a file or a PostgreSQL URI):
  std::string since, until;              // --since, --until: a date or an ISO 8601 time
  std::string reportBy = "day";          // --by kit|station|head|day|hour
  std::string serial;                    // --serial: that unit's history
  std::string find;                      // --find: the units whose serial or a data field is it
  std::string format = "text";           // --format text|csv|json
  std::string importStation;             // import-log --station; empty: from the file's name
  bool help = false;               // -h: print the help and end (nothing else is checked)
  bool version = false;            // --version
};

// The mode of a flash, verify or erase command (plan and station: -m, MODE_FLASH by default).
int CommandMode(const CCliOptions& options);

struct CCliParse {
  bool ok = false;
  std::string error;  // why not, for "brennix: <error>" and the usage hint
  CCliOptions options;
};

// Reads args (argv without the program name). Options may come before or after the command
// and the kit; "--" ends them. Short options take their value attached (-b57600) or as the next
// argument (-b 57600), flags may be grouped (-qr); long ones as --baud=N or --baud N. -c's
// value is optional, so only -c500 and --continuous=500 give one. Values are checked here:
// baud 57600 or 115200, time-out 1 to 86400 s, pause 0 to 86400000 ms, runs at least 1 and only
// with -c, at least one port for flash/verify/erase, at most one for plan, no port twice, plan
// alone takes -m and refuses what only a run uses (-c, -n, -o, -l). station takes -p (one per
// head), -m, -b, -o, -r, -l and its own --pause, --listen, --db, --token-file, --factory-db
// or --factory-db-file (not both), --name and --allow-host (repeatable: a name or address
// without a port), which no other command takes; it refuses -c, -n and -q (it runs display
// after display, and has no console progress). A --factory-db that carries a password (libpq's
// reading of it has one) is refused: argv is readable by every user of the machine. report
// takes --db (required), --since, --until, --by, --serial or --find, and --format; import-log a
// log file, --db (required) and --station; resend --db (required); none of them takes another
// option. --unit-data belongs to station, flash and plan in Flash mode (verify, erase and -m
// verify|erase refuse it: it writes); with it flash and plan take --db (flash: the records file
// whose pools it draws from; plan: a file or URI whose pools it shows), and station takes
// --lease 1..100000 (with or without a factory). pool takes a sub-command: add NAME --first N
// --last N --db, list --db [--format text|json], return --db and --factory-db or
// --factory-db-file [--name]; numbers decimal or 0x..., up to INT64_MAX. Pure function.
CCliParse ParseCliOptions(const std::vector<std::string>& args);

// Reads the factory database's connection string (a libpq URI or key=value string, which may
// hold a password) from the file --factory-db-file names: its text, blanks and line ends around
// it dropped. Refused, with why, when others than its owner and group may read or write it
// (chmod 640 or 600), when it is no regular file, cannot be read or is empty.
bool LoadFactoryDbFile(const std::string& path, std::string& conninfo, std::string& why);

// The help text (-h), with the exit codes; ends in a line end.
std::string CliHelpText();
