/*
 * Turns the command-line words of the command-line program into CCliOptions and checks that they
 * fit together. ParseCliOptions sorts each word into a long option, a group of short options, or a
 * positional word, looks options up in kOptionForms, and hands them to a CParser. Take, TakeLong
 * and Positional check each value and note what was seen. The first failure stops the walk and its
 * message is kept. Once every word is read, Check, with CheckPool for pool, applies the rules
 * between options unless help or the version was asked. LoadFactoryDbFile and CliHelpText serve
 * the command-line program beside the parser.
 */
#include "brennix/cli/cli_options.h"

#include <libpq-fe.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <utility>

#include "brennix/production/posix/private_file.h"

namespace {

constexpr int kMaxTimeoutSeconds = 86400;  // as -o of the window: a day
// The same one-day cap as the time-out, in milliseconds: 86400 × 1000.
constexpr int kMaxPauseMs = 86400000;
// This is the list the error messages show, and it names the same commands Positional accepts.
constexpr char kCommands[] =
    "flash, verify, erase, plan, station, report, import-log, resend or pool";
constexpr char kPoolActions[] = "add, list or return";

// A whole number of digits only (no sign, no blanks) from low to high.
bool ReadNumber(const std::string& text, int low, int high, int& value) {
  // The ten-character cap keeps n inside int64_t, whose largest reachable value here is
  // 9,999,999,999, so the range test happens before narrowing to int. On failure value is left
  // untouched. For example, "86401" with a high of 86400 is refused.
  if (text.empty() || text.size() > 10) return false;
  int64_t n = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return false;
    n = n * 10 + (c - '0');
  }
  if (n < low || n > high) return false;
  value = static_cast<int>(n);
  return true;
}

// A pool's value as --first and --last take it: decimal or 0x followed by hex digits, no sign,
// up to INT64_MAX (the records keep values as signed 64-bit numbers).
bool ReadPoolValue(const std::string& text, uint64_t& value) {
  // "0x" alone has only two characters, so it takes the decimal path, where from_chars stops after
  // the "0" and the end test refuses it.
  const bool hex = text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
  const char* first = text.data() + (hex ? 2 : 0);
  const char* last = text.data() + text.size();
  // This refuses an empty digit part and any sign or blank at the start, before from_chars sees
  // the text.
  if (first == last || !std::isxdigit(static_cast<unsigned char>(*first))) return false;
  uint64_t n = 0;
  const auto [end, error] = std::from_chars(first, last, n, hex ? 16 : 10);
  // A stop before the end refuses trailing text, and the INT64_MAX bound keeps the value storable
  // as a signed 64-bit record. A number too big for uint64_t comes back from from_chars as an
  // error.
  if (error != std::errc() || end != last || n > static_cast<uint64_t>(INT64_MAX)) return false;
  value = n;
  return true;
}

// The shape of one option: shortName is '\0' for long-only options. Flag takes no value and Value
// needs one. OptionalValue takes a value only when it is attached, as "-c500" or
// "--continuous=500", never from the next word.
struct COptionForm {
  char shortName;
  const char* longName;
  enum { Flag, Value, OptionalValue } kind;
};

// FindShort and FindLong search this table one entry at a time. Each long name appears once, and
// each short letter at most once.
constexpr COptionForm kOptionForms[] = {
    {'p', "port", COptionForm::Value},        {'b', "baud", COptionForm::Value},
    {'o', "timeout", COptionForm::Value},     {'r', "reset", COptionForm::Flag},
    {'c', "continuous", COptionForm::OptionalValue},
    {'n', "runs", COptionForm::Value},        {'l', "log", COptionForm::Value},
    {'q', "quiet", COptionForm::Flag},        {'m', "mode", COptionForm::Value},
    {'h', "help", COptionForm::Flag},         {'\0', "version", COptionForm::Flag},
    {'\0', "pause", COptionForm::Value},      {'\0', "listen", COptionForm::Value},
    {'\0', "db", COptionForm::Value},         {'\0', "token-file", COptionForm::Value},
    {'\0', "factory-db", COptionForm::Value}, {'\0', "name", COptionForm::Value},
    {'\0', "since", COptionForm::Value},      {'\0', "until", COptionForm::Value},
    {'\0', "by", COptionForm::Value},         {'\0', "serial", COptionForm::Value},
    {'\0', "format", COptionForm::Value},     {'\0', "station", COptionForm::Value},
    {'\0', "allow-host", COptionForm::Value},
    {'\0', "factory-db-file", COptionForm::Value},
    {'\0', "unit-data", COptionForm::Value},  {'\0', "lease", COptionForm::Value},
    {'\0', "first", COptionForm::Value},      {'\0', "last", COptionForm::Value},
    {'\0', "find", COptionForm::Value},
};

