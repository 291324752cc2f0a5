#include "brennix/station/station.h"

#include <openssl/evp.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <optional>
#include <thread>
#include <utility>

#include "brennix/link/posix/monotonic_ms.h"
#include "brennix/production/exit_codes.h"
#include "brennix/production/production_log.h"
#include "brennix/production/run_estimate.h"
#include "brennix/production/run_log_observer.h"
#include "brennix/records/pool_store.h"
#include "brennix/station/posix/head_port.h"
#include "brennix/station/unit_recorder.h"

namespace {

bool PrintableSerial(const std::string& serial) {
  if (serial.size() > 64) return false;
  for (const unsigned char c : serial) {
    if (c < 0x20 || c == 0x7F) return false;
  }
  return true;
}

}  // namespace

std::string FileSha256(const std::string& path, std::string& why) {
  std::FILE* file = std::fopen(path.c_str(), "rb");
  if (!file) {
    why = "cannot read " + path;
    return std::string();
  }
  EVP_MD_CTX* context = EVP_MD_CTX_new();
  bool ok = context && EVP_DigestInit_ex(context, EVP_sha256(), nullptr) == 1;
  unsigned char buffer[65536];
  size_t n;
  while (ok && (n = std::fread(buffer, 1, sizeof buffer, file)) > 0) {
    ok = EVP_DigestUpdate(context, buffer, n) == 1;
  }
  ok = ok && !std::ferror(file);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  ok = ok && EVP_DigestFinal_ex(context, digest, &length) == 1;
  EVP_MD_CTX_free(context);
  std::fclose(file);
  if (!ok) {
    why = "cannot hash " + path;
    return std::string();
  }
  std::string hex;
  char two[3];
  for (unsigned int i = 0; i < length; ++i) {
    std::snprintf(two, sizeof two, "%02x", digest[i]);
    hex += two;
  }
  return hex;
}

// One head: its thread, port, unit recorder and production log, and the state its tile shows.
// The head's thread runs the series and is the observer's only caller; the view's calls read
// and change m_view and the pause under m_lock.
class CHead : public IRunObserver {
 public:
  CHead(CStation& station, int number, const std::string& device)
      : m_station(station),
        m_number(number),
        m_device(device),
        m_port(device, station.Settings().baudRate, m_stop, [this] { return EndText(); }),
        m_recorder(Source(station, number, device), station.Writer()),
        m_log(LogContext(station, device), LogSettings(station), &MonotonicMs) {
    m_view.head = number;
    m_view.port = device;
    m_view.state = "waiting";
    m_recorder.SetUnitListener([this](const CUnitRecord& unit) { OnUnit(unit); });
    const CStationSettings& settings = station.Settings();
    for (const CKitItem& item : settings.kit->items) {
      if (item.Sent()) m_unitBytes += static_cast<long long>(item.image.size());
      if (item.unitData) m_unitItem = &item;
    }
    if (settings.unitData && m_unitItem) {
      m_recorder.SetBeginHook([this](CUnitRecord& unit) { PrepareUnitData(unit); });
    }
  }

  ~CHead() override { Join(); }

  bool Start(std::string& why) {
    if (!m_stop.Ready()) {
      why = "head " + std::to_string(m_number) + ": cannot make its stop pipe";
      return false;
    }
    m_alive = true;
    m_thread = std::thread([this] { Run(); });
    return true;
  }

  void End(const std::string& text) {
    {
      std::lock_guard<std::mutex> guard(m_lock);
      m_endText = text;
      m_ending = true;
    }
    m_stop.Request(kStopEnd);
    m_wake.notify_all();
    WakeHeld();
  }

  void Join() {
    if (m_thread.joinable()) m_thread.join();
  }

  bool Alive() const { return m_alive.load(); }

  CHeadView View() {
    std::lock_guard<std::mutex> guard(m_lock);
    return m_view;
  }

