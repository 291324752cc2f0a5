// The flash run of the main dialog: from a click on the push button to the dialog being idle
// again. The dialog's thread starts every item, shows every box and writes every control; the
// job's worker only counts under m_reportLock and posts WM_RUN_PROGRESS and WM_ITEM_DONE. So
// no report ever waits for the dialog's thread, and Stop (which waits for the worker without
// dispatching messages) and the dialog's destruction never stall on a report in flight.
#include <algorithm>
#include <cstdio>
#include <string>

#include "brennix/app/brennix_app.h"
#include "brennix/app/registry.h"
#include "brennix/description/description_platform.h"
#include "brennix/dialog/brennix_dlg.h"
#include "brennix/dialog/resource.h"
#include "brennix/dialog/run_rules.h"
#include "brennix/link/link_defs.h"
#include "brennix/ui/dialog.h"

namespace {

// The current item's file name and extension, for the status line.
std::string displayName;
// The fileName of the item now starting and of the one started before it in this run, upper case.
std::string currentItemName;
std::string previousItemName;
// Items started in the current run, and the reopen flag handed to the job's Start.
int itemsStarted = 0;
BOOL reopenLink = FALSE;

// Over USB the item after "FLASHER.HEX" reopens the device after the target's reset.
constexpr int kUsbResetWaitMs = 8000;
constexpr int kUsbResetStepMs = 80;

std::string Format(const char* format, int value) {
  char text[64];
  std::snprintf(text, sizeof text, format, value);
  return text;
}

const char* TrueFalse(bool value) { return value ? "true" : "false"; }

}  // namespace

void CBrennixDlg::SetExitCode(int code) {
  if (theApp.m_exitCode == 0) theApp.m_exitCode = code;
}

void CBrennixDlg::DeselectRows() { m_listView.SetItemState(-1, 0, LVIS_SELECTED | LVIS_FOCUSED); }

void CBrennixDlg::OnFlashButton(UINT) {
  if (!m_running) {
    m_cancelRequested = false;
    SetBusy(TRUE);
    m_running = true;
    if (StartFlashing()) return;
  } else {
    SetExitCode(EXIT_CANCELLED);
  }
  StopFlashing();
}

BOOL CBrennixDlg::StartFlashing() {
  UpdateData(true);
  DeselectRows();

  const std::string key = ui::LoadResString(IDS_REGISTRY_KEY);
  auto save = [&](UINT nameId, const std::string& value) {
    WriteRegString(HKEY_CURRENT_USER, key, ui::LoadResString(nameId), value);
  };
  save(IDS_REG_CONNECTION, m_connection);
  save(IDS_REG_VERIFY_ONLY, TrueFalse(m_verifyOnly));
  save(IDS_REG_NOTIFY, TrueFalse(m_notify));
  save(IDS_REG_CONTINUOUS, TrueFalse(m_continuous));
  save(IDS_REG_RESET_TIME, Format("%d", m_resetTime));
  if (m_singleInstance) save(IDS_REG_COM_PORT, m_comPort);
  save(IDS_REG_BAUD_RATE, m_baudText);

  if (m_fileList.m_hasConflicts &&
      ui::MessageBoxApp(m_hWnd,
                        "There are conflicts in the hex files. Are\n"
                        "you sure you want to flash the target?",
                        MB_YESNO) == IDNO) {
    SetExitCode(EXIT_RUN_NOT_STARTED);
    return FALSE;
  }
  if (!m_downloadList.BuildDownloadList(*this)) {
    ui::MessageBoxApp(m_hWnd, "INF File Invalid", MB_OK);
    SetExitCode(EXIT_RUN_NOT_STARTED);
    return FALSE;
  }
  m_runState = RS_IDLE;
  m_statusText = "Waiting for target reset...";
  UpdateData(false);
  return StartRun();
}

void CBrennixDlg::CreateTargetLink() {
  m_link = std::make_unique<CTargetLink>();
  m_link->Attach(m_hWnd);
}

