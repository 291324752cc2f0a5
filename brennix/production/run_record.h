// CRunRecorder: what a production line sees of the flash runs, beside the window. The
// production log's item, run and message lines; the console lines of an unattended run; the
// status in the title (port, runs passed and failed, rate and time left). Each writes nothing
// unless its addition is on (-l or the "Production Log" setting, -u, -t).
//
// Platform-free: the clock and the console come in as sinks, the log file is production_file.h's
// (Win32 or POSIX). The window has one recorder; the command-line flasher one per port.
//
// Threads: one recorder is used by one thread (the dialog's, or its port's); the counts of the
// item in flight are handed in by the caller, which reads them under its own lock. Only a
// shared CLogFailureNotice is touched by several recorders at once.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "brennix/production/production_file.h"
#include "brennix/production/production_log.h"
#include "brennix/production/run_estimate.h"

// What the recorder needs of its platform: a monotonic clock in milliseconds, and the console
// line of an unattended run (empty: no console).
struct CRecorderSinks {
  std::function<uint64_t()> nowMs;
  std::function<void(const std::string& line)> consoleLine;
};

// "The log cannot be written" is said once for all the recorders that share this notice (the
// ports of one process), however many of them meet the failure. Any thread.
class CLogFailureNotice {
 public:
  // True for the first caller only.
  bool TakeOnce() { return !m_taken.exchange(true); }

 private:
  std::atomic<bool> m_taken{false};
};

// Where and how the runs go, as every line names them; read afresh for each line, since the
// user may change the controls between runs.
struct CRunContext {
  std::string port;         // "COM3:" or "USB"
  int baudRate = 0;
  std::string description;  // folder and file name of the flash description
  std::string mode;         // "Flash", "Verify" or "Erase"
  bool continuous = false;
};

// What an item ended with, for its line.
struct CItemOutcome {
  long long imageBytes = 0;  // acknowledged by the target
  int blocks = 0;
  int retries = 0;
  std::string targetLine;
};

class CRunRecorder {
 public:
  explicit CRunRecorder(CRecorderSinks sinks) : m_sinks(std::move(sinks)) {}
  CRunRecorder(const CRunRecorder&) = delete;
  CRunRecorder& operator=(const CRunRecorder&) = delete;

  // Set once, at the start: the production log's path (empty: off), the console of an
  // unattended run, the status in the title.
  void Configure(const std::string& logPath, bool unattended, bool titleStatus);
  // Recorders writing one log from several threads say its failure once between them; without
  // this each recorder says it once. notice must outlive the recorder.
  void ShareFailureNotice(CLogFailureNotice& notice) { m_failureNotice = &notice; }
  bool TitleStatus() const { return m_titleStatus; }
  const std::string& LogPath() const { return m_log.Path(); }

  // A run begins: its totals start from nothing.
  void BeginRun();
  bool RunOpen() const { return m_runOpen; }
  // An item begins (its file as the description names it).
  void BeginItem(const std::string& file);
  bool ItemOpen() const { return m_itemOpen; }
  // Writes the current item's line (result "success", "failed" or "cancelled"), adds it to the
  // run's totals and says it on the console of an unattended run. Nothing when no item is open.
  void EndItem(const CRunContext& context, const char* result, const std::string& message,
               const CItemOutcome& outcome);
  // Writes the run's line with exitCode, the run's first failure's code as the run's steps
  // (CRunSteps::RunExitCode) keep it, 0 for none: "failed" when it is not 0 (unless cancelled),
  // else result ("success" or "cancelled"); counts the run as passed or failed. Nothing when no
  // run is open.
  void EndRun(const CRunContext& context, const char* result, const std::string& message,
              int exitCode);
  // A box's line in an unattended run: the console and the log's message line.
  void WriteMessage(const CRunContext& context, const std::string& line);
  int RunItems() const { return m_runItems; }

  // The log could not be written: true once, the first time, with why (for one box).
  bool TakeLogFailure(std::string& error);

  // The run's plan for the time left (-t): image bytes per download item still to come.
  void SetPlan(std::vector<long long> planBytes) { m_planBytes = std::move(planBytes); }
  // The rate meter of the item in flight.
  void StartItemRate() { m_rate.StartItem(); }
  // The title for the window: mainTitle and, with -t, the port, counters and, while an item is
  // sent (transferring), its rate and the times left. itemIndex is the index of the item in
  // the plan. "" when the title stays as it is (no -t).
  std::string Title(const std::string& mainTitle, const CRunContext& context, bool transferring,
                    int sent, int total, int itemIndex);
  // A progress report of the item in flight: whether the title is due again (twice a second).
  bool AddProgress(int sent);

 private:
  void WriteRecord(const CRunContext& context, CLogRecord record);
  uint64_t ElapsedMs(uint64_t from) const { return m_sinks.nowMs() - from; }
  void Console(const CRunContext& context, const std::string& line) const;
  long long PlannedBytesAfter(int index) const;

  CRecorderSinks m_sinks;
  CLogFailureNotice m_ownNotice;
  CLogFailureNotice* m_failureNotice = &m_ownNotice;
  CProductionLog m_log;
  bool m_unattended = false;
  bool m_titleStatus = false;
  bool m_logFailed = false;          // a write failed
  std::string m_logError;
  bool m_runOpen = false;            // a run began whose run line is not written yet
  bool m_itemOpen = false;           // an item is being sent whose item line is not written yet
  std::string m_itemFile;
  uint64_t m_runStartMs = 0;         // the clock at the run's start
  uint64_t m_itemStartMs = 0;        // and at the current item's start
  long long m_runBytes = 0;          // bytes, blocks and retries of the run's ended items
  int m_runBlocks = 0;
  int m_runRetries = 0;
  int m_runItems = 0;                // items started in the run
  int m_runsPassed = 0;              // runs ended since the program started
  int m_runsFailed = 0;
  uint64_t m_lastTitleMs = 0;        // when the title last showed a rate
  CRateMeter m_rate;
  std::vector<long long> m_planBytes;
};
