#include "brennix/dialog/flash_run.h"

#include <algorithm>
#include <cstdio>
#include <string>

#include "brennix/app/command_line.h"
#include "brennix/description/description_platform.h"
#include "brennix/production/run_rules.h"
#include "brennix/download/download_errors.h"
#include "brennix/download/image.h"
#include "brennix/link/link_defs.h"
#include "brennix/dialog/resource.h"
#include "brennix/production/exit_codes.h"
#include "brennix/production/win32/production_win32.h"
#include "brennix/production/run_engine.h"
#include "brennix/ui/dialog.h"

namespace {

// Over USB the item after "FLASHER.HEX" reopens the device after the target's reset.
constexpr int kUsbResetWaitMs = 8000;
constexpr int kUsbResetStepMs = 80;

std::string Format(const char* format, int value) {
  char text[64];
  std::snprintf(text, sizeof text, format, value);
  return text;
}

}  // namespace

CFlashRun::CFlashRun(IFlashRunView& view, const CBrennixSettings& settings)
    : m_view(view),
      m_settings(settings),
      m_record(CRecorderSinks{[] { return static_cast<uint64_t>(::GetTickCount64()); },
                              [](const std::string& line) { ConsoleWriteLine(line); }}) {
  m_job.SetBoxes(this);
}

int CFlashRun::ShowJobBox(const std::string& text, const std::string& caption, UINT type) {
  return ui::MessageBoxCaption(nullptr, text, caption, type);
}

CFlashRun::~CFlashRun() { Close(); }

void CFlashRun::Close() {
  // Closing the window during a run cancels it.
  if (m_running) SetExitCode(EXIT_CANCELLED);
  // No report may arrive any more before the link goes: the worker uses it. A worker that does
  // not stop keeps it; the job, destroyed before the link, waits for that worker's end.
  StopWorker();
  ReleaseLink();
  if (m_record.ItemOpen()) EndItemRecord("cancelled", kClosedDuringTransferText);
  if (m_record.RunOpen()) EndRunRecord("cancelled", kClosedDuringRunText);
  m_running = false;
}

void CFlashRun::Configure(const CStartSettings& start) {
  m_unattended = start.unattended;
  m_exitWhenDone = start.options.exitWhenDone;
  m_waitLimits = start.waitLimits;
  m_record.Configure(start.logPath, start.unattended, start.titleStatus);
}

void CFlashRun::SetStoreComPort(bool store) { m_storeComPort = store; }

void CFlashRun::SetRunState(int state) {
  CLockGuard guard(m_reportLock);
  m_runState = state;
}

void CFlashRun::SetExitCode(int code) { m_steps.NoteFailure(code); }

CRunContext CFlashRun::Context() {
  const CRunFields fields = m_view.Fields(false);
  CRunContext context;
  context.port = fields.connection == "USB" ? "USB" : fields.comPort;
  context.baudRate = fields.baudRate;
  context.description = fields.description;
  context.mode = fields.verifyOnly ? "Verify" : fields.eraseMode ? "Erase" : "Flash";
  context.continuous = fields.continuous;
  return context;
}

void CFlashRun::OnFlashButton() {
  if (!m_running) {
    m_cancelRequested = false;
    m_view.SetBusy(true);
    m_running = true;
    if (StartFlashing()) return;
    StopFlashing();
    EndRunRecord("success", m_runMessage);
    // Unattended, nobody would ever see a run that could not start: the program ends with
    // the code that says why.
    if (m_unattended && m_exitWhenDone) m_view.CloseLater();
    return;
  }
  SetExitCode(EXIT_CANCELLED);
  StopFlashing();
  if (m_record.ItemOpen()) EndItemRecord("cancelled", kCancelledByUserText);
  EndRunRecord("cancelled", kCancelledByUserText);
}

