// The runs of one port: open the device, send every item of the kit with the block transfer,
// judge each item by the window's rules (run_rules.h), write the production log's lines, and in
// continuous mode go again after the pause. A gang runs one of these per port, each on its own
// thread. POSIX (the port engine and the stop descriptor); the protocol and the rules are the
// platform-free ones the window uses.
#pragma once

#include <atomic>
#include <mutex>
#include <string>

#include "brennix/cli/console.h"
#include "brennix/production/flash_kit.h"
#include "brennix/production/production_file.h"

// What every port of a gang shares. Set up by main before the threads start and only read by
// them, except the log's failure flag (under logLock) and what the console locks itself.
struct CGangContext {
  const CFlashKit* kit = nullptr;
  std::string description;  // the kit's path as the log shows it
  std::string mode;         // "Flash", "Verify" or "Erase"
  int baudRate = 0;
  int timeoutSeconds = -1;  // -o; -1: none
  bool continuous = false;
  int pauseMs = 0;
  int runs = 0;             // 0: until stopped
  int stopFd = -1;          // readable once a signal asked the process to stop
  const std::atomic<int>* stopSignal = nullptr;  // the signal that did (0: none yet)
  CConsole* console = nullptr;
  const CProductionLog* log = nullptr;  // null: no log
  std::mutex* logLock = nullptr;        // guards *logFailureShown
  bool* logFailureShown = nullptr;
};

// How a port's runs ended.
struct CPortOutcome {
  int exitCode = 0;   // the first failure's code (EXIT_*), or 0
  std::string why;    // what that failure was, for the summary line
  int runs = 0;       // runs that sent at least one item or failed
  int failedRuns = 0;
};

// All runs of port `index` (its device path as given). Returns when the runs are done, the
// port is lost or cannot be opened, or a stop was asked for.
CPortOutcome RunPort(const CGangContext& gang, size_t index, const std::string& device);

// The run line and message a port gets when the kit stops every run before any port opens
// (exitCode, why): a run line with that code, as the window writes for a run that could not
// start.
void LogKitFailure(const CGangContext& gang, const std::string& device, int exitCode,
                   const std::string& why);
