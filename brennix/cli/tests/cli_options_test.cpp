// The command line of `brennix` as a table: each row an argv and what it must give, or the
// start of the complaint it must give.
#include "brennix/cli/cli_options.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

using Args = std::vector<std::string>;

struct CGoodCase {
  Args args;
  CliCommand command;
  std::vector<std::string> ports;
  int baud;
  int timeout;
  bool continuous;
  int pauseMs;
  int runs;
  bool reset;
  bool quiet;
  std::string log;
  int mode;
};

TEST(CliOptions, GoodCommandLines) {
  const std::vector<CGoodCase> cases = {
      {{"flash", "-p", "/dev/ttyUSB0", "kit.inf"}, CliCommand::Flash, {"/dev/ttyUSB0"}, 115200,
       -1, false, 3000, 0, false, false, "", MODE_FLASH},
      // Options after the kit, attached values, long forms with = and with a blank.
      {{"verify", "kit.inf", "-p/dev/a", "--port=/dev/b", "--baud", "57600", "-o30"},
       CliCommand::Verify, {"/dev/a", "/dev/b"}, 57600, 30, false, 3000, 0, false, false, "",
       MODE_VERIFY},
      // -c without a value keeps 3000 ms, and the next argument is not taken as its value.
      {{"erase", "-c", "-p", "/dev/a", "-n", "2", "kit.inf"}, CliCommand::Erase, {"/dev/a"},
       115200, -1, true, 3000, 2, false, false, "", MODE_ERASE},
      {{"flash", "-c500", "-p", "/dev/a", "kit.inf"}, CliCommand::Flash, {"/dev/a"}, 115200, -1,
       true, 500, 0, false, false, "", MODE_FLASH},
      {{"flash", "--continuous=0", "--runs=3", "-p", "/dev/a", "kit.inf"}, CliCommand::Flash,
       {"/dev/a"}, 115200, -1, true, 0, 3, false, false, "", MODE_FLASH},
      // Grouped flags, a value at the end of the group, -- before a kit that starts with '-'.
      {{"flash", "-qrl", "line.csv", "-p", "/dev/a", "--", "-odd.inf"}, CliCommand::Flash,
       {"/dev/a"}, 115200, -1, false, 3000, 0, true, true, "line.csv", MODE_FLASH},
      {{"flash", "--reset", "--quiet", "--log", "x.csv", "--timeout=86400", "-p", "/dev/a",
        "k.inf"},
       CliCommand::Flash, {"/dev/a"}, 115200, 86400, false, 3000, 0, true, true, "x.csv",
       MODE_FLASH},
      // The plan needs no port, takes a mode and -r.
      {{"plan", "kit.inf"}, CliCommand::Plan, {}, 115200, -1, false, 3000, 0, false, false, "",
       MODE_FLASH},
      {{"plan", "-m", "erase", "-r", "-p", "/dev/a", "-b", "57600", "kit.inf"}, CliCommand::Plan,
       {"/dev/a"}, 57600, -1, false, 3000, 0, true, false, "", MODE_ERASE},
  };
  for (const CGoodCase& c : cases) {
    std::string shown;
    for (const std::string& a : c.args) shown += a + " ";
    const CCliParse parse = ParseCliOptions(c.args);
    ASSERT_TRUE(parse.ok) << shown << ": " << parse.error;
    const CCliOptions& o = parse.options;
    EXPECT_EQ(o.command, c.command) << shown;
    EXPECT_EQ(o.ports, c.ports) << shown;
    EXPECT_EQ(o.baudRate, c.baud) << shown;
    EXPECT_EQ(o.timeoutSeconds, c.timeout) << shown;
    EXPECT_EQ(o.continuous, c.continuous) << shown;
    EXPECT_EQ(o.pauseMs, c.pauseMs) << shown;
    EXPECT_EQ(o.runs, c.runs) << shown;
    EXPECT_EQ(o.reset, c.reset) << shown;
    EXPECT_EQ(o.quiet, c.quiet) << shown;
    EXPECT_EQ(o.logPath, c.log) << shown;
    EXPECT_EQ(CommandMode(o), c.mode) << shown;
    EXPECT_FALSE(o.kit.empty()) << shown;
  }
}

