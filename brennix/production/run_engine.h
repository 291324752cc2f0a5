// The run engine: the rules of a series of flash runs on one port, free of any platform. It
// decides which item comes next (the list's skip rules), each item's verdict and whether the
// run goes on, the run's result and exit code, what follows a run (the next display after the
// pause, the end, the end after a count) and what a stop means (mid-item, in the pause, before
// any block). It sends over dlcore::ITransferPort with the block transfer, and tells an
// observer what happens; front ends are adapters that open the port, keep the clock and show or
// record what the observer hears.
//
// Threads: a series runs on the caller's thread (one per port); the observer is called on it.
// Only the port's StopRequested is read from other threads (a signal, a web request).
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "brennix/download/block_transfer.h"
#include "brennix/production/flash_kit.h"
#include "brennix/production/run_rules.h"

// The first item at or after `from` that a run sends (its file check passed, the list shows it
// neither excluded nor missing, its image was built), or -1 when none is left. An item the
// list does not show (a ResetFile line) is sent: it is what resets the target.
int NextRunItem(const std::vector<CKitItem>& items, size_t from);

// How many items a run of kit sends; 0 means "Nothing to flash".
size_t RunItemCount(const CFlashKit& kit);

// The sentence of a run that has nothing to send, as the window's box shows it.
extern const char* const kNothingToFlashText;

// The log's message of an item or a run that was cancelled: by the user (the window's Cancel
// button, a stop of a series), or by the window closing while an item was sent or between the
// items of a run.
extern const char* const kCancelledByUserText;
extern const char* const kClosedDuringTransferText;
extern const char* const kClosedDuringRunText;

// The failure of an item in a technician's words, for a result line or a unit record: what went
// wrong and what to do. ownText is the program's own text of a lost port or a silent target;
// targetText the target's last line.
std::string ItemFailureWhy(int jobError, int exitCode, const std::string& ownText,
                           const std::string& targetText);

// What one series does.
struct CRunSeriesSettings {
  bool continuous = false;  // display after display until stopped or `runs` is reached
  int pauseMs = 0;          // between runs
  int runs = 0;             // continuous: the runs to make, 0 without end
  int handshakeSeconds = -1;   // the transfer's waiting limits (-1: the protocol's own)
  int resultLineSeconds = -1;
  // The line station's -o: how long a display that has answered may stay silent, in seconds,
  // through its blocks, end of transfer, result line and the handshakes of the run's later
  // items (-1: off). Off for the window and the plain command line.
  int silenceSeconds = -1;
  // On a production line a series without a count ends only by a stop: one that comes while the
  // port waits for its next display (before any block of a run's first item, or in the pause)
  // is its normal end, not a cancel. The window's Cancel button always cancels.
  bool stopEndsEndlessSeries = false;
  // The image of this run's per-unit data (the item with CKitItem::unitData), asked when that
  // item starts, on the series' thread; false fails the item with EXIT_FILE_FAILED and why.
  // Empty: the item's own image (its block of fill bytes) is sent.
  std::function<bool(std::vector<uint8_t>& image, std::string& why)> unitImage;
  bool StopIsTheEnd() const { return stopEndsEndlessSeries && continuous && runs == 0; }
};

// The decisions of a series, step by step: which item comes next, what an item's end means for
// the run and the series, a run's result, whether another run follows. RunSeries drives it;
// the window drives it from its handlers, since its transfer runs on the download job's worker
// and its waits are on the dialog's thread. One object per series (the window: per program,
// its runs being one series); one thread.
class CRunSteps {
 public:
  explicit CRunSteps(CRunSeriesSettings settings) : m_settings(settings) {}
  const CRunSeriesSettings& Settings() const { return m_settings; }
  // The window reads its mode, pause and continuous box afresh for each run.
  void SetSettings(const CRunSeriesSettings& settings) { m_settings = settings; }

  // A run begins with these items (not owned; they must stay while the run goes on).
  void BeginRun(const std::vector<CKitItem>& items);
  // The next item to send (the skip rules of NextRunItem), counted as started; -1 when the run
  // has none left. After an item whose verdict stops the run, -1.
  int NextItem();
  // The index NextItem returned last, -1 before the first.
  int CurrentItem() const { return m_current; }
  int ItemsStarted() const { return m_itemsStarted; }
  // The current item ended (finished: the transfer was acknowledged to its end; jobError: the
  // job's code when not): its verdict, which the run's and the series' codes take.
  CItemVerdict EndItem(bool finished, int jobError, const std::string& targetText);
  // A failure outside an item's verdict (the port, a cancel, a kit the run cannot start with):
  // the run's and the series' first failure take its code.
  void NoteFailure(int code);
  // The run's end: "cancelled" when stopped, else "failed" or "success" by its code; counts
  // the run.
  const char* EndRun(bool stopped);
  // After a run that ended as EndRun said: whether another one follows (continuous, not
  // stopped, the count not reached).
  bool AnotherRun(bool stopped) const;
  // The same decision with the pause before that run: its milliseconds (the settings' pauseMs,
  // a negative one taken as 0), or -1 when no run follows.
  int PauseBeforeNextRun(bool stopped) const;
  // Whether the window's run that just ended counts as done well, for its completion box: the
  // run had no failure, no item failed in Verify mode (verifyFailed: the job said so on the
  // last item), and no target refused an image since the program started.
  bool RunSucceeded(bool verifyFailed) const;