BOOL CBrennixDlg::StartRun() {
  m_runState = RS_IDLE;
  m_itemIndex = 0;
  m_runFailed = false;
  m_progress.SetPos(0);
  CreateTargetLink();
  m_link->SetBaudRate(m_baudRate);
  if (m_portIndex == -1) {
    m_link->m_kind = LK_USB;
  } else if (m_portIndex >= 0) {
    // A port closed a moment ago may not be ready at once (a USB serial adapter, say).
    if (!m_firstOpen) ::Sleep(500);
    m_firstOpen = false;
    if (!m_link->Open(m_portIndex + 1)) {
      ShowRunError(
          "Unable to open the specified port. Ensure that\n"
          " no other application or device driver is using it.");
      SetExitCode(EXIT_PORT_FAILED);
      m_runFailed = true;
      m_runState = RS_IDLE;
      return FALSE;
    }
  }
  reopenLink = FALSE;
  itemsStarted = 0;
  BOOL started = StartNextItem();
  if (!started) m_runState = RS_IDLE;
  return started;
}

BOOL CBrennixDlg::StartNextItem() {
  if (m_cancelRequested) return FALSE;
  if (m_itemIndex > 0) {
    m_listView.SetItemState(m_itemIndex - 1, LVIS_SELECTED | LVIS_FOCUSED,
                            LVIS_SELECTED | LVIS_FOCUSED);
    ::SetFocus(m_listView.GetSafeHwnd());
  }
  const std::vector<CDownloadItem>& items = m_downloadList.m_downloadItems;
  for (;; ++m_itemIndex) {
    if (m_itemIndex >= static_cast<int>(items.size())) return FALSE;
    m_currentItem = items[m_itemIndex];
    // An item the list does not show (a ResetFile line) is sent: it is what resets the target.
    const CFlashFileEntry* entry = m_fileList.FindEntryByName(m_currentItem.fileName);
    if (!entry || (entry->enabled && !entry->missing)) break;
  }
  displayName = CBrennixApp::PathFileName(m_currentItem.fileName);
  m_progress.SetPos(0);
  m_progress.SetStep(1);
  m_progress.SetRange(0, 100);

  int result;
  {
    CLockGuard guard(m_reportLock);
    m_itemTotal = 0;
    m_itemSent = 0;
    m_reportPercent = 0;
    m_progressPosted = false;
    ++m_itemSerial;
    m_runState = RS_SENDING;
    currentItemName = TextUpper(m_currentItem.fileName);
    reopenLink = ReopenLinkFor(itemsStarted, previousItemName, currentItemName);
    previousItemName = currentItemName;
    ++itemsStarted;
    if (itemsStarted == 2 && reopenLink && m_link->m_kind == LK_USB) {
      ::SetWindowTextA(statusWindow, Format("Delay %dms for target reset...", kUsbResetWaitMs).c_str());
      m_progress.SetRange(0, 100);
      m_progress.SetPos(0);
      for (int t = 0; t < kUsbResetWaitMs; t += kUsbResetStepMs) {
        ::SetWindowTextA(percentWindow, Format("%dms", t).c_str());
        m_progress.StepIt();
        ::Sleep(kUsbResetStepMs);
      }
    }
    result = m_job.Start(OnJobReport, m_link.get(), m_currentItem, &m_itemTotal, reopenLink);
    if (result != DJE_NONE) m_runState = RS_START_FAILED;
  }
  if (result == DJE_NONE) return TRUE;
  m_runFailed = true;
  if (result == DJE_START) {
    ShowRunError("Could not open USB device.");
    SetExitCode(EXIT_PORT_FAILED);
  } else {
    ShowRunError("");
    SetExitCode(EXIT_FILE_FAILED);
  }
  return FALSE;
}

void OnJobReport(int code, int value) {
  CBrennixDlg* dialog = theDialog;
  if (!dialog) return;
  CLockGuard guard(dialog->m_reportLock);
  const LPARAM serial = static_cast<LPARAM>(dialog->m_itemSerial);
  switch (code) {
    case DJ_FAILED:
      dialog->m_runState = dialog->m_verifyOnly ? RS_VERIFY_FAILED : RS_IDLE;
      ::PostMessageA(dialog->m_hWnd, WM_ITEM_DONE, DJ_FAILED, serial);
      break;
    case DJ_BLOCK_DONE:
      dialog->m_itemSent += value;
      dialog->m_reportPercent = RunPercent(dialog->m_itemSent, dialog->m_itemTotal);
      // One message on its way is enough: it shows the latest counts when it arrives.
      if (!dialog->m_progressPosted) {
        dialog->m_progressPosted = true;
        ::PostMessageA(dialog->m_hWnd, WM_RUN_PROGRESS, 0, serial);
      }
      break;
    case DJ_FINISHED:
      dialog->m_runState = RS_IDLE;
      ::PostMessageA(dialog->m_hWnd, WM_ITEM_DONE, DJ_FINISHED, serial);
      break;
    default:
      break;
  }
}

