/*
 * Drives another process's dialog from outside for the window tests. CTestProcess starts the
 * program suspended inside a kill-on-close job and finds its windows by listing the process's
 * top-level windows and matching visibility, class "#32770", title prefix or telltale child ids.
 * Reads go through SendMessageTimeout, using the wide messages for texts and converting them to
 * the ANSI code page here. Actions that could open a modal window are posted only after
 * RequireUsable has passed, and every wait polls through WaitUntil. A message box's icon is
 * recognised by comparing a screen capture of its icon control with system icons drawn here.
 */
#include "brennix/dialog/tests/driver/gui_driver.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>

#include "brennix/dialog/tests/driver/screenshot.h"

namespace drv {

namespace {

// Formats a handle for failure messages; Describe is its only user.
std::string Hex(const void* p) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "0x%p", p);
  return buf;
}

// Title without sending a message: for a window of another process GetWindowText returns the
// text the system keeps, so it never waits for the target.
std::string Title(HWND window) {
  // A title longer than the buffer comes back cut short, which is acceptable for matching prefixes
  // and for messages.
  char buf[512] = "";
  GetWindowTextA(window, buf, sizeof buf);
  return buf;
}

// Gives handle, quoted title, class and control id in one line, for example "<handle> "Driver
// Fixture" (#32770, id <n>)".
std::string Describe(HWND window) {
  return Hex(window) + " \"" + Title(window) + "\" (" + ClassName(window) + ", id " +
         std::to_string(GetDlgCtrlID(window)) + ")";
}

// Every driver failure ends here, so each CDriverError text carries a bracketed window
// description, or "[no window]" when the window is nullptr.
[[noreturn]] void Fail(const std::string& what, HWND window) {
  throw CDriverError(what + " [" + (window ? Describe(window) : std::string("no window")) + "]");
}

[[noreturn]] void FailSystem(const std::string& call, HWND window) {
  // Read before any string is built, because building the message could change the last-error
  // value.
  DWORD error = GetLastError();
  Fail(call + " failed, error " + std::to_string(error), window);
}

// An empty prefix matches every string. A string shorter than the prefix never matches, because
// compare then sets the whole of `s` against the longer prefix.
bool StartsWith(const std::string& s, const std::string& prefix) {
  return s.compare(0, prefix.size(), prefix) == 0;
}

// `param` points to a (pid, vector) pair. Returning TRUE keeps EnumWindows going over every
// top-level window.
BOOL CALLBACK CollectTopLevel(HWND window, LPARAM param) {
  auto* p = reinterpret_cast<std::pair<DWORD, std::vector<HWND>*>*>(param);
  DWORD pid = 0;
  GetWindowThreadProcessId(window, &pid);
  if (pid == p->first) p->second->push_back(window);
  return TRUE;
}

// EnumChildWindows also reaches grandchildren, so the list holds every descendant and not only
// direct children.
BOOL CALLBACK CollectChildren(HWND window, LPARAM param) {
  reinterpret_cast<std::vector<HWND>*>(param)->push_back(window);
  return TRUE;
}

std::vector<HWND> Descendants(HWND window) {
  std::vector<HWND> all;
  EnumChildWindows(window, CollectChildren, reinterpret_cast<LPARAM>(&all));
  return all;
}

// A box that is itself disabled, because it opened another modal window, is not counted. The
// 0xFFFF static is the message text that message boxes carry.
bool IsMessageBox(HWND window, HWND mainDialog) {
  if (window == mainDialog || ClassName(window) != kDialogClass) return false;
  if (!IsWindowVisible(window) || !IsWindowEnabled(window)) return false;
  HWND text = GetDlgItem(window, 0xFFFF);
  return text && ClassName(text) == "Static";
}

// SendChecked with the wide message: texts travel as UTF-16 and are converted here, since Wine
// does not convert an ANSI CB_GETLBTEXT's result across processes (see ComboItem).
LRESULT SendCheckedW(HWND window, UINT msg, WPARAM wp, LPARAM lp, const char* what) {
  DWORD_PTR result = 0;
  // Clears the last error so a failure reports this call's error number and not one left over from
  // an earlier call.
  SetLastError(0);
  if (!SendMessageTimeoutW(window, msg, wp, lp, SMTO_NORMAL, kSendTimeoutMs, &result))
    FailSystem(std::string("SendMessageTimeoutW(") + what + ")", window);
  return static_cast<LRESULT>(result);
}

// Texts of the ANSI code page, as the program under test reads and writes them.
std::string Narrow(const std::wstring& wide) {
  // Returned early because WideCharToMultiByte fails when given a length of zero.
  if (wide.empty()) return "";
  // The first call only measures the result; the second writes into a string of exactly that size,
  // with no terminator counted.
  int n = WideCharToMultiByte(CP_ACP, 0, wide.data(), static_cast<int>(wide.size()), nullptr, 0,
                              nullptr, nullptr);
  std::string s(static_cast<size_t>(n), '\0');
  WideCharToMultiByte(CP_ACP, 0, wide.data(), static_cast<int>(wide.size()), s.data(), n,
                      nullptr, nullptr);
  return s;
}