  int RunExitCode() const { return m_runCode; }
  bool RunFailed() const { return m_runCode != 0; }
  // The series' first failure's code (the window: since the program started), or 0.
  int ExitCode() const { return m_seriesCode; }
  int Runs() const { return m_runs; }
  int FailedRuns() const { return m_failedRuns; }

 private:
  CRunSeriesSettings m_settings;
  const std::vector<CKitItem>* m_items = nullptr;
  int m_current = -1;
  int m_itemsStarted = 0;
  bool m_runStops = false;  // an item's verdict ended the run
  int m_runCode = 0;
  int m_seriesCode = 0;
  int m_runs = 0;
  int m_failedRuns = 0;
};

// What the engine needs of its port, beside the transfer. One per series; the series' thread.
class IRunPort {
 public:
  virtual ~IRunPort() = default;
  // Opens the port for a run. False with `why` (the device's own words: busy, missing, no
  // right; they may begin with the device's name) when it cannot be opened.
  virtual bool Open(std::string& why) = 0;
  // The open port as the block transfer sees it.
  virtual dlcore::ITransferPort& Transfer() = 0;
  // Why the port failed during the transfer, for the lost-port text (the call and its error
  // number); empty when the port gave no reason.
  virtual std::string FailureDetail() = 0;
  // The port's name as the lost-port text names it.
  virtual std::string Name() const = 0;
  // Closes the port after a run. afterStop: the run was stopped mid-item and the target must
  // first take the CAN (the line stays up a moment).
  virtual void Close(bool afterStop) = 0;
  // Waits up to ms for a stop; true when a stop came (the pause between runs).
  virtual bool WaitForStop(int ms) = 0;
  // Whether a stop was asked. Any thread may ask for one; this reads it.
  virtual bool StopRequested() const = 0;
  // Why a stop was asked ("cancelled by Ctrl-C (SIGINT)"), once one was.
  virtual std::string StopText() const = 0;
  // A monotonic clock in milliseconds.
  virtual uint64_t NowMs() const = 0;
};

// An item's end as the observer and the records see it.
struct CItemEnd {
  size_t index = 0;            // in the kit's items
  std::string file;            // as the description writes it
  const char* result = "";     // "success", "failed" or "cancelled"
  int exitCode = 0;            // EXIT_OK, or the failure's code
  std::string why;             // a failure in a technician's words (empty on success)
  std::string logMessage;      // the log's message column: the window's box as one line
  long long bytes = 0;         // image bytes acknowledged
  long long total = 0;         // the image's size
  int blocks = 0;
  int retries = 0;
  std::string targetLine;
  double seconds = 0;
  bool displayAnswered = false;  // a display answered in this run, at this item or before
};

// A run's end.
struct CRunEnd {
  int run = 0;                // 1 for the series' first
  const char* result = "";    // "success", "failed" or "cancelled"
  int exitCode = 0;           // the run's first failure's code, or 0
  std::string why;            // that failure in a technician's words
  std::string logMessage;     // the log's message column
  bool portNotOpened = false; // the port could not be opened: no item was tried
  bool displayAnswered = false;  // a display answered in this run: the run is a unit
};

// What happens, in order. Every call comes on the series' thread.
class IRunObserver {
 public:
  virtual ~IRunObserver() = default;
  virtual void OnRunStarted(int /*run*/) {}
  // Waiting for the target's handshake, then blocks; `index` in the kit's items.
  virtual void OnItemStarted(size_t /*index*/, const CKitItem& /*item*/) {}
  // The rules of a unit begin here: a display's handshake byte came, the run's first (item
  // `index`), before block 1 is sent. From now on the run is a unit, and every end of it (pass,
  // failure, cancel) comes as OnItemEnded and OnRunEnded with displayAnswered set; a run that
  // ends without this call (a stop or a lost port while it waited) is no unit.
  virtual void OnDisplayAnswered(size_t /*index*/) {}
  // After each acknowledged block: sent of total image bytes.
  virtual void OnProgress(size_t /*index*/, long long /*sent*/, long long /*total*/) {}
  virtual void OnItemEnded(const CItemEnd& /*end*/) {}
  virtual void OnRunEnded(const CRunEnd& /*end*/) {}
  // The series pauses before it waits for the next display.
  virtual void OnWaitingForNext(int /*pauseMs*/) {}
};

// How a series ended.
struct CSeriesOutcome {
  int exitCode = 0;   // the first failure's code (EXIT_*), or 0
  std::string why;    // what that failure was
  int runs = 0;       // runs that sent at least one item or failed
  int failedRuns = 0;
};

// Runs kit on port as settings say, until the runs are done, the port cannot be opened or is
// lost, or a stop. The kit must be runnable (KitRunProblem EXIT_OK, RunItemCount > 0).
CSeriesOutcome RunSeries(const CFlashKit& kit, const CRunSeriesSettings& settings, IRunPort& port,
                         IRunObserver& observer);
