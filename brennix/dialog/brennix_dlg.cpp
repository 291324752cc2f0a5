/*
 * The program's main dialog: it binds its members to the Win32 controls, answers the messages in
 * kMessages, and serves as the description host, the file list's view and the flash run's view at
 * once. The constructor configures m_run from the start settings before the window exists.
 * OnInitDialog then fills the boxes, sets the start values, lists the start description's folder
 * and loads its file list. Later clicks go to m_fileList or m_run, which call back into the host
 * and view methods further down. The destructor tells the automation proxy first and closes the
 * run before the file list's entries are deleted.
 */
#include "brennix/dialog/brennix_dlg.h"

#include <cstdio>

#include "brennix/app/brennix_app.h"
#include "brennix/app/command_line.h"
#include "brennix/app/sdk_file_dialog.h"
#include "brennix/description/description_platform.h"
#include "brennix/dialog/resource.h"
#include "brennix/production/win32/production_win32.h"
#include "brennix/ui/data_exchange.h"

namespace {

// What the copy search collects: the titles of the program's windows and their edges.
struct CInstanceSearch {
  // Point into the dialog's m_instanceTitles, m_instanceTop and m_instanceLeft, which the callback
  // fills.
  std::vector<std::string>* titles;
  int* top;
  int* left;
};

// Collects the titles of the program's windows (those beginning with the main title) and
// raises the search's top and left edges to theirs. Always goes on enumerating.
BOOL CALLBACK FindInstanceWindow(HWND window, LPARAM searchParam) {
  auto* search = reinterpret_cast<CInstanceSearch*>(searchParam);
  // A zeroed buffer, so a window whose title cannot be read gives an empty title.
  char title[261] = {};
  ::GetWindowTextA(window, title, sizeof title);
  // An empty main title matches no window at all.
  const std::string mainTitle = ui::LoadResString(IDS_MAIN_TITLE);
  if (!mainTitle.empty() && std::string(title).compare(0, mainTitle.size(), mainTitle) == 0) {
    search->titles->push_back(title);
    RECT r{};
    // The edges are only raised, so after enumeration they hold the largest top and left of any
    // matching window whose rectangle could be read.
    if (::GetWindowRect(window, &r)) {
      if (r.top > *search->top) *search->top = r.top;
      if (r.left > *search->left) *search->left = r.left;
    }
  }
  // TRUE keeps EnumWindows going through every top-level window.
  return TRUE;
}

}  // namespace