TEST(CliOptions, KitIsTheFirstArgumentAfterTheCommand) {
  const CCliParse parse = ParseCliOptions({"-p", "/dev/a", "flash", "--", "-odd.inf"});
  ASSERT_TRUE(parse.ok) << parse.error;
  EXPECT_EQ(parse.options.kit, "-odd.inf");
}

TEST(CliOptions, BadCommandLinesSayWhy) {
  const std::vector<std::pair<Args, std::string>> cases = {
      {{}, "no command"},
      {{"burn", "kit.inf"}, "unknown command \"burn\""},
      {{"flash", "-p", "/dev/a"}, "no flash description"},
      {{"flash", "kit.inf"}, "no port"},
      {{"flash", "-p", "/dev/a", "a.inf", "b.inf"}, "one flash description only"},
      {{"flash", "-x", "-p", "/dev/a", "kit.inf"}, "unknown option \"-x\""},
      {{"flash", "--speed=9", "-p", "/dev/a", "kit.inf"}, "unknown option \"--speed=9\""},
      {{"flash", "-b", "9600", "-p", "/dev/a", "kit.inf"}, "baud rate \"9600\" is not supported"},
      {{"flash", "-b115200x", "-p", "/dev/a", "kit.inf"}, "baud rate \"115200x\""},
      {{"flash", "-p", "/dev/a", "kit.inf", "-b"}, "-b/--baud needs a value"},
      {{"flash", "-o0", "-p", "/dev/a", "kit.inf"}, "the time-out -o must be"},
      {{"flash", "-o86401", "-p", "/dev/a", "kit.inf"}, "the time-out -o must be"},
      {{"flash", "-o", "-5", "-p", "/dev/a", "kit.inf"}, "the time-out -o must be"},
      {{"flash", "-cx", "-p", "/dev/a", "kit.inf"}, "the pause of -c must be"},
      {{"flash", "--continuous=-1", "-p", "/dev/a", "kit.inf"}, "the pause of -c must be"},
      {{"flash", "-n", "2", "-p", "/dev/a", "kit.inf"}, "-n counts continuous runs"},
      {{"flash", "-c", "-n", "0", "-p", "/dev/a", "kit.inf"}, "the number of runs -n"},
      {{"flash", "-p", "/dev/a", "-p", "/dev/a", "kit.inf"}, "the port /dev/a is given twice"},
      {{"flash", "--reset=1", "-p", "/dev/a", "kit.inf"}, "-r/--reset takes no value"},
      {{"flash", "-m", "verify", "-p", "/dev/a", "kit.inf"}, "-m belongs to plan"},
      {{"plan", "-m", "burn", "kit.inf"}, "the mode -m must be"},
      {{"plan", "-p", "/dev/a", "-p", "/dev/b", "kit.inf"}, "plan shows one port"},
      {{"plan", "-c", "kit.inf"}, "plan makes no run; -c"},
      {{"plan", "-o", "5", "kit.inf"}, "plan makes no run; -o"},
      {{"plan", "-l", "x.csv", "kit.inf"}, "plan makes no run; -l"},
      {{"station", "kit.inf"}, "no head"},
      {{"station", "-c", "-p", "/dev/a", "kit.inf"}, "station runs display after display"},
      {{"station", "-q", "-p", "/dev/a", "kit.inf"}, "station shows no progress"},
      {{"station", "--pause=-1", "-p", "/dev/a", "kit.inf"}, "the pause --pause must be"},
      {{"station", "--listen=", "-p", "/dev/a", "kit.inf"}, "--listen needs a value"},
      {{"station", "-p", "/dev/a", "kit.inf", "--db"}, "--db needs a value"},
      {{"flash", "--listen", "0.0.0.0:80", "-p", "/dev/a", "kit.inf"},
       "--listen belongs to station"},
      {{"plan", "--token-file", "t", "kit.inf"}, "--token-file belongs to station"},
      {{"flash", "--factory-db=x", "-p", "/dev/a", "kit.inf"}, "--factory-db belongs to station"},
      {{"station", "--name=", "-p", "/dev/a", "kit.inf"}, "--name needs a value"},
      {{"station", "--allow-host", "station-3:8080", "-p", "/dev/a", "kit.inf"},
       "--allow-host takes a name or address without a port"},
      {{"station", "--allow-host=[::1]:8080", "-p", "/dev/a", "kit.inf"},
       "--allow-host takes a name or address without a port"},
      {{"station", "--allow-host=a/b", "-p", "/dev/a", "kit.inf"},
       "--allow-host takes a name or address without a port"},
      {{"flash", "--allow-host=x", "-p", "/dev/a", "kit.inf"}, "--allow-host belongs to station"},
      {{"report"}, "report needs the records"},
      {{"report", "--db", "u.db", "kit.inf"}, "report reads the records --db names"},
      {{"report", "--db", "u.db", "-p", "/dev/a"}, "-p/--port has no meaning with report"},
      {{"report", "--db", "u.db", "--station=x"}, "--station belongs to import-log"},
      {{"import-log", "--db", "u.db"}, "no log file given"},
      {{"import-log", "line.csv"}, "import-log needs the records"},
      {{"import-log", "a.csv", "b.csv", "--db", "u.db"}, "one log file only"},
      {{"import-log", "a.csv", "--db", "u.db", "--by", "kit"}, "--by belongs to report"},
      {{"station", "--since=2026-12-01", "-p", "/dev/a", "kit.inf"}, "--since belongs to report"},
      {{"resend"}, "resend needs the station's records"},
      {{"resend", "--db", "u.db", "more"}, "resend works on the records --db names"},
      {{"resend", "--db", "u.db", "--by", "kit"}, "--by belongs to report"},
      {{"resend", "--db", "u.db", "-q"}, "-q/--quiet has no meaning with resend"},
      {{"station", "--factory-db=postgresql://f/u", "--factory-db-file=/etc/f", "-p", "/dev/a",
        "kit.inf"},
       "--factory-db and --factory-db-file name the factory database twice"},
      {{"report", "--db", "u.db", "--factory-db-file", "f"}, "--factory-db-file belongs to station"},
      // Unit data writes, so only Flash mode takes it.
      {{"verify", "--unit-data", "u.json", "-p", "/dev/a", "kit.inf"},
       "--unit-data writes a block into every display, so it needs Flash mode; verify"},
      {{"erase", "--unit-data=u.json", "-p", "/dev/a", "kit.inf"},
       "--unit-data writes a block into every display, so it needs Flash mode; erase"},
      {{"plan", "-m", "verify", "--unit-data", "u.json", "kit.inf"},
       "--unit-data writes a block into every display, so it needs Flash mode; -m flash"},
      {{"station", "-m", "erase", "--unit-data", "u.json", "-p", "/dev/a", "kit.inf"},
       "--unit-data writes a block into every display, so it needs Flash mode; -m flash"},
      {{"report", "--db", "u.db", "--unit-data", "u.json"},
       "--unit-data belongs to station, flash and plan"},
      {{"flash", "--db", "u.db", "-p", "/dev/a", "kit.inf"}, "--db with flash names the records"},
      {{"plan", "--db", "u.db", "kit.inf"}, "--db with plan names the records"},
      {{"verify", "--db", "u.db", "-p", "/dev/a", "kit.inf"}, "--db belongs to station"},
      {{"station", "--lease", "0", "--unit-data", "u.json", "-p", "/dev/a", "kit.inf"},
       "the lease --lease must be"},
      {{"station", "--lease", "100001", "--unit-data", "u.json", "-p", "/dev/a", "kit.inf"},
       "the lease --lease must be"},
      {{"station", "--lease", "50", "-p", "/dev/a", "kit.inf"}, "--lease sizes the refills"},
      {{"flash", "--lease", "50", "--unit-data", "u.json", "-p", "/dev/a", "kit.inf"},
       "--lease belongs to station"},
      {{"report", "--db", "u.db", "--serial", "a", "--find", "b"}, "--serial and --find"},
      {{"flash", "--find", "x", "-p", "/dev/a", "kit.inf"}, "--find belongs to report"},
      // pool and its sub-commands.
      {{"pool"}, "pool needs a command"},
      {{"pool", "take", "--db", "u.db"}, "unknown pool command \"take\""},
      {{"pool", "list"}, "pool list needs the records"},
      {{"pool", "add", "sn", "--first", "1", "--last", "9"}, "pool add needs the records"},
      {{"pool", "add", "--first", "1", "--last", "9", "--db", "u.db"}, "pool add needs the pool's name"},
      {{"pool", "add", "sn", "--first", "1", "--db", "u.db"}, "pool add needs the range"},
      {{"pool", "add", "sn", "--first", "9", "--last", "1", "--db", "u.db"},
       "pool add: --first is above --last"},
      {{"pool", "add", "sn", "mac", "--first", "1", "--last", "9", "--db", "u.db"},
       "pool add: \"mac\" is one argument too many"},
      {{"pool", "add", "sn", "--first", "-1", "--last", "9", "--db", "u.db"}, "--first must be"},
      {{"pool", "add", "sn", "--first", "1", "--last", "9223372036854775808", "--db", "u.db"},
       "--last must be"},
      {{"pool", "add", "sn", "--first", "0x", "--last", "9", "--db", "u.db"}, "--first must be"},
      {{"pool", "add", "sn", "--first", "0x-1", "--last", "9", "--db", "u.db"}, "--first must be"},
      {{"pool", "add", "sn", "--first", "1x", "--last", "9", "--db", "u.db"}, "--first must be"},
      {{"pool", "add", "sn", "--first", " 1", "--last", "9", "--db", "u.db"}, "--first must be"},
      {{"pool", "add", "sn", "--first", "+1", "--last", "9", "--db", "u.db"}, "--first must be"},
      {{"pool", "list", "--db", "u.db", "--first", "1"}, "--first belongs to pool add"},
      {{"pool", "list", "--db", "u.db", "--format", "csv"}, "pool list: --format must be"},
      {{"pool", "add", "sn", "--first", "1", "--last", "2", "--db", "u.db", "--format", "json"},
       "--format belongs to pool list"},
      {{"pool", "list", "--db", "u.db", "--name", "s"}, "--name belongs to pool return"},
      {{"pool", "list", "--db", "u.db", "-p", "/dev/a"}, "-p/--port has no meaning with pool"},
      {{"pool", "return", "--db", "u.db"}, "pool return gives the station's free values back"},
      {{"pool", "return", "--db", "u.db", "--factory-db", "postgresql://f/u", "--factory-db-file",
        "f"},
       "--factory-db and --factory-db-file name the factory database twice"},
      {{"pool", "return", "--factory-db", "postgresql://f/u"}, "pool return needs the records"},
      {{"pool", "list", "--db", "u.db", "--since", "2026-12-01"}, "--since belongs to report"},
  };
  for (const auto& [args, start] : cases) {
    std::string shown;
    for (const std::string& a : args) shown += a + " ";
    const CCliParse parse = ParseCliOptions(args);
    EXPECT_FALSE(parse.ok) << shown;
    EXPECT_EQ(parse.error.rfind(start, 0), 0u) << shown << "gave: " << parse.error;
  }
}