// The commands each long-only option belongs to.
bool LongOptionFits(const std::string& name, CliCommand command) {
  // Each list names the long-only options a command accepts. Check uses these lists both to accept
  // an option and to name every command that would accept it.
  static const char* const kStation[] = {"pause",           "listen", "db",        "token-file",
                                         "factory-db",      "factory-db-file", "name",
                                         "allow-host",      "unit-data",       "lease"};
  static const char* const kReport[] = {"db", "since", "until", "by", "serial", "find", "format"};
  // --db with flash and plan only beside --unit-data: Check says so.
  static const char* const kFlashOrPlan[] = {"unit-data", "db"};
  static const char* const kPool[] = {"db",         "first",           "last", "format",
                                      "factory-db", "factory-db-file", "name"};
  static const char* const kImport[] = {"db", "station"};
  static const char* const kResend[] = {"db"};
  // A linear search of one list for the option's name.
  auto in = [&name](const auto& list) {
    for (const char* n : list) {
      if (name == n) return true;
    }
    return false;
  };
  switch (command) {
    case CliCommand::Station:
      return in(kStation);
    case CliCommand::Report:
      return in(kReport);
    case CliCommand::ImportLog:
      return in(kImport);
    case CliCommand::Resend:
      return in(kResend);
    case CliCommand::Flash:
    case CliCommand::Plan:
      return in(kFlashOrPlan);
    case CliCommand::Pool:
      return in(kPool);
    // Verify, Erase and the unset command accept no long-only option.
    default:
      return false;
  }
}

const COptionForm* FindShort(char c) {
  for (const COptionForm& form : kOptionForms) {
    if (form.shortName == c) return &form;
  }
  return nullptr;
}

const COptionForm* FindLong(const std::string& name) {
  for (const COptionForm& form : kOptionForms) {
    if (name == form.longName) return &form;
  }
  return nullptr;
}

// A form with a short name shows both spellings, as "-p/--port"; a long-only form shows only
// "--db".
std::string Shown(const COptionForm& form) {
  return form.shortName ? std::string("-") + form.shortName + "/--" + form.longName
                        : std::string("--") + form.longName;
}

std::string ModeText(int mode) {
  // Any mode other than verify or erase shows as "flash".
  return mode == MODE_VERIFY ? "verify" : mode == MODE_ERASE ? "erase" : "flash";
}

// A name the page may be reached by, as --allow-host takes it: a DNS name or an IPv4 address
// (letters, digits, '-', '.', '_'), or an IPv6 address (hex digits, ':' and '.', in brackets or
// not). No port: the web side accepts any.
bool HostNameText(std::string text) {
  // Brackets are stripped only when what they hold contains a colon, so "[host]" is refused while
  // "[::1]" becomes "::1".
  if (text.size() > 2 && text.front() == '[' && text.back() == ']') {
    text = text.substr(1, text.size() - 2);
    if (text.find(':') == std::string::npos) return false;
  }
  // 253 characters is the longest DNS name, and the same cap holds for the other forms.
  if (text.empty() || text.size() > 253) return false;
  // Any colon sends the text down the IPv6 rule, where only hex digits, ':' and '.' may appear.
  if (text.find(':') != std::string::npos) {
    return std::all_of(text.begin(), text.end(), [](char c) {
      return std::isxdigit(static_cast<unsigned char>(c)) || c == ':' || c == '.';
    });
  }
  return std::all_of(text.begin(), text.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '.' || c == '_';
  });
}

// Whether libpq's own reading of a connection string (a URI or key=value) finds a password in
// it. A string libpq cannot read holds none it would use; connecting says what is wrong.
bool HasPassword(const std::string& conninfo) {
  char* error = nullptr;
  // PQconninfoParse returns a keyword array ended by a null keyword, or null when it cannot read
  // the string. It may also allocate an error text, which is freed at once because it is not used.
  PQconninfoOption* options = PQconninfoParse(conninfo.c_str(), &error);
  if (error) PQfreemem(error);
  bool found = false;
  for (PQconninfoOption* o = options; o && o->keyword; ++o) {
    // Only a non-empty password value counts, and the loop still runs to the end of the array.
    if (std::strcmp(o->keyword, "password") == 0 && o->val && *o->val) found = true;
  }
  if (options) PQconninfoFree(options);
  return found;
}

// One parse's state: result, which starts ok, and the saw… fields that record which options and
// positional words appeared, for Check to use.
class CParser {
 public:
  CCliParse result;

  // Only the first failure's message is kept. Returning false lets each caller write "return
  // Fail(...)".
  bool Fail(const std::string& why) {
    result.ok = false;
    if (result.error.empty()) result.error = why;
    return false;
  }

