// brennix: the native command-line flasher. Reads a flash kit as the window does (LoadKit),
// then runs it on every port given, one thread per port, with the window's protocol and rules;
// or prints the pre-flight plan. See brennix/cli/README.md.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "brennix/cli/cli_options.h"
#include "brennix/cli/cli_text.h"
#include "brennix/cli/console.h"
#include "brennix/cli/flash_unit_data.h"
#include "brennix/cli/pool_command.h"
#include "brennix/cli/port_run.h"
#include "brennix/cli/records_command.h"
#include "brennix/cli/station_command.h"
#include "brennix/production/exit_codes.h"
#include "brennix/production/flash_kit.h"
#include "brennix/production/flight_plan.h"
#include "brennix/production/production_file.h"
#include "brennix/production/unit_data.h"
#include "brennix/records/pg_db.h"
#include "brennix/records/unit_store.h"

#ifndef BRX_VERSION
#error "BRX_VERSION (Brennix's file version) comes from brennix/cli/CMakeLists.txt"
#endif

namespace {

// Set by the signal handler, read by every port's thread. Lock-free, so the handler may store it.
std::atomic<int> g_stopSignal{0};
static_assert(std::atomic<int>::is_always_lock_free);
// The self-pipe's write end: one byte makes the read end readable for every port's wait at once
// (nobody ever reads it, so it stays readable).
int g_stopWrite = -1;

extern "C" void OnStopSignal(int signal) {
  const int saved = errno;
  int none = 0;
  g_stopSignal.compare_exchange_strong(none, signal);
  if (g_stopWrite >= 0) {
    const char byte = 's';
    [[maybe_unused]] const ssize_t n = ::write(g_stopWrite, &byte, 1);
  }
  errno = saved;
}

// The stop descriptor, with SIGINT and SIGTERM writing to it. SA_RESETHAND: a second Ctrl-C
// ends the process at once, for a port that does not let go.
int InstallStopSignals() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return -1;
  g_stopWrite = fds[1];
  struct sigaction action{};
  action.sa_handler = OnStopSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESETHAND;
  ::sigaction(SIGINT, &action, nullptr);
  ::sigaction(SIGTERM, &action, nullptr);
  // A closed standard output (a pipe whose reader went) must not end a run half-way.
  ::signal(SIGPIPE, SIG_IGN);
  return fds[0];
}

// The kit's folder (absolute, ending in '/', as the window's Directory holds it) and file name.
void SplitKitPath(const std::string& path, std::string& folder, std::string& name) {
  const size_t slash = path.rfind('/');
  folder = slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
  name = slash == std::string::npos ? path : path.substr(slash + 1);
  if (!folder.empty() && folder[0] == '/') return;
  char cwd[PATH_MAX];
  if (::getcwd(cwd, sizeof cwd)) {
    std::string base = cwd;
    if (base.empty() || base.back() != '/') base += '/';
    folder = base + folder;
  }
}

std::string ModeName(int mode) {
  return mode == MODE_VERIFY ? "Verify" : mode == MODE_ERASE ? "Erase" : "Flash";
}

int Plan(const CCliOptions& options, const std::string& folder, const std::string& name) {
  CPlanRequest request;
  request.folder = folder;
  request.name = name;
  request.port = options.ports.empty() ? std::string("none") : options.ports.front();
  request.baudRate = options.baudRate;
  request.mode = options.planMode;
  request.resetAfterDownload = options.reset;
  const CPlanResult plan = BuildFlightPlan(request);
  WriteOut(STDOUT_FILENO, plan.text);
  if (options.unitData.empty()) return ShellExitCode(plan.exitCode);
  CKitRequest kitRequest;
  kitRequest.folder = folder;
  kitRequest.name = name;
  kitRequest.mode = options.planMode;
  kitRequest.resetAfterDownload = options.reset;
  const int unitCode = PlanUnitData(options, LoadKit(kitRequest));
  return ShellExitCode(plan.exitCode != EXIT_OK ? plan.exitCode : unitCode);
}