LRESULT CBrennixDlg::OnRunProgress(WPARAM, LPARAM serial) {
  int sent, percent;
  {
    CLockGuard guard(m_reportLock);
    if (static_cast<unsigned>(serial) != m_itemSerial) return 0;
    m_progressPosted = false;
    sent = m_itemSent;
    percent = m_reportPercent;
  }
  if (!m_running || m_cancelRequested) return 0;
  m_progress.SetPos(percent);
  ::SetWindowTextA(statusWindow, ("Downloading: " + displayName).c_str());
  ::SetWindowTextA(bytesWindow, Format("%d", sent).c_str());
  ::SetWindowTextA(percentWindow, Format("%d%%", percent).c_str());
  return 0;
}

LRESULT CBrennixDlg::OnPortNotify(WPARAM wParam, LPARAM lParam) {
  // A notification of a link already deleted is dropped.
  if (m_link) m_link->OnPortNotify(wParam, lParam);
  return 0;
}

LRESULT CBrennixDlg::OnItemDone(WPARAM code, LPARAM serial) {
  // The end of an item cancelled meanwhile, or of an earlier one, changes nothing.
  if (!m_running || m_cancelRequested || static_cast<unsigned>(serial) != m_itemSerial) return 0;

  if (code == DJ_FAILED) {
    m_runFailed = true;
    ShowRunError("");
    SetExitCode(EXIT_TRANSFER_FAILED);
  } else {
    if (ResultLineFailed(m_job.GetTargetText())) {
      m_runFailed = true;
      ShowRunError("");
      SetExitCode(-1);
    }
  }
  // The box above let the user reach the push button: a cancel ends the run here.
  if (!m_running || m_cancelRequested) return 0;

  ++m_itemIndex;
  if (StartNextItem()) {
    m_statusText = "Resetting...";
    UpdateData(false);
    return 0;
  }
  if (m_link) m_link->Close();
  m_link.reset();

  const int state = m_runState;
  if (state == RS_START_FAILED) return 0;  // busy until the user cancels
  DeselectRows();
  if (m_continuous) {
    m_statusText = Format("Delay for %dms...", m_resetTime);
    UpdateData(false);
    ::Sleep(static_cast<DWORD>(std::max(m_resetTime, 0)));
    m_statusText = "Ready to go again...";
    UpdateData(false);
    StartRun();
  } else {
    const bool succeeded = !m_runFailed && state != RS_VERIFY_FAILED && theApp.m_exitCode != -1;
    m_running = false;
    SetBusy(FALSE);
    if (succeeded && m_notify) {
      ui::MessageBoxApp(m_hWnd,
                        m_verifyOnly ? "Verification Completed Sucessfully!\nNo Differences Found"
                                     : "Flash Completed!",
                        MB_OK | MB_ICONINFORMATION);
    }
  }
  m_runState = RS_ENDED;
  if (m_exitWhenDone) ::PostMessageA(m_hWnd, WM_CLOSE, 0, 0);
  return 0;
}

void CBrennixDlg::ShowRunError(const std::string& text) {
  const std::string message = RunErrorText(text, m_job.GetTargetText(), m_currentItem.fileName);
  ::MessageBoxA(m_hWnd, message.c_str(), "Error", MB_OK | MB_ICONEXCLAMATION);
}

void CBrennixDlg::StopFlashing() {
  m_cancelRequested = true;
  m_job.Stop();
  m_runState = RS_IDLE;
  m_running = false;
  SetBusy(FALSE);
}

void CBrennixDlg::SetBusy(BOOL busy) {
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