std::wstring Widen(const std::string& s) {
  // Same two-pass measure-then-convert as Narrow, in the other direction; an empty input would
  // make the conversion fail.
  if (s.empty()) return L"";
  int n = MultiByteToWideChar(CP_ACP, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  std::wstring wide(static_cast<size_t>(n), L'\0');
  MultiByteToWideChar(CP_ACP, 0, s.data(), static_cast<int>(s.size()), wide.data(), n);
  return wide;
}

}  // namespace

// The ANSI counterpart of SendCheckedW, for messages whose result is a number or a state rather
// than a text.
LRESULT SendChecked(HWND window, UINT msg, WPARAM wp, LPARAM lp, const char* what) {
  DWORD_PTR result = 0;
  SetLastError(0);
  if (!SendMessageTimeoutA(window, msg, wp, lp, SMTO_NORMAL, kSendTimeoutMs, &result))
    FailSystem(std::string("SendMessageTimeout(") + what + ")", window);
  return static_cast<LRESULT>(result);
}

// Posting returns at once, so a handler that opens a modal box cannot hold the test.
void PostChecked(HWND window, UINT msg, WPARAM wp, LPARAM lp, const char* what) {
  if (!PostMessageA(window, msg, wp, lp))
    FailSystem(std::string("PostMessage(") + what + ")", window);
}

void RequireUsable(HWND control, const char* action) {
  // Existence is checked first so the later checks never run on a dead handle; that failure names
  // no window because the handle cannot be described.
  if (!IsWindow(control)) Fail(std::string(action) + ": no such window", nullptr);
  if (!IsWindowVisible(control)) Fail(std::string(action) + ": the control is hidden", control);
  if (!IsWindowEnabled(control)) Fail(std::string(action) + ": the control is disabled", control);
  // The root is disabled while a modal window it owns is open, which is how a blocked dialog
  // shows.
  HWND root = GetAncestor(control, GA_ROOT);
  if (root && !IsWindowEnabled(root))
    Fail(std::string(action) + ": its window is disabled (a modal window is open)", root);
}

// ---- Waiting ----------------------------------------------------------------------------------

bool WaitUntil(const std::function<bool()>& condition, DWORD timeoutMs) {
  // For example, with a timeout of 0 the condition is still evaluated twice: once before the
  // deadline check and once after it.
  const ULONGLONG deadline = GetTickCount64() + timeoutMs;
  for (;;) {
    if (condition()) return true;
    // One last check after the deadline, so a condition that became true during the final sleep
    // still counts.
    if (GetTickCount64() >= deadline) return condition();
    Sleep(2);
  }
}

testing::AssertionResult WaitUntil(const std::function<bool()>& condition, DWORD timeoutMs,
                                   const std::string& what,
                                   const std::function<std::string()>& describe) {
  // `describe` is called only on failure, so it sees the state at the moment the wait timed out.
  if (WaitUntil(condition, timeoutMs)) return testing::AssertionSuccess();
  auto failure = testing::AssertionFailure()
                 << "timed out after " << timeoutMs << " ms waiting for " << what;
  if (describe) failure << "; " << describe();
  return failure;
}

testing::AssertionResult WaitForText(HWND window, const std::string& expected,
                                     DWORD timeoutMs) {
  // Holds the text read by the latest poll, including the final one after the deadline, so the
  // failure message shows what the control really read.
  std::string last;
  // If the target stops answering, Text throws CDriverError out of the wait instead of the wait
  // timing out.
  if (WaitUntil([&] { return (last = Text(window)) == expected; }, timeoutMs))
    return testing::AssertionSuccess();
  return testing::AssertionFailure() << "timed out after " << timeoutMs << " ms waiting for "
                                     << Describe(window) << " to read \"" << expected
                                     << "\"; it reads \"" << last << "\"";
}

// ---- Windows of a process ---------------------------------------------------------------------

std::string ClassName(HWND window) {
  // An empty buffer stays empty when the window is gone, so comparisons with a class name simply
  // fail.
  char buf[256] = "";
  GetClassNameA(window, buf, sizeof buf);
  return buf;
}

DWORD ProcessOfWindow(HWND window) {
  // Stays 0 when the window no longer exists, because the call then fills in nothing.
  DWORD pid = 0;
  GetWindowThreadProcessId(window, &pid);
  return pid;
}

std::vector<HWND> TopLevelWindows(DWORD pid) {
  std::vector<HWND> windows;
  // Pairs the pid with the output vector, since EnumWindows passes the callback only one LPARAM.
  std::pair<DWORD, std::vector<HWND>*> param{pid, &windows};
  EnumWindows(CollectTopLevel, reinterpret_cast<LPARAM>(&param));
  return windows;
}