TEST(CliOptions, StationTakesItsOwnOptionsAndThoseOfARun) {
  const CCliParse plain = ParseCliOptions({"station", "-p", "/dev/a", "-p", "/dev/b", "kit.inf"});
  ASSERT_TRUE(plain.ok) << plain.error;
  EXPECT_EQ(plain.options.command, CliCommand::Station);
  EXPECT_EQ(plain.options.ports, (std::vector<std::string>{"/dev/a", "/dev/b"}));
  EXPECT_EQ(plain.options.stationPauseMs, 3000);
  EXPECT_EQ(plain.options.listen, "127.0.0.1:8080");
  EXPECT_EQ(plain.options.dbPath, "");
  EXPECT_EQ(plain.options.tokenFile, "");
  EXPECT_EQ(CommandMode(plain.options), MODE_FLASH);

  const CCliParse full = ParseCliOptions(
      {"station", "-m", "verify", "-b57600", "-o", "20", "-r", "--pause", "0", "--listen=[::1]:0",
       "--db", "/var/lib/x/units.db", "--token-file=/etc/t", "-l", "line.csv", "-p", "/dev/a",
       "--factory-db", "postgresql://factory/units", "--name=line-3", "--allow-host",
       "station-3.line", "--allow-host=192.0.2.7", "--allow-host", "[2001:db8::7]", "kit.inf"});
  ASSERT_TRUE(full.ok) << full.error;
  const CCliOptions& o = full.options;
  EXPECT_EQ(CommandMode(o), MODE_VERIFY);
  EXPECT_EQ(o.baudRate, 57600);
  EXPECT_EQ(o.timeoutSeconds, 20);
  EXPECT_TRUE(o.reset);
  EXPECT_EQ(o.stationPauseMs, 0);
  EXPECT_EQ(o.listen, "[::1]:0");
  EXPECT_EQ(o.dbPath, "/var/lib/x/units.db");
  EXPECT_EQ(o.tokenFile, "/etc/t");
  EXPECT_EQ(o.logPath, "line.csv");
  EXPECT_EQ(o.factoryDb, "postgresql://factory/units");
  EXPECT_EQ(o.stationName, "line-3");
  EXPECT_EQ(o.allowHosts,
            (std::vector<std::string>{"station-3.line", "192.0.2.7", "[2001:db8::7]"}));
  EXPECT_TRUE(plain.options.allowHosts.empty());
}