  // The records refuse writes (hold, with the tile's reason) or take them again. A head that
  // waits for a display stops waiting at once; one flashing a unit finishes it first (the
  // writer keeps the unit until it can write it).
  void HoldForRecords(bool hold, const std::string& reason) {
    {
      std::lock_guard<std::mutex> guard(m_lock);
      m_recordsHeld = hold;
      m_view.reason = hold ? reason : std::string();
      if (hold && m_view.state != "flashing") m_stop.Request(kStopPause);
    }
    m_wake.notify_all();
    WakeHeld();
    PublishView();
  }

  CommandResult Pause() {
    {
      std::lock_guard<std::mutex> guard(m_lock);
      m_pauseWanted = true;
      m_view.pauseRequested = true;
      // A head that waits for a display (or for its device) pauses at once; one flashing a
      // unit, after it (its observer asks at the unit's end). The handshake turns the head
      // flashing under this lock (OnDisplayAnswered).
      if (m_view.state != "flashing") m_stop.Request(kStopPause);
    }
    m_wake.notify_all();
    WakeHeld();
    PublishView();
    return CommandResult::Done;
  }

  CommandResult Resume() {
    {
      std::lock_guard<std::mutex> guard(m_lock);
      m_pauseWanted = false;
      m_view.pauseRequested = false;
    }
    m_wake.notify_all();
    PublishView();
    return CommandResult::Done;
  }

  CommandResult SetSerial(const std::string& serial) {
    {
      std::lock_guard<std::mutex> guard(m_lock);
      if (serial.empty()) {
        m_view.nextSerial.reset();
      } else {
        m_view.nextSerial = serial;
      }
      // Under m_lock: the unit that takes it clears the tile's field under the same lock.
      m_recorder.SetNextSerial(serial);
    }
    PublishView();
    return CommandResult::Done;
  }

  // IRunObserver: the head's thread.
  void OnRunStarted(int run) override {
    m_recorder.OnRunStarted(run);
    m_log.OnRunStarted(run);
    m_doneBytes = 0;
    m_portLost = false;
    m_openFailed = false;
    // A unit's rate is its own: the last unit's last item says nothing of this display.
    m_rate = CRateMeter();
    // A run the engine dropped (a stop while the port waited) left its claim unused.
    GiveClaimBack();
    m_unitImage.clear();
    m_unitWhy.clear();
    if (!ClaimValues()) return;  // stopped while held: the engine drops this run, no unit
    SetState("waiting", std::string());
  }

  void OnItemStarted(size_t index, const CKitItem& item) override {
    // The port opened: a head that was missing has its device back.
    if (m_doneBytes == 0) SetState("waiting", std::string(), /*found=*/true);
    m_file = item.item.fileName;
    m_rate.StartItem();
    m_log.OnItemStarted(index, item);
  }

  // The transfer's thread, right after the handshake byte and before block 1: the unit begins.
  // The tile goes flashing and a pause asked for while the head waited is taken back in the
  // same step under m_lock, so Pause() either stopped the wait before the handshake or finds
  // the head flashing and waits for the unit's end (OnWaitingForNext).
  void OnDisplayAnswered(size_t index) override {
    {
      std::lock_guard<std::mutex> guard(m_lock);
      m_view.state = "flashing";
      m_view.file = m_file;
      m_view.percent = 0;
      m_view.bytesPerSecond = 0;
      m_view.secondsLeft = -1;
      m_stop.ClearPause();
      m_lastEventMs = 0;
    }
    PublishView();
    m_recorder.OnDisplayAnswered(index);
  }

  void OnProgress(size_t, long long sent, long long total) override {
    const uint64_t now = MonotonicMs();
    m_rate.Add(now, sent);
    bool publish = false;
    {
      std::lock_guard<std::mutex> guard(m_lock);
      const long long done = m_doneBytes + sent;
      m_view.file = m_file;
      m_view.percent =
          m_unitBytes > 0 ? static_cast<int>(std::min<long long>(100, done * 100 / m_unitBytes)) : 0;
      m_view.bytesPerSecond = m_rate.BytesPerSecond();
      const long long left = SecondsLeft(m_unitBytes - done, m_view.bytesPerSecond);
      m_view.secondsLeft = static_cast<double>(left);
      if (m_lastEventMs == 0 || now - m_lastEventMs >= kHeadEventMs || sent >= total) {
        m_lastEventMs = now;
        publish = true;
      }
    }
    if (publish) PublishView();
  }

