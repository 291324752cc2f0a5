#include "brennix/app/brennix_app.h"

#include <ole2.h>

#include <cstdio>
#include <vector>

#include "brennix/app/automation.h"
#include "brennix/app/command_line.h"
#include "brennix/app/help.h"
#include "brennix/app/help_choice.h"
#include "brennix/app/registry.h"
#include "brennix/app/start_values.h"
#include "brennix/description/description_host.h"
#include "brennix/description/description_platform.h"
#include "brennix/app/app_strings.h"
#include "brennix/production/exit_codes.h"
#include "brennix/production/flight_plan.h"
#include "brennix/production/production_log.h"
#include "brennix/production/win32/production_win32.h"
#include "brennix/ui/dialog.h"

std::string programDir;

namespace {

std::string ModuleFolderUpper() {
  std::vector<char> path(MAX_PATH);
  for (;;) {
    DWORD n = ::GetModuleFileNameA(nullptr, path.data(), static_cast<DWORD>(path.size()));
    if (n == 0) return std::string();
    if (n < path.size()) {
      std::string full(path.data(), n);
      size_t cut = full.find_last_of('\\');
      std::string folder = cut == std::string::npos ? std::string() : full.substr(0, cut);
      if (!folder.empty()) ::CharUpperBuffA(folder.data(), static_cast<DWORD>(folder.size()));
      return folder + "\\";
    }
    path.resize(path.size() * 2);
  }
}

// The current folder as the system gives it, any length.
std::string CurrentFolder() {
  DWORD needed = ::GetCurrentDirectoryA(0, nullptr);
  if (needed == 0) return std::string();
  std::string folder(needed, '\0');
  DWORD n = ::GetCurrentDirectoryA(needed, folder.data());
  folder.resize(n < needed ? n : 0);
  return folder;
}

// A failed system call, for a developer's debugger (the user is not concerned: the program
// goes on without what the call would have given).
void ReportFailure(const char* call, const char* what, unsigned long code) {
  char text[256];
  std::snprintf(text, sizeof text, "Brennix: %s failed for %s: 0x%08lX\n", call, what, code);
  ::OutputDebugStringA(text);
}

}  // namespace

int CBrennixApp::TakeBox(const std::string& caption, const std::string& text, UINT type) {
  // The program's own name adds nothing to a line that the console already prefixes with it.
  const std::string line = BoxLine(caption == ui::AppName() ? std::string() : caption, text);
  if (m_boxObserver) {
    m_boxObserver(line);
  } else {
    ConsoleWriteLine("Brennix: " + line);
  }
  return UnattendedAnswer(type);
}

bool CanReadFile(const std::string& path) {
  HANDLE file = ::CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                              nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return false;
  ::CloseHandle(file);
  return true;
}

CBrennixApp::CBrennixApp() { programDir = ModuleFolderUpper(); }

BOOL CBrennixApp::HasOption(const std::string& option) const {
  return ::HasOption(m_commandLine, option);
}

std::string CBrennixApp::GetOptionValue(const std::string& option) const {
  return ::GetOptionValue(m_commandLine, option);
}

std::string CBrennixApp::PathDirectory(const std::string& path) { return ::PathDirectory(path); }

std::string CBrennixApp::PathFileName(const std::string& path) { return ::PathFileName(path); }

void CBrennixApp::RegisterAutomation(bool automationStart) {
  if (automationStart) {
    HRESULT hr = RegisterAutomationFactory();
    if (FAILED(hr)) {
      ReportFailure("CoRegisterClassObject", "Brennix.Application",
                    static_cast<unsigned long>(hr));
    }
    return;
  }
  // Written at every normal start, so a moved or copied program repairs its registration. The
  // per-user key needs no administrator rights on Windows; some systems (Wine among them) read
  // only the machine-wide key, which Windows refuses to a user without those rights: that
  // refusal is expected and not reported.
  const std::wstring exePath = ProgramPathW();
  if (exePath.empty()) {
    ReportFailure("GetModuleFileNameW", "the automation registration", ::GetLastError());
    return;
  }
  LONG rc = WriteAutomationRegistration(HKEY_CURRENT_USER, exePath);
  if (rc != ERROR_SUCCESS) {
    ReportFailure("RegCreateKeyExW or RegSetValueExW", "HKEY_CURRENT_USER\\Software\\Classes",
                  static_cast<unsigned long>(rc));
  }
  rc = WriteAutomationRegistration(HKEY_LOCAL_MACHINE, exePath);
  if (rc != ERROR_SUCCESS && rc != ERROR_ACCESS_DENIED) {
    ReportFailure("RegCreateKeyExW or RegSetValueExW", "HKEY_LOCAL_MACHINE\\Software\\Classes",
                  static_cast<unsigned long>(rc));
  }
}

CHelpDisplay& CBrennixApp::HelpDisplay() {
  return m_helpDisplay ? *m_helpDisplay : SystemHelpDisplay();
}