  // One option with its value (hasValue false: none given).
  bool Take(const COptionForm& form, bool hasValue, const std::string& value) {
    CCliOptions& o = result.options;
    // A Value option without a value fails here. An OptionalValue without one goes on.
    if (form.kind == COptionForm::Value && !hasValue) {
      return Fail(Shown(form) + " needs a value");
    }
    if (!form.shortName) return TakeLong(form, value);
    // Every short-form option except -h is recorded, the last one winning, so resend, report,
    // import-log and pool can name it when they refuse short options.
    if (form.shortName != 'h') sawShortOption = Shown(form);
    switch (form.shortName) {
      case 'p':
        if (value.empty()) return Fail("-p/--port needs a device name");
        // Ports keep the order they were given in, and a repeat is refused, so each device appears
        // once.
        for (const std::string& port : o.ports) {
          if (port == value) return Fail("the port " + value + " is given twice");
        }
        o.ports.push_back(value);
        return true;
      case 'b':
        // The text must be a number before the rate is compared. Anything other than 57600 or
        // 115200 fails even though it was stored in baudRate, because the failure ends the parse.
        if (!ReadNumber(value, 0, 1 << 30, o.baudRate) ||
            (o.baudRate != 57600 && o.baudRate != 115200)) {
          return Fail("baud rate \"" + value + "\" is not supported; use 57600 or 115200");
        }
        return true;
      case 'o':
        if (!ReadNumber(value, 1, kMaxTimeoutSeconds, o.timeoutSeconds)) {
          return Fail("the time-out -o must be a whole number of seconds from 1 to " +
                      std::to_string(kMaxTimeoutSeconds) + ", not \"" + value + "\"");
        }
        // Check refuses -o for plan through this mark.
        sawTimeout = true;
        return true;
      case 'r':
        o.reset = true;
        return true;
      case 'c':
        // Continuous mode is set whether or not a pause follows. Without a value, pauseMs keeps
        // whatever it already held.
        o.continuous = true;
        if (hasValue && !ReadNumber(value, 0, kMaxPauseMs, o.pauseMs)) {
          return Fail("the pause of -c must be a whole number of milliseconds from 0 to " +
                      std::to_string(kMaxPauseMs) + ", not \"" + value + "\"");
        }
        return true;
      case 'n':
        // Zero is refused because Check treats a nonzero run count as "-n given".
        if (!ReadNumber(value, 1, 1 << 30, o.runs)) {
          return Fail("the number of runs -n must be a whole number from 1 up, not \"" + value +
                      "\"");
        }
        return true;
      case 'l':
        if (value.empty()) return Fail("-l/--log needs a file name");
        o.logPath = value;
        return true;
      case 'q':
        o.quiet = true;
        return true;
      case 'm':
        if (value == "flash") {
          o.planMode = MODE_FLASH;
        } else if (value == "verify") {
          o.planMode = MODE_VERIFY;
        } else if (value == "erase") {
          o.planMode = MODE_ERASE;
        } else {
          return Fail("the mode -m must be flash, verify or erase, not \"" + value + "\"");
        }
        // Flash, verify and erase refuse -m through this mark.
        sawMode = true;
        return true;
      case 'h':
        o.help = true;
        return true;
      // Reached only by a short letter in kOptionForms that has no case here.
      default:
        return Fail(Shown(form) + " is not known");
    }
  }

  // The options without a short form.
  bool TakeLong(const COptionForm& form, const std::string& value) {
    CCliOptions& o = result.options;
    const std::string name = form.longName;
    // --version goes unrecorded, so it never trips the check of which command a long option
    // belongs to.
    if (name == "version") {
      o.version = true;
      return true;
    }
    // Every other long-only option is recorded, repeats included, for Check and CheckPool.
    sawLongOptions.push_back(name);
    if (name == "pause") {
      // ReadNumber refuses empty text, so "--pause=" fails here with the range message.
      if (!ReadNumber(value, 0, kMaxPauseMs, o.stationPauseMs)) {
        return Fail("the pause --pause must be a whole number of milliseconds from 0 to " +
                    std::to_string(kMaxPauseMs) + ", not \"" + value + "\"");
      }
      return true;
    }
    // "--db=" and similar arrive with hasValue true but an empty value, and this line refuses
    // them.
    if (value.empty()) return Fail(Shown(form) + " needs a value");
    if (name == "allow-host") {
      if (!HostNameText(value)) {
        return Fail("--allow-host takes a name or address without a port, e.g. station-3.local, "
                    "192.0.2.7 or ::1, not \"" + value + "\"");
      }
      // --allow-host is the only long option that accumulates; the others overwrite on repeat.
      o.allowHosts.push_back(value);
      return true;
    }
    if (name == "lease") {
      int lease = 0;
      if (!ReadNumber(value, 1, static_cast<int>(kMaxLeaseSize), lease)) {
        return Fail("the lease --lease must be a whole number of values from 1 to " +
                    std::to_string(kMaxLeaseSize) + ", not \"" + value + "\"");
      }
      o.leaseSize = lease;
      return true;
    }
    if (name == "first" || name == "last") {
      // target refers to the options field itself, and ReadPoolValue writes to it only on success.
      uint64_t& target = name == "first" ? o.poolFirst : o.poolLast;
      if (!ReadPoolValue(value, target)) {
        return Fail("--" + name + " must be a whole number from 0 to " +
                    std::to_string(INT64_MAX) + ", decimal or 0x..., not \"" + value + "\"");
      }
      (name == "first" ? sawFirst : sawLast) = true;
      return true;
    }
    if (name == "listen") {
      o.listen = value;
    } else if (name == "db") {
      o.dbPath = value;
    } else if (name == "factory-db") {
      if (HasPassword(value)) {
        return Fail("--factory-db carries a password, which every user of this machine can read "
                    "in the process list: put it in ~/.pgpass (PGPASSFILE) or a service file "
                    "(PGSERVICEFILE), or the whole connection string in a file only the "
                    "station's user and group may read, named by --factory-db-file FILE");
      }
      o.factoryDb = value;
    } else if (name == "factory-db-file") {
      o.factoryDbFile = value;
    } else if (name == "name") {
      o.stationName = value;
    } else if (name == "since") {
      o.since = value;
    } else if (name == "until") {
      o.until = value;
    } else if (name == "by") {
      o.reportBy = value;
    } else if (name == "serial") {
      o.serial = value;
    } else if (name == "format") {
      o.format = value;
    } else if (name == "station") {
      o.importStation = value;
    } else if (name == "unit-data") {
      o.unitData = value;
    } else if (name == "find") {
      o.find = value;
    } else {
      // token-file is the only Value option not handled above, so it lands here.
      o.tokenFile = value;
    }
    return true;
  }