  void OnItemEnded(const CItemEnd& end) override {
    m_recorder.OnItemEnded(end);
    m_doneBytes += end.total;
    if (end.exitCode == EXIT_PORT_LOST) {
      // The adapter went: the tile says so at once, not after the pause and a failed open.
      m_portLost = true;
      SetState("missing", std::string());
    }
    m_log.OnItemEnded(end);  // no display, no unit: nothing for the log either
  }

  void OnRunEnded(const CRunEnd& end) override {
    if (end.portNotOpened) m_openFailed = true;
    m_recorder.OnRunEnded(end);
    // The unit's End is with the writer now, which frees the values of a unit that did not pass
    // before it writes the next unit's begin: the next unit may take them at once. A run without
    // a display never wrote them in use.
    if (!end.displayAnswered || std::string(end.result) != "success") GiveClaimBack();
    m_claim.reset();
    m_log.OnRunEnded(end);
    if (!end.displayAnswered) return;
    // The unit is over here, on the head's thread, whenever the writer commits it: the head
    // waits for the next display now, unless its port went.
    bool changed = false;
    {
      std::lock_guard<std::mutex> guard(m_lock);
      if (m_view.state == "flashing") {
        m_view.state = "waiting";
        m_view.file.clear();
        m_view.percent = 0;
        m_view.bytesPerSecond = 0;
        m_view.secondsLeft = -1;
        changed = true;
      }
    }
    if (changed) PublishView();
  }

  void OnWaitingForNext(int) override {
    std::lock_guard<std::mutex> guard(m_lock);
    if (m_pauseWanted || m_recordsHeld) m_stop.Request(kStopPause);
  }

 private:
  static CRunContext LogContext(CStation& station, const std::string& device) {
    const CStationSettings& settings = station.Settings();
    CRunContext context;
    context.port = device;
    context.baudRate = settings.baudRate;
    context.description = settings.kit->path;
    context.mode = settings.mode;
    context.continuous = true;
    return context;
  }

  // A head's log has lines of units only. The heads share the station's failure notice; no
  // head reports a failure of the log itself.
  static CRunLogSettings LogSettings(CStation& station) {
    CRunLogSettings settings;
    settings.logPath = station.Settings().logPath;
    settings.failureNotice = &station.LogFailure();
    settings.onlyUnits = true;
    return settings;
  }

  static CUnitSource Source(CStation& station, int number, const std::string& device) {
    const CStationSettings& settings = station.Settings();
    CUnitSource source;
    source.station = settings.stationName;
    source.head = number;
    source.port = device;
    source.kit = settings.kit->path;
    source.kitSha256 = settings.kitSha256;
    source.mode = settings.mode;
    return source;
  }

  std::string EndText() {
    std::lock_guard<std::mutex> guard(m_lock);
    return m_endText;
  }

  void Run() {
    // Named, so a line engineer (and the benchmark) can tell the heads' time from the web's.
    const std::string name = "brx-head-" + std::to_string(m_number);
    NameThisThread(name);
    const CStationSettings& settings = m_station.Settings();
    CRunSeriesSettings series;
    series.continuous = true;
    series.runs = 0;
    series.pauseMs = settings.pauseMs;
    series.stopEndsEndlessSeries = true;
    series.silenceSeconds = settings.silenceSeconds;
    if (m_unitItem) {
      series.unitImage = [this](std::vector<uint8_t>& image, std::string& why) {
        return UnitImage(image, why);
      };
    }
    for (;;) {
      {
        std::unique_lock<std::mutex> lock(m_lock);
        if (m_ending) break;
        if (m_pauseWanted || m_recordsHeld) {
          SetStateLocked("paused", lock);
          m_wake.wait(lock, [this] { return m_ending || !(m_pauseWanted || m_recordsHeld); });
          if (m_ending) break;
          m_stop.ClearPause();
          SetStateLocked("waiting", lock);
          continue;
        }
        m_stop.ClearPause();  // a pause taken back before the head saw it
      }
      RunSeries(*settings.kit, series, m_port, *this);
      GiveClaimBack();  // the series ended on a stop while its port waited
      std::unique_lock<std::mutex> lock(m_lock);
      if (m_ending) break;
      if (m_pauseWanted || m_recordsHeld) continue;
      if (m_openFailed || m_portLost) {
        SetStateLocked("missing", lock);
        m_wake.wait_for(lock, std::chrono::milliseconds(kMissingRetryMs),
                        [this] { return m_ending || m_pauseWanted || m_recordsHeld; });
      }
    }
    GiveClaimBack();
    m_alive = false;
  }