std::string DescribeWindows(DWORD pid) {
  // Meant for failure text, so it lists hidden and disabled windows too.
  std::string s = "top-level windows of process " + std::to_string(pid) + ":";
  std::vector<HWND> windows = TopLevelWindows(pid);
  // States "none" explicitly so an empty result is visible in the message.
  if (windows.empty()) s += " none";
  for (HWND w : windows) {
    s += "\n  " + Describe(w) + (IsWindowVisible(w) ? " visible" : " hidden") +
         (IsWindowEnabled(w) ? " enabled" : " disabled");
  }
  return s;
}

// Takes the first match in EnumWindows order. Unlike the main-dialog and file-dialog searches, it
// does not require the window to be enabled.
HWND FindDialog(DWORD pid, const std::string& titlePrefix, HWND exclude) {
  for (HWND w : TopLevelWindows(pid)) {
    if (w != exclude && IsWindowVisible(w) && ClassName(w) == kDialogClass &&
        StartsWith(Title(w), titlePrefix))
      return w;
  }
  return nullptr;
}

// ---- The program under test -------------------------------------------------------------------

CTestProcess::~CTestProcess() {
  // Terminate runs first; ending the job then takes down any processes the program started, and
  // only afterwards are the handles closed.
  Terminate();
  if (m_job) {
    TerminateJobObject(m_job, 1);
    CloseHandle(m_job);
  }
  if (m_process) CloseHandle(m_process);
}