BOOL CFlashRun::StartFlashing() {
  const CRunFields fields = m_view.Fields(true);
  m_view.DeselectRows();
  // A run that cannot start has its own code, not the last run's.
  m_steps.BeginRun(m_items);
  m_runMessage.clear();
  m_record.BeginRun();

  CRunChoices choices;
  choices.connection = fields.connection;
  choices.verifyOnly = fields.verifyOnly;
  choices.notify = fields.notify;
  choices.continuous = fields.continuous;
  choices.resetTime = fields.resetTime;
  choices.comPort = fields.comPort;
  choices.storeComPort = m_storeComPort;
  choices.baudText = fields.baudText;
  m_settings.WriteRunChoices(choices);
  // The mode cannot change while the run holds the controls; the worker's reports read it.
  {
    CLockGuard guard(m_reportLock);
    m_verifyRun = fields.verifyOnly;
  }

  if (!m_waitLimits.valid) {
    m_view.ShowBox("The time-out -o must be a whole number of seconds from 1 to " +
                       std::to_string(kMaxWaitLimitSeconds) + ", as in -o30.",
                   "", MB_OK | MB_ICONEXCLAMATION);
    SetExitCode(EXIT_RUN_NOT_STARTED);
    return FALSE;
  }
  if (m_view.HasConflicts() && m_view.ShowBox("There are conflicts in the hex files. Are\n"
                                              "you sure you want to flash the target?",
                                              "", MB_YESNO) == IDNO) {
    SetExitCode(EXIT_RUN_NOT_STARTED);
    return FALSE;
  }
  if (!m_view.BuildRunItems(m_items)) {
    m_view.ShowBox("INF File Invalid", "", MB_OK);
    SetExitCode(EXIT_RUN_NOT_STARTED);
    return FALSE;
  }
  SetRunState(RS_IDLE);
  m_view.ShowStatus("Waiting for target reset...");
  return StartRun();
}

std::vector<long long> CFlashRun::PlanBytes() const {
  // What the run will send, for its time left: the items the run will not pass over.
  std::vector<long long> bytes(m_items.size(), 0);
  for (int i = NextRunItem(m_items, 0); i >= 0; i = NextRunItem(m_items, size_t(i) + 1)) {
    std::vector<uint8_t> image;
    if (dlcore::BuildImage(m_items[size_t(i)].item, image) == 0) bytes[size_t(i)] = image.size();
  }
  return bytes;
}

BOOL CFlashRun::StartRun() {
  SetRunState(RS_IDLE);
  m_runMessage.clear();
  m_itemIndex = 0;
  m_steps.BeginRun(m_items);
  if (!m_record.RunOpen()) m_record.BeginRun();
  if (m_record.TitleStatus()) {
    m_record.SetPlan(PlanBytes());
    UpdateTitle(false);
  }
  m_view.SetProgressPos(0);
  // A worker that outlived its stop may still use the last link and its port: no run replaces
  // them before it has ended.
  if (m_job.IsRunning()) {
    const std::string text = StuckWorkerText();
    m_runMessage = BoxLine("Error", RunErrorText(text, "", m_currentItem.fileName));
    ShowRunError(text);
    SetExitCode(EXIT_PORT_FAILED);
    SetRunState(RS_IDLE);
    return FALSE;
  }
  m_workerStuck = false;
  const CRunFields fields = m_view.Fields(false);
  m_window = m_view.RunWindow();
  m_link = std::make_unique<CTargetLink>();
  m_link->Attach(m_window);
  m_link->SetBaudRate(fields.baudRate);
  const bool usb = fields.connection == "USB" || fields.portNumber == 0;
  if (usb) {
    m_link->m_kind = LK_USB;
  } else if (fields.portNumber > 0) {
    // A port closed a moment ago may not be ready at once (a USB serial adapter, say).
    if (!m_firstOpen) ::Sleep(500);
    m_firstOpen = false;
    if (!m_link->Open(fields.portNumber)) {
      const std::string text =
          "Unable to open the specified port. Ensure that\n"
          " no other application or device driver is using it.";
      // The box keeps its own words; the log also gets the system's side.
      const CSysError error = m_link->LastError();
      m_runMessage = BoxLine("Error", RunErrorText(text, "", m_currentItem.fileName)) +
                     (error.Failed() ? " (" + error.Text() + ")" : std::string());
      ShowRunError(text);
      SetExitCode(EXIT_PORT_FAILED);
      SetRunState(RS_IDLE);
      return FALSE;
    }
  }
  BOOL started = StartNextItem();
  if (!started) SetRunState(RS_IDLE);
  if (!started && m_unattended && !m_steps.RunFailed() && !m_cancelRequested &&
      m_steps.ItemsStarted() == 0) {
    // Every file excluded or missing: a production line must not take that for a flashed
    // display.
    m_view.ShowBox(kNothingToFlashText, "", MB_OK | MB_ICONEXCLAMATION);
    SetExitCode(EXIT_RUN_NOT_STARTED);
  }
  return started;
}