  // Takes one value of every pool for the next unit before the port waits for a display. With
  // none left the head is held (its tile says why) and asks for a refill every kHeldRetryMs (a
  // local draw reads the file's ranges again, so a range added meanwhile comes in), until values
  // come, or a stop or pause: then false, and the engine ends the run as a stop while it waited.
  bool ClaimValues() {
    CPoolReserve* reserve = m_station.Reserve();
    if (!reserve) return true;
    bool held = false;
    for (;;) {
      const uint64_t seen = reserve->Generation();
      std::string empty;
      m_claim = reserve->Claim(&empty);
      if (m_claim) break;
      if (m_stop.Value() != 0) {
        if (held) SetHeld(false, std::string());
        return false;
      }
      SetHeld(true, m_station.HeldReason(empty));
      held = true;
      reserve->Wait(seen, kHeldRetryMs);
      reserve->AskRefill();
    }
    if (held) SetHeld(false, std::string());
    return true;
  }

  void GiveClaimBack() {
    if (m_claim && m_station.Reserve()) m_station.Reserve()->Give(*m_claim);
    m_claim.reset();
  }

  void WakeHeld() {
    if (m_station.Reserve()) m_station.Reserve()->Wake();
  }

  void SetHeld(bool held, const std::string& reason) {
    {
      std::lock_guard<std::mutex> guard(m_lock);
      const std::string state = held ? "held" : "waiting";
      // The records' hold keeps its own reason.
      const std::string shown = held || !m_recordsHeld ? reason : m_view.reason;
      if (m_view.state == state && m_view.reason == shown) return;
      m_view.state = state;
      m_view.reason = shown;
      m_view.file.clear();
      m_view.percent = 0;
      m_view.bytesPerSecond = 0;
      m_view.secondsLeft = -1;
    }
    PublishView();
  }

  // The recorder's, as the unit begins (the display answered): the unit takes the claimed values
  // and its data block is built with its serial, start, station and head, for the engine's
  // unitImage. A block that cannot be built fails the unit's data item with the words why.
  void PrepareUnitData(CUnitRecord& unit) {
    const CUnitDataLayout& layout = *m_station.Settings().unitData;
    if (m_claim) unit.values = *m_claim;
    if (!m_claim && m_station.Reserve()) {
      m_unitWhy = "unit data: the head took no pool values for this unit";
      return;
    }
    CUnitDataInputs inputs;
    inputs.values = unit.values;
    inputs.serial = unit.serial.value_or(std::string());
    inputs.started = unit.started;
    inputs.station = unit.station;
    inputs.head = unit.head;
    CUnitDataBlock block;
    std::string why;
    if (!BuildUnitData(layout, inputs, block, why)) {
      m_unitWhy = "unit data: " + why;
      return;
    }
    unit.data = block.shown;
    if (!UnitDataImage(layout, *m_unitItem, block.bytes, m_unitImage, why)) {
      m_unitImage.clear();
      m_unitWhy = "unit data: " + why;
    }
  }

  // The engine's, when the unit data item starts.
  bool UnitImage(std::vector<uint8_t>& image, std::string& why) {
    if (m_unitImage.empty()) {
      why = m_unitWhy.empty() ? "unit data: no display had answered before its item" : m_unitWhy;
      return false;
    }
    image = m_unitImage;
    return true;
  }