  bool Positional(const std::string& arg) {
    CCliOptions& o = result.options;
    // The first positional word is always the command. What later words mean depends on which
    // command it was.
    if (o.command == CliCommand::None) {
      if (arg == "flash") {
        o.command = CliCommand::Flash;
      } else if (arg == "verify") {
        o.command = CliCommand::Verify;
      } else if (arg == "erase") {
        o.command = CliCommand::Erase;
      } else if (arg == "plan") {
        o.command = CliCommand::Plan;
      } else if (arg == "station") {
        o.command = CliCommand::Station;
      } else if (arg == "report") {
        o.command = CliCommand::Report;
      } else if (arg == "import-log") {
        o.command = CliCommand::ImportLog;
      } else if (arg == "resend") {
        o.command = CliCommand::Resend;
      } else if (arg == "pool") {
        o.command = CliCommand::Pool;
      } else {
        return Fail("unknown command \"" + arg + "\"; use " + kCommands);
      }
      return true;
    }
    if (o.command == CliCommand::Report) {
      return Fail("report reads the records --db names; \"" + arg + "\" is one argument too many");
    }
    if (o.command == CliCommand::Resend) {
      return Fail("resend works on the records --db names; \"" + arg + "\" is one argument too "
                  "many");
    }
    if (o.command == CliCommand::Pool) {
      // For pool the second word is the action, and only add takes a third word, the pool's name.
      if (o.poolAction.empty()) {
        if (arg != "add" && arg != "list" && arg != "return") {
          return Fail("unknown pool command \"" + arg + "\"; use " + kPoolActions);
        }
        o.poolAction = arg;
        return true;
      }
      if (o.poolAction == "add" && !sawPoolName) {
        if (arg.empty()) return Fail("pool add needs the pool's name, not an empty one");
        o.poolName = arg;
        sawPoolName = true;
        return true;
      }
      return Fail("pool " + o.poolAction + ": \"" + arg + "\" is one argument too many");
    }
    // Every other command takes one further word: the kit, or the log file for import-log. An
    // empty word still counts as given, and Check refuses it.
    if (!sawKit) {
      o.kit = arg;
      sawKit = true;
      return true;
    }
    return Fail(std::string(o.command == CliCommand::ImportLog ? "one log file only"
                                                               : "one flash description only") +
                "; \"" + arg + "\" is one too many");
  }