TEST(CliOptions, ReportAndImportLogReadTheRecordsTheyAreGiven) {
  const CCliParse report = ParseCliOptions({"report", "--db", "postgresql://f/units", "--since",
                                            "2026-12-01", "--until=2026-12-08", "--by", "head",
                                            "--format", "json"});
  ASSERT_TRUE(report.ok) << report.error;
  EXPECT_EQ(report.options.command, CliCommand::Report);
  EXPECT_EQ(report.options.dbPath, "postgresql://f/units");
  EXPECT_EQ(report.options.since, "2026-12-01");
  EXPECT_EQ(report.options.until, "2026-12-08");
  EXPECT_EQ(report.options.reportBy, "head");
  EXPECT_EQ(report.options.format, "json");
  const CCliParse serial = ParseCliOptions({"report", "--db=u.db", "--serial", "KVT-0042"});
  ASSERT_TRUE(serial.ok) << serial.error;
  EXPECT_EQ(serial.options.serial, "KVT-0042");
  EXPECT_EQ(serial.options.reportBy, "day");
  EXPECT_EQ(serial.options.format, "text");

  const CCliParse import =
      ParseCliOptions({"import-log", "line 3.csv", "--db", "u.db", "--station", "win-line-3"});
  ASSERT_TRUE(import.ok) << import.error;
  EXPECT_EQ(import.options.command, CliCommand::ImportLog);
  EXPECT_EQ(import.options.kit, "line 3.csv");
  EXPECT_EQ(import.options.importStation, "win-line-3");
}