// Commands are matched by notification code and an id range. IDC_MODE_FLASH through IDC_MODE_ERASE
// covers every mode radio button. Clicks and right-clicks on the list both go to OnListClick, and
// two notifications are mapped to OnNothing, which does nothing.
const CMessageEntry<CBrennixDlg> CBrennixDlg::kMessages[] = {
    MapMessage(WM_SYSCOMMAND, &CBrennixDlg::OnSysCommand),
    MapMessage(WM_PAINT, &CBrennixDlg::OnPaint),
    MapMessage(WM_QUERYDRAGICON, &CBrennixDlg::OnQueryDragIcon),
    MapMessage(WM_CLOSE, &CBrennixDlg::OnClose),
    MapMessage(WM_WINDOWPOSCHANGING, &CBrennixDlg::OnWindowPosChanging),
    MapMessage(WM_DESTROY, &CBrennixDlg::OnDestroy),
    MapMessage(WM_DRAWITEM, &CBrennixDlg::OnDrawItem),
    MapMessage(WM_PORT_NOTIFY, &CBrennixDlg::OnPortNotify),
    MapMessage(WM_ITEM_DONE, &CBrennixDlg::OnItemDone),
    MapMessage(WM_RUN_PROGRESS, &CBrennixDlg::OnRunProgress),
    MapMessage(WM_LOG_FAILED, &CBrennixDlg::OnLogFailed),
    MapCommand(CBN_SELCHANGE, IDC_CONNECTION, IDC_CONNECTION, &CBrennixDlg::OnConnectionChanged),
    MapCommand(CBN_SELCHANGE, IDC_FLASH_FILE, IDC_FLASH_FILE, &CBrennixDlg::OnFlashFileChanged),
    MapCommand(CBN_KILLFOCUS, IDC_FLASH_FILE, IDC_FLASH_FILE, &CBrennixDlg::OnNothing),
    MapCommand(BN_CLICKED, IDC_CHOOSE, IDC_CHOOSE, &CBrennixDlg::OnChoose),
    MapCommand(BN_CLICKED, IDC_FLASH_BUTTON, IDC_FLASH_BUTTON, &CBrennixDlg::OnFlashButton),
    MapCommand(BN_CLICKED, IDC_CONTINUOUS, IDC_CONTINUOUS, &CBrennixDlg::OnContinuousClicked),
    MapCommand(BN_CLICKED, IDC_NOTIFY, IDC_NOTIFY, &CBrennixDlg::OnNotifyClicked),
    MapCommand(BN_CLICKED, IDC_RESET_AFTER_DOWNLOAD, IDC_RESET_AFTER_DOWNLOAD,
              &CBrennixDlg::OnNothing),
    MapCommand(BN_CLICKED, IDC_MODE_FLASH, IDC_MODE_ERASE, &CBrennixDlg::OnModeButton),
    MapCommand(BN_CLICKED, IDC_CLOSE, IDC_CLOSE, &CBrennixDlg::OnCloseButton),
    MapCommand(BN_CLICKED, ID_HELP, ID_HELP, &CBrennixDlg::OnHelpButton),
    MapNotify(NM_CLICK, IDC_FILE_LIST, &CBrennixDlg::OnListClick),
    MapNotify(NM_RCLICK, IDC_FILE_LIST, &CBrennixDlg::OnListClick),
    MapNotify(NM_DBLCLK, IDC_FILE_LIST, &CBrennixDlg::OnListDoubleClick),
    MapNotify(LVN_COLUMNCLICK, IDC_FILE_LIST, &CBrennixDlg::OnListColumnClick),
};

// m_run gets this dialog as its view and the application's settings, and is configured before any
// window exists.
CBrennixDlg::CBrennixDlg(const CStartSettings& start, HWND parent)
    : CDialog(IDD_BRENNIX_DIALOG, parent), m_run(*this, theApp.Settings()), m_start(start) {
  m_run.Configure(start);
  CBrennixDlgAutoProxy::DialogCreated(this);
  // The big icon is loaded at the default size and the small one at the system's small-icon size.
  // Either may be null, which the destructor and OnInitDialog allow for.
  m_icon = static_cast<HICON>(::LoadImageA(::GetModuleHandleA(nullptr),
                                           MAKEINTRESOURCEA(IDR_MAINFRAME), IMAGE_ICON, 0, 0,
                                           LR_DEFAULTSIZE));
  m_smallIcon = static_cast<HICON>(::LoadImageA(::GetModuleHandleA(nullptr),
                                                MAKEINTRESOURCEA(IDR_MAINFRAME), IMAGE_ICON,
                                                ::GetSystemMetrics(SM_CXSMICON),
                                                ::GetSystemMetrics(SM_CYSMICON), 0));
}

CBrennixDlg::~CBrennixDlg() {
  // First, so that no automation object is left pointing at a dialog being taken apart.
  CBrennixDlgAutoProxy::DialogDestroyed(this);
  // Closing the window during a run cancels it; its records read the fields, which still exist.
  m_run.Close();
  // The observer set in OnInitDialog captures this, so it must not outlive the dialog.
  theApp.m_boxObserver = nullptr;
  // The rows went with the window; the entries are ours to delete.
  m_fileList.ClearFileList();
  if (m_icon) ::DestroyIcon(m_icon);
  if (m_smallIcon) ::DestroyIcon(m_smallIcon);
}

// The exit code is read only after the run is closed.
int CBrennixDlg::EndFlashRun() {
  m_run.Close();
  return m_run.ExitCode();
}