BOOL CFlashRun::StartNextItem() {
  if (m_cancelRequested) return FALSE;
  if (m_itemIndex > 0) m_view.SelectRow(m_itemIndex - 1);
  const int next = m_steps.NextItem();
  if (next < 0) return FALSE;
  m_itemIndex = next;
  m_currentItem = m_items[size_t(next)].item;
  m_displayName = PathFileName(m_currentItem.fileName);
  m_view.SetProgressPos(0);
  m_view.SetProgressRange(100);

  int result;
  {
    CLockGuard guard(m_reportLock);
    m_itemTotal = 0;
    m_itemSent = 0;
    m_itemBlocks = 0;
    m_reportPercent = 0;
    m_progressPosted = false;
    m_progressPostMs = 0;
    ++m_itemSerial;
    m_runState = RS_SENDING;
    const std::string currentItemName = TextUpper(m_currentItem.fileName);
    const int itemsStarted = m_steps.ItemsStarted();
    const BOOL reopenLink = ReopenLinkFor(itemsStarted - 1, m_previousItemName, currentItemName);
    m_previousItemName = currentItemName;
    if (itemsStarted == 2 && reopenLink && m_link->m_kind == LK_USB) {
      m_view.ShowProgressTexts(Format("Delay %dms for target reset...", kUsbResetWaitMs).c_str(),
                               nullptr, nullptr);
      m_view.SetProgressRange(100);
      m_view.SetProgressPos(0);
      for (int t = 0; t < kUsbResetWaitMs; t += kUsbResetStepMs) {
        m_view.ShowProgressTexts(nullptr, nullptr, Format("%dms", t).c_str());
        m_view.StepProgress();
        ::Sleep(kUsbResetStepMs);
      }
    }
    m_job.SetWaitLimits(m_waitLimits.handshakeSeconds, m_waitLimits.resultLineSeconds);
    result = m_job.Start(&CFlashRun::OnJobReport, this, m_link.get(), m_currentItem,
                         &m_itemTotal, reopenLink);
    if (result != DJE_NONE) m_runState = RS_START_FAILED;
  }
  m_record.BeginItem(m_currentItem.fileName);
  m_record.StartItemRate();
  if (result == DJE_NONE) return TRUE;
  if (result == DJE_START) {
    ShowRunError("Could not open USB device.");
    SetExitCode(EXIT_PORT_FAILED);
    EndItemRecord("failed", "Could not open USB device.");
  } else {
    ShowRunError("");
    SetExitCode(EXIT_FILE_FAILED);
    EndItemRecord("failed", dlcore::DownloadErrorMeaning(result));
  }
  return FALSE;
}

void CFlashRun::OnJobReport(void* context, int code, int value) {
  static_cast<CFlashRun*>(context)->Report(code, value);
}

void CFlashRun::Report(int code, int value) {
  CLockGuard guard(m_reportLock);
  const HWND window = m_window;
  const LPARAM serial = static_cast<LPARAM>(m_itemSerial);
  switch (code) {
    case DJ_FAILED:
      m_runState = m_verifyRun ? RS_VERIFY_FAILED : RS_IDLE;
      ::PostMessageA(window, WM_ITEM_DONE, DJ_FAILED, serial);
      break;
    case DJ_BLOCK_DONE:
      m_itemSent += value;
      ++m_itemBlocks;
      m_reportPercent = RunPercent(m_itemSent, m_itemTotal);
      // One message on its way is enough: it shows the latest counts when it arrives. And one
      // each 100 ms (besides an item's first and last block): every reply byte passes through
      // the window's thread, and a repaint per block there delays each next block.
      if (!m_progressPosted && (m_itemBlocks == 1 || m_itemSent >= m_itemTotal ||
                                ::GetTickCount() - m_progressPostMs >= 100)) {
        m_progressPostMs = ::GetTickCount();
        m_progressPosted = true;
        ::PostMessageA(window, WM_RUN_PROGRESS, 0, serial);
      }
      break;
    case DJ_FINISHED:
      m_runState = RS_IDLE;
      ::PostMessageA(window, WM_ITEM_DONE, DJ_FINISHED, serial);
      break;
    default:
      break;
  }
}