// A password in --factory-db would sit in the process list: libpq's reading of the string,
// whichever form it has, decides; the complaint says where the password goes instead.
TEST(CliOptions, FactoryDbWithAPasswordIsRefusedAndSaysWhereItGoes) {
  const struct {
    const char* uri;
    bool refused;
  } cases[] = {
      {"postgresql://station:s3cret@factory/units", true},
      {"postgres://station:s3cret@[::1]:5432/units?sslmode=require", true},
      {"postgresql://factory/units?user=station&password=s3cret", true},
      {"postgresql://factory/units?password=s%33cret", true},
      {"host=factory dbname=units user=station password=s3cret", true},
      {"host=factory password = 's3 cret' dbname=units", true},
      {"postgresql://station@factory/units", false},
      {"postgresql://station:@factory/units", false},
      {"host=factory dbname=units user=station passfile=/etc/brennix/pgpass", false},
      {"service=factory", false},
      {"postgresql://factory/units?application_name=password", false},
  };
  for (const auto& c : cases) {
    const CCliParse parse =
        ParseCliOptions({"station", "--factory-db", c.uri, "-p", "/dev/a", "kit.inf"});
    EXPECT_EQ(parse.ok, !c.refused) << c.uri << ": " << parse.error;
    if (!c.refused) {
      EXPECT_EQ(parse.options.factoryDb, c.uri);
      continue;
    }
    EXPECT_EQ(parse.error.rfind("--factory-db carries a password", 0), 0u) << parse.error;
    EXPECT_NE(parse.error.find("--factory-db-file"), std::string::npos) << parse.error;
    EXPECT_NE(parse.error.find(".pgpass"), std::string::npos) << parse.error;
    EXPECT_EQ(parse.error.find("s3cret"), std::string::npos) << "the password repeated";
  }
  const CCliParse file = ParseCliOptions(
      {"station", "--factory-db-file", "/etc/brennix/factory-db", "-p", "/dev/a", "kit.inf"});
  ASSERT_TRUE(file.ok) << file.error;
  EXPECT_EQ(file.options.factoryDbFile, "/etc/brennix/factory-db");
  EXPECT_EQ(file.options.factoryDb, "");
}