void CBrennixDlg::DoDataExchange(CDataExchange* pDX) {
  DDX_Check(pDX, IDC_CONTINUOUS, m_continuous);
  DDX_CBString(pDX, IDC_COM_PORT, m_comPort);
  DDX_CBString(pDX, IDC_CONNECTION, m_connection);
  DDX_CBString(pDX, IDC_FLASH_FILE, m_flashFile);
  DDX_Text(pDX, IDC_STATUS_TEXT, m_statusText);
  DDX_CBString(pDX, IDC_BAUD_RATE, m_baudText);
  DDX_Text(pDX, IDC_RESET_TIME, m_resetTime);
  DDX_Text(pDX, IDC_BYTES, m_bytesText);
  DDX_Text(pDX, IDC_PERCENT, m_percentText);
  DDX_Text(pDX, IDC_FILE_STATUS, m_fileStatusText);
  DDX_Check(pDX, IDC_NOTIFY, m_notify);
  DDX_Check(pDX, IDC_RESET_AFTER_DOWNLOAD, m_resetAfterDownload);
  DDX_Text(pDX, IDC_DIRECTORY, m_directory);
  DDX_Radio(pDX, IDC_MODE_FLASH, m_mode);
  // The numbers are derived only when the controls were read and no field failed validation.
  if (pDX->m_bSaveAndValidate && !pDX->m_failed) DeriveNumbers();
}

void CBrennixDlg::DeriveNumbers() {
  m_baudRate = BaudRateValue(m_baudText);
  // USB takes port 0; any other connection takes the number parsed from the COM port text.
  m_portNumber = m_connection == "USB" ? 0 : ComPortNumber(m_comPort);
}