LRESULT CFlashRun::OnRunProgress(WPARAM, LPARAM serial) {
  int sent, percent;
  {
    CLockGuard guard(m_reportLock);
    if (static_cast<unsigned>(serial) != m_itemSerial) return 0;
    m_progressPosted = false;
    sent = m_itemSent;
    percent = m_reportPercent;
  }
  if (!m_running || m_cancelRequested) return 0;
  m_view.SetProgressPos(percent);
  m_view.ShowProgressTexts(("Downloading: " + m_displayName).c_str(),
                           Format("%d", sent).c_str(), Format("%d%%", percent).c_str());
  if (m_record.AddProgress(sent)) UpdateTitle(true);
  return 0;
}

LRESULT CFlashRun::OnPortNotify(WPARAM wParam, LPARAM lParam) {
  // A notification of a link already deleted is dropped.
  if (m_link) m_link->OnPortNotify(wParam, lParam);
  return 0;
}

LRESULT CFlashRun::OnItemDone(WPARAM code, LPARAM serial) {
  // The end of an item cancelled meanwhile, or of an earlier one, changes nothing.
  if (!m_running || m_cancelRequested || static_cast<unsigned>(serial) != m_itemSerial) return 0;

  // The item's line is written before its box, which may stay open for a long time.
  std::string failure;  // the box's text, empty on success
  std::string ownText;  // the program's own words for the box; else the target's line shows
  const std::string targetText = m_job.GetTargetText();
  const int jobError = code == DJ_FAILED ? m_job.GetErrorCode() : DJE_NONE;
  const CItemVerdict verdict = m_steps.EndItem(code == DJ_FINISHED, jobError, targetText);
  if (verdict.exitCode != EXIT_OK) {
    if (verdict.ownText) {
      // These texts are the program's own, so they may carry what the system said.
      ownText = jobError == DJE_PORT_FAILED
                    ? LostPortText(m_job.GetErrorText(), m_job.GetErrorDetail())
                    : m_job.GetErrorText();
    }
    failure = RunErrorText(ownText, targetText, m_currentItem.fileName);
  }
  EndItemRecord(failure.empty() ? "success" : "failed",
                failure.empty() ? std::string() : BoxLine("Error", failure));
  if (!failure.empty()) ShowRunError(ownText);
  // The box above let the user reach the push button: a cancel ends the run here.
  if (!m_running || m_cancelRequested) return 0;

  ++m_itemIndex;
  // Without its port, or with a target that does not answer, the run cannot go on: its other
  // items are not tried (each would only wait out its own limit). The port is closed below, so
  // the next run opens it afresh once it is back.
  if (verdict.runGoesOn && StartNextItem()) {
    m_view.ShowStatus("Resetting...");
    return 0;
  }
  ReleaseLink();

  int state;
  {
    CLockGuard guard(m_reportLock);
    state = m_runState;
  }
  EndRunRecord("success", "");
  if (state == RS_START_FAILED) {
    // Busy until the user cancels, unless nobody is there to.
    if (m_unattended) {
      StopFlashing();
      if (m_exitWhenDone) m_view.CloseLater();
    }
    return 0;
  }
  m_view.DeselectRows();
  const CRunFields fields = m_view.Fields(false);
  CRunSeriesSettings series;
  series.continuous = fields.continuous;
  series.pauseMs = fields.resetTime;
  m_steps.SetSettings(series);
  const int pauseMs = m_steps.PauseBeforeNextRun(false);
  if (pauseMs >= 0) {
    m_view.ShowStatus(Format("Delay for %dms...", fields.resetTime));
    // On the dialog's thread, without its messages, as the window has always paused.
    ::Sleep(static_cast<DWORD>(pauseMs));
    m_view.ShowStatus("Ready to go again...");
    if (!StartRun()) {
      EndRunRecord("success", m_runMessage);
      if (m_unattended) StopFlashing();
    }
  } else {
    const bool succeeded = m_steps.RunSucceeded(state == RS_VERIFY_FAILED);
    m_running = false;
    m_view.SetBusy(false);
    if (succeeded && fields.notify) {
      m_view.ShowBox(fields.verifyOnly
                         ? "Verification Completed Sucessfully!\nNo Differences Found"
                         : "Flash Completed!",
                     "", MB_OK | MB_ICONINFORMATION);
    }
  }
  SetRunState(RS_ENDED);
  if (m_exitWhenDone) m_view.CloseLater();
  return 0;
}