// The connection string's file is read only when no other user may read or change it; its
// blanks and line end around the string are not part of it.
TEST(CliOptions, FactoryDbFileIsReadOnlyWhenOthersCannotReadIt) {
  namespace fs = std::filesystem;
  const fs::path dir =
      fs::temp_directory_path() / ("brx-factory-db-file-" + std::to_string(getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  const std::string path = (dir / "factory-db").string();
  {
    std::ofstream out(path);
    out << "\n  postgresql://station:s3cret@factory/units \n";
  }
  const struct {
    mode_t mode;
    bool read;
  } cases[] = {
      {0600, true}, {0640, true}, {0660, true}, {0400, true},
      {0644, false}, {0604, false}, {0602, false}, {0666, false},
  };
  for (const auto& c : cases) {
    ASSERT_EQ(chmod(path.c_str(), c.mode), 0);
    std::string conninfo, why;
    EXPECT_EQ(LoadFactoryDbFile(path, conninfo, why), c.read) << std::oct << c.mode << " " << why;
    if (c.read) {
      EXPECT_EQ(conninfo, "postgresql://station:s3cret@factory/units");
    } else {
      EXPECT_NE(why.find("chmod 640"), std::string::npos) << why;
      EXPECT_EQ(why.find("s3cret"), std::string::npos) << why;
      EXPECT_EQ(conninfo, "");
    }
  }
  std::string conninfo, why;
  { std::ofstream empty(path, std::ios::trunc); empty << " \n"; }
  ASSERT_EQ(chmod(path.c_str(), 0600), 0);
  EXPECT_FALSE(LoadFactoryDbFile(path, conninfo, why));
  EXPECT_NE(why.find("is empty"), std::string::npos) << why;
  EXPECT_FALSE(LoadFactoryDbFile((dir / "none").string(), conninfo, why));
  EXPECT_NE(why.find("cannot be opened"), std::string::npos) << why;
  EXPECT_FALSE(LoadFactoryDbFile(dir.string(), conninfo, why)) << "a folder";
  fs::remove_all(dir);
}

TEST(CliOptions, ResendTakesTheStationsRecords) {
  const CCliParse resend = ParseCliOptions({"resend", "--db", "/var/lib/brennix/units.db"});
  ASSERT_TRUE(resend.ok) << resend.error;
  EXPECT_EQ(resend.options.command, CliCommand::Resend);
  EXPECT_EQ(resend.options.dbPath, "/var/lib/brennix/units.db");
}

TEST(CliOptions, UnitDataGoesWithFlashModeAndItsRecords) {
  const struct {
    Args args;
    CliCommand command;
    std::string db;
    int64_t lease;
  } cases[] = {
      {{"flash", "--unit-data", "u.json", "-p", "/dev/a", "kit.inf"}, CliCommand::Flash, "", 100},
      {{"flash", "--unit-data=u.json", "--db", "s.db", "-p", "/dev/a", "-p", "/dev/b", "kit.inf"},
       CliCommand::Flash, "s.db", 100},
      {{"plan", "--unit-data", "u.json", "--db", "postgresql://f/u", "kit.inf"}, CliCommand::Plan,
       "postgresql://f/u", 100},
      {{"plan", "-m", "flash", "--unit-data", "u.json", "kit.inf"}, CliCommand::Plan, "", 100},
      {{"station", "--unit-data", "u.json", "--lease", "1", "-p", "/dev/a", "kit.inf"},
       CliCommand::Station, "", 1},
      {{"station", "--unit-data", "u.json", "--lease=100000", "--factory-db", "postgresql://f/u",
        "-p", "/dev/a", "kit.inf"},
       CliCommand::Station, "", 100000},
  };
  for (const auto& c : cases) {
    std::string shown;
    for (const std::string& a : c.args) shown += a + " ";
    const CCliParse parse = ParseCliOptions(c.args);
    ASSERT_TRUE(parse.ok) << shown << ": " << parse.error;
    EXPECT_EQ(parse.options.command, c.command) << shown;
    EXPECT_EQ(parse.options.unitData, "u.json") << shown;
    EXPECT_EQ(parse.options.dbPath, c.db) << shown;
    EXPECT_EQ(parse.options.leaseSize, c.lease) << shown;
    EXPECT_EQ(CommandMode(parse.options), MODE_FLASH) << shown;
  }
  EXPECT_EQ(ParseCliOptions({"flash", "-p", "/dev/a", "kit.inf"}).options.unitData, "");
}

TEST(CliOptions, PoolCommandsReadTheirRangeAndRecords) {
  const struct {
    Args args;
    std::string action, name;
    uint64_t first, last;
    std::string format, factoryDb, factoryDbFile, stationName;
  } cases[] = {
      {{"pool", "add", "sn", "--first", "1", "--last", "999999", "--db", "s.db"}, "add", "sn", 1,
       999999, "text", "", "", ""},
      // Hex, the largest value, options before the sub-command.
      {{"pool", "--db=postgresql://f/u", "add", "--first=0x0050C2100000", "mac", "--last",
        "0x7FFFFFFFFFFFFFFF"},
       "add", "mac", 0x0050C2100000ull, 0x7FFFFFFFFFFFFFFFull, "text", "", "", ""},
      {{"pool", "add", "one", "--first", "0", "--last", "0", "--db", "s.db"}, "add", "one", 0, 0,
       "text", "", "", ""},
      {{"pool", "list", "--db", "s.db"}, "list", "", 0, 0, "text", "", "", ""},
      {{"pool", "list", "--db", "s.db", "--format", "json"}, "list", "", 0, 0, "json", "", "", ""},
      {{"pool", "return", "--db", "s.db", "--factory-db", "postgresql://f/u"}, "return", "", 0, 0,
       "text", "postgresql://f/u", "", ""},
      {{"pool", "return", "--db", "s.db", "--factory-db-file", "/etc/f", "--name", "line-3"},
       "return", "", 0, 0, "text", "", "/etc/f", "line-3"},
  };
  for (const auto& c : cases) {
    std::string shown;
    for (const std::string& a : c.args) shown += a + " ";
    const CCliParse parse = ParseCliOptions(c.args);
    ASSERT_TRUE(parse.ok) << shown << ": " << parse.error;
    const CCliOptions& o = parse.options;
    EXPECT_EQ(o.command, CliCommand::Pool) << shown;
    EXPECT_EQ(o.poolAction, c.action) << shown;
    EXPECT_EQ(o.poolName, c.name) << shown;
    EXPECT_EQ(o.poolFirst, c.first) << shown;
    EXPECT_EQ(o.poolLast, c.last) << shown;
    EXPECT_EQ(o.format, c.format) << shown;
    EXPECT_EQ(o.factoryDb, c.factoryDb) << shown;
    EXPECT_EQ(o.factoryDbFile, c.factoryDbFile) << shown;
    EXPECT_EQ(o.stationName, c.stationName) << shown;
  }
  const CCliParse find = ParseCliOptions({"report", "--db", "u.db", "--find", "00-50-C2-10-00-2A"});
  ASSERT_TRUE(find.ok) << find.error;
  EXPECT_EQ(find.options.find, "00-50-C2-10-00-2A");
}

TEST(CliOptions, HelpAndVersionNeedNothingElse) {
  EXPECT_TRUE(ParseCliOptions({"-h"}).ok);
  EXPECT_TRUE(ParseCliOptions({"--help"}).options.help);
  EXPECT_TRUE(ParseCliOptions({"--version"}).options.version);
  // The usage code is documented where a user looks, and is none of the run's codes.
  EXPECT_NE(CliHelpText().find("  64   the command line cannot be run"), std::string::npos);
  EXPECT_EQ(kExitUsage, 64);
  for (const char* option : {"--unit-data FILE", "--lease N", "pool add NAME", "pool list",
                             "pool return", "--find TEXT", "--first N"}) {
    EXPECT_NE(CliHelpText().find(option), std::string::npos) << option;
  }
}

}  // namespace
