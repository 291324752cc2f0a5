#include "brennix/cli/station_command.h"

#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <future>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <utility>

#include "brennix/cli/cli_options.h"
#include "brennix/cli/cli_text.h"
#include "brennix/cli/console.h"
#include "brennix/production/exit_codes.h"
#include "brennix/production/flash_kit.h"
#include "brennix/production/flight_plan.h"
#include "brennix/production/run_engine.h"
#include "brennix/production/unit_data.h"
#include "brennix/records/factory_link.h"
#include "brennix/records/factory_pools.h"
#include "brennix/records/pg_db.h"
#include "brennix/records/pool_store.h"
#include "brennix/station/station.h"
#include "brennix/station/web/station_server.h"

namespace {

void Say(int fd, const std::string& text) { WriteOut(fd, text + "\n"); }

void Complain(const std::string& text) { Say(STDERR_FILENO, "brennix station: " + text); }

std::string ModeName(int mode) {
  return mode == MODE_VERIFY ? "Verify" : mode == MODE_ERASE ? "Erase" : "Flash";
}

std::vector<std::string> PlanLines(const CStationCommand& command) {
  CPlanRequest request;
  request.folder = command.folder;
  request.name = command.name;
  request.port = command.ports.empty() ? std::string("none") : command.ports.front();
  request.baudRate = command.baudRate;
  request.mode = command.mode;
  request.resetAfterDownload = command.reset;
  std::vector<std::string> lines;
  std::istringstream text(BuildFlightPlan(request).text);
  for (std::string line; std::getline(text, line);) lines.push_back(line);
  return lines;
}

std::string HostName() {
  char name[256] = {};
  if (::gethostname(name, sizeof name - 1) != 0 || name[0] == '\0') return "station";
  return name;
}

// Waits for the stop descriptor.
void WaitForStop(int stopFd) {
  pollfd stop{stopFd, POLLIN, 0};
  while (::poll(&stop, 1, -1) < 0 && errno == EINTR) {
  }
}


// Hands one mark to the records writer and waits until it is written or given up (the factory
// link's thread: a head never waits here). The writer answers every change it is handed, also
// at its stop. False with why when it could not be written.
template <typename Hand>
bool WaitForWriter(Hand hand, std::string& why) {
  auto answer = std::make_shared<std::promise<std::pair<bool, std::string>>>();
  std::future<std::pair<bool, std::string>> result = answer->get_future();
  hand([answer](bool ok, const std::string& words) { answer->set_value({ok, words}); });
  const std::pair<bool, std::string> outcome = result.get();
  if (!outcome.first) why = outcome.second;
  return outcome.first;
}

// The place in the unit data file of the field a pool feeds, as the file's other refusals name
// it: "fields[1] (mac)".
std::string PoolPlace(const CUnitDataLayout& layout, const std::string& pool) {
  for (size_t i = 0; i < layout.fields.size(); ++i) {
    if (layout.fields[i].pool == pool) {
      return "fields[" + std::to_string(i) + "] (" + layout.fields[i].name + ")";
    }
  }
  return "pool " + pool;
}

// Every pool the unit data draws from must exist where the station's values come from: the
// records' own pools without a factory, the factory's with one. False with the words to say
// (exit 3). A factory that cannot be reached now is no refusal: the station starts from its
// reserve and the link leases once it is back; what it says goes to note.
bool PoolsExist(const CUnitDataLayout& layout, CUnitStore& store, const std::string& dbPath,
                const std::string& factoryDb, std::string& why, std::string& note) {
  const std::string file = "unit data file " + layout.path + ": ";
  CPgDb factory;
  if (!factoryDb.empty() && !factory.Open(factoryDb, why)) {
    note = "cannot reach the factory database to check the unit data's pools (" + why +
           "); the heads start from the station's reserve";
    return true;
  }
  for (const std::string& pool : layout.Pools()) {
    bool exists = false;
    const bool asked = factoryDb.empty() ? PoolExists(store.Db(), pool, exists, why)
                                         : FactoryPoolExists(factory, pool, exists, why);
    if (!asked) {
      why = file + PoolPlace(layout, pool) + ": cannot look up pool " + pool + ": " + why;
      return false;
    }
    if (!exists) {
      why = file + PoolPlace(layout, pool) + ": pool " + pool + " does not exist in " +
            (factoryDb.empty() ? "the records " + dbPath : std::string("the factory")) +
            "; add a range with brennix pool add " + pool + " --first N --last N";
      return false;
    }
  }
  return true;
}

}  // namespace

std::string DefaultStationDb(const char* stateDirectory) {
  std::string folder = stateDirectory ? stateDirectory : "";
  folder = folder.substr(0, folder.find(':'));
  if (folder.empty()) return "brennix-station.db";
  if (folder.back() != '/') folder += '/';
  return folder + "brennix-station.db";
}

std::string StationName(const std::string& given) { return given.empty() ? HostName() : given; }