BOOL CBrennixDlg::OnInitDialog() {
  ::SetWindowTextA(m_hWnd, ui::LoadResString(IDS_MAIN_TITLE).c_str());

  m_logo.Attach(GetDlgItem(IDC_LOGO_BUTTON));
  // A Brennix.bmp in the current folder is shown stretched on the logo button, and the static
  // picture is hidden; otherwise the picture stays.
  if (FileExists("Brennix.bmp")) {
    m_logo.m_bStretch = true;
    m_logo.LoadBitmapFile("Brennix.bmp");
    ShowItem(IDC_LOGO_PICTURE, false);
  } else {
    ShowItem(IDC_LOGO_BUTTON, false);
    ShowItem(IDC_LOGO_PICTURE, true);
  }

  const std::string about = ui::LoadResString(IDS_ABOUTBOX);
  // The About item is added only when the system menu exists and the string loads.
  if (HMENU menu = ::GetSystemMenu(m_hWnd, FALSE); menu && !about.empty()) {
    ::AppendMenuA(menu, MF_SEPARATOR, 0, nullptr);
    ::AppendMenuA(menu, MF_STRING, IDM_ABOUTBOX, about.c_str());
  }

  m_statusText.clear();

  ::SendMessageA(m_hWnd, WM_SETICON, ICON_BIG, reinterpret_cast<LPARAM>(m_icon));
  ::SendMessageA(m_hWnd, WM_SETICON, ICON_SMALL,
                 reinterpret_cast<LPARAM>(m_smallIcon ? m_smallIcon : m_icon));

  m_listView.Attach(GetDlgItem(IDC_FILE_LIST));
  m_progress.Attach(GetDlgItem(IDC_PROGRESS));
  m_flashFileBox.Attach(GetDlgItem(IDC_FLASH_FILE));
  // A mask, so the grey the status pictures are drawn on shows as the list's background.
  m_imageList.Create(16, 16, ILC_COLOR24 | ILC_MASK, 4, 4);
  // Gray RGB(128,128,128) is the mask colour of every status bitmap.
  for (int id : kFileStatusBitmaps) m_imageList.AddBitmapResource(id, RGB(128, 128, 128));
  m_listView.SetSmallImageList(m_imageList);
  m_listView.SetExtendedStyle(LVS_EX_FULLROWSELECT, LVS_EX_FULLROWSELECT);
  // The widths come from the list's client width, one for each of the four columns.
  const std::vector<int> widths = FileListColumnWidths(m_listView.GetClientWidth());
  const char* const titles[] = {"File", "Start", "End", "Length"};
  for (int c = 0; c < 4; ++c) m_listView.InsertColumn(c, titles[c], widths[c]);

  CComboBoxCtrl box;
  // One combo wrapper is attached to three boxes in turn: Connection gets only "Serial", COM Port
  // gets COM1: to COM25:, and Baud Rate gets two choices.
  box.Attach(GetDlgItem(IDC_CONNECTION));
  box.AddString("Serial");
  box.Attach(GetDlgItem(IDC_COM_PORT));
  for (int n = 1; n <= 25; ++n) box.AddString("COM" + std::to_string(n) + ":");
  box.Attach(GetDlgItem(IDC_BAUD_RATE));
  box.AddString("57600");
  box.AddString(std::to_string(kDefaultBaudRate));

  // InitComPort counts instances, so it runs before the counts are used below. Verify-only forces
  // the mode radio buttons to Verify before the values are pushed to the controls.
  InitConnection();
  InitComPort();
  InitBaudRate();
  InitOptions();
  if (m_verifyOnly) m_mode = MODE_VERIFY;
  UpdateData(false);

  // The production line's additions, before the first box the start may show.
  if (m_start.unattended) {
    theApp.m_boxObserver = [this](const std::string& line) { m_run.RecordMessage(line); };
  }

  std::string folder, name;
  // When the start names a description, its folder's descriptions are listed and the start one
  // selected. The folder is then shown, and that description's files are loaded.
  if (FindStartDescription(folder, name)) {
    int index = ListDescriptionFiles(*this, folder, name);
    m_flashFileBox.SetCurSel(index);
    m_directory = folder;
    UpdateData(false);
    m_fileList.LoadFileList();
  }

  UpdatePortControls(TRUE);
  if (m_continuous) EnableItem(IDC_RESET_TIME, true);
  // CountInstances answers 0 for a single instance, so the window moves only when another copy is
  // already open.
  if (CountInstances() > 1) CascadeWindow();
  // The click is posted, not made, so the run starts from the message queue after OnInitDialog
  // returns.
  if (m_autoStart) {
    ::PostMessageA(m_hWnd, WM_COMMAND, MAKEWPARAM(IDC_FLASH_BUTTON, BN_CLICKED),
                   reinterpret_cast<LPARAM>(GetDlgItem(IDC_FLASH_BUTTON)));
  }
  m_fileList.UpdateModeDisplay();
  m_run.UpdateTitle(false);
  return TRUE;
}

bool CBrennixDlg::OnMessage(UINT message, WPARAM wParam, LPARAM lParam, LRESULT& result) {
  return DispatchTable(this, kMessages, message, wParam, lParam, result);
}

void CBrennixDlg::OnOK() {
  // Enter never closes this dialog and starts nothing.
}

void CBrennixDlg::OnCancel() { EndDialog(IDCANCEL); }

void CBrennixDlg::OnCloseButton(UINT) { EndDialog(IDCANCEL); }

void CBrennixDlg::OnNothing(UINT) {}

void CBrennixDlg::OnFlashButton(UINT) { m_run.OnFlashButton(); }

// While busy the controls are disabled, the Flash button reads "Cancel", and the status is left as
// it is. Once idle, the caption follows the mode flags and the status text is cleared and shown.
// Reset Time is enabled only when idle and continuous.
void CBrennixDlg::SetBusy(bool busy) {
  const bool enable = !busy;
  for (int id : {IDC_CONNECTION, IDC_FLASH_FILE, IDC_CHOOSE, IDC_CONTINUOUS, IDC_CLOSE, ID_HELP}) {
    EnableItem(id, enable);
  }
  m_progress.SetPos(0);
  UpdatePortControls(enable);
  EnableItem(IDC_RESET_TIME, enable && m_continuous);
  if (busy) {
    SetItemText(IDC_FLASH_BUTTON, "Cancel");
    return;
  }
  SetItemText(IDC_FLASH_BUTTON, m_verifyOnly ? "Verify" : m_eraseMode ? "Erase" : "Flash");
  m_statusText.clear();
  UpdateData(false);
}

