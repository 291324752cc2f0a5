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
#include "brennix/download/image.h"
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

// The current run's own exit code (the production log's run line): its first failure's.
int runExitCode = 0;

// Milliseconds between two GetTickCount readings, across its wrap.
DWORD Elapsed(DWORD from) { return ::GetTickCount() - from; }

}  // namespace

void CBrennixDlg::SetExitCode(int code) {
  if (runExitCode == 0) runExitCode = code;
  if (theApp.m_exitCode == 0) theApp.m_exitCode = code;
}

void CBrennixDlg::DeselectRows() { m_listView.SetItemState(-1, 0, LVIS_SELECTED | LVIS_FOCUSED); }

void CBrennixDlg::OnFlashButton(UINT) {
  if (!m_running) {
    m_cancelRequested = false;
    SetBusy(TRUE);
    m_running = true;
    if (StartFlashing()) return;
    StopFlashing();
    EndRunRecord("success", "");
    // Unattended, nobody would ever see a run that could not start: the program ends with
    // the code that says why.
    if (theApp.m_unattended && m_exitWhenDone) ::PostMessageA(m_hWnd, WM_CLOSE, 0, 0);
    return;
  }
  SetExitCode(EXIT_CANCELLED);
  StopFlashing();
  if (m_itemOpen) EndItemRecord("cancelled", "Cancelled by the user.");
  EndRunRecord("cancelled", "Cancelled by the user.");
}

