// CBrennixDlg, the flash utility's one window: the dialog 102 with its fields and their data
// exchange, what happens when it opens and closes, the start values and copy search, the file
// list's controls (it is the host and the list view of the description models), and the
// handlers of its controls. The flash run builds on it.
//
// Threads: everything here runs on the dialog's thread, inside its message handlers, except
// where a member says otherwise.
#pragma once

#include <windows.h>

#include <memory>
#include <string>
#include <vector>

#include "brennix/app/start_values.h"
#include "brennix/controls/picture_button.h"
#include "brennix/description/description_host.h"
#include "brennix/description/download_list.h"
#include "brennix/description/file_list.h"
#include "brennix/download/job.h"
#include "brennix/link/target_link.h"
#include "brennix/link/win_util.h"
#include "brennix/production/production_log.h"
#include "brennix/production/production_win32.h"
#include "brennix/production/run_estimate.h"
#include "brennix/ui/controls.h"
#include "brennix/ui/dialog.h"

class CBrennixDlgAutoProxy;

// Private messages of the flash run. WM_ITEM_DONE: wParam the job's final code (DJ_FAILED or
// DJ_FINISHED), lParam the serial number of the item it ends. WM_RUN_PROGRESS: lParam the
// item's serial number; the counts wait in the dialog under m_reportLock.
constexpr UINT WM_ITEM_DONE = 0x501;
constexpr UINT WM_RUN_PROGRESS = 0x502;
// The production log could not be written: reported once, after the handler that tried, so
// the run goes on while the box is open.
constexpr UINT WM_LOG_FAILED = 0x503;

// State of the flash run (m_runState).
enum RunState : int {
  RS_IDLE = 0,           // at the start of every run, after an item's end, after a cancel
  RS_SENDING = 1,        // an item is being handed to, or sent by, the job
  RS_ENDED = 2,          // OnItemDone ended a run
  RS_START_FAILED = 3,   // the job refused to start an item
  RS_VERIFY_FAILED = 4,  // the job reported a failure while Verify mode is on
};

// Exit codes of the program beyond 0 (every item of every run succeeded) and -1 (a target's
// result line lacked "success"). The first failure's code stays until the program ends.
enum : int {
  EXIT_OLE_FAILED = 1,        // the component services could not be initialised
  EXIT_NO_DIALOG = 2,         // the main dialog could not be created
  EXIT_RUN_NOT_STARTED = 3,   // description invalid, or the conflicts question answered No
  EXIT_PORT_FAILED = 4,       // the COM port (or the USB device) could not be opened
  EXIT_FILE_FAILED = 5,       // a firmware file missing, unreadable or unparsable at its start
  EXIT_TRANSFER_FAILED = 6,   // a transfer failed without a result line from the target
  EXIT_CANCELLED = 7,         // the user cancelled a run (or closed the window during one)
  EXIT_NO_ANSWER = 8,         // the target did not answer within the waiting limit (-o, -u)
  EXIT_PORT_LOST = 9,         // the port failed during a run (device gone, line hung up)
};