LRESULT CBrennixDlg::OnSysCommand(WPARAM wParam, LPARAM) {
  // The low four bits of a system command's wParam are masked off before comparing.
  if ((wParam & 0xFFF0) == IDM_ABOUTBOX) {
    CAboutDlg about(m_hWnd);
    about.DoModal();
    return 0;
  }
  Default();
  return 0;
}

// Minimized, the window draws its icon centred on the client area; otherwise painting is left to
// the default handler.
LRESULT CBrennixDlg::OnPaint(WPARAM, LPARAM) {
  if (!::IsIconic(m_hWnd)) {
    Default();
    return 0;
  }
  PAINTSTRUCT ps;
  HDC dc = ::BeginPaint(m_hWnd, &ps);
  ::SendMessageA(m_hWnd, WM_ICONERASEBKGND, reinterpret_cast<WPARAM>(dc), 0);
  RECT r{};
  ::GetClientRect(m_hWnd, &r);
  int cx = ::GetSystemMetrics(SM_CXICON), cy = ::GetSystemMetrics(SM_CYICON);
  ::DrawIcon(dc, (r.right - r.left - cx + 1) / 2, (r.bottom - r.top - cy + 1) / 2, m_icon);
  ::EndPaint(m_hWnd, &ps);
  return 0;
}

LRESULT CBrennixDlg::OnQueryDragIcon(WPARAM, LPARAM) { return reinterpret_cast<LRESULT>(m_icon); }

LRESULT CBrennixDlg::OnClose(WPARAM, LPARAM) {
  // A client of the automation object keeps the program; the user only hides its window.
  if (m_autoProxy) {
    m_hiddenForClient = true;
    ::ShowWindow(m_hWnd, SW_HIDE);
    return 0;
  }
  EndDialog(IDCANCEL);
  return 0;
}

LRESULT CBrennixDlg::OnWindowPosChanging(WPARAM, LPARAM lParam) {
  // The dialog manager shows the window once, when its queue first runs empty. A client's
  // WM_CLOSE can arrive before that (a busy or slow machine), and its hide would be undone.
  // Nothing in this program shows the window again, so a closed window stays closed.
  auto* pos = reinterpret_cast<WINDOWPOS*>(lParam);
  if (m_hiddenForClient && pos) pos->flags &= ~static_cast<UINT>(SWP_SHOWWINDOW);
  Default();
  return 0;
}

// Only the logo button is drawn here; other owner-drawn items and a null struct go to the default
// handler.
LRESULT CBrennixDlg::OnDrawItem(WPARAM wParam, LPARAM lParam) {
  if (wParam != IDC_LOGO_BUTTON || lParam == 0) {
    Default();
    return 0;
  }
  m_logo.DrawItem(*reinterpret_cast<const DRAWITEMSTRUCT*>(lParam));
  return TRUE;
}

void CBrennixDlg::OnConnectionChanged(UINT) {
  // The connection must be read from its box before the port controls are enabled or disabled by
  // it.
  UpdateData(true);
  UpdatePortControls(TRUE);
}

void CBrennixDlg::OnFlashFileChanged(UINT) {
  UpdateData(true);
  m_fileList.LoadFileList();
}