  // found: the port opened, so a missing head waits again; otherwise a missing head stays
  // missing until its device opens.
  void SetState(const std::string& state, const std::string& file, bool found = false) {
    {
      std::lock_guard<std::mutex> guard(m_lock);
      if (m_view.state == state && m_view.file == file) return;
      if (state == "waiting" && m_view.state == "missing" && !found) return;
      m_view.state = state;
      m_view.file = file;
      m_view.percent = 0;
      m_view.bytesPerSecond = 0;
      m_view.secondsLeft = -1;
    }
    PublishView();
  }

  void SetStateLocked(const std::string& state, std::unique_lock<std::mutex>& lock) {
    if (m_view.state == state) return;
    m_view.state = state;
    m_view.file.clear();
    m_view.percent = 0;
    m_view.bytesPerSecond = 0;
    m_view.secondsLeft = -1;
    lock.unlock();
    PublishView();
    lock.lock();
  }

  // A unit written or closed (the writer's thread, once committed): the tile's counts and last
  // result, the station's totals, then the unit's event with the record as stored.
  void OnUnit(const CUnitRecord& unit) {
    {
      std::lock_guard<std::mutex> guard(m_lock);
      if (unit.result) {
        ++m_view.units;
        if (*unit.result == "passed") {
          ++m_view.passed;
        } else {
          ++m_view.failed;
        }
        m_view.lastResult = *unit.result;
        m_view.lastMessage = unit.message;
        m_view.lastData = unit.data;
      } else if (unit.serial && m_view.nextSerial == unit.serial) {
        // The unit took it; one handed since for the next unit stays on the tile.
        m_view.nextSerial.reset();
      }
    }
    if (unit.result) m_station.CountClosed(*unit.result);
    PublishView();
    CStationEvent event;
    event.kind = CStationEvent::Kind::Unit;
    event.unit = unit;
    m_station.Publish(event);
  }

  // The tile's state as it is now, to every watcher. Copy and delivery happen under one lock,
  // so events leave in the order of the states they carry and the last one is the latest: a
  // pause from a web thread and the head's own change cannot overtake each other.
  void PublishView() {
    std::lock_guard<std::mutex> publishing(m_publishLock);
    CStationEvent event;
    event.kind = CStationEvent::Kind::Head;
    {
      std::lock_guard<std::mutex> guard(m_lock);
      event.head = m_view;
    }
    m_station.Publish(event);
  }

  CStation& m_station;
  const int m_number;
  const std::string m_device;
  CHeadStop m_stop;
  CHeadRunPort m_port;
  CUnitRecorder m_recorder;
  CRunLogObserver m_log;  // the production log's lines of the head's units
  long long m_unitBytes = 0;  // what a unit sends: every item of the kit a run sends

  // The head's thread only.
  std::string m_file;
  CRateMeter m_rate;
  long long m_doneBytes = 0;  // the run's items before the current one
  uint64_t m_lastEventMs = 0;
  bool m_portLost = false;
  bool m_openFailed = false;
  const CKitItem* m_unitItem = nullptr;  // the kit's unit data item, if any
  std::optional<CPoolReserve::Values> m_claim;  // taken for this run's unit, not yet spent
  std::vector<uint8_t> m_unitImage;  // this unit's data item image; empty: m_unitWhy says why
  std::string m_unitWhy;

  std::mutex m_publishLock;  // taken before m_lock, never inside it
  // Guarded by m_lock: what the view's calls read and change.
  std::mutex m_lock;
  std::condition_variable m_wake;
  CHeadView m_view;
  bool m_pauseWanted = false;
  bool m_recordsHeld = false;  // the records refuse writes: no new display
  bool m_ending = false;
  std::string m_endText = "cancelled by the station's stop";

  std::atomic<bool> m_alive{false};
  std::thread m_thread;
};