void CTestProcess::Start(const std::string& exe, const std::string& args,
                         const std::string& workDir) {
  // Refuses to start while a program runs. A program that has ended has its job and handles
  // released below before the new start.
  if (IsRunning()) throw CDriverError("CTestProcess::Start: " + exe + ": a program already runs");
  if (m_job) {
    TerminateJobObject(m_job, 1);
    CloseHandle(m_job);
  }
  if (m_process) CloseHandle(m_process);
  m_process = m_job = nullptr;
  // Forgets the previous program's main dialog, so the searches that exclude m_main start clean.
  m_main = nullptr;
  m_pid = 0;

  // A job that ends the program, and whatever it started (a help viewer, say), when its last
  // handle closes: at our destruction, and also when the test binary itself dies (a crash ends
  // it with TerminateProcess). Where a job cannot be made or joined, Terminate alone remains.
  m_job = CreateJobObjectA(nullptr, nullptr);
  if (m_job) {
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
    // With this flag, closing the last job handle ends every process in the job. If the limit
    // cannot be set, no job is kept at all.
    limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
    if (!SetInformationJobObject(m_job, JobObjectExtendedLimitInformation, &limits,
                                 sizeof limits)) {
      CloseHandle(m_job);
      m_job = nullptr;
    }
  }

  // The path is quoted so that one containing spaces stays one argument; for example "C:\a
  // b\x.exe" with args "/s" gives "\"C:\a b\x.exe\" /s".
  std::string commandLine = "\"" + exe + "\"" + (args.empty() ? "" : " " + args);
  STARTUPINFOA si{};
  si.cb = sizeof si;
  HANDLE output = INVALID_HANDLE_VALUE;
  if (!m_outputPath.empty()) {
    // The handle is made inheritable so the child receives it as its standard handles.
    // FILE_SHARE_READ lets the test read the file while the program writes, and CREATE_ALWAYS
    // empties it first.
    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    output = CreateFileA(m_outputPath.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                         &inherit, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (output == INVALID_HANDLE_VALUE) {
      throw CDriverError("CreateFile(" + m_outputPath + ") for the program's output failed, error " +
                         std::to_string(GetLastError()));
    }
    si.dwFlags = STARTF_USESTDHANDLES;
    // With STARTF_USESTDHANDLES all three handles are taken from here, so standard input is left
    // without a handle.
    si.hStdInput = nullptr;
    si.hStdOutput = si.hStdError = output;
  }
  PROCESS_INFORMATION pi{};
  // CreateProcessA may write into the command line, hence the writable data(). Handles are
  // inherited only when output is redirected. The process starts suspended so it joins the job
  // before it runs any code or starts children outside the job.
  const BOOL created =
      CreateProcessA(exe.c_str(), commandLine.data(), nullptr, nullptr,
                     output != INVALID_HANDLE_VALUE, CREATE_SUSPENDED, nullptr,
                     workDir.empty() ? nullptr : workDir.c_str(), &si, &pi);
  // Saved before CloseHandle, which could overwrite the error of CreateProcess.
  const DWORD createError = GetLastError();
  // The child holds its own inherited copy, so the driver's copy is no longer needed.
  if (output != INVALID_HANDLE_VALUE) CloseHandle(output);
  if (!created) {
    DWORD error = createError;
    throw CDriverError("CreateProcess(" + commandLine + ", folder \"" + workDir +
                       "\") failed, error " + std::to_string(error));
  }
  // If the program cannot join the job, the job is dropped and only Terminate can end the program.
  if (m_job && !AssignProcessToJobObject(m_job, pi.hProcess)) {
    CloseHandle(m_job);
    m_job = nullptr;
  }
  // Resumed only after the job assignment, for the reason given at CreateProcessA.
  ResumeThread(pi.hThread);
  CloseHandle(pi.hThread);
  m_process = pi.hProcess;
  m_pid = pi.dwProcessId;
}

bool CTestProcess::IsRunning() const {
  // A zero-time wait that times out means the process handle is not yet signalled, so the program
  // still runs.
  return m_process && WaitForSingleObject(m_process, 0) == WAIT_TIMEOUT;
}

bool CTestProcess::WaitForInputIdle(DWORD timeoutMs) const {
  // The system call returns 0 once the program first waits for input.
  return m_process && ::WaitForInputIdle(m_process, timeoutMs) == 0;
}

// Unlike FindDialog, this search checks no window class, and it also requires the window to be
// enabled and unowned.
HWND CTestProcess::WaitForMainDialog(const std::string& titlePrefix, DWORD timeoutMs) {
  HWND found = nullptr;
  WaitUntil(
      [&] {
        for (HWND w : TopLevelWindows(m_pid)) {
          if (IsWindowVisible(w) && IsWindowEnabled(w) && !GetWindow(w, GW_OWNER) &&
              StartsWith(Title(w), titlePrefix)) {
            found = w;
            return true;
          }
        }
        // Ending the wait when the program exits makes a crash at startup return nullptr at once
        // instead of after the whole timeout.
        return !IsRunning();
      },
      timeoutMs);
  // A failed search leaves any earlier main dialog remembered.
  if (found) m_main = found;
  return found;
}

HWND CTestProcess::WaitForDialog(const std::string& titlePrefix, DWORD timeoutMs) const {
  HWND found = nullptr;
  // Excludes m_main; before WaitForMainDialog has found anything m_main is nullptr, so the main
  // dialog itself can match here.
  WaitUntil([&] { return (found = FindDialog(m_pid, titlePrefix, m_main)) != nullptr; },
            timeoutMs);
  return found;
}

std::vector<HWND> CTestProcess::MessageBoxes() const {
  std::vector<HWND> boxes;
  for (HWND w : TopLevelWindows(m_pid))
    if (IsMessageBox(w, m_main)) boxes.push_back(w);
  return boxes;
}

HWND CTestProcess::WaitForMessageBox(DWORD timeoutMs, const std::string& caption) const {
  HWND found = nullptr;
  WaitUntil(
      [&] {
        for (HWND w : MessageBoxes()) {
          // With several boxes open, the first one in Z order that matches the caption is
          // returned.
          if (caption.empty() || Title(w) == caption) {
            found = w;
            return true;
          }
        }
        return false;
      },
      timeoutMs);
  return found;
}

HWND CTestProcess::WaitForFileDialog(DWORD timeoutMs) const {
  HWND found = nullptr;
  WaitUntil(
      [&] {
        for (HWND w : TopLevelWindows(m_pid)) {
          if (w != m_main && IsWindowVisible(w) && IsWindowEnabled(w) &&
              ClassName(w) == kDialogClass && (GetDlgItem(w, 1148) || GetDlgItem(w, 1152))) {
            found = w;
            return true;
          }
        }
        return false;
      },
      timeoutMs);
  return found;
}

bool CTestProcess::WaitForExit(DWORD timeoutMs, DWORD* exitCode) const {
  // Returns false both when no program was started and when the timeout passes. The exit code is
  // read only when the caller asks for it.
  if (!m_process || WaitForSingleObject(m_process, timeoutMs) != WAIT_OBJECT_0) return false;
  if (exitCode && !GetExitCodeProcess(m_process, exitCode))
    throw CDriverError("GetExitCodeProcess failed, error " + std::to_string(GetLastError()));
  return true;
}

void CTestProcess::Terminate() {
  if (!IsRunning()) return;
  // Handles are kept, so Handle, Id and WaitForExit still work after Terminate.
  TerminateProcess(m_process, 1);
  // Waits up to 10 seconds for the process to be gone, so a following Start or check does not race
  // it.
  WaitForSingleObject(m_process, 10000);
}

// ---- Message boxes ----------------------------------------------------------------------------

const char* BoxIconName(BoxIcon icon) {
  switch (icon) {
    case BoxIcon::None: return "none";
    case BoxIcon::Hand: return "hand";
    case BoxIcon::Question: return "question";
    case BoxIcon::Exclamation: return "exclamation";
    case BoxIcon::Asterisk: return "asterisk";
    case BoxIcon::Other: return "other";
  }
  // Reached only for a value outside the enumerators.
  return "?";
}

namespace {

// Mean difference per colour channel.
double Distance(const CImage& a, const CImage& b) {
  double sum = 0;
  // Expects both images to be the same size, as the caller guarantees by rendering at the captured
  // width and height. Only the three low bytes are compared; any alpha byte is ignored.
  for (size_t i = 0; i < a.pixels.size(); ++i) {
    for (int shift = 0; shift < 24; shift += 8)
      sum += std::abs(static_cast<int>((a.pixels[i] >> shift) & 0xFF) -
                      static_cast<int>((b.pixels[i] >> shift) & 0xFF));
  }
  // For example, two pixels that differ only by 30 in one channel give 30 / (3 * 2) = 5. An empty
  // image counts as identical.
  return a.pixels.empty() ? 0 : sum / (3.0 * a.pixels.size());
}

// The icon a message box shows in its SS_ICON static, told from its pixels on the screen: a
// handle of another process's icon cannot be read here. None when the box shows no icon.
BoxIcon IconOfBox(HWND box) {
  // Takes the first visible static with the SS_ICON style among all descendants of the box.
  HWND iconControl = nullptr;
  for (HWND c : Descendants(box)) {
    if (ClassName(c) == "Static" && IsWindowVisible(c) &&
        (GetWindowLongA(c, GWL_STYLE) & SS_TYPEMASK) == SS_ICON) {
      iconControl = c;
      break;
    }
  }
  // No icon: Wine keeps the control but sets no icon in it.
  if (!iconControl || !SendChecked(iconControl, STM_GETICON, 0, 0, "STM_GETICON"))
    return BoxIcon::None;
  // A control with zero width or height has nothing to capture, so the box counts as showing no
  // icon.
  RECT r{};
  GetClientRect(iconControl, &r);
  if (r.right <= 0 || r.bottom <= 0) return BoxIcon::None;
  // Converts the client rectangle to screen coordinates for CaptureScreen, treating the RECT as
  // two POINTs.
  MapWindowPoints(iconControl, nullptr, reinterpret_cast<POINT*>(&r), 2);
  const struct {
    LPCSTR id;
    BoxIcon icon;
  } candidates[] = {{IDI_HAND, BoxIcon::Hand},
                    {IDI_QUESTION, BoxIcon::Question},
                    {IDI_EXCLAMATION, BoxIcon::Exclamation},
                    {IDI_ASTERISK, BoxIcon::Asterisk}};
  // The box may not have painted yet when it has just appeared.
  BoxIcon result = BoxIcon::Other;
  // Each round captures the control and draws each candidate icon over the captured background at
  // the same size. The closest candidate wins if its mean channel difference is under 4. Otherwise
  // the result falls back to Other and the capture is retried for up to a second.
  WaitUntil(
      [&] {
        const CImage shown = CaptureScreen(r);
        // The icon's corners are transparent: the first pixel is the background it sits on.
        const uint32_t bg = shown.pixels[0];
        double best = 1e9;
        for (const auto& c : candidates) {
          // A shared system icon, loaded on each comparison and not destroyed.
          HICON icon = LoadIconA(nullptr, c.id);
          double d = Distance(shown, Render(shown.width, shown.height, [&](HDC dc) {
                                HBRUSH brush = CreateSolidBrush(RGB(bg >> 16, (bg >> 8) & 0xFF,
                                                                    bg & 0xFF));
                                RECT all{0, 0, shown.width, shown.height};
                                FillRect(dc, &all, brush);
                                DeleteObject(brush);
                                DrawIconEx(dc, 0, 0, icon, shown.width, shown.height, 0,
                                           nullptr, DI_NORMAL);
                              }));
          if (d < best) {
            best = d;
            result = c.icon;
          }
        }
        if (best < 4.0) return true;
        // Reset so that a wait which runs out reports Other rather than the nearest poor match.
        result = BoxIcon::Other;
        return false;
      },
      1000);
  return result;
}

}  // namespace

CMessageBoxInfo ReadMessageBox(HWND box) {
  // No window can be described when the handle is dead, so the failure names none.
  if (!IsWindow(box)) Fail("ReadMessageBox: no such window", nullptr);
  CMessageBoxInfo info;
  info.caption = Text(box);
  HWND text = GetDlgItem(box, 0xFFFF);
  // A box without the 0xFFFF static keeps an empty text.
  if (text) info.text = Text(text);
  // Button ids run from IDOK (1) to IDCONTINUE (11), so the list comes out in id order; hidden
  // buttons are left out.
  for (int id = IDOK; id <= IDCONTINUE; ++id) {
    HWND b = GetDlgItem(box, id);
    if (b && IsWindowVisible(b)) info.buttons.push_back(id);
  }
  // Read last; this can take up to a second while the box paints.
  info.icon = IconOfBox(box);
  return info;
}

bool AnswerMessageBox(HWND box, int buttonId, DWORD timeoutMs) {
  HWND button = GetDlgItem(box, buttonId);
  // Checked here so the failure names the missing id, before Click checks the button's usability.
  if (!button || !IsWindowVisible(button))
    Fail("AnswerMessageBox: no visible button " + std::to_string(buttonId), box);
  Click(button);
  // A box counts as answered once it is destroyed or merely hidden.
  return WaitUntil([&] { return !IsWindow(box) || !IsWindowVisible(box); }, timeoutMs);
}

bool ChooseFileInDialog(HWND fileDialog, const std::string& path, DWORD timeoutMs) {
  // 1148 is tried before 1152, matching the ids WaitForFileDialog accepts.
  HWND field = GetDlgItem(fileDialog, 1148);
  if (!field) field = GetDlgItem(fileDialog, 1152);
  if (!field) Fail("ChooseFileInDialog: no file-name field 1148 or 1152", fileDialog);
  // The field is a ComboBoxEx32 (a combo box with an edit inside) or an edit: the dialog reads
  // the name from the edit, so that is where the text goes.
  HWND edit = ClassName(field) == "Edit" ? field : nullptr;
  // The first Edit among the descendants is used, for the ComboBoxEx32 case.
  for (HWND c : Descendants(field))
    if (!edit && ClassName(c) == "Edit") edit = c;
  // When no edit is found, the text is set on the field itself.
  SetText(edit ? edit : field, path);
  // Item throws if the dialog has no IDOK button; Click posts the click, so the dialog's own
  // handling can run without the test waiting on it.
  Click(Item(fileDialog, IDOK));
  return WaitUntil([&] { return !IsWindow(fileDialog) || !IsWindowVisible(fileDialog); },
                   timeoutMs);
}

// ---- Controls ---------------------------------------------------------------------------------

HWND Item(HWND dialog, int id) {
  HWND control = GetDlgItem(dialog, id);
  // GetDlgItem returns nullptr for a missing id, and this is turned into a CDriverError that names
  // the dialog.
  if (!control) Fail("no control " + std::to_string(id), dialog);
  return control;
}

std::string Text(HWND window) {
  // Measured in UTF-16 units because the wide message is used.
  LRESULT length = SendCheckedW(window, WM_GETTEXTLENGTH, 0, 0, "WM_GETTEXTLENGTH");
  // One extra unit leaves room for the terminator that WM_GETTEXT writes.
  std::wstring text(static_cast<size_t>(length) + 1, L'\0');
  LRESULT copied = SendCheckedW(window, WM_GETTEXT, text.size(),
                                reinterpret_cast<LPARAM>(text.data()), "WM_GETTEXT");
  // WM_GETTEXT returns the count copied without the terminator, so this drops it. A text that grew
  // between the two messages comes back cut to the measured length.
  text.resize(static_cast<size_t>(copied));
  return Narrow(text);
}

void SetText(HWND window, const std::string& text) {
  const std::wstring wide = Widen(text);
  // A zero result means the window did not accept the text.
  if (!SendCheckedW(window, WM_SETTEXT, 0, reinterpret_cast<LPARAM>(wide.c_str()), "WM_SETTEXT"))
    Fail("WM_SETTEXT was refused", window);
}

std::vector<std::string> ChildTexts(HWND dialog, const std::string& className) {
  std::vector<std::string> texts;
  // Walks direct children only, in GetWindow order; controls inside child windows are not read.
  for (HWND c = GetWindow(dialog, GW_CHILD); c; c = GetWindow(c, GW_HWNDNEXT))
    if (IsWindowVisible(c) && ClassName(c) == className) texts.push_back(Text(c));
  return texts;
}

// Returns a plain bool so callers can compare or assert on it directly.
bool IsVisible(HWND window) { return IsWindowVisible(window) != FALSE; }
bool IsEnabled(HWND window) { return IsWindowEnabled(window) != FALSE; }

int CheckState(HWND button) {
  // For a window that is not a check box or radio button, this passes on whatever the control
  // answers.
  return static_cast<int>(SendChecked(button, BM_GETCHECK, 0, 0, "BM_GETCHECK"));
}

void Click(HWND button) {
  // Refuses hidden or disabled targets because a posted BM_CLICK would otherwise click them under
  // Wine.
  RequireUsable(button, "Click");
  PostChecked(button, BM_CLICK, 0, 0, "BM_CLICK");
}

int ComboCount(HWND combo) {
  LRESULT n = SendChecked(combo, CB_GETCOUNT, 0, 0, "CB_GETCOUNT");
  // CB_ERR is negative, which is why a negative count is treated as a failure.
  if (n < 0) Fail("CB_GETCOUNT failed", combo);
  return static_cast<int>(n);
}

std::string ComboItem(HWND combo, int index) {
  // Sent as the wide message: Wine 8 copies an ANSI CB_GETLBTEXT's result across processes as
  // UTF-16 without converting it (measured); the wide text is right on Windows and Wine alike.
  LRESULT length = SendCheckedW(combo, CB_GETLBTEXTLEN, index, 0, "CB_GETLBTEXTLEN");
  // CB_ERR comes back for an index outside the list.
  if (length == CB_ERR) Fail("ComboItem: no entry " + std::to_string(index), combo);
  // One unit more than the measured length, for the terminator.
  std::wstring text(static_cast<size_t>(length) + 1, L'\0');
  LRESULT copied = SendCheckedW(combo, CB_GETLBTEXT, index,
                                reinterpret_cast<LPARAM>(text.data()), "CB_GETLBTEXT");
  if (copied == CB_ERR) Fail("CB_GETLBTEXT failed for entry " + std::to_string(index), combo);
  // CB_GETLBTEXT returns the length without the terminator, so resizing drops it.
  text.resize(static_cast<size_t>(copied));
  return Narrow(text);
}

std::vector<std::string> ComboItems(HWND combo) {
  std::vector<std::string> items;
  // The count is read once; if the target shrinks the list meanwhile, ComboItem throws for the
  // missing entry.
  const int n = ComboCount(combo);
  for (int i = 0; i < n; ++i) items.push_back(ComboItem(combo, i));
  return items;
}

int ComboSelection(HWND combo) {
  // Returns the target's answer unchanged, including CB_ERR.
  return static_cast<int>(SendChecked(combo, CB_GETCURSEL, 0, 0, "CB_GETCURSEL"));
}

void ComboSelect(HWND combo, int index) {
  RequireUsable(combo, "ComboSelect");
  // CB_SETCURSEL returns the new index or CB_ERR. So index -1 clears the selection and passes,
  // since CB_ERR is also -1, while 5 in a three-item list fails.
  if (SendChecked(combo, CB_SETCURSEL, index, 0, "CB_SETCURSEL") != index)
    Fail("ComboSelect: no entry " + std::to_string(index), combo);
  // CB_SETCURSEL itself notifies no one, so the notification a user's pick would cause is posted
  // to the parent.
  PostChecked(GetParent(combo), WM_COMMAND, MAKEWPARAM(GetDlgCtrlID(combo), CBN_SELCHANGE),
       reinterpret_cast<LPARAM>(combo), "WM_COMMAND CBN_SELCHANGE");
}

void ComboSelectText(HWND combo, const std::string& text) {
  std::vector<std::string> items = ComboItems(combo);
  // With duplicate texts the lowest index wins.
  for (size_t i = 0; i < items.size(); ++i) {
    if (items[i] == text) {
      ComboSelect(combo, static_cast<int>(i));
      return;
    }
  }
  Fail("ComboSelectText: no entry \"" + text + "\"", combo);
}

void SetComboEditText(HWND combo, const std::string& text) {
  RequireUsable(combo, "SetComboEditText");
  // WM_SETTEXT on a drop-down combo box sets its edit field but sends no change notification,
  // hence the post below.
  SetText(combo, text);
  PostChecked(GetParent(combo), WM_COMMAND, MAKEWPARAM(GetDlgCtrlID(combo), CBN_EDITCHANGE),
       reinterpret_cast<LPARAM>(combo), "WM_COMMAND CBN_EDITCHANGE");
}

// ---- Keyboard and commands --------------------------------------------------------------------

HWND FocusedWindow(HWND window) {
  GUITHREADINFO info{};
  info.cbSize = sizeof info;
  // Asks the target's GUI thread, because the driver's own GetFocus would only see the driver's
  // thread. The result is nullptr when the query fails.
  if (!GetGUIThreadInfo(GetWindowThreadProcessId(window, nullptr), &info)) return nullptr;
  return info.hwndFocus;
}

bool FocusControl(HWND control, DWORD timeoutMs) {
  RequireUsable(control, "FocusControl");
  // An lParam of TRUE makes WM_NEXTDLGCTL take wParam as the control's handle rather than a
  // direction.
  PostChecked(GetParent(control), WM_NEXTDLGCTL, reinterpret_cast<WPARAM>(control), TRUE,
       "WM_NEXTDLGCTL");
  return WaitUntil(
      [&] {
        HWND f = FocusedWindow(control);
        // Focus on a child also counts, such as the edit inside a drop-down combo box.
        return f && (f == control || IsChild(control, f));
      },
      timeoutMs);
}

void PressKey(HWND dialog, UINT vk) {
  RequireUsable(dialog, "PressKey");
  HWND target = FocusedWindow(dialog);
  // Falls back to the dialog when nothing, or a window outside the dialog, has the focus.
  if (!target || (target != dialog && !IsChild(dialog, target))) target = dialog;
  // The scan code goes into bits 16-23 of lParam, and the repeat count is 1 in the low word.
  const LPARAM scan = static_cast<LPARAM>(MapVirtualKeyA(vk, MAPVK_VK_TO_VSC)) << 16;
  PostChecked(target, WM_KEYDOWN, vk, scan | 1, "WM_KEYDOWN");
  // Bit 30 (key was down) and bit 31 (being released) mark the message as the release of the same
  // key.
  PostChecked(target, WM_KEYUP, vk, scan | 1 | (1L << 30) | (1L << 31), "WM_KEYUP");
}

void TypeText(HWND control, const std::string& text) {
  RequireUsable(control, "TypeText");
  HWND target = control;
  // A combo box receives the typed characters in its Edit child.
  if (ClassName(control) == "ComboBox") {
    target = FindWindowExA(control, nullptr, "Edit", nullptr);
    if (!target) Fail("TypeText: the combo box has no edit field", control);
  }
  // Each byte becomes one WM_CHAR with a repeat count of 1. Bytes are widened through unsigned
  // char so values above 127 do not turn negative.
  for (unsigned char c : text) PostChecked(target, WM_CHAR, c, 1, "WM_CHAR");
}

void PostSysCommand(HWND window, WPARAM command) {
  // Posted, so a command that opens a modal window does not block the driver.
  PostChecked(window, WM_SYSCOMMAND, command, 0, "WM_SYSCOMMAND");
}

// Posted like PostSysCommand, for the same reason.
void PostClose(HWND window) { PostChecked(window, WM_CLOSE, 0, 0, "WM_CLOSE"); }

// ---- Paths ------------------------------------------------------------------------------------

std::string TestBinaryFolder() {
  char path[MAX_PATH] = "";
  DWORD n = GetModuleFileNameA(nullptr, path, sizeof path);
  // A result equal to the buffer size means the path was cut short, so it is treated as a failure.
  if (n == 0 || n >= sizeof path)
    throw CDriverError("GetModuleFileName failed, error " + std::to_string(GetLastError()));
  std::string s(path, n);
  // Keeps everything up to and including the last separator. With no separator, npos + 1 wraps to
  // 0 and the result is empty.
  return s.substr(0, s.find_last_of("\\/") + 1);
}

std::string BesideTestBinary(const std::string& relative) {
  std::string joined = TestBinaryFolder() + relative;
  char full[MAX_PATH] = "";
  // Resolves ".." parts, so a folder "C:\t\bin\" joined with "..\Brennix.exe" gives
  // "C:\t\Brennix.exe".
  DWORD n = GetFullPathNameA(joined.c_str(), sizeof full, full, nullptr);
  if (n == 0 || n >= sizeof full)
    throw CDriverError("GetFullPathName(" + joined + ") failed, error " +
                       std::to_string(GetLastError()));
  return full;
}

void RemoveFolderTree(const std::string& folder) {
  WIN32_FIND_DATAA found;
  // Needs `folder` to end in a backslash, since "*" is appended directly; the recursion below
  // keeps that rule.
  HANDLE h = FindFirstFileA((folder + "*").c_str(), &found);
  if (h != INVALID_HANDLE_VALUE) {
    do {
      std::string name = found.cFileName;
      if (name == "." || name == "..") continue;
      std::string path = folder + name;
      if (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
        RemoveFolderTree(path + "\\");
      } else {
        // Clears read-only and similar attributes, which would otherwise make DeleteFileA fail.
        SetFileAttributesA(path.c_str(), FILE_ATTRIBUTE_NORMAL);
        DeleteFileA(path.c_str());
      }
    } while (FindNextFileA(h, &found));
    FindClose(h);
  }
  // Runs after the contents are removed. Failures at any step are ignored, so whatever cannot be
  // deleted stays.
  RemoveDirectoryA(folder.c_str());
}

std::string MakeTempFolder(const std::string& prefix) {
  char temp[MAX_PATH] = "";
  // The temporary path returned by the system already ends in a backslash, so the prefix is
  // appended directly.
  if (!GetTempPathA(sizeof temp, temp))
    throw CDriverError("GetTempPath failed, error " + std::to_string(GetLastError()));
  // Shared by every call in the process, so two calls within the same tick still get different
  // names.
  static std::atomic<unsigned> counter{0};
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string path = std::string(temp) + prefix + "-" + std::to_string(GetCurrentProcessId()) +
                       "-" + std::to_string(GetTickCount()) + "-" + std::to_string(counter++);
    // CreateDirectoryA fails on an existing name, and that failure moves on to the next attempt
    // with a new counter value.
    if (CreateDirectoryA(path.c_str(), nullptr)) return path + "\\";
  }
  throw CDriverError("CreateDirectory under " + std::string(temp) + " failed, error " +
                     std::to_string(GetLastError()));
}

// Creates the folder at construction; a failure throws, so no object exists without its folder.
CTempFolder::CTempFolder(const std::string& prefix) : m_path(MakeTempFolder(prefix)) {}

// Removes the folder with everything in it through RemoveFolderTree.
CTempFolder::~CTempFolder() { RemoveFolderTree(m_path); }

std::string CTempFolder::WriteFile(const std::string& name, const std::string& content) const {
  std::string path = m_path + name;
  // Share mode 0 keeps others out while writing, and CREATE_ALWAYS replaces an existing file.
  HANDLE h = CreateFileA(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
  DWORD written = 0;
  bool ok = h != INVALID_HANDLE_VALUE &&
            ::WriteFile(h, content.data(), static_cast<DWORD>(content.size()), &written,
                        nullptr) &&
            written == content.size();
  // Taken before CloseHandle can change it; it is used only on the failure path.
  DWORD error = GetLastError();
  if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
  if (!ok) throw CDriverError("writing " + path + " failed, error " + std::to_string(error));
  return path;
}

}  // namespace drv
