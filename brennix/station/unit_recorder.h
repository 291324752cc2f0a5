// What turns a head's runs into unit records: an observer of the run engine (RunSeries) that
// begins a unit when the engine says a display answered (OnDisplayAnswered: the rules of a
// unit are the engine's), collects the items, and closes the unit when the run ends. A run
// without a display (the head waited, then was stopped or lost its port) leaves no unit. The
// recorder makes the unit's id and start itself and hands the begin and the end to the
// station's records writer (CUnitWriter), so the head never waits for the disk or for another
// program's lock in the middle of a transfer.
//
// Threads: one recorder per head, called on the head's thread; the unit listener is called on
// the writer's thread, once each change is committed.
#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "brennix/production/run_engine.h"
#include "brennix/records/unit_store.h"
#include "brennix/records/unit_writer.h"

// Where the units of one head come from: the fields every record of the head carries.
struct CUnitSource {
  std::string station;
  int head = 0;
  std::string port;
  std::string kit;
  std::string kitSha256;
  std::string mode;
};

class CUnitRecorder : public IRunObserver {
 public:
  // writer outlives the recorder; it writes (and retries) the recorder's units and says its own
  // failures.
  CUnitRecorder(CUnitSource source, CUnitWriter& writer);

  // The serial number the next unit carries (a scanner or the API); taken by the unit that
  // begins next. An empty one takes back the one handed before.
  void SetNextSerial(const std::string& serial);

  void OnRunStarted(int run) override;
  void OnDisplayAnswered(size_t index) override;
  void OnItemEnded(const CItemEnd& end) override;
  void OnRunEnded(const CRunEnd& end) override;

  // Called on the writer's thread once a unit is written at its start (no result yet) and once
  // it is closed, with the record as the store holds it (seq set). Set before the first run.
  void SetUnitListener(std::function<void(const CUnitRecord& unit)> listener) {
    m_listener = std::move(listener);
  }

  // Called on the head's thread as a unit begins, with its id, start, serial and source set and
  // before the writer gets it: the head adds what the unit takes (its pool values, its data
  // block as shown). Set before the first run.
  void SetBeginHook(std::function<void(CUnitRecord& unit)> hook) { m_beginHook = std::move(hook); }

  // The unit now open, if any (its id, for the page and the API).
  std::optional<std::string> OpenUnitId() const;

 private:
  void BeginUnit();

  const CUnitSource m_source;
  CUnitWriter& m_writer;
  std::function<void(const CUnitRecord&)> m_listener;
  std::function<void(CUnitRecord&)> m_beginHook;
  mutable std::mutex m_lock;  // guards m_nextSerial and the open unit's id for other threads
  std::optional<std::string> m_nextSerial;
  CUnitRecord m_unit;
  bool m_open = false;  // a unit of the current run is begun and not closed
  std::chrono::steady_clock::time_point m_start;
};
