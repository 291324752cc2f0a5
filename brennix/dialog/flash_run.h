// CFlashRun: the flash run, from a click on the push button to the window being idle again.
// It owns the download job, the run's link, the report lock, the counters and the production
// record, and talks to its window only through IFlashRunView, so the dialog keeps what a dialog
// does (controls, data exchange, messages) and hands the run's messages to it.
//
// Threads: everything here runs on the window's thread, inside its message handlers, except
// OnJobReport, which runs on the job's worker. The worker only counts under m_reportLock and
// posts WM_RUN_PROGRESS and WM_ITEM_DONE; it never touches a control. So no report ever waits
// for the window's thread, and Stop (which waits for the worker without dispatching messages)
// and the run's destruction never stall on a report in flight.
#pragma once

#include <windows.h>

#include <memory>
#include <string>
#include <vector>

#include "brennix/app/settings.h"
#include "brennix/app/start_values.h"
#include "brennix/download/download_item.h"
#include "brennix/download/job.h"
#include "brennix/link/win32/target_link.h"
#include "brennix/link/win32/win_util.h"
#include "brennix/production/flash_kit.h"
#include "brennix/production/run_engine.h"
#include "brennix/production/run_record.h"

// Private messages of the flash run, posted to the view's window, which hands them to the run.
// WM_ITEM_DONE: wParam the job's final code (DJ_FAILED or DJ_FINISHED), lParam the serial
// number of the item it ends. WM_RUN_PROGRESS: lParam the item's serial number; the counts
// wait in the run under its report lock. WM_LOG_FAILED: the production log could not be
// written; reported once, after the handler that tried, so the run goes on while the box is
// open.
constexpr UINT WM_ITEM_DONE = 0x501;
constexpr UINT WM_RUN_PROGRESS = 0x502;
constexpr UINT WM_LOG_FAILED = 0x503;

// State of the flash run.
enum RunState : int {
  RS_IDLE = 0,           // at the start of every run, after an item's end, after a cancel
  RS_SENDING = 1,        // an item is being handed to, or sent by, the job
  RS_ENDED = 2,          // OnItemDone ended a run
  RS_START_FAILED = 3,   // the job refused to start an item
  RS_VERIFY_FAILED = 4,  // the job reported a failure while Verify mode is on
};

// The window's fields as a run reads them.
struct CRunFields {
  std::string connection;   // "Serial" or "USB"
  std::string comPort;      // the COM Port text, "COM3:"
  std::string baudText;     // the Baud Rate text
  int baudRate = kDefaultBaudRate;
  int portNumber = 1;       // ComPortNumber(comPort); 0 for the USB connection
  bool verifyOnly = false;
  bool eraseMode = false;
  bool continuous = false;
  int resetTime = 0;        // milliseconds between continuous runs
  bool notify = false;
  std::string description;  // folder and file name of the flash description
};

// What a flash run needs of its window. The main dialog implements it; a test may as well.
class IFlashRunView {
 public:
  virtual ~IFlashRunView() = default;
  // The window that receives the run's messages and the port's WM_PORT_NOTIFY.
  virtual HWND RunWindow() const = 0;
  // The fields; with save, the controls' values are taken first (a save exchange).
  virtual CRunFields Fields(bool save) = 0;
  // The run's items from the description (the download list) with their skip states from the
  // file list (RunItemsFor); false when the description is invalid.
  virtual bool BuildRunItems(std::vector<CKitItem>& items) = 0;
  // Whether the file list shows conflicts.
  virtual bool HasConflicts() const = 0;
  // The status line through its field and a full exchange (the byte and percent texts go
  // blank with it).
  virtual void ShowStatus(const std::string& text) = 0;
  // Straight into the static controls, no exchange; a null text leaves its control alone.
  virtual void ShowProgressTexts(const char* status, const char* bytes, const char* percent) = 0;
  virtual void SetProgressRange(int upper) = 0;
  virtual void SetProgressPos(int pos) = 0;
  virtual void StepProgress() = 0;
  // The row of the item just sent shows selected, and the list has the focus.
  virtual void SelectRow(int row) = 0;
  virtual void DeselectRows() = 0;
  // Controls off and the push button reading Cancel while busy; back on, idle.
  virtual void SetBusy(bool busy) = 0;
  // A box owned by the window; caption empty: the program's name.
  virtual int ShowBox(const std::string& text, const std::string& caption, UINT type) = 0;
  virtual void SetTitle(const std::string& title) = 0;
  // Closes the window once the handler now running has returned (-x).
  virtual void CloseLater() = 0;
};

class CFlashRun : private IJobBoxes {
 public:
  CFlashRun(IFlashRunView& view, const CBrennixSettings& settings);
  // Cancels a run in progress (the window closes during it) and records it as such.
  ~CFlashRun();
  // What the destructor does, at once: the window closes (the dialog calls it while its
  // fields, which the records read, still exist). Afterwards ExitCode is final.
  void Close();
  CFlashRun(const CFlashRun&) = delete;
  CFlashRun& operator=(const CFlashRun&) = delete;