int RunStationCommand(const CStationCommand& command) {
  CKitRequest kitRequest;
  kitRequest.folder = command.folder;
  kitRequest.name = command.name;
  kitRequest.mode = command.mode;
  kitRequest.resetAfterDownload = command.reset;
  CFlashKit kit = LoadKit(kitRequest);
  std::string why;
  int kitCode = KitRunProblem(kit, why);
  if (kitCode == EXIT_OK && RunItemCount(kit) == 0) {
    kitCode = EXIT_RUN_NOT_STARTED;
    why = kNothingToFlashText;
  }
  if (kitCode != EXIT_OK) {
    Complain(Printable(kit.path) + ": " + why);
    return ShellExitCode(kitCode);
  }
  for (const CKitItem& item : kit.items) {
    if (item.passedOver) {
      Complain("note: " + Printable(item.item.fileName) +
               " is passed over: the file list says \"" + item.listStatus + "\"");
    }
  }

  // The unit data block is the kit's last item, checked against the kit's ranges.
  CUnitDataLayout layout;
  if (!command.unitData.empty()) {
    if (!LoadUnitData(command.unitData, layout, why)) {
      Complain(Printable(why));
      return ShellExitCode(EXIT_RUN_NOT_STARTED);
    }
    if (!AddUnitDataItem(kit, layout, why)) {
      Complain("unit data file " + Printable(command.unitData) + ": " + Printable(why));
      return ShellExitCode(EXIT_RUN_NOT_STARTED);
    }
  }

  CStationSettings settings;
  settings.kit = &kit;
  settings.kitSha256 = FileSha256(kit.path, why);
  if (settings.kitSha256.empty()) {
    Complain(Printable(why) + "; check the kit's path and rights");
    return ShellExitCode(EXIT_RUN_NOT_STARTED);
  }
  settings.mode = ModeName(command.mode);
  settings.planLines = PlanLines(command);
  if (!command.unitData.empty()) {
    for (const std::string& line : UnitDataPlanLines(layout)) settings.planLines.push_back(line);
    settings.unitData = &layout;
    settings.leaseSize = command.leaseSize;
  }
  settings.ports = command.ports;
  settings.baudRate = command.baudRate;
  settings.pauseMs = command.pauseMs;
  settings.silenceSeconds = command.timeoutSeconds;
  settings.logPath = command.logPath;
  settings.stationName = command.stationName.empty() ? HostName() : command.stationName;

  CWebSettings web;
  web.listen = command.listen;
  web.allowedHosts = command.allowHosts;
  if (!command.tokenFile.empty() && !LoadTokenFile(command.tokenFile, web.tokens, why)) {
    Complain(Printable(why));
    return ShellExitCode(EXIT_RUN_NOT_STARTED);
  }

  const std::string dbPath =
      command.dbPath.empty() ? DefaultStationDb(std::getenv("STATE_DIRECTORY")) : command.dbPath;
  CUnitStore store;
  if (!store.HoldPools(dbPath, why) || !store.Open(dbPath, why)) {
    Complain(Printable(why));
    return ShellExitCode(EXIT_RUN_NOT_STARTED);
  }
  if (store.InterruptedAtOpen() > 0) {
    Complain(std::to_string(store.InterruptedAtOpen()) +
             " unit(s) the station left open when it last stopped are recorded as interrupted; "
             "flash those displays again");
  }

  // The factory link reads the records, its outbox, through a connection of its own (opened
  // and migrated above first) and hands its marks to the station's one records writer. It
  // reconnects by itself; only an outbox it cannot open stops here. Declared before the station,
  // so the station (and its writer, which answers every mark handed to it) ends first.
  std::unique_ptr<CFactoryLink> factory;
  std::string factoryDb = command.factoryDb;
  if (!command.factoryDbFile.empty() &&
      !LoadFactoryDbFile(command.factoryDbFile, factoryDb, why)) {
    Complain(Printable(why));
    return ShellExitCode(EXIT_RUN_NOT_STARTED);
  }
  const bool pooled = settings.unitData && !layout.Pools().empty();
  if (pooled) {
    std::string note;
    if (!PoolsExist(layout, store, dbPath, factoryDb, why, note)) {
      Complain(Printable(why));
      return ShellExitCode(EXIT_RUN_NOT_STARTED);
    }
    if (!note.empty()) Complain(Printable(note));
    // With a factory the reserve's refills are the link's leases.
    if (!factoryDb.empty()) {
      settings.wakeForLease = [&factory] {
        if (factory) factory->WakeForLease();
      };
    }
  }
  CStation station(settings, store);
  if (!factoryDb.empty()) {
    CFactoryLinkOptions link;
    link.uri = factoryDb;
    link.storePath = dbPath;
    CUnitWriter& writer = station.Writer();
    if (pooled) {
      // The link's thread leases for every pool at half the lease or below (and, at each
      // connect, hands over what the factory says is leased to this station); the values go
      // into the records first, then, those newly added, into the heads' reserve. The link waits
      // for both, so it never counts a lease in flight as missing and leases again.
      link.station = settings.stationName;
      link.pools = layout.Pools();
      link.leaseSize = command.leaseSize;
      link.reserveFree = [&station](const std::string& pool) -> int64_t {
        return station.Reserve() ? station.Reserve()->Free(pool) : 0;
      };
      link.onLeased = [&station, &writer](const std::string& pool, std::vector<uint64_t> values) {
        std::string why;
        const bool ok = WaitForWriter(
            [&](CUnitWriter::Done done) {
              writer.Reserve(pool, std::move(values),
                             [&station, pool, done](bool ok, std::vector<uint64_t> added,
                                                     std::string words) {
                               if (ok && station.Reserve()) station.Reserve()->Add(pool, added);
                               done(ok, words);
                             });
            },
            why);
        if (!ok) {
          Complain("values leased for pool " + Printable(pool) +
                   " could not be written to the records: " + Printable(why) +
                   "; the link hands them over again at its next connect");
        }
      };
    }
    link.markForwarded = [&writer](const std::vector<int64_t>& seqs, std::string& why) {
      return WaitForWriter([&](CUnitWriter::Done done) { writer.MarkForwarded(seqs, done); }, why);
    };
    link.setAside = [&writer](int64_t seq, const std::string& reason, std::string& why) {
      return WaitForWriter([&](CUnitWriter::Done done) { writer.SetAside(seq, reason, done); },
                           why);
    };
    factory = std::make_unique<CFactoryLink>(
        link, [](const std::string& line) { Complain(Printable(line)); });
  }
  if (factory) {
    station.SetFactoryStatus([&factory] {
      const CFactoryLinkStatus link = factory->Status();
      CFactoryView view;
      view.connected = link.connected;
      view.waiting = link.waiting;
      view.oldestWaitingSeconds = link.oldestWaitingSeconds;
      view.setAside = link.setAside;
      view.sent = link.sent;
      view.lastError = link.lastError;
      view.lastState = link.lastState;
      view.lastMessage = link.lastMessage;
      view.lastErrorSince = link.lastErrorSince;
      return view;
    });
    // A closed unit goes on at once rather than at the link's next look.
    station.Subscribe([&factory](const CStationEvent& event, CEventShare&) {
      if (event.kind == CStationEvent::Kind::Unit && event.unit.result) factory->Notify();
    });
  }
  std::mutex saidLock;
  std::set<std::string> said;
  station.SetStoreErrorHandler([&](const std::string& error) {
    std::lock_guard<std::mutex> guard(saidLock);
    if (said.insert(error).second) {
      Complain("the unit records cannot be written yet: " + Printable(error) +
               "; the station keeps the units and tries again. Check the disk and " +
               Printable(dbPath) + " (another program may hold it)");
    }
  });
  station.SetRefusalHandler([&dbPath](bool refused, const std::string& error) {
    if (refused) {
      Complain("the unit records at " + Printable(dbPath) + " refuse writes (" +
               Printable(error) + "): the heads pause after their units until they can be "
               "written");
    } else {
      Complain("the unit records take writes again: the heads resume");
    }
  });
  // The heads exist before the web side can ask for them; their threads start after it serves.
  if (!station.Open(dbPath, why)) {
    Complain(Printable(why));
    return ShellExitCode(EXIT_RUN_NOT_STARTED);
  }
  // Started once the station's reserve is loaded: the link's first look at it must see it.
  if (factory && !factory->Start(why)) {
    Complain(Printable(why));
    return ShellExitCode(EXIT_RUN_NOT_STARTED);
  }
  CStationServer server(station, web);
  if (!server.Start(why)) {
    Complain(Printable(why));
    if (factory) factory->Stop();  // its thread reads the station's reserve
    return ShellExitCode(EXIT_RUN_NOT_STARTED);
  }
  if (!station.Start(why)) {
    Complain(Printable(why));
    server.Stop();
    if (factory) factory->Stop();
    return ShellExitCode(EXIT_RUN_NOT_STARTED);
  }
  const size_t heads = command.ports.size();
  Say(STDOUT_FILENO, "brennix station: " + std::to_string(heads) +
                         (heads == 1 ? " head" : " heads") + ", kit " + Printable(kit.path) +
                         " (sha256 " + settings.kitSha256 + "), " + server.Url());

  WaitForStop(command.stopFd);
  const int signal = command.stopSignal ? command.stopSignal->load() : 0;
  const std::string stopText = signal == SIGTERM ? "cancelled by SIGTERM"
                               : signal == SIGINT ? "cancelled by Ctrl-C (SIGINT)"
                                                  : "cancelled by the station's stop";
  // The heads first: a unit in progress is cancelled and its record closed (the writer drains)
  // while the page can still show it.
  station.Stop(stopText);
  server.Stop();
  // What the link has not sent (the cancelled units among it) waits in the records, the
  // outbox, for the next start.
  if (factory) factory->Stop();
  const CStationTotals totals = station.Totals(1);
  Say(STDOUT_FILENO, "brennix station: stopped (" +
                         std::string(signal == SIGTERM ? "SIGTERM" : "SIGINT") + "); records: " +
                         std::to_string(totals.units) + " units, " +
                         std::to_string(totals.passed) + " passed, in " + Printable(dbPath));
  return 0;
}
