// CBrennixDlg, the flash utility's one window: the dialog 102 with its fields and their data
// exchange, what happens when it opens and closes, the start values and copy search, the file
// list's controls (it is the host and the list view of the description models), and the
// handlers of its controls. The flash run builds on it.
//
// Threads: everything here runs on the dialog's thread, inside its message handlers, except
// where a member says otherwise.
#pragma once

#include <windows.h>

#include <string>
#include <vector>

#include "brennix/controls/picture_button.h"
#include "brennix/description/description_host.h"
#include "brennix/description/download_list.h"
#include "brennix/description/file_list.h"
#include "brennix/ui/controls.h"
#include "brennix/ui/dialog.h"

class CBrennixDlgAutoProxy;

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
  std::vector<std::string> m_instanceTitles;  // titles found by the last copy search
  bool m_singleInstance = true;
  bool m_autoStart = false;     // -g
  bool m_exitWhenDone = false;  // -x
  bool m_fileChosen = false;    // Choose... has returned a file once

  // The file list (entries, conflicts) and the flash-time reader of the description.
  CFileListModel m_fileList{*this, *this};
  CDownloadListBuilder m_downloadList;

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
  LRESULT OnDrawItem(WPARAM wParam, LPARAM lParam);
  // Controls
  void OnConnectionChanged(UINT id);
  void OnFlashFileChanged(UINT id);
  void OnChoose(UINT id);
  void OnFlashButton(UINT id);
  void OnContinuousClicked(UINT id);
  void OnNotifyClicked(UINT id);
  void OnModeButton(UINT id);
  void OnCloseButton(UINT id);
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
};

// The dialog while it exists, and the windows the flash run's report writes into directly.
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