class CBrennixDlg : public CDialog,
                    public CDescriptionFields,
                    public CDescriptionHost,
                    public CFileListView {
 public:
  explicit CBrennixDlg(HWND parent = nullptr);
  ~CBrennixDlg() override;

  // Fields bound to controls (and, inherited from CDescriptionFields, m_continuous,
  // m_flashFile, m_statusText, m_fileStatusText, m_resetAfterDownload, m_directory, m_mode).
  std::string m_comPort = "COM1:";
  std::string m_connection = "Serial";
  std::string m_baudText = "115200";
  int m_resetTime = 0;        // milliseconds between continuous runs
  std::string m_bytesText;    // always empty: only the flash run writes numbers, straight in
  std::string m_percentText;  // always empty, as m_bytesText
  bool m_notify = false;

  // Derived by every save exchange that completes.
  int m_baudRate = 115200;
  int m_portIndex = 0;  // COM port number - 1; -1 for the USB connection

  // The automation proxy while a client holds one; WM_CLOSE then only hides the window.
  CBrennixDlgAutoProxy* m_autoProxy = nullptr;
  bool m_hiddenForClient = false;  // WM_CLOSE hid the window for a client; it stays hidden
  std::vector<std::string> m_instanceTitles;  // titles found by the last copy search
  bool m_singleInstance = true;
  bool m_autoStart = false;     // -g
  bool m_exitWhenDone = false;  // -x
  bool m_fileChosen = false;    // Choose... has returned a file once

  // The file list (entries, conflicts) and the flash-time reader of the description.
  CFileListModel m_fileList{*this, *this};
  CDownloadListBuilder m_downloadList;

  // The flash run. Written on the dialog's thread; m_itemSent, m_reportPercent, m_progressPostMs,
  // m_progressPosted and m_runState also by OnJobReport on the job's worker, both under
  // m_reportLock.
  bool m_running = false;          // a run, or a series of continuous runs, is in progress
  bool m_cancelRequested = false;  // StopFlashing was called; nothing more is started
  int m_runState = RS_IDLE;
  int m_itemIndex = 0;             // index in the download list of the item being sent
  CDownloadItem m_currentItem;     // the item last started (kept after the run)
  int m_itemTotal = 0;             // image bytes of the current item, set by the job's Start
  int m_itemSent = 0;              // image bytes acknowledged so far
  int m_reportPercent = 0;         // percent of the last acknowledged block
  bool m_progressPosted = false;   // a WM_RUN_PROGRESS is on its way
  DWORD m_progressPostMs = 0;      // when the last WM_RUN_PROGRESS was posted
  unsigned m_itemSerial = 0;       // numbers the started items; reports of others are dropped
  bool m_runFailed = false;        // some item of the current run failed or was refused
  std::unique_ptr<CTargetLink> m_link;  // the current run's link; null between runs
  CDownloadJob m_job;
  CLock m_reportLock;
  bool m_firstOpen = true;         // no COM port was opened yet
  int m_itemBlocks = 0;            // blocks acknowledged in the current item (m_reportLock)

  // The production line's additions, all off unless asked for: the production log (-l or the
  // "Production Log" value), the status in the title (-t), the console of an unattended run
  // (-u, see CBrennixApp::m_unattended). Dialog thread.
  CProductionLog m_productionLog;
  bool m_logFailureReported = false;
  std::string m_logError;          // why the log could not be written, for WM_LOG_FAILED
  bool m_titleStatus = false;
  CWaitLimits m_waitLimits;  // -o, or the unattended default; resolved at start
  bool m_runOpen = false;          // a run began whose run line is not written yet
  bool m_itemOpen = false;         // an item is being sent whose item line is not written yet
  DWORD m_runStartMs = 0;          // GetTickCount at the run's start
  DWORD m_itemStartMs = 0;         // and at the current item's start
  long long m_runBytes = 0;        // bytes, blocks and retries of the run's ended items
  int m_runBlocks = 0;
  int m_runRetries = 0;
  int m_runItems = 0;              // items started in the run
  int m_runsPassed = 0;            // runs ended since the program started
  int m_runsFailed = 0;
  DWORD m_lastTitleMs = 0;         // when the title last showed a rate
  CRateMeter m_rate;
  std::vector<long long> m_planBytes;  // image bytes per download item still to come (-t)

  // Flash run operations.
  BOOL StartFlashing();
  BOOL StartRun();
  void CreateTargetLink();
  BOOL StartNextItem();
  void ShowRunError(const std::string& text);
  void StopFlashing();
  void SetBusy(BOOL busy);

  // Production line. Each writes nothing unless its addition is on.
  // The connection as the log and the title name it: the COM Port text, or "USB".
  std::string PortText() const;
  // "Brennix COM3: ", which begins every line this copy writes on the console.
  std::string ConsolePrefix() const;
  // "Flash", "Verify" or "Erase", as the push button reads.
  std::string ModeText() const;
  // A run begins: its totals and its exit code start from nothing.
  void BeginRunRecord();
  // Writes the current item's line (result "success", "failed" or "cancelled"), adds it to
  // the run's totals and says it on the console of an unattended run.
  void EndItemRecord(const char* result, const std::string& message);
  // Writes the run's line: "failed" when an item failed or the run could not start, else
  // result ("success", or "cancelled"); counts the run as passed or failed.
  void EndRunRecord(const char* result, const std::string& message);
  // Appends one record to the production log, filled with the time, port, baud rate,
  // description and mode; a log that cannot be written is reported once (WM_LOG_FAILED).
  void WriteLogRecord(CLogRecord record);
  // The title with the port, counters and, while transferring, the rate and time left (-t).
  void UpdateTitle(bool transferring);
  // Image bytes of the items from index on that the run will still send (-t).
  long long PlannedBytesAfter(int index) const;
  // The worker's report (the job's callback); runs on the worker thread.
  friend void OnJobReport(int code, int value);

  // Start values (called while the dialog opens, in this order).
  void InitConnection();
  void InitComPort();
  void InitBaudRate();
  void InitOptions();
  // Number of the program's windows when 2 or more, else 0; collects their titles and raises
  // instanceTop and instanceLeft.
  int CountInstances();
  // The description to show first (working folder, "Last Flash INF File", -f); shows the -f
  // message. TRUE when folder + name is a description to list.
  BOOL FindStartDescription(std::string& folder, std::string& name);
  // TRUE when path can be opened for reading.
  static BOOL FileExists(const std::string& path);
  // COM Port and Baud Rate boxes: enabled when enable is set and the connection is "Serial".
  void UpdatePortControls(BOOL enable);

  // CDescriptionHost
  CDescriptionFields& Fields() override { return *this; }
  void SaveControls() override { UpdateData(true); }
  void ShowControls() override { UpdateData(false); }
  void ShowErrorBox(const std::string& text) override;
  void WriteLastFlashFile(const std::string& name) override;
  void ResetProgress(int upper) override;
  void StepProgress() override;
  void SetProgressPos(int pos) override;
  void ApplyModeDisplay(const CModeDisplay& display) override;
  void EnableFlashButton(bool enable) override;
  void ClearFlashFileBox() override;
  int AddFlashFileName(const std::string& name) override;

  // CFileListView over the list view 1011
  int GetRowCount() const override;
  void DeleteAllRows() override;
  int InsertRow(int index, const std::string& fileName, CFlashFileEntry* entry) override;
  void SetRowText(int row, int column, const std::string& text) override;
  std::string GetRowText(int row, int column) const override;
  void SetRowIcon(int row, int status) override;
  CFlashFileEntry* GetRowEntry(int row) const override;
  int GetFirstSelectedRow() const override;
  void SortRows(const CRowCompare& compare) override;

 protected:
  BOOL OnInitDialog() override;
  void DoDataExchange(CDataExchange* pDX) override;
  void OnOK() override;
  void OnCancel() override;
  bool OnMessage(UINT message, WPARAM wParam, LPARAM lParam, LRESULT& result) override;

 private:
  // Window messages
  LRESULT OnSysCommand(WPARAM wParam, LPARAM lParam);
  LRESULT OnPaint(WPARAM wParam, LPARAM lParam);
  LRESULT OnQueryDragIcon(WPARAM wParam, LPARAM lParam);
  LRESULT OnClose(WPARAM wParam, LPARAM lParam);
  LRESULT OnWindowPosChanging(WPARAM wParam, LPARAM lParam);
  LRESULT OnDestroy(WPARAM wParam, LPARAM lParam);
  LRESULT OnDrawItem(WPARAM wParam, LPARAM lParam);
  LRESULT OnPortNotify(WPARAM wParam, LPARAM lParam);
  LRESULT OnItemDone(WPARAM wParam, LPARAM lParam);
  LRESULT OnRunProgress(WPARAM wParam, LPARAM lParam);
  LRESULT OnLogFailed(WPARAM wParam, LPARAM lParam);
  // Controls
  void OnConnectionChanged(UINT id);
  void OnFlashFileChanged(UINT id);
  void OnChoose(UINT id);
  void OnFlashButton(UINT id);
  void OnContinuousClicked(UINT id);
  void OnNotifyClicked(UINT id);
  void OnModeButton(UINT id);
  void OnCloseButton(UINT id);
  void OnHelpButton(UINT id);
  void OnNothing(UINT id);
  LRESULT OnListClick(NMHDR* header);
  LRESULT OnListDoubleClick(NMHDR* header);
  LRESULT OnListColumnClick(NMHDR* header);

  // Derived numbers of a completed save exchange.
  void DeriveNumbers();
  // Moves the window below and right of the other copies' windows.
  void CascadeWindow();
  // Records code as the process's exit code unless an earlier failure set one.
  static void SetExitCode(int code);
  // Clears the selected and focused state of every row.
  void DeselectRows();

  static const CMessageEntry<CBrennixDlg> kMessages[];

  HICON m_icon = nullptr;
  HICON m_smallIcon = nullptr;
  CImageList m_imageList;
  CListViewCtrl m_listView;
  CProgressCtrl m_progress;
  CComboBoxCtrl m_flashFileBox;
  CPictureButton m_logo;
};

// The job's callback for every item of a flash run (worker thread).
void OnJobReport(int code, int value);

// The dialog while it exists, and the windows the flash run writes its progress into.
extern CBrennixDlg* theDialog;
extern HWND statusWindow;
extern HWND bytesWindow;
extern HWND percentWindow;

// Largest top and left edge of the program's windows seen by the copy search (process-wide).
extern int instanceTop;
extern int instanceLeft;

// The about box, dialog 100.
class CAboutDlg : public CDialog {
 public:
  explicit CAboutDlg(HWND parent);
};