CStation::CStation(CStationSettings settings, CUnitStore& store)
    : m_settings(std::move(settings)), m_writer(store, &WriteStderrLine) {
  m_writer.SetProblemListener([this](const std::string& why) { StoreError(why); });
  m_writer.SetRefusalListener(
      [this](bool refused, const std::string& why) { RecordsRefused(refused, why); });
}

CStation::~CStation() { Stop("cancelled by the station's stop"); }

bool CStation::Open(const std::string& dbPath, std::string& why) {
  if (!m_reader.OpenForReading(dbPath, why)) return false;
  // The one scan of every unit: from here on the totals count units as they close.
  m_counts = m_reader.Counts();
  if (m_settings.unitData && !m_settings.unitData->Pools().empty()) {
    // The values free in the file: the units left open at the last stop gave theirs back when
    // the writer's connection opened.
    std::map<std::string, std::vector<uint64_t>> free;
    if (!FreeReserve(m_reader.Db(), free, why)) {
      why = "cannot read the reserve of pool values: " + why;
      return false;
    }
    m_reserve = std::make_unique<CPoolReserve>(m_settings.unitData->Pools(), m_settings.leaseSize);
    m_reserve->Load(free);
    m_reserve->SetRefill([this](const std::string& pool) { Refill(pool); });
  }
  for (size_t i = 0; i < m_settings.ports.size(); ++i) {
    m_heads.push_back(std::make_unique<CHead>(*this, static_cast<int>(i + 1), m_settings.ports[i]));
  }
  return true;
}

bool CStation::Start(std::string& why) {
  if (!m_writer.Start(why)) return false;
  if (m_reserve) m_reserve->AskRefill();
  for (auto& head : m_heads) {
    if (!head->Start(why)) {
      Stop("cancelled by the station's stop");
      return false;
    }
  }
  return true;
}

void CStation::Stop(const std::string& stopText) {
  if (m_stopped) return;
  m_stopped = true;
  for (auto& head : m_heads) head->End(stopText);
  for (auto& head : m_heads) head->Join();
  // The heads' last units (the cancelled ones among them) are in the writer's queue.
  m_writer.Stop();
}

void CStation::SetStoreErrorHandler(std::function<void(const std::string&)> handler) {
  std::lock_guard<std::mutex> guard(m_storeErrorLock);
  m_onStoreError = std::move(handler);
}

void CStation::StoreError(const std::string& why) {
  std::lock_guard<std::mutex> guard(m_storeErrorLock);
  if (m_onStoreError) m_onStoreError(why);
}

void CStation::RecordsRefused(bool refused, const std::string& why) {
  const std::string reason =
      "the unit records refuse writes (" + why +
      "); the head takes no new display until they can be written";
  for (auto& head : m_heads) head->HoldForRecords(refused, reason);
  if (m_onRefusal) m_onRefusal(refused, why);
}

void CStation::Refill(const std::string& pool) {
  if (m_settings.wakeForLease) {
    // The link leases every pool at half the lease or below on its own thread; what it gets
    // comes back through the writer's Reserve. Each claim may wake it again.
    m_settings.wakeForLease();
    m_reserve->RefillAnswered(pool);
    return;
  }
  m_writer.Draw(pool, m_settings.leaseSize,
                [this, pool](bool ok, std::vector<uint64_t> taken, std::string why) {
                  if (ok && !taken.empty()) {
                    m_reserve->Add(pool, taken);
                    return;
                  }
                  // Nothing left in the file's ranges (or the draw failed): a held head asks
                  // again while it waits.
                  m_reserve->RefillAnswered(pool);
                  if (!ok) StoreError("drawing values of pool " + pool + ": " + why);
                });
}

std::string CStation::HeldReason(const std::string& pool) {
  const std::string none = "no values left in pool " + pool + "; ";
  if (!m_factory) return none + "add a range with brennix pool add";
  const CFactoryView factory = m_factory();
  if (factory.connected) return none + "waiting for the factory";
  // The link's since is ISO 8601 UTC ("2026-12-17T10:02:13.482Z"): the tile shows its time.
  const std::string& since = factory.lastErrorSince;
  if (since.size() >= 19 && since[10] == 'T') {
    return none + "the factory unreachable since " + since.substr(11, 8);
  }
  return none + "the factory unreachable";
}