void CBrennixDlg::OnChoose(UINT) {
  UpdateData(true);
  // The file dialog opens in the folder ChooseDialogStart derives from the current name and the
  // start's work folder.
  CChooseStart start = ChooseDialogStart(m_flashFile, m_start.workDir);
  m_flashFile = start.flashFile;
  if (!start.folder.empty()) ChangeCurrentFolder(start.folder);
  CSdkFileDialog dialog(2, true, !m_fileChosen, "Select a flash file to open", true, "inf",
                        start.name, OFN_HIDEREADONLY,
                        "Firmware Flash Files (*.inf)|*.inf|All Files (*.*)|*.*||", m_hWnd);
  if (dialog.DoModal() != IDOK) return;
  const std::string path = dialog.GetPathName();
  m_fileChosen = true;
  // The description's folder is listed as the current folder. Windows' file dialog leaves the
  // current folder there; not every implementation of it does (Wine's does not), and the list
  // would then come from the folder before.
  ChangeCurrentFolder(CBrennixApp::PathDirectory(path));
  m_directory = CBrennixApp::PathDirectory(path);
  m_flashFile = CBrennixApp::PathFileName(path);
  UpdateData(false);
  // m_flashFile holds only the file name at this point, so the listing relies on the current
  // folder changed just above.
  int index = ListDescriptionFiles(*this, CBrennixApp::PathDirectory(m_flashFile),
                                   CBrennixApp::PathFileName(m_flashFile));
  m_flashFileBox.SetCurSel(index);
  m_fileList.LoadFileList();
}

void CBrennixDlg::OnContinuousClicked(UINT) {
  UpdateData(true);
  // Turning continuous on remembers Notify and clears it; turning it off brings the remembered
  // value back.
  if (m_continuous) {
    m_savedNotify = m_notify;
    m_notify = false;
  } else {
    m_notify = m_savedNotify;
  }
  m_fileList.UpdateModeDisplay();
  UpdateData(false);
}

void CBrennixDlg::OnNotifyClicked(UINT) {
  UpdateData(true);
  m_fileList.UpdateModeDisplay();
  UpdateData(false);
}

void CBrennixDlg::OnModeButton(UINT) { m_fileList.OnModeChanged(); }

LRESULT CBrennixDlg::OnListClick(NMHDR* header) {
  return m_fileList.OnRowClick(reinterpret_cast<NMITEMACTIVATE*>(header)->iItem);
}

LRESULT CBrennixDlg::OnListDoubleClick(NMHDR* header) {
  return m_fileList.OnRowDoubleClick(reinterpret_cast<NMITEMACTIVATE*>(header)->iItem);
}

LRESULT CBrennixDlg::OnListColumnClick(NMHDR* header) {
  m_fileList.OnColumnClick(reinterpret_cast<NMLISTVIEW*>(header)->iSubItem);
  return 0;
}

// ---- start values and copies ----

void CBrennixDlg::InitConnection() {
  // The connection is fixed to Serial, and its box is disabled.
  m_connection = "Serial";
  EnableItem(IDC_CONNECTION, false);
}

void CBrennixDlg::InitComPort() {
  // The instance count (0 for a single instance) picks the port text, and only a single instance
  // stores its COM port.
  m_comPort = m_start.ComPortText(CountInstances());
  m_run.SetStoreComPort(m_singleInstance);
}

void CBrennixDlg::InitBaudRate() { m_baudText = m_start.baudText; }

void CBrennixDlg::InitOptions() {
  const CStartOptions& options = m_start.options;
  m_verifyOnly = options.verifyOnly;
  m_continuous = options.continuous;
  m_resetTime = options.resetTime;
  m_notify = options.notify;
  m_autoStart = options.autoStart;
}

// The titles are collected afresh on every call, but the edges keep their raised values between
// calls, so they only grow.
int CBrennixDlg::CountInstances() {
  m_instanceTitles.clear();
  CInstanceSearch search{&m_instanceTitles, &m_instanceTop, &m_instanceLeft};
  ::EnumWindows(FindInstanceWindow, reinterpret_cast<LPARAM>(&search));
  int count = static_cast<int>(m_instanceTitles.size());
  m_singleInstance = count <= 1;
  return m_singleInstance ? 0 : count;
}

