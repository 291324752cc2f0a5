// The line station: one head per serial device, each flashing display after display with the
// run engine (RunSeries) on its own thread, each unit recorded in the store; and the view the
// web side reads (IStationView). The web side only reads snapshots and asks for pause, resume
// and a serial number, which the heads take between units: if it stalls, every head goes on
// flashing and recording.
//
// A head: waits for a display's handshake without limit, flashes the kit, records the unit,
// pauses, waits for the next display. A device that cannot be opened (an adapter unplugged)
// makes the head "missing"; it tries the same name again every kMissingRetryMs. A pause stops a
// head that waits at once and never cancels a unit: one that meets a display's handshake waits
// for the unit's end. Stop cancels a unit in progress, before or after its first block (the
// target gets its CAN; the unit is recorded as cancelled), and ends every head. Which runs are
// units is the run engine's word (IRunObserver::OnDisplayAnswered).
//
// Threads: Start, Stop and the destructor on the owner's thread; the view's calls on any
// thread; events are delivered on the heads' threads.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "brennix/production/flash_kit.h"
#include "brennix/production/run_engine.h"
#include "brennix/production/run_record.h"
#include "brennix/station/station_view.h"
#include "brennix/records/unit_store.h"

// How often a missing head looks for its device again.
constexpr int kMissingRetryMs = 500;
// The longest a head's progress waits before the watchers hear of it.
constexpr int kHeadEventMs = 100;

struct CStationSettings {
  const CFlashKit* kit = nullptr;   // runnable (KitRunProblem EXIT_OK, items to send)
  std::string kitSha256;
  std::string mode;                 // "Flash", "Verify" or "Erase"
  std::vector<std::string> planLines;
  std::vector<std::string> ports;   // one head each, in this order
  int baudRate = 115200;
  int pauseMs = 3000;               // after a unit
  // How long a display that answered may stay silent (-o), in seconds; -1: the protocol's own
  // waits. A head waits for a display's handshake without limit whatever this says.
  int silenceSeconds = -1;
  std::string logPath;              // the production CSV log too; empty: none
  std::string stationName;
};

class CHead;

class CStation : public IStationView {
 public:
  // store: the writer, opened; readPath: the same file, opened again for the view's queries.
  CStation(CStationSettings settings, CUnitStore& store);
  ~CStation() override;
  CStation(const CStation&) = delete;
  CStation& operator=(const CStation&) = delete;

  // Opens the view's reading connection and starts every head. False with why.
  bool Start(const std::string& dbPath, std::string& why);
  // Ends every head: a unit in progress is cancelled and recorded; stopText says why
  // ("cancelled by SIGTERM"). Returns once every head's thread has ended. Idempotent.
  void Stop(const std::string& stopText);
  // A store failure, said once per kind by the owner (the heads go on flashing).
  void SetStoreErrorHandler(std::function<void(const std::string& why)> handler);

  // IStationView
  std::vector<CHeadView> Heads() override;
  bool Units(int limit, const std::string& beforeId, const std::string& result,
             std::vector<CUnitRecord>& units) override;
  CStationTotals Totals(int hours) override;
  CKitView Kit() override;
  std::string StationName() override { return m_settings.stationName; }
  bool Healthy() override;
  std::optional<CFactoryView> Factory() override;
  // Where Factory() reads the factory link's state from (set before Start; absent: no link).
  void SetFactoryStatus(std::function<CFactoryView()> status) { m_factory = std::move(status); }
  CommandResult Pause(int head) override;
  CommandResult Resume(int head) override;
  CommandResult SetSerial(int head, const std::string& serial) override;
  int Subscribe(EventSink sink) override;
  void Unsubscribe(int id) override;

  // Called by the heads.
  void Publish(const CStationEvent& event);
  void StoreError(const std::string& why);
  const CStationSettings& Settings() const { return m_settings; }
  CUnitStore& Store() { return m_store; }
  std::mutex& StoreLock() { return m_storeLock; }
  CLogFailureNotice& LogFailure() { return m_logFailure; }

 private:
  CHead* FindHead(int head);

  const CStationSettings m_settings;
  CUnitStore& m_store;
  std::mutex m_storeLock;        // the writer connection, shared by the heads
  CUnitStore m_reader;           // the view's queries
  std::mutex m_readerLock;
  CLogFailureNotice m_logFailure;
  std::vector<std::unique_ptr<CHead>> m_heads;
  std::mutex m_sinksLock;
  std::map<int, EventSink> m_sinks;
  int m_nextSink = 1;
  std::mutex m_storeErrorLock;
  std::function<void(const std::string&)> m_onStoreError;
  std::function<CFactoryView()> m_factory;
  bool m_stopped = false;
};

// The kit's SHA-256 in lower-case hex, or empty with why when it cannot be read.
std::string FileSha256(const std::string& path, std::string& why);