void CStation::CountClosed(const std::string& result) {
  std::lock_guard<std::mutex> guard(m_countsLock);
  ++m_counts.units;
  if (result == "passed") ++m_counts.passed;
  if (result == "failed") ++m_counts.failed;
  if (result == "cancelled") ++m_counts.cancelled;
  if (result == "interrupted") ++m_counts.interrupted;
}

std::vector<CHeadView> CStation::Heads() {
  std::vector<CHeadView> views;
  for (auto& head : m_heads) views.push_back(head->View());
  return views;
}

bool CStation::Units(int limit, const std::string& beforeId, const std::string& result,
                     std::vector<CUnitRecord>& units) {
  std::lock_guard<std::mutex> guard(m_readerLock);
  int64_t before = 0;
  if (!beforeId.empty()) {
    const std::optional<int64_t> seq = m_reader.SeqOf(beforeId);
    if (!seq) return false;
    before = *seq;
  }
  units = m_reader.Units(std::clamp(limit, 1, 1000), before, result);
  return true;
}

CStationTotals CStation::Totals(int hours) {
  CStationTotals totals;
  {
    std::lock_guard<std::mutex> guard(m_countsLock);
    totals = m_counts;
  }
  std::lock_guard<std::mutex> guard(m_readerLock);
  totals.lastHours = m_reader.LastHours(std::clamp(hours, 1, 168), UtcNowIso8601());
  return totals;
}

CKitView CStation::Kit() {
  CKitView kit;
  kit.path = m_settings.kit->path;
  kit.sha256 = m_settings.kitSha256;
  kit.mode = m_settings.mode;
  kit.planLines = m_settings.planLines;
  return kit;
}

bool CStation::Healthy() {
  if (m_heads.empty()) return false;
  for (auto& head : m_heads) {
    if (!head->Alive()) return false;
  }
  return true;
}

std::optional<CFactoryView> CStation::Factory() {
  if (!m_factory) return std::nullopt;
  return m_factory();
}

CHead* CStation::FindHead(int head) {
  if (head < 1 || static_cast<size_t>(head) > m_heads.size()) return nullptr;
  return m_heads[static_cast<size_t>(head - 1)].get();
}

CommandResult CStation::Pause(int head) {
  CHead* found = FindHead(head);
  return found ? found->Pause() : CommandResult::NoSuchHead;
}

CommandResult CStation::Resume(int head) {
  CHead* found = FindHead(head);
  return found ? found->Resume() : CommandResult::NoSuchHead;
}

CommandResult CStation::SetSerial(int head, const std::string& serial) {
  CHead* found = FindHead(head);
  if (!found) return CommandResult::NoSuchHead;
  if (!PrintableSerial(serial)) return CommandResult::BadValue;
  return found->SetSerial(serial);
}

int CStation::Subscribe(EventSink sink) {
  std::lock_guard<std::mutex> guard(m_sinksLock);
  const int id = m_nextSink++;
  m_sinks.emplace(id, std::move(sink));
  return id;
}

void CStation::Unsubscribe(int id) {
  std::lock_guard<std::mutex> guard(m_sinksLock);
  m_sinks.erase(id);
}

void CStation::Publish(const CStationEvent& event) {
  // The sinks run on the publishing thread but outside m_sinksLock, so one head's watchers never
  // wait on another head's, and a watcher coming or going waits on no sink. A head's events
  // stay in order: the head publishes them one at a time (its own publishing lock). Sinks copy
  // and return (the web side queues per watcher), so the heads wait on no browser.
  std::vector<EventSink> sinks;
  {
    std::lock_guard<std::mutex> guard(m_sinksLock);
    sinks.reserve(m_sinks.size());
    for (const auto& entry : m_sinks) sinks.push_back(entry.second);
  }
  CEventShare share;
  for (const EventSink& sink : sinks) sink(event, share);
}