// What --unit-data adds to a flash: the layout read, its item added to the kit, the records
// opened and checked when the layout has pools. EXIT_OK; kExitUsage when --db is missing or no
// file; else EXIT_RUN_NOT_STARTED; why says it.
int PrepareUnitData(const CCliOptions& options, CFlashKit& kit, CConsole& console,
                    std::unique_ptr<CUnitStore>& store, std::unique_ptr<CFlashUnitData>& data,
                    std::string& why) {
  CUnitDataLayout layout;
  if (!LoadUnitData(options.unitData, layout, why)) return EXIT_RUN_NOT_STARTED;
  if (!AddUnitDataItem(kit, layout, why)) return EXIT_RUN_NOT_STARTED;
  const std::vector<std::string> pools = layout.Pools();
  if (!pools.empty()) {
    std::string names;
    for (const std::string& pool : pools) names += (names.empty() ? "" : ", ") + pool;
    if (options.dbPath.empty()) {
      why = "the unit data file " + options.unitData + " draws from pools (" + names +
            "): give the records file that holds them with --db FILE";
      return kExitUsage;
    }
    if (IsPostgresName(options.dbPath)) {
      why = "flash draws its unit data's values from a station's records file: --db FILE, not "
            "a PostgreSQL database";
      return kExitUsage;
    }
    store = std::make_unique<CUnitStore>();
    // As an import opens it: a station's units in progress on the file stay open.
    if (!store->OpenForImport(options.dbPath, why) || !store->HoldPools(options.dbPath, why)) {
      return EXIT_RUN_NOT_STARTED;
    }
  }
  data = std::make_unique<CFlashUnitData>(std::move(layout), store.get(),
                                          StationName(std::string()));
  int64_t freed = 0;
  if (!data->Prepare(freed, why)) return EXIT_RUN_NOT_STARTED;
  if (freed > 0) {
    console.Error("note: " + std::to_string(freed) + " value(s) an earlier brennix flash left in "
                  "use in " + Printable(options.dbPath) + " are free again");
  }
  return EXIT_OK;
}

}  // namespace