  // The rules between options, once all are read.
  bool Check() {
    const CCliOptions& o = result.options;
    // The rules run in a fixed order and the first broken one is reported. Pool leaves early for
    // CheckPool, and the kit and port rules come last.
    if (o.command == CliCommand::None) return Fail(std::string("no command; use ") + kCommands);
    // CommandMode reads -m for plan and station. For example, "plan -m verify --unit-data F" fails
    // with "-m flash, not -m verify".
    if (!o.unitData.empty() && CommandMode(o) != MODE_FLASH) {
      return Fail("--unit-data writes a block into every display, so it needs Flash mode; " +
                  std::string(o.command == CliCommand::Verify  ? "verify writes nothing"
                              : o.command == CliCommand::Erase ? "erase writes nothing"
                                                               : "-m flash, not -m " +
                                                                     ModeText(o.planMode)));
    }
    // A long option that fits no other command is still refused here with an empty owner list. For
    // example, --since given to flash gives "--since belongs to report".
    for (const std::string& name : sawLongOptions) {
      if (LongOptionFits(name, o.command)) continue;
      std::vector<const char*> owners;
      const std::pair<CliCommand, const char*> commands[] = {
          {CliCommand::Station, "station"}, {CliCommand::Report, "report"},
          {CliCommand::ImportLog, "import-log"}, {CliCommand::Resend, "resend"},
          {CliCommand::Pool, "pool"}, {CliCommand::Flash, "flash"},
          {CliCommand::Plan, "plan"},
      };
      for (const auto& [command, shown] : commands) {
        if (LongOptionFits(name, command)) owners.push_back(shown);
      }
      std::string listed;
      for (size_t i = 0; i < owners.size(); ++i) {
        // The first owner has no separator, the last is joined with " and ", and the rest with ",
        // ". So three owners read "a, b and c".
        listed += (i == 0 ? "" : i + 1 == owners.size() ? " and " : ", ") + std::string(owners[i]);
      }
      return Fail("--" + name + " belongs to " + listed);
    }
    // Pool leaves for its own rules before the kit and port rules, which do not apply to it.
    if (o.command == CliCommand::Pool) return CheckPool();
    if (o.command == CliCommand::Report && !o.find.empty() && !o.serial.empty()) {
      return Fail("--serial and --find both pick units; give one");
    }
    // --db beside flash or plan only names the pools that --unit-data draws from.
    if ((o.command == CliCommand::Flash || o.command == CliCommand::Plan) && !o.dbPath.empty() &&
        o.unitData.empty()) {
      return Fail(std::string("--db with ") + (o.command == CliCommand::Flash ? "flash" : "plan") +
                  " names the records the pools of --unit-data draw from; give --unit-data as "
                  "well");
    }
    if (o.command == CliCommand::Resend) {
      if (!sawShortOption.empty()) return Fail(sawShortOption + " has no meaning with resend");
      if (o.dbPath.empty()) {
        return Fail("resend needs the station's records: --db FILE (the units the factory "
                    "database refused wait there again)");
      }
      return true;
    }
    if (o.command == CliCommand::Report || o.command == CliCommand::ImportLog) {
      const char* command = o.command == CliCommand::Report ? "report" : "import-log";
      if (!sawShortOption.empty()) {
        return Fail(sawShortOption + " has no meaning with " + command);
      }
      if (o.dbPath.empty()) {
        return Fail(std::string(command) +
                    " needs the records: --db FILE (a station's) or --db postgresql://... "
                    "(the factory's)");
      }
      if (o.command == CliCommand::ImportLog && (!sawKit || o.kit.empty())) {
        return Fail("no log file given (the CSV a Windows line's Brennix.exe -l writes)");
      }
      return true;
    }
    // From here the command is flash, verify, erase, plan or station, and each needs a kit path
    // that is not empty.
    if (!sawKit || o.kit.empty()) return Fail("no flash description (KIT.inf) given");
    if (o.command == CliCommand::Station) {
      if (o.ports.empty()) {
        return Fail("no head; name each head's serial device with -p, e.g. -p /dev/ttyUSB0");
      }
      if (o.continuous) {
        return Fail("station runs display after display; --pause sets the wait, not -c");
      }
      if (o.runs != 0) return Fail("station runs until it is stopped; -n has no meaning with it");
      if (o.quiet) {
        return Fail("station shows no progress on the console; -q has no meaning with it");
      }
      if (!o.factoryDb.empty() && !o.factoryDbFile.empty()) {
        return Fail("--factory-db and --factory-db-file name the factory database twice; "
                    "give one");
      }
      // --lease is looked up among the recorded names, because leaseSize alone cannot show whether
      // the option was given.
      if (o.unitData.empty() &&
          std::find(sawLongOptions.begin(), sawLongOptions.end(), "lease") !=
              sawLongOptions.end()) {
        return Fail("--lease sizes the refills of the pools --unit-data draws from; give "
                    "--unit-data as well");
      }
      return true;
    }
    if (o.command == CliCommand::Plan) {
      if (o.ports.size() > 1) return Fail("plan shows one port; give -p at most once");
      if (o.continuous) return Fail("plan makes no run; -c has no meaning with it");
      if (o.runs != 0) return Fail("plan makes no run; -n has no meaning with it");
      if (sawTimeout) return Fail("plan makes no run; -o has no meaning with it");
      if (!o.logPath.empty()) return Fail("plan makes no run; -l has no meaning with it");
      return true;
    }
    // Only flash, verify and erase get this far, and each fixes its own mode.
    if (sawMode) {
      return Fail("-m belongs to plan and station; flash, verify and erase name their mode");
    }
    if (o.ports.empty()) return Fail("no port; name the serial device with -p, e.g. -p /dev/ttyUSB0");
    // A run count without -c is refused, so -n only ever limits continuous runs.
    if (o.runs != 0 && !o.continuous) return Fail("-n counts continuous runs; give -c as well");
    return true;
  }