  // The start settings that concern a run; before the first.
  void Configure(const CStartSettings& start);
  // A copy that started beside others never stores its COM port.
  void SetStoreComPort(bool store);
  // The push button: starts a run, or cancels the one in progress.
  void OnFlashButton();
  // The window's messages for the run.
  LRESULT OnItemDone(WPARAM code, LPARAM serial);
  LRESULT OnRunProgress(WPARAM, LPARAM serial);
  LRESULT OnPortNotify(WPARAM wParam, LPARAM lParam);
  LRESULT OnLogFailed(WPARAM, LPARAM);
  // A box's line of an unattended run, for the console and the log.
  void RecordMessage(const std::string& line);
  // The title with the port and counters (-t); nothing without -t.
  void UpdateTitle(bool transferring);

  bool Running() const { return m_running; }
  // The process's exit code: the first failure's since the program started, or 0.
  int ExitCode() const { return m_steps.ExitCode(); }

 private:
  // The job's own box goes where the program's boxes go (nowhere but the console when
  // unattended).
  int ShowJobBox(const std::string& text, const std::string& caption, UINT type) override;
  BOOL StartFlashing();
  BOOL StartRun();
  BOOL StartNextItem();
  void ShowRunError(const std::string& text);
  void StopFlashing();
  // Stops the job's worker. One that does not end within the job's limit may still use the
  // link: it is reported once (log and box) and the exit code says the port is lost to the
  // program; ReleaseLink and StartRun then leave the link alone until the worker has ended.
  void StopWorker();
  // Closes and frees the run's link, unless the job's worker still runs: then the link, and its
  // port, stay as they are (the next StartRun, or the job's destruction before the link's,
  // waits for that worker).
  void ReleaseLink();
  // What the user reads about a worker that did not stop.
  std::string StuckWorkerText() const;
  void SetExitCode(int code);
  void SetRunState(int state);
  // The job's report, on the worker thread; context is the run.
  static void OnJobReport(void* context, int code, int value);
  void Report(int code, int value);
  CRunContext Context();
  void EndItemRecord(const char* result, const std::string& message);
  void EndRunRecord(const char* result, const std::string& message);
  // Reports a log that could not be written, once.
  void CheckLog();
  // Image bytes of each item the run will send (-t), for its time left.
  std::vector<long long> PlanBytes() const;

  IFlashRunView& m_view;
  const CBrennixSettings& m_settings;

  // Start settings.
  bool m_unattended = false;
  bool m_exitWhenDone = false;
  bool m_storeComPort = true;  // false in a copy that started beside others
  CWaitLimits m_waitLimits;

  // Written on the window's thread, except that the worker's Report writes m_runState,
  // m_itemSent, m_itemBlocks, m_reportPercent, m_progressPosted and m_progressPostMs and reads m_itemSerial,
  // m_itemTotal and m_verifyRun, always under m_reportLock. The window's thread writes each of
  // these only under m_reportLock, and reads those the worker writes only under it. m_window
  // is set before the job starts a worker and not changed while one runs.
  bool m_running = false;          // a run, or a series of continuous runs, is in progress
  bool m_cancelRequested = false;  // StopFlashing was called; nothing more is started
  int m_runState = RS_IDLE;
  int m_itemIndex = 0;             // index in the download list of the item being sent
  std::vector<CKitItem> m_items;   // the download list of the current run, with skip states
  // The run's rules: which item comes next, each item's verdict, the first failure's code of
  // the run (its log line's) and since the program started, whether another run follows.
  CRunSteps m_steps{CRunSeriesSettings{}};
  CDownloadItem m_currentItem;     // the item last started (kept after the run)
  std::string m_displayName;       // its file name and extension, for the status line
  std::string m_previousItemName;  // the item started before it in this run, upper case
  int m_itemTotal = 0;             // image bytes of the current item, set by the job's Start
  int m_itemSent = 0;              // image bytes acknowledged so far
  int m_itemBlocks = 0;            // blocks acknowledged in the current item
  int m_reportPercent = 0;         // percent of the last acknowledged block
  bool m_progressPosted = false;   // a WM_RUN_PROGRESS is on its way
  DWORD m_progressPostMs = 0;      // when the last one was posted (GetTickCount)
  unsigned m_itemSerial = 0;       // numbers the started items; reports of others are dropped
  bool m_firstOpen = true;         // no COM port was opened yet
  bool m_workerStuck = false;      // a worker outlived its stop and was reported; until a run
                                   // finds it ended
  bool m_verifyRun = false;        // the run is in Verify mode
  HWND m_window = nullptr;         // where the worker posts its reports
  // The current run's link; null between runs. Kept while the job's worker lives (ReleaseLink).
  std::unique_ptr<CTargetLink> m_link;
  CLock m_reportLock;
  // After the lock and the link: destroyed first, it waits for its worker, so a worker that
  // outlived every Stop still finds both.
  CDownloadJob m_job;

  CRunRecorder m_record;
  std::string m_logError;          // why the log could not be written, for WM_LOG_FAILED
  std::string m_runMessage;        // why the current run could not start, for its log line
};
