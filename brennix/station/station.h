// The line station: one head per serial device, each flashing display after display with the
// run engine (RunSeries) on its own thread, each unit recorded in the store; and the view the
// web side reads (IStationView). The web side only reads snapshots and asks for pause, resume
// and a serial number, which the heads take between units: if it stalls, every head goes on
// flashing and recording.
//
// A head: waits for a display's handshake without limit, flashes the kit, hands the unit's
// begin and end to the station's one records writer (CUnitWriter, thread brx-writer; the head
// never waits for the disk), pauses, waits for the next display. While the records refuse
// writes for longer than kRecordsRefusedMs every head pauses after its unit ("paused", with
// the reason on its tile) and resumes by itself once the writer gets through. A device that
// cannot be opened (an adapter unplugged) makes the head "missing"; it tries the same name
// again every kMissingRetryMs. With per-unit data from pools a head claims one value of every
// pool (CPoolReserve) before it waits for a display; with none left it is "held", saying why,
// until values come (a refill: the writer's draw from the records' ranges, or the factory
// link's lease). A pause stops a head that waits at once and never cancels a unit: one that
// meets a display's handshake waits for the unit's end. Stop cancels a unit in progress, before
// or after its first block (the target gets its CAN; the unit is recorded as cancelled), and
// ends every head. Which runs are units is the run engine's word
// (IRunObserver::OnDisplayAnswered).
//
// Threads: Open, Start, Stop and the destructor on the owner's thread; the view's calls on any
// thread once Open has returned (the heads exist from Open on, and never change); events are
// delivered on the heads' threads and the writer's.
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
#include "brennix/production/unit_data.h"
#include "brennix/station/pool_reserve.h"
#include "brennix/station/station_view.h"
#include "brennix/records/unit_store.h"
#include "brennix/records/unit_writer.h"

// How often a missing head looks for its device again.
constexpr int kMissingRetryMs = 500;
// How often a head held for want of pool values asks for a refill again (a local draw reads
// the records' ranges afresh: a range added by `brennix pool add` comes in).
constexpr int kHeldRetryMs = 1000;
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
  // Per-unit data (--unit-data): its layout, or null; the kit holds its item (AddUnitDataItem).
  // A layout with pools gives the station a reserve of their values (CPoolReserve).
  const CUnitDataLayout* unitData = nullptr;
  int64_t leaseSize = 100;          // a refill's size; a pool at half of it or below asks one
  // With a factory link: wakes its lease of values (CFactoryLink::WakeForLease), which come back
  // through the writer's Reserve and AddToReserve. Empty: the writer draws from the file's own
  // ranges.
  std::function<void()> wakeForLease;
};

class CHead;

class CStation : public IStationView {
 public:
  // store: opened, and written by the station's records writer only from Start on.
  CStation(CStationSettings settings, CUnitStore& store);
  ~CStation() override;
  CStation(const CStation&) = delete;
  CStation& operator=(const CStation&) = delete;

  // Opens the view's reading connection to the records at dbPath, reads their totals once, loads
  // the reserve of the unit data's pools (their free values) and makes every head (no thread
  // yet): the view may be served from here on. False with why.
  bool Open(const std::string& dbPath, std::string& why);
  // Starts the records writer, asks a refill of every pool at half the lease or below, and
  // starts every head's thread. False with why.
  bool Start(std::string& why);
  // Ends every head: a unit in progress is cancelled and recorded; stopText says why
  // ("cancelled by SIGTERM"). Then drains the records writer (what it still cannot write goes
  // to stderr as JSON lines). Returns once every thread has ended. Idempotent.
  void Stop(const std::string& stopText);
  // A failed write of the records, said once per kind by the owner (the writer retries it).
  void SetStoreErrorHandler(std::function<void(const std::string& why)> handler);
  // The records refuse writes (refused, why: the heads pause) or take them again (the heads
  // resume). Set before Start; called on the writer's thread.
  void SetRefusalHandler(std::function<void(bool refused, const std::string& why)> handler) {
    m_onRefusal = std::move(handler);
  }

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
  // A closed unit as committed: the running totals count it.
  void CountClosed(const std::string& result);
  const CStationSettings& Settings() const { return m_settings; }
  // The records writer: the heads' recorders hand it their units; the factory link may hand it
  // its marks.
  CUnitWriter& Writer() { return m_writer; }
  CLogFailureNotice& LogFailure() { return m_logFailure; }
  // The values of the unit data's pools (loaded by Open), or null when the layout has none.
  CPoolReserve* Reserve() { return m_reserve.get(); }
  // Why a head is held: a pool has no free value left, and what brings more (the factory's
  // state, or a range to add).
  std::string HeldReason(const std::string& pool);

 private:
  CHead* FindHead(int head);
  void StoreError(const std::string& why);
  void RecordsRefused(bool refused, const std::string& why);
  // The reserve's refill of a pool: the factory link's lease, or the writer's draw.
  void Refill(const std::string& pool);

  const CStationSettings m_settings;
  CUnitWriter m_writer;          // the writer connection's only user once started
  CUnitStore m_reader;           // the view's queries
  std::mutex m_readerLock;
  CLogFailureNotice m_logFailure;
  std::mutex m_countsLock;
  CUnitTotals m_counts;          // read at Open, counted as units close (no hours)
  // Made in Open, before the web side may call the view, and never changed after.
  std::vector<std::unique_ptr<CHead>> m_heads;
  std::unique_ptr<CPoolReserve> m_reserve;  // made in Open, never replaced
  std::mutex m_sinksLock;
  std::map<int, EventSink> m_sinks;
  int m_nextSink = 1;
  std::mutex m_storeErrorLock;
  std::function<void(const std::string&)> m_onStoreError;
  std::function<CFactoryView()> m_factory;
  std::function<void(bool, const std::string&)> m_onRefusal;
  bool m_stopped = false;
};

// The kit's SHA-256 in lower-case hex, or empty with why when it cannot be read.
std::string FileSha256(const std::string& path, std::string& why);