  // The rules of pool's sub-commands.
  bool CheckPool() {
    const CCliOptions& o = result.options;
    // Pool takes no option with a short form.
    if (!sawShortOption.empty()) return Fail(sawShortOption + " has no meaning with pool");
    if (o.poolAction.empty()) return Fail(std::string("pool needs a command: ") + kPoolActions);
    const std::string command = "pool " + o.poolAction;
    if (o.dbPath.empty()) {
      // Only pool return is told to use a station's file. add and list also accept a factory URI.
      return Fail(command + " needs the records: --db FILE (a station's)" +
                  (o.poolAction == "return" ? std::string()
                                            : " or --db postgresql://... (the factory's)"));
    }
    const bool factory = !o.factoryDb.empty() || !o.factoryDbFile.empty();
    auto given = [this](const char* name) {
      return std::find(sawLongOptions.begin(), sawLongOptions.end(), name) !=
             sawLongOptions.end();
    };
    // Each action refuses options that belong to the others before its own needs are checked.
    if (o.poolAction != "add" && (sawFirst || sawLast)) {
      return Fail(std::string("--") + (sawFirst ? "first" : "last") + " belongs to pool add");
    }
    if (o.poolAction != "list" && given("format")) return Fail("--format belongs to pool list");
    // The message names --factory-db first, then --factory-db-file, then --name, whichever was
    // given.
    if (o.poolAction != "return" && (factory || given("name"))) {
      return Fail(std::string("--") +
                  (!o.factoryDb.empty()       ? "factory-db"
                   : !o.factoryDbFile.empty() ? "factory-db-file"
                                              : "name") +
                  " belongs to pool return");
    }
    if (o.poolAction == "add") {
      if (!sawPoolName) return Fail("pool add needs the pool's name: pool add NAME --first N --last N");
      if (!sawFirst || !sawLast) {
        return Fail("pool add needs the range: --first N --last N (decimal or 0x...)");
      }
      // Both ends are unsigned, and an equal pair is a one-value range.
      if (o.poolFirst > o.poolLast) return Fail("pool add: --first is above --last");
      return true;
    }
    if (o.poolAction == "list") {
      // format is compared directly, so any default it has must come from outside this file.
      if (o.format != "text" && o.format != "json") {
        return Fail("pool list: --format must be text or json, not \"" + o.format + "\"");
      }
      return true;
    }
    // Only return gets here.
    if (!o.factoryDb.empty() && !o.factoryDbFile.empty()) {
      return Fail("--factory-db and --factory-db-file name the factory database twice; give one");
    }
    if (!factory) {
      return Fail("pool return gives the station's free values back to the factory: "
                  "--factory-db URI or --factory-db-file FILE");
    }
    return true;
  }

  // sawKit tells a missing kit from an empty one. sawPoolName does the same for pool add's name.
  bool sawKit = false;
  bool sawPoolName = false;
  bool sawFirst = false;
  bool sawLast = false;
  bool sawTimeout = false;
  bool sawMode = false;
  std::vector<std::string> sawLongOptions;  // the long-only options given (--version aside)
  std::string sawShortOption;               // the last option with a short form, as shown
};

}  // namespace

// The mode a command runs in: plan and station take -m's planMode, verify and erase their own
// modes, and every other command Flash.
int CommandMode(const CCliOptions& options) {
  switch (options.command) {
    case CliCommand::Verify:
      return MODE_VERIFY;
    case CliCommand::Erase:
      return MODE_ERASE;
    case CliCommand::Plan:
    case CliCommand::Station:
      return options.planMode;
    default:
      return MODE_FLASH;
  }
}