BOOL CBrennixDlg::StartFlashing() {
  UpdateData(true);
  DeselectRows();
  BeginRunRecord();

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

  if (!m_waitLimits.valid) {
    ui::MessageBoxApp(m_hWnd,
                      "The time-out -o must be a whole number of seconds from 1 to " +
                          std::to_string(kMaxWaitLimitSeconds) + ", as in -o30.",
                      MB_OK | MB_ICONEXCLAMATION);
    SetExitCode(EXIT_RUN_NOT_STARTED);
    m_runFailed = true;
    return FALSE;
  }
  if (m_fileList.m_hasConflicts &&
      ui::MessageBoxApp(m_hWnd,
                        "There are conflicts in the hex files. Are\n"
                        "you sure you want to flash the target?",
                        MB_YESNO) == IDNO) {
    SetExitCode(EXIT_RUN_NOT_STARTED);
    m_runFailed = true;
    return FALSE;
  }
  if (!m_downloadList.BuildDownloadList(*this)) {
    ui::MessageBoxApp(m_hWnd, "INF File Invalid", MB_OK);
    SetExitCode(EXIT_RUN_NOT_STARTED);
    m_runFailed = true;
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
  if (!m_runOpen) BeginRunRecord();
  if (m_titleStatus) {
    // What the run will send, for its time left: the items StartNextItem will not pass over.
    const std::vector<CDownloadItem>& items = m_downloadList.m_downloadItems;
    m_planBytes.assign(items.size(), 0);
    for (size_t i = 0; i < items.size(); ++i) {
      const CFlashFileEntry* entry = m_fileList.FindEntryByName(items[i].fileName);
      if (entry && (!entry->enabled || entry->missing)) continue;
      std::vector<uint8_t> image;
      if (dlcore::BuildImage(items[i], image) == 0) m_planBytes[i] = image.size();
    }
    UpdateTitle(false);
  }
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
  if (!started && theApp.m_unattended && !m_runFailed && !m_cancelRequested && m_runItems == 0) {
    // Every file excluded or missing: a production line must not take that for a flashed
    // display.
    ui::MessageBoxApp(m_hWnd,
                      "Nothing to flash: every file of the description is excluded or missing.",
                      MB_OK | MB_ICONEXCLAMATION);
    SetExitCode(EXIT_RUN_NOT_STARTED);
    m_runFailed = true;
  }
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
    m_itemBlocks = 0;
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
    m_itemStartMs = ::GetTickCount();
    m_job.SetWaitLimits(m_waitLimits.handshakeSeconds, m_waitLimits.resultLineSeconds);
    result = m_job.Start(OnJobReport, m_link.get(), m_currentItem, &m_itemTotal, reopenLink);
    if (result != DJE_NONE) m_runState = RS_START_FAILED;
  }
  ++m_runItems;
  m_itemOpen = true;
  m_rate.StartItem();
  if (result == DJE_NONE) return TRUE;
  m_runFailed = true;
  if (result == DJE_START) {
    ShowRunError("Could not open USB device.");
    SetExitCode(EXIT_PORT_FAILED);
    EndItemRecord("failed", "Could not open USB device.");
  } else {
    ShowRunError("");
    SetExitCode(EXIT_FILE_FAILED);
    EndItemRecord("failed", m_job.GetErrorText());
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
      ++dialog->m_itemBlocks;
      dialog->m_reportPercent = RunPercent(dialog->m_itemSent, dialog->m_itemTotal);
      // One message on its way is enough: it shows the latest counts when it arrives. And one
      // each 100 ms (besides an item's first and last block): every reply byte passes through
      // the dialog's thread, and a repaint per block there delays each next block.
      if (!dialog->m_progressPosted &&
          (dialog->m_itemBlocks == 1 || dialog->m_itemSent >= dialog->m_itemTotal ||
           Elapsed(dialog->m_progressPostMs) >= 100)) {
        dialog->m_progressPostMs = ::GetTickCount();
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
  if (m_titleStatus) {
    m_rate.Add(::GetTickCount(), sent);
    // Twice a second is enough for a person and keeps the title from costing the transfer.
    if (Elapsed(m_lastTitleMs) >= 500) UpdateTitle(true);
  }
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

  // The item's line is written before its box, which may stay open for a long time.
  std::string failure;
  std::string detail;  // for the log only: the system's side of a failed port
  const std::string targetText = m_job.GetTargetText();
  const int jobError = code == DJ_FAILED ? m_job.GetErrorCode() : DJE_NONE;
  const bool portLost = jobError == DJE_PORT_FAILED;
  const bool noAnswer = jobError == DJE_NO_ANSWER;
  if (portLost || noAnswer) {
    m_runFailed = true;
    SetExitCode(portLost ? EXIT_PORT_LOST : EXIT_NO_ANSWER);
    failure = RunErrorText(m_job.GetErrorText(), targetText, m_currentItem.fileName);
    if (portLost && !m_job.GetErrorDetail().empty()) detail = " (" + m_job.GetErrorDetail() + ")";
  } else if (code == DJ_FAILED) {
    m_runFailed = true;
    SetExitCode(EXIT_TRANSFER_FAILED);
    failure = RunErrorText("", targetText, m_currentItem.fileName);
  } else if (ResultLineFailed(targetText)) {
    m_runFailed = true;
    SetExitCode(-1);
    failure = RunErrorText("", targetText, m_currentItem.fileName);
  }
  EndItemRecord(failure.empty() ? "success" : "failed",
                failure.empty() ? std::string() : BoxLine("Error", failure) + detail);
  if (!failure.empty()) ShowRunError(portLost || noAnswer ? m_job.GetErrorText() : "");
  // The box above let the user reach the push button: a cancel ends the run here.
  if (!m_running || m_cancelRequested) return 0;

  ++m_itemIndex;
  // Without its port, or with a target that does not answer, the run cannot go on: its other
  // items are not tried (each would only wait out its own limit). The port is closed below, so
  // the next run opens it afresh once it is back.
  if (!portLost && !noAnswer && StartNextItem()) {
    m_statusText = "Resetting...";
    UpdateData(false);
    return 0;
  }
  if (m_link) m_link->Close();
  m_link.reset();

  const int state = m_runState;
  EndRunRecord("success", "");
  if (state == RS_START_FAILED) {
    // Busy until the user cancels, unless nobody is there to.
    if (theApp.m_unattended) {
      StopFlashing();
      if (m_exitWhenDone) ::PostMessageA(m_hWnd, WM_CLOSE, 0, 0);
    }
    return 0;
  }
  DeselectRows();
  if (m_continuous) {
    m_statusText = Format("Delay for %dms...", m_resetTime);
    UpdateData(false);
    ::Sleep(static_cast<DWORD>(std::max(m_resetTime, 0)));
    m_statusText = "Ready to go again...";
    UpdateData(false);
    if (!StartRun()) {
      EndRunRecord("success", "");
      if (theApp.m_unattended) StopFlashing();
    }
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
  ui::MessageBoxCaption(m_hWnd, message, "Error", MB_OK | MB_ICONEXCLAMATION);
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

// ---- production line: log, console, title ----

std::string CBrennixDlg::PortText() const { return m_connection == "USB" ? "USB" : m_comPort; }

std::string CBrennixDlg::ConsolePrefix() const {
  const std::string port = PortText();
  return "Brennix " + port + (!port.empty() && port.back() == ':' ? " " : ": ");
}

std::string CBrennixDlg::ModeText() const {
  return m_verifyOnly ? "Verify" : m_eraseMode ? "Erase" : "Flash";
}

void CBrennixDlg::BeginRunRecord() {
  runExitCode = 0;
  m_runFailed = false;
  m_runOpen = true;
  m_itemOpen = false;
  m_runStartMs = ::GetTickCount();
  m_runBytes = 0;
  m_runBlocks = 0;
  m_runRetries = 0;
  m_runItems = 0;
}

void CBrennixDlg::EndItemRecord(const char* result, const std::string& message) {
  if (!m_itemOpen) return;
  m_itemOpen = false;
  CLogRecord record;
  record.kind = "item";
  record.file = m_currentItem.fileName;
  {
    CLockGuard guard(m_reportLock);
    record.imageBytes = m_itemSent;
    record.blocks = m_itemBlocks;
  }
  record.retries = m_job.GetRetries();
  record.seconds = Elapsed(m_itemStartMs) / 1000.0;
  record.result = result;
  record.targetLine = m_job.GetTargetText();
  record.message = message;
  m_runBytes += record.imageBytes;
  m_runBlocks += record.blocks;
  m_runRetries += record.retries;
  WriteLogRecord(record);
  if (theApp.m_unattended) {
    std::string line = ConsolePrefix() + record.file + ": " + result + ", " +
                       std::to_string(record.imageBytes) + " bytes";
    if (!record.targetLine.empty()) line += " (" + BoxLine("target", record.targetLine) + ")";
    ConsoleWriteLine(line);
  }
}

void CBrennixDlg::EndRunRecord(const char* result, const std::string& message) {
  if (!m_runOpen) return;
  m_runOpen = false;
  const bool cancelled = std::string(result) == "cancelled";
  CLogRecord record;
  record.kind = "run";
  record.imageBytes = m_runBytes;
  record.blocks = m_runBlocks;
  record.retries = m_runRetries;
  record.seconds = Elapsed(m_runStartMs) / 1000.0;
  record.result = m_runFailed && !cancelled ? "failed" : result;
  record.hasExitCode = true;
  record.exitCode = runExitCode;
  record.message = message;
  if (record.result == std::string("success")) {
    ++m_runsPassed;
  } else {
    ++m_runsFailed;
  }
  WriteLogRecord(record);
  if (theApp.m_unattended) {
    ConsoleWriteLine(ConsolePrefix() + "run " + record.result + ", " +
                     std::to_string(m_runItems) + " items, " + std::to_string(m_runBytes) +
                     " bytes, exit code " + std::to_string(runExitCode));
  }
  UpdateTitle(false);
}

void CBrennixDlg::WriteLogRecord(CLogRecord record) {
  if (!m_productionLog.Enabled()) return;
  record.time = LocalTimeNow();
  record.port = PortText();
  record.baudRate = m_baudRate;
  record.description = m_directory + m_flashFile;
  if (record.kind != "message") record.mode = ModeText();
  std::string error;
  if (m_productionLog.Append(ProductionLogLine(record), error) || m_logFailureReported) return;
  m_logFailureReported = true;
  m_logError = error;
  ::PostMessageA(m_hWnd, WM_LOG_FAILED, 0, 0);
}

LRESULT CBrennixDlg::OnLogFailed(WPARAM, LPARAM) {
  ui::MessageBoxApp(m_hWnd,
                    "The production log cannot be written:\n" + m_productionLog.Path() + "\n" +
                        m_logError +
                        "\n\nThe flash runs go on without it. Check the path and that the "
                        "folder can be written.",
                    MB_OK | MB_ICONWARNING);
  return 0;
}

long long CBrennixDlg::PlannedBytesAfter(int index) const {
  long long bytes = 0;
  for (size_t i = static_cast<size_t>(std::max(index, -1) + 1); i < m_planBytes.size(); ++i) {
    bytes += m_planBytes[i];
  }
  return bytes;
}

void CBrennixDlg::UpdateTitle(bool transferring) {
  if (!m_titleStatus || !m_hWnd) return;
  CTitleStatus status;
  status.port = PortText();
  status.continuous = m_continuous;
  status.passed = m_runsPassed;
  status.failed = m_runsFailed;
  status.transferring = transferring && m_running && !m_cancelRequested;
  if (status.transferring) {
    int sent, total;
    {
      CLockGuard guard(m_reportLock);
      sent = m_itemSent;
      total = m_itemTotal;
    }
    status.bytesPerSecond = m_rate.BytesPerSecond();
    status.itemSecondsLeft = SecondsLeft(total - sent, status.bytesPerSecond);
    status.runSecondsLeft =
        SecondsLeft(total - sent + PlannedBytesAfter(m_itemIndex), status.bytesPerSecond);
    m_lastTitleMs = ::GetTickCount();
  }
  ::SetWindowTextA(m_hWnd, StatusTitle(ui::LoadResString(IDS_MAIN_TITLE), status).c_str());
}