void CBrennixApp::OnHelpCommand(HWND mainWindow) {
  CHelpTarget target = ChooseHelpTarget(programDir, HelpFileFound);
  CHelpDisplay& display = HelpDisplay();
  if (target.kind == HT_VIEWER) {
    if (display.OpenViewer(mainWindow, target.path)) return;
    // No viewer could be asked: the page still helps.
    target = {HT_PAGE, programDir + kHelpPageName};
  }
  const INT_PTR result = display.OpenPage(mainWindow, target.path);
  if (result <= 32) {
    display.ShowProblem(mainWindow,
                        HelpPageFailureText(target.path, static_cast<long long>(result)));
  }
}

void CBrennixApp::QuitHelp(HWND mainWindow) { HelpDisplay().QuitViewer(mainWindow); }

void CBrennixApp::SetWorkingFolder() {
  // A folder that cannot be entered leaves the start folder in force; reading the current
  // folder back makes m_workDir absolute either way.
  ::SetCurrentDirectoryA(RequestedWorkDir(CurrentFolder(), m_commandLine).c_str());
  m_workDir = WithOneTrailingBackslash(CurrentFolder());
}

CStartSettings CBrennixApp::ResolveStart() const {
  const CStoredSettings stored = m_settings.Read();
  CStartSettings start = ResolveStartSettings(stored, m_commandLine, m_workDir);
  start.description = ::FindStartDescription(
      m_workDir, FindFileNames(m_workDir + "*.inf"), stored.lastFlashFile, m_commandLine,
      [](const std::string& path) { return CanReadFile(path); });
  return start;
}

int CBrennixApp::RunFlightPlan() {
  const std::string blockText = GetOptionValue("-n");
  const int blockSize = blockText.empty() ? 1024 : DecimalValue(blockText);
  if (blockSize != 128 && blockSize != 1024) {
    ConsoleWriteLine("Brennix: -n takes the block size the target chooses, 128 or 1024 (not \"" +
                     blockText + "\").");
    return EXIT_RUN_NOT_STARTED;
  }
  // The same start a window would make, so the plan tells what its run would do.
  const CStartSettings start = ResolveStart();
  const CStartDescription& description = start.description;
  if (!description.message.empty()) {
    ConsoleWriteLine("Brennix: " + BoxLine("", description.message));
  }
  if (!description.found) {
    ConsoleWriteLine("Brennix: no flash description to plan in " + m_workDir +
                     " (name one with -f).");
    return EXIT_RUN_NOT_STARTED;
  }
  const CWaitLimits& limits = start.waitLimits;
  if (!limits.valid) {
    ConsoleWriteLine("Brennix: -o takes a whole number of seconds from 1 to " +
                     std::to_string(kMaxWaitLimitSeconds) + " (not \"" +
                     GetOptionValue("-o") + "\").");
    return EXIT_RUN_NOT_STARTED;
  }
  CPlanRequest request;
  request.folder = description.folder;
  request.name = description.name;
  request.port = start.ComPortText(0);
  request.baudRate = start.baudRate;
  request.blockSize = blockSize;
  request.mode = start.options.verifyOnly ? MODE_VERIFY : MODE_FLASH;
  const CPlanResult plan = BuildFlightPlan(request);
  std::string text = plan.text;
  if (!text.empty() && text.back() == '\n') text.pop_back();
  ConsoleWriteLine(text);
  // The longest waits a run would grant the target (a person may end a run at any time).
  ConsoleWriteLine("waits: " + WaitLimitsText(limits));
  return plan.exitCode;
}

int CBrennixApp::Run(const std::string& commandLine,
                     const std::function<CDialogEnd(const CStartSettings&)>& runMainDialog) {
  ui::SetAppName("Brennix");
  m_commandLine = commandLine;
  // Before the first box: an unattended run shows none, not even the one below.
  m_unattended = HasOption("-u") != FALSE;
  if (m_unattended) ui::SetMessageBoxes(this);
  if (HasOption("-n")) {
    SetWorkingFolder();
    return RunFlightPlan();
  }
  if (FAILED(::OleInitialize(nullptr))) {
    ui::MessageBoxApp(nullptr, ui::LoadResString(IDP_OLE_INIT_FAILED), MB_OK);
    return EXIT_OLE_FAILED;
  }
  RegisterAutomation(HasAutomationOption(m_commandLine) != FALSE);
  SetWorkingFolder();
  int waitMs = StartWaitMs(m_commandLine);
  if (waitMs > 0) ::Sleep(static_cast<DWORD>(waitMs));

  const CDialogEnd end = runMainDialog(ResolveStart());
  RevokeAutomationFactory();
  ::OleUninitialize();
  // A dialog that could not be created is the framework's own failure and must not pass for
  // a successful run.
  if (!end.created) return EXIT_NO_DIALOG;
  return end.exitCode;
}