CCliParse ParseCliOptions(const std::vector<std::string>& args) {
  CParser parser;
  // ok starts true because Fail only ever clears it. The loop ends at the first failure.
  parser.result.ok = true;
  bool optionsEnded = false;
  for (size_t i = 0; i < args.size() && parser.result.ok; ++i) {
    const std::string& arg = args[i];
    // After "--", every word is positional. So are "", "-" and anything that does not start with
    // '-'.
    if (optionsEnded || arg.size() < 2 || arg[0] != '-') {
      parser.Positional(arg);
      continue;
    }
    if (arg == "--") {
      optionsEnded = true;
      continue;
    }
    if (arg[1] == '-') {
      const size_t equals = arg.find('=');
      // The name stops before any '=', so "--log=a.csv" looks up "log" and passes "a.csv".
      const std::string name = arg.substr(2, equals == std::string::npos ? std::string::npos
                                                                          : equals - 2);
      const COptionForm* form = FindLong(name);
      if (!form) {
        parser.Fail("unknown option \"" + arg + "\"");
        break;
      }
      if (equals != std::string::npos) {
        if (form->kind == COptionForm::Flag) {
          parser.Fail(Shown(*form) + " takes no value");
          break;
        }
        parser.Take(*form, true, arg.substr(equals + 1));
      } else if (form->kind == COptionForm::Value && i + 1 < args.size()) {
        parser.Take(*form, true, args[++i]);
      } else {
        // Flags, an OptionalValue without '=', and a Value option at the very end come here. The
        // last of these then fails in Take.
        parser.Take(*form, false, std::string());
      }
      continue;
    }
    // A group of short options: flags, then at most one option with a value, which takes the
    // rest of the group or the next argument.
    for (size_t j = 1; j < arg.size() && parser.result.ok; ++j) {
      const COptionForm* form = FindShort(arg[j]);
      if (!form) {
        parser.Fail(std::string("unknown option \"-") + arg[j] + "\"");
        break;
      }
      if (form->kind == COptionForm::Flag) {
        parser.Take(*form, false, std::string());
        continue;
      }
      const std::string rest = arg.substr(j + 1);
      if (!rest.empty()) {
        parser.Take(*form, true, rest);
      } else if (form->kind == COptionForm::Value && i + 1 < args.size()) {
        parser.Take(*form, true, args[++i]);
      } else {
        parser.Take(*form, false, std::string());
      }
      // An option with a value, or an OptionalValue without one, ends the group.
      break;
    }
  }
  // -h and --version skip Check, so they succeed even without a command.
  if (parser.result.ok && !parser.result.options.help && !parser.result.options.version) {
    parser.Check();
  }
  return parser.result;
}

bool LoadFactoryDbFile(const std::string& path, std::string& conninfo, std::string& why) {
  // conninfo is cleared first, so any failure leaves it empty. why carries the reason.
  conninfo.clear();
  const std::string what = "the factory database file " + path;
  std::string text;
  // The text joined after the file's name is added to ReadPrivateFile's complaint about the file's
  // access.
  if (!ReadPrivateFile(path, what,
                       ", and it may hold the database's password: chmod 640 " + path,
                       std::string(), text, why)) {
    return false;
  }
  const char* const blanks = " \t\r\n";
  const size_t first = text.find_first_not_of(blanks);
  if (first == std::string::npos) {
    why = what + " is empty; write the libpq URI or key=value string in it";
    return false;
  }
  // Blanks are trimmed at both ends: for "  abc\n", first is 2 and the last non-blank is 4, so 3
  // characters, "abc", remain.
  conninfo = text.substr(first, text.find_last_not_of(blanks) - first + 1);
  return true;
}

