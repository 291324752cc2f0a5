// CBrennixDlg, the flash utility's one window: the dialog 102 with its fields and their data
// exchange, what happens when it opens and closes, the copy search, the file list's controls
// (it is the host and the list view of the description models), and the handlers of its
// controls. It applies the start settings the application object resolved, and it is the
// view of the flash run (CFlashRun, flash_run.h), which it hands the run's messages to.
//
// Threads: everything here runs on the dialog's thread, inside its message handlers.
#pragma once

#include <windows.h>

#include <string>
#include <vector>

#include "brennix/app/automation.h"
#include "brennix/app/start_values.h"
#include "brennix/controls/picture_button.h"
#include "brennix/description/description_host.h"
#include "brennix/description/download_list.h"
#include "brennix/description/file_list.h"
#include "brennix/dialog/flash_run.h"
#include "brennix/ui/controls.h"
#include "brennix/ui/dialog.h"

class CBrennixDlg : public CDialog,
                    public CDescriptionFields,
                    public CDescriptionHost,
                    public CFileListView,
                    public IFlashRunView,
                    public IAutomationWindow {
 public:
  explicit CBrennixDlg(const CStartSettings& start, HWND parent = nullptr);
  ~CBrennixDlg() override;

  // Ends the flash run (a run in progress counts as cancelled) and returns the process's exit
  // code; for the program's end, once DoModal has returned.
  int EndFlashRun();

  // Fields bound to controls (and, inherited from CDescriptionFields, m_continuous,
  // m_flashFile, m_statusText, m_fileStatusText, m_resetAfterDownload, m_directory, m_mode).
  std::string m_comPort = "COM1:";
  std::string m_connection = "Serial";
  std::string m_baudText = std::to_string(kDefaultBaudRate);
  int m_resetTime = 0;        // milliseconds between continuous runs
  std::string m_bytesText;    // always empty: only the flash run writes numbers, straight in
  std::string m_percentText;  // always empty, as m_bytesText
  bool m_notify = false;

  // Derived by every save exchange that completes.
  int m_baudRate = kDefaultBaudRate;
  int m_portNumber = 1;  // ComPortNumber of the COM Port text; 0 for the USB connection

  // The automation proxy while a client holds one; WM_CLOSE then only hides the window.
  CBrennixDlgAutoProxy* m_autoProxy = nullptr;
  bool m_hiddenForClient = false;  // WM_CLOSE hid the window for a client; it stays hidden
  std::vector<std::string> m_instanceTitles;  // titles found by the last copy search
  bool m_singleInstance = true;
  bool m_autoStart = false;     // -g
  // (-x, close when the run ends, is the flash run's: CFlashRun::Configure.)
  bool m_fileChosen = false;    // Choose... has returned a file once

  // The file list (entries, conflicts) and the flash-time reader of the description.
  CFileListModel m_fileList{*this, *this};
  CDownloadListBuilder m_downloadList;

  // The flash run, with the production line's additions.
  CFlashRun m_run;

  // Start values (called while the dialog opens, in this order).
  void InitConnection();
  void InitComPort();
  void InitBaudRate();
  void InitOptions();
  // Number of the program's windows when 2 or more, else 0; collects their titles and raises
  // m_instanceTop and m_instanceLeft to their edges.
  int CountInstances();
  // The description to show first, as the start settings found it (working folder, "Last
  // Flash INF File", -f); shows the -f message. TRUE when folder + name is a description to
  // list.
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

  // IFlashRunView
  HWND RunWindow() const override { return m_hWnd; }
  CRunFields Fields(bool save) override;
  bool BuildRunItems(std::vector<CKitItem>& items) override;
  bool HasConflicts() const override { return m_fileList.m_hasConflicts; }
  void ShowStatus(const std::string& text) override;
  void ShowProgressTexts(const char* status, const char* bytes, const char* percent) override;
  void SetProgressRange(int upper) override;
  void SelectRow(int row) override;
  void DeselectRows() override;
  void SetBusy(bool busy) override;
  int ShowBox(const std::string& text, const std::string& caption, UINT type) override;
  void SetTitle(const std::string& title) override;
  void CloseLater() override;

  // IAutomationWindow
  void SetAutomationProxy(CBrennixDlgAutoProxy* proxy) override { m_autoProxy = proxy; }
  void EndForClient() override { EndDialog(IDCANCEL); }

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
  LRESULT OnPortNotify(WPARAM wParam, LPARAM lParam) { return m_run.OnPortNotify(wParam, lParam); }
  LRESULT OnItemDone(WPARAM wParam, LPARAM lParam) { return m_run.OnItemDone(wParam, lParam); }
  LRESULT OnRunProgress(WPARAM wParam, LPARAM lParam) {
    return m_run.OnRunProgress(wParam, lParam);
  }
  LRESULT OnLogFailed(WPARAM wParam, LPARAM lParam) { return m_run.OnLogFailed(wParam, lParam); }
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

  static const CMessageEntry<CBrennixDlg> kMessages[];

  HICON m_icon = nullptr;
  HICON m_smallIcon = nullptr;
  CImageList m_imageList;
  CListViewCtrl m_listView;
  CProgressCtrl m_progress;
  CComboBoxCtrl m_flashFileBox;
  CPictureButton m_logo;

  CStartSettings m_start;
  // Largest top and left edge of the program's windows seen by the copy search.
  int m_instanceTop = 0;
  int m_instanceLeft = 0;
  // The Notify On Completion state kept while continuous mode clears it.
  bool m_savedNotify = false;
};

// The about box, dialog 100.
class CAboutDlg : public CDialog {
 public:
  explicit CAboutDlg(HWND parent);
};
