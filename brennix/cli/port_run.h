// The CLI's adapters of the run engine (brennix/production/run_engine.h) for one port: the
// port (the POSIX serial engine, the stop descriptor, the monotonic clock) and the observer
// (the console's lines and progress, the production log through the run recorder). A gang runs
// one of each per port, each on its own thread; every rule of a run is the engine's.
#pragma once

#include <atomic>
#include <string>

#include "brennix/cli/console.h"
#include "brennix/cli/flash_unit_data.h"
#include "brennix/production/flash_kit.h"
#include "brennix/production/run_engine.h"
#include "brennix/production/run_record.h"

// What every port of a gang shares. Set up by main before the threads start; the threads only
// read it, apart from what the console and the log's failure notice lock themselves.
struct CGangContext {
  const CFlashKit* kit = nullptr;
  std::string mode;         // "Flash", "Verify" or "Erase"
  int baudRate = 0;
  std::string logPath;      // empty: no log
  CRunSeriesSettings series;
  int stopFd = -1;          // readable once a signal asked the process to stop
  const std::atomic<int>* stopSignal = nullptr;  // the signal that did (0: none yet)
  CConsole* console = nullptr;
  CLogFailureNotice* logFailure = nullptr;       // the log's failure is said once per process
  CFlashUnitData* unitData = nullptr;            // --unit-data: each run's block; nullptr: none
};

// All runs of port `index` (its device path as given). Returns when the runs are done, the
// port is lost or cannot be opened, or a stop was asked for. The outcome's why no longer
// begins with the device, which the summary line names already.
CSeriesOutcome RunPort(const CGangContext& gang, size_t index, const std::string& device);

// The run line and message a port gets when the kit stops every run before any port opens
// (exitCode, why): a run line with that code, as the window writes for a run that could not
// start.
void LogKitFailure(const CGangContext& gang, const std::string& device, int exitCode,
                   const std::string& why);