std::string CliHelpText() {
  // The usage code is appended from kExitUsage, so the help text shows the same number the program
  // exits with.
  return std::string(
             "Usage: brennix flash|verify|erase [options] KIT.inf   one run of a flash kit, per port\n"
             "       brennix flash --unit-data FILE [--db FILE] [options] KIT.inf\n"
             "                                                 and a block of per-unit data\n"
             "       brennix plan [-p DEVICE] [-b N] [-r] [-m MODE] KIT.inf\n"
             "              [--unit-data FILE [--db FILE|URI]]\n"
             "                                                 the pre-flight plan; no port is opened\n"
             "       brennix station -p DEVICE [-p DEVICE]... [options] KIT.inf\n"
             "                                                 a line station: display after display\n"
             "                                                 on every head, a page, an API, records\n"
             "       brennix report --db FILE|URI [--since DATE] [--until DATE]\n"
             "              [--by kit|station|head|day|hour] [--serial S | --find TEXT]\n"
             "              [--format text|csv|json]\n"
             "                                                 yield from the unit records\n"
             "       brennix import-log FILE.csv --db FILE|URI [--station NAME (default: import)]\n"
             "                                                 a Windows line's log into the records\n"
             "       brennix resend --db FILE                  units the factory database refused\n"
             "                                                 wait in the outbox again\n"
             "       brennix pool add NAME --first N --last N --db FILE|URI\n"
             "                                                 a range of values for a pool\n"
             "       brennix pool list --db FILE|URI [--format text|json]\n"
             "                                                 the pools, free, leased, in use, spent\n"
             "       brennix pool return --db FILE (--factory-db URI | --factory-db-file F)\n"
             "              [--name STATION]                   a station's free values back to\n"
             "                                                 the factory\n"
             "\n"
             "Flashes a display's firmware over a serial line: reads the flash description (.inf)\n"
             "and its firmware files as the Brennix window does, and sends each image to the\n"
             "display's boot loader.\n"
             "\n"
             "  -p, --port DEVICE      serial device (/dev/ttyUSB0, /dev/ttyACM0, a pty); repeat it\n"
             "                         to flash several lines at once (a gang)\n"
             "  -b, --baud N           57600 or 115200 (default 115200)\n"
             "  -o, --timeout SECONDS  longest wait for the target's handshake and for its result\n"
             "                         line, 1 to 86400 (default: no limit for the handshake,\n"
             "                         3000 s for the result line)\n"
             "  -r, --reset            ask the target to reset after the download (without it the\n"
             "                         description's RESET line decides)\n"
             "  -c, --continuous[=MS]  after each run wait MS (default 3000), then flash the next\n"
             "                         display on that port; Ctrl-C ends cleanly\n"
             "  -n, --runs N           with -c: stop after N runs per port\n"
             "  -l, --log FILE.csv     append to the production log (the window's columns; shared\n"
             "                         safely with other processes)\n"
             "  -q, --quiet            no progress, only the result lines\n"
             "  -m, --mode MODE        plan and station: flash (default), verify or erase\n"
             "      --unit-data FILE   flash, station and plan, Flash mode only: write one more\n"
             "                         item, a block of per-unit data (serial, MAC...) that the\n"
             "                         JSON FILE lays out, its values drawn from pools\n"
             "      --db FILE          flash with --unit-data: the records file whose pools the\n"
             "                         values come from (a passed unit spends them, another run\n"
             "                         gives them back); plan: a file or URI whose pools it shows\n"
             "\n"
             "Station (a head per -p; -b, -r, -l as above; a head waits for a display without\n"
             "limit, and -o is the longest a display that answered may stay silent):\n"
             "      --pause MS         after a unit, wait MS before looking for the next display\n"
             "                         (default 3000)\n"
             "      --listen ADDR:PORT the page and the API (default 127.0.0.1:8080; port 0 takes\n"
             "                         a free port)\n"
             "      --db FILE          the unit records, SQLite (default: the service's state\n"
             "                         folder, else ./brennix-station.db)\n"
             "      --token-file FILE  bearer tokens that may change the station, one per line;\n"
             "                         without it nothing can be changed (mode 600)\n"
             "      --factory-db URI   send every unit on to the factory's PostgreSQL (a libpq\n"
             "                         URI); the records stay the outbox while it is away; no\n"
             "                         password here: ~/.pgpass, a service file, or:\n"
             "      --factory-db-file FILE\n"
             "                         the factory's connection string read from FILE (mode 640)\n"
             "      --name NAME        the station's name in its records (default: host name)\n"
             "      --lease N          with --unit-data: the values a pool's reserve takes at\n"
             "                         once when half of them are used, leased from the factory\n"
             "                         or drawn from the records' own ranges (1 to 100000,\n"
             "                         default 100)\n"
             "      --allow-host NAME  a name the page may be reached by besides the listening\n"
             "                         address and localhost (repeatable); requests for other\n"
             "                         names are refused (421)\n"
             "  SIGTERM or Ctrl-C ends the station with 0; a unit in progress is cancelled.\n"
             "\n"
             "Pools (numbers decimal or 0x..., 0 to 9223372036854775807):\n"
             "      --first N, --last N  pool add: the range, both ends in it; a range that\n"
             "                         overlaps one of the pool's is refused (exit 3)\n"
             "      --format json      pool list: a JSON list of {name, ranges, free, leased,\n"
             "                         in_use, spent}\n"
             "      --name STATION     pool return: the station the values were leased to\n"
             "                         (default: host name)\n"
             "      --find TEXT        report: the units whose serial or any unit data field is\n"
             "                         TEXT (a MAC in any usual spelling)\n"
             "  -h, --help             this text\n"
             "      --version          the program's version\n"
             "\n"
             "Result lines (one per file) and one summary line per port go to standard output;\n"
             "complaints about the command line or the kit go to standard error.\n"
             "\n"
             "Exit codes (with several ports: the code of the first port, in the order given,\n"
             "that failed; per port the first failure's code stays):\n"
             "  0    every file of every run succeeded (plan: ready to flash)\n"
             "  255  a target's result line did not say \"success\"\n"
             "  3    the run could not start: description invalid, conflicts (answered No),\n"
             "       a firmware file that fails its check, or nothing to flash; a unit data\n"
             "       file that is wrong, or a pool missing; records that cannot be opened;\n"
             "       pool add: the range overlaps\n"
             "  4    a port could not be opened (missing, busy, no permission)\n"
             "  5    a firmware file could not be read or is not valid\n"
             "  6    a transfer failed without a result line\n"
             "  7    cancelled by Ctrl-C (SIGINT) or SIGTERM during a run; with -c and no -n,\n"
             "       Ctrl-C while a port waits for its next display ends that port cleanly\n"
             "  8    the target did not answer within -o\n"
             "  9    the port stopped working during a run (device gone, line hung up)\n"
             "  ") +
         std::to_string(kExitUsage) + "   the command line cannot be run (usage)\n";
}