int main(int argc, char** argv) {
  const CCliParse parse = ParseCliOptions(std::vector<std::string>(argv + 1, argv + argc));
  if (!parse.ok) {
    WriteOut(STDERR_FILENO, "brennix: " + Printable(parse.error) +
                                "\nTry 'brennix --help' for the options.\n");
    return kExitUsage;
  }
  const CCliOptions& options = parse.options;
  if (options.help) {
    WriteOut(STDOUT_FILENO, CliHelpText());
    return 0;
  }
  if (options.version) {
    WriteOut(STDOUT_FILENO, std::string("brennix ") + BRX_VERSION + "\n");
    return 0;
  }

  if (options.command == CliCommand::Report) return RunReportCommand(options);
  if (options.command == CliCommand::ImportLog) return RunImportLogCommand(options);
  if (options.command == CliCommand::Resend) return RunResendCommand(options);
  if (options.command == CliCommand::Pool) return RunPoolCommand(options);

  std::string folder, name;
  SplitKitPath(options.kit, folder, name);
  if (options.command == CliCommand::Plan) return Plan(options, folder, name);

  const int stopFd = InstallStopSignals();
  if (options.command == CliCommand::Station) {
    if (stopFd < 0) {
      WriteOut(STDERR_FILENO, "brennix station: cannot make the stop pipe (pipe2: errno " +
                                  std::to_string(errno) + ")\n");
      return ShellExitCode(EXIT_RUN_NOT_STARTED);
    }
    CStationCommand station;
    station.folder = folder;
    station.name = name;
    station.mode = CommandMode(options);
    station.reset = options.reset;
    station.ports = options.ports;
    station.baudRate = options.baudRate;
    station.timeoutSeconds = options.timeoutSeconds;
    station.pauseMs = options.stationPauseMs;
    station.listen = options.listen;
    station.dbPath = options.dbPath;
    station.tokenFile = options.tokenFile;
    station.logPath = options.logPath;
    station.factoryDb = options.factoryDb;
    station.factoryDbFile = options.factoryDbFile;
    station.stationName = options.stationName;
    station.allowHosts = options.allowHosts;
    station.unitData = options.unitData;
    station.leaseSize = options.leaseSize;
    station.stopFd = stopFd;
    station.stopSignal = &g_stopSignal;
    return RunStationCommand(station);
  }
  CConsole console(!options.quiet && ::isatty(STDOUT_FILENO), options.ports.size());
  if (stopFd < 0) {
    console.Error("cannot make the stop pipe (pipe2: errno " + std::to_string(errno) + ")");
    return ShellExitCode(EXIT_RUN_NOT_STARTED);
  }

  CKitRequest kitRequest;
  kitRequest.folder = folder;
  kitRequest.name = name;
  kitRequest.mode = CommandMode(options);
  kitRequest.resetAfterDownload = options.reset;
  CFlashKit kit = LoadKit(kitRequest);

  CLogFailureNotice logFailure;
  CGangContext gang;
  gang.kit = &kit;
  gang.mode = ModeName(kitRequest.mode);
  gang.baudRate = options.baudRate;
  gang.logPath = options.logPath;
  gang.series.continuous = options.continuous;
  gang.series.pauseMs = options.pauseMs;
  gang.series.runs = options.runs;
  gang.series.stopEndsEndlessSeries = true;
  gang.series.handshakeSeconds = options.timeoutSeconds;
  gang.series.resultLineSeconds = options.timeoutSeconds;
  gang.stopFd = stopFd;
  gang.stopSignal = &g_stopSignal;
  gang.console = &console;
  gang.logFailure = &logFailure;

  // What stops every run before a port opens: the kit itself.
  std::string why;
  int kitCode = KitRunProblem(kit, why);
  if (kitCode == EXIT_OK && RunItemCount(kit) == 0) {
    kitCode = EXIT_RUN_NOT_STARTED;
    why = kNothingToFlashText;
  }
  std::unique_ptr<CUnitStore> unitStore;
  std::unique_ptr<CFlashUnitData> unitData;
  if (kitCode == EXIT_OK && !options.unitData.empty()) {
    kitCode = PrepareUnitData(options, kit, console, unitStore, unitData, why);
    if (kitCode == kExitUsage) {
      WriteOut(STDERR_FILENO, "brennix: " + Printable(why) +
                                  "\nTry 'brennix --help' for the options.\n");
      return kExitUsage;
    }
    gang.unitData = unitData.get();
  }
  if (kitCode != EXIT_OK) {
    console.Error(Printable(kit.path) + ": " + why);
    for (const std::string& port : options.ports) LogKitFailure(gang, port, kitCode, why);
    for (const std::string& port : options.ports) {
      WriteOut(STDOUT_FILENO, SummaryLine(Printable(port), kitCode, why, 0, 0) + "\n");
    }
    return ShellExitCode(kitCode);
  }
  for (const CKitItem& item : kit.items) {
    if (item.passedOver) {
      console.Error("note: " + Printable(item.item.fileName) +
                    " is passed over: the file list says \"" + item.listStatus + "\"");
    }
  }

  std::vector<CSeriesOutcome> outcomes(options.ports.size());
  std::vector<std::thread> threads;
  for (size_t i = 0; i < options.ports.size(); ++i) {
    threads.emplace_back([&, i] { outcomes[i] = RunPort(gang, i, options.ports[i]); });
  }
  for (std::thread& thread : threads) thread.join();
  console.EndProgress();

  std::vector<int> codes;
  for (size_t i = 0; i < options.ports.size(); ++i) {
    const CSeriesOutcome& outcome = outcomes[i];
    codes.push_back(outcome.exitCode);
    WriteOut(STDOUT_FILENO, SummaryLine(Printable(options.ports[i]), outcome.exitCode,
                                        outcome.why, outcome.runs, outcome.failedRuns) +
                                "\n");
  }
  return GangExitCode(codes);
}