void CFlashRun::ShowRunError(const std::string& text) {
  const std::string message = RunErrorText(text, m_job.GetTargetText(), m_currentItem.fileName);
  m_view.ShowBox(message, "Error", MB_OK | MB_ICONEXCLAMATION);
}

void CFlashRun::StopFlashing() {
  m_cancelRequested = true;
  StopWorker();
  SetRunState(RS_IDLE);
  m_running = false;
  m_view.SetBusy(false);
}

void CFlashRun::StopWorker() {
  if (m_job.Stop() || m_workerStuck) return;
  m_workerStuck = true;
  // Its port stays taken: the production line hears that the port cannot be used, as when it
  // cannot be opened, unless an earlier failure (a cancel, say) already set the code.
  SetExitCode(EXIT_PORT_FAILED);
  const std::string text = StuckWorkerText();
  // An unattended run's box is its log line already.
  if (!m_unattended) {
    RecordMessage(BoxLine("Error", RunErrorText(text, "", m_currentItem.fileName)));
  }
  ShowRunError(text);
}

void CFlashRun::ReleaseLink() {
  if (m_job.IsRunning()) return;
  if (m_link) m_link->Close();
  m_link.reset();
}

std::string CFlashRun::StuckWorkerText() const {
  const std::string port = m_link && m_link->m_kind != LK_USB ? m_link->PortName() : "USB";
  return "The transfer on " + port +
         " did not stop when asked and may still be using the port, so no run can start on "
         "it. Close Brennix, check the cable and the display, then start it again";
}

// ---- production line: log, console, title ----

void CFlashRun::EndItemRecord(const char* result, const std::string& message) {
  if (!m_record.ItemOpen()) return;
  CItemOutcome outcome;
  {
    CLockGuard guard(m_reportLock);
    outcome.imageBytes = m_itemSent;
    outcome.blocks = m_itemBlocks;
  }
  outcome.retries = m_job.GetRetries();
  outcome.targetLine = m_job.GetTargetText();
  m_record.EndItem(Context(), result, message, outcome);
  CheckLog();
}

void CFlashRun::EndRunRecord(const char* result, const std::string& message) {
  if (!m_record.RunOpen()) return;
  m_record.EndRun(Context(), result, message, m_steps.RunExitCode());
  CheckLog();
  UpdateTitle(false);
}

void CFlashRun::RecordMessage(const std::string& line) {
  m_record.WriteMessage(Context(), line);
  CheckLog();
}

void CFlashRun::CheckLog() {
  if (m_record.TakeLogFailure(m_logError)) {
    ::PostMessageA(m_view.RunWindow(), WM_LOG_FAILED, 0, 0);
  }
}

LRESULT CFlashRun::OnLogFailed(WPARAM, LPARAM) {
  m_view.ShowBox("The production log cannot be written:\n" + m_record.LogPath() + "\n" +
                     m_logError +
                     "\n\nThe flash runs go on without it. Check the path and that the "
                     "folder can be written.",
                 "", MB_OK | MB_ICONWARNING);
  return 0;
}

void CFlashRun::UpdateTitle(bool transferring) {
  if (!m_record.TitleStatus() || !m_view.RunWindow()) return;
  int sent, total;
  {
    CLockGuard guard(m_reportLock);
    sent = m_itemSent;
    total = m_itemTotal;
  }
  const std::string title =
      m_record.Title(ui::LoadResString(IDS_MAIN_TITLE), Context(),
                     transferring && m_running && !m_cancelRequested, sent, total, m_itemIndex);
  m_view.SetTitle(title);
}