// Moves to 20 pixels right of and below the furthest window, then stores that position so the next
// cascade goes further. A window at left 100, top 80 puts this one at 120, 100.
void CBrennixDlg::CascadeWindow() {
  ::SetWindowPos(m_hWnd, nullptr, m_instanceLeft + 20, m_instanceTop + 20, 0, 0,
                 SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
  m_instanceLeft += 20;
  m_instanceTop += 20;
}

BOOL CBrennixDlg::FindStartDescription(std::string& folder, std::string& name) {
  const CStartDescription& start = m_start.description;
  // Any message the start prepared is shown before the result is returned.
  if (!start.message.empty()) ui::MessageBoxApp(m_hWnd, start.message, MB_OK);
  folder = start.folder;
  name = start.name;
  return start.found;
}

BOOL CBrennixDlg::FileExists(const std::string& path) { return CanReadFile(path) ? TRUE : FALSE; }

void CBrennixDlg::UpdatePortControls(BOOL enable) {
  // The port and baud boxes are enabled only when enable is set and the connection is Serial.
  const bool on = enable && m_connection == "Serial";
  EnableItem(IDC_COM_PORT, on);
  EnableItem(IDC_BAUD_RATE, on);
}

// ---- CDescriptionHost ----

void CBrennixDlg::ShowErrorBox(const std::string& text) {
  ui::MessageBoxCaption(m_hWnd, text, "Error", MB_OK | MB_ICONWARNING);
}

void CBrennixDlg::WriteLastFlashFile(const std::string& name) {
  theApp.Settings().WriteLastFlashFile(name);
}

// Range 0 to upper, one unit a step, starting at 0.
void CBrennixDlg::ResetProgress(int upper) {
  m_progress.SetRange(0, upper);
  m_progress.SetStep(1);
  m_progress.SetPos(0);
}

void CBrennixDlg::StepProgress() { m_progress.StepIt(); }

void CBrennixDlg::SetProgressPos(int pos) { m_progress.SetPos(pos); }

void CBrennixDlg::ApplyModeDisplay(const CModeDisplay& display) {
  SetItemText(IDC_FLASH_BUTTON, display.flashCaption);
  EnableItem(IDC_FLASH_BUTTON, display.flashEnabled);
  EnableItem(IDC_RESET_TIME, display.resetTimeEnabled);
  EnableItem(IDC_NOTIFY, display.notifyEnabled);
}

void CBrennixDlg::EnableFlashButton(bool enable) { EnableItem(IDC_FLASH_BUTTON, enable); }

void CBrennixDlg::ClearFlashFileBox() { m_flashFileBox.ResetContent(); }

int CBrennixDlg::AddFlashFileName(const std::string& name) {
  return m_flashFileBox.AddString(name);
}

// ---- CFileListView ----

int CBrennixDlg::GetRowCount() const { return m_listView.GetSafeHwnd() ? m_listView.GetItemCount() : 0; }

// Does nothing once the list window is gone, as it is after the window is destroyed.
void CBrennixDlg::DeleteAllRows() {
  if (m_listView.GetSafeHwnd() && ::IsWindow(m_listView.GetSafeHwnd())) m_listView.DeleteAllItems();
}

int CBrennixDlg::InsertRow(int index, const std::string& fileName, CFlashFileEntry* entry) {
  // The entry pointer is the item's data, and no image is set until SetRowIcon.
  return m_listView.InsertItem(index, fileName, I_IMAGENONE, reinterpret_cast<LPARAM>(entry));
}

void CBrennixDlg::SetRowText(int row, int column, const std::string& text) {
  m_listView.SetItemText(row, column, text);
}

std::string CBrennixDlg::GetRowText(int row, int column) const {
  return m_listView.GetItemText(row, column);
}

void CBrennixDlg::SetRowIcon(int row, int status) { m_listView.SetItemImage(row, status); }

CFlashFileEntry* CBrennixDlg::GetRowEntry(int row) const {
  // The bounds are checked before the item data is read as an entry pointer.
  if (row < 0 || row >= GetRowCount()) return nullptr;
  return reinterpret_cast<CFlashFileEntry*>(m_listView.GetItemData(row));
}

int CBrennixDlg::GetFirstSelectedRow() const { return m_listView.GetNextSelected(-1); }

namespace {
// The comparer arrives through the sort's lParam and is called with the two rows' entry pointers.
int CALLBACK CompareRows(LPARAM a, LPARAM b, LPARAM compare) {
  return (*reinterpret_cast<const CRowCompare*>(compare))(
      reinterpret_cast<const CFlashFileEntry*>(a), reinterpret_cast<const CFlashFileEntry*>(b));
}
}  // namespace

void CBrennixDlg::SortRows(const CRowCompare& compare) {
  // The comparer's address passes through lParam and is used only for the length of SortItems.
  m_listView.SortItems(CompareRows, reinterpret_cast<LPARAM>(&compare));
}

// ---- IFlashRunView ----

CRunFields CBrennixDlg::Fields(bool save) {
  // With save set, the controls are read first, which also refreshes baud rate and port number.
  if (save) UpdateData(true);
  CRunFields fields;
  fields.connection = m_connection;
  fields.comPort = m_comPort;
  fields.baudText = m_baudText;
  fields.baudRate = m_baudRate;
  fields.portNumber = m_portNumber;
  fields.verifyOnly = m_verifyOnly;
  fields.eraseMode = m_eraseMode;
  fields.continuous = m_continuous;
  fields.resetTime = m_resetTime;
  fields.notify = m_notify;
  // The description's full path is the Directory field followed by the file name.
  fields.description = m_directory + m_flashFile;
  return fields;
}

bool CBrennixDlg::BuildRunItems(std::vector<CKitItem>& items) {
  // When the download list cannot be built, items is left untouched and false is returned.
  if (!m_downloadList.BuildDownloadList(*this)) return false;
  items = RunItemsFor(m_downloadList.m_downloadItems, m_fileList, m_mode);
  return true;
}

void CBrennixDlg::ShowStatus(const std::string& text) {
  m_statusText = text;
  UpdateData(false);
}

void CBrennixDlg::ShowProgressTexts(const char* status, const char* bytes, const char* percent) {
  // A null pointer leaves that text as it is. The texts go straight to the controls; the members
  // bound to them keep their old values.
  if (status) SetItemText(IDC_STATUS_TEXT, status);
  if (bytes) SetItemText(IDC_BYTES, bytes);
  if (percent) SetItemText(IDC_PERCENT, percent);
}

void CBrennixDlg::SetProgressRange(int upper) {
  m_progress.SetStep(1);
  m_progress.SetRange(0, upper);
}

void CBrennixDlg::SelectRow(int row) {
  m_listView.SetItemState(row, LVIS_SELECTED | LVIS_FOCUSED, LVIS_SELECTED | LVIS_FOCUSED);
  ::SetFocus(m_listView.GetSafeHwnd());
}

// Row -1 clears selection and focus on every row.
void CBrennixDlg::DeselectRows() { m_listView.SetItemState(-1, 0, LVIS_SELECTED | LVIS_FOCUSED); }

int CBrennixDlg::ShowBox(const std::string& text, const std::string& caption, UINT type) {
  // An empty caption uses the application's own box and caption.
  return caption.empty() ? ui::MessageBoxApp(m_hWnd, text, type)
                         : ui::MessageBoxCaption(m_hWnd, text, caption, type);
}

void CBrennixDlg::SetTitle(const std::string& title) {
  // An empty title leaves the window's title as it is.
  if (!title.empty()) ::SetWindowTextA(m_hWnd, title.c_str());
}

// Posting WM_CLOSE closes later through OnClose, which only hides the window while an automation
// client holds it.
void CBrennixDlg::CloseLater() { ::PostMessageA(m_hWnd, WM_CLOSE, 0, 0); }

CAboutDlg::CAboutDlg(HWND parent) : CDialog(IDD_ABOUTBOX, parent) {}
