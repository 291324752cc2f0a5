// CRunLogObserver: the run engine's events as the production log's item and run lines, for
// every front end that runs RunSeries (the command line's ports, the station's heads). It owns
// the port's CRunRecorder and CRunContext; the front end keeps its own observer (console lines,
// a tile) and hands each engine call on to this one where its lines belong in the order.
//
// Platform-free; the log file is production_file.h's. Threads: one per series, the series'
// own, like every observer.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "brennix/production/run_engine.h"
#include "brennix/production/run_record.h"

// Where a series' lines go and which runs get them. Set once, before the series.
struct CRunLogSettings {
  std::string logPath;  // empty: no log
  // Shared by the ports of one process, so the log's failure is said once between them; null:
  // this observer says it once for itself. Must outlive the observer.
  CLogFailureNotice* failureNotice = nullptr;
  // The station: only a run where a display answered (a unit) gets its lines; a run that ended
  // while its head waited writes none.
  bool onlyUnits = false;
  // Told once, the first time the log could not be written: its path and why. Null: nobody is
  // told and the runs go on without their lines.
  std::function<void(const std::string& path, const std::string& error)> onLogFailure;
};

class CRunLogObserver : public IRunObserver {
 public:
  // nowMs: a monotonic clock in milliseconds, for the lines' seconds.
  CRunLogObserver(CRunContext context, CRunLogSettings settings, std::function<uint64_t()> nowMs);

  void OnRunStarted(int run) override;
  void OnItemStarted(size_t index, const CKitItem& item) override;
  // The item's line, with the engine's result, code and message.
  void OnItemEnded(const CItemEnd& end) override;
  // The run's line, with the engine's result and exit code (end.exitCode).
  void OnRunEnded(const CRunEnd& end) override;

 private:
  void ReportLogFailure();

  const CRunContext m_context;
  const CRunLogSettings m_settings;
  CRunRecorder m_record;
  bool m_itemLogged = false;  // the current run wrote an item line
};
