// Drives the dialog window of another process from outside, as a user would: the window tests
// start the program under test as a child process, wait for its dialog, read and set its
// controls by id, press keys, click, answer its message boxes and check its exit code.
//
// Every function may be called from any thread of the test; none of them blocks on the target:
// whatever could open a modal window there (a click, a key, a menu command) is posted, and every
// message that must be sent (to read a text, say) is sent with a time-out. A failure of the
// system or of the target to answer throws CDriverError with what failed; waits return false or
// nullptr on time-out instead, so a test states what it expected.
//
// The driver and the program under test must have the same bitness (both 32-bit as shipped,
// both 64-bit in the win64 test build): structures placed in the target's memory are laid out
// as the driver's own (remote_list_view.h).
#pragma once

#include <windows.h>

#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

namespace drv {

// A system call failed or the target did not answer; what() names the call, the window and the
// error number.
class CDriverError : public std::runtime_error {
 public:
  explicit CDriverError(const std::string& what) : std::runtime_error(what) {}
};

// How long a message sent to the target may take before the driver gives up (ms). The target's
// thread answers sent messages whenever it pumps, so only a program stuck in a plain wait
// exceeds it.
constexpr DWORD kSendTimeoutMs = 5000;

// Sends `msg` (the ANSI message) with the time-out above and returns the target's result;
// throws CDriverError, naming `what`, when the target does not answer. The system copies the
// text of WM_GETTEXT and the like across processes, but for texts use Text and ComboItem, which
// send the wide messages (Wine returns an ANSI CB_GETLBTEXT as unconverted UTF-16); for
// messages whose arguments point to other structures use CRemoteMemory (remote_list_view.h).
LRESULT SendChecked(HWND window, UINT msg, WPARAM wp, LPARAM lp, const char* what);

// PostMessage; throws CDriverError, naming `what`, when the message cannot be posted.
void PostChecked(HWND window, UINT msg, WPARAM wp, LPARAM lp, const char* what);

// Throws CDriverError, naming `action`, unless a user could act on `control`: it exists, it is
// visible and enabled, and so is its top-level window (not disabled by a modal box).
void RequireUsable(HWND control, const char* action);

// ---- Waiting ----------------------------------------------------------------------------------

// Polls `condition` every 2 ms until it holds or `timeoutMs` passed; true when it held. The only
// way a test should wait for the target.
bool WaitUntil(const std::function<bool()>& condition, DWORD timeoutMs);

// The same for EXPECT_TRUE/ASSERT_TRUE: on time-out the failure says "timed out after <n> ms
// waiting for <what>" followed by what `describe` reports about the state at that moment.
testing::AssertionResult WaitUntil(const std::function<bool()>& condition, DWORD timeoutMs,
                                   const std::string& what,
                                   const std::function<std::string()>& describe = {});

// Waits until the window text of `window` equals `expected`; the failure shows the last text.
testing::AssertionResult WaitForText(HWND window, const std::string& expected, DWORD timeoutMs);

// ---- Windows of a process ---------------------------------------------------------------------

// The window class of dialogs and message boxes.
constexpr char kDialogClass[] = "#32770";

std::string ClassName(HWND window);
DWORD ProcessOfWindow(HWND window);

// Top-level windows of process `pid`, visible or not, in Z order.
std::vector<HWND> TopLevelWindows(DWORD pid);

// One line per top-level window of `pid`: handle, class, title, visible/enabled; for failure
// messages.
std::string DescribeWindows(DWORD pid);

// A visible top-level dialog (class "#32770") of `pid` whose title begins with `titlePrefix`
// and which is not `exclude`; nullptr when there is none.
HWND FindDialog(DWORD pid, const std::string& titlePrefix, HWND exclude = nullptr);

// ---- The program under test -------------------------------------------------------------------

// One started program. The destructor ends it if it still runs, and every process it started
// (they share its job), so a failing test never leaves a process behind; the job also ends them
// when the test binary dies. Use it from one thread.
class CTestProcess {
 public:
  CTestProcess() = default;
  CTestProcess(const CTestProcess&) = delete;
  CTestProcess& operator=(const CTestProcess&) = delete;
  ~CTestProcess();

  // Starts `exe` with the command line "\"exe\" args" in `workDir` (empty: the test's current
  // folder). Throws CDriverError when the program cannot be started or one already runs.
  void Start(const std::string& exe, const std::string& args = "",
             const std::string& workDir = "");

  // The next Start hands the program `path` (created anew) as its standard output and error,
  // the way a script that redirects them does; empty: none, as a desktop start.
  void SetOutputFile(const std::string& path) { m_outputPath = path; }

  DWORD Id() const { return m_pid; }
  HANDLE Handle() const { return m_process; }
  bool IsRunning() const;

  // WaitForInputIdle: true once the program waits for input for the first time.
  bool WaitForInputIdle(DWORD timeoutMs) const;

  // Waits for the program's main dialog: a visible, enabled, unowned top-level window of the
  // process whose title begins with `titlePrefix` (enabled: not disabled by a modal box it
  // owns; unowned: not a message box that the dialog owns, whatever its caption).
  // Remembers it for MainDialog() and the searches below. nullptr on time-out or when the
  // program ended meanwhile.
  HWND WaitForMainDialog(const std::string& titlePrefix, DWORD timeoutMs);
  HWND MainDialog() const { return m_main; }

  // A visible dialog of the process other than the main dialog whose title begins with
  // `titlePrefix` ("About Brennix", say); nullptr on time-out.
  HWND WaitForDialog(const std::string& titlePrefix, DWORD timeoutMs) const;

  // A message box of the process: a visible, enabled "#32770" window other than the main
  // dialog, with a static text 0xFFFF, whose caption is `caption` (any caption when empty);
  // nullptr on time-out. Another dialog with a label of id 0xFFFF would look the same (a
  // DIALOGEX label of id -1 has 0xFFFFFFFF and does not): pass the caption to tell them apart.
  HWND WaitForMessageBox(DWORD timeoutMs, const std::string& caption = "") const;

  // The message boxes open now (as WaitForMessageBox finds them, any caption).
  std::vector<HWND> MessageBoxes() const;

  // The common open-file dialog: a visible dialog of the process with a file-name field
  // (control 1148, or 1152 in the old style); nullptr on time-out.
  HWND WaitForFileDialog(DWORD timeoutMs) const;

  // Waits for the program to end; true with its exit code in `exitCode` when it has.
  bool WaitForExit(DWORD timeoutMs, DWORD* exitCode = nullptr) const;

  // Ends the program at once (exit code 1) and waits for it; nothing when it has ended.
  void Terminate();

 private:
  HANDLE m_process = nullptr;
  HANDLE m_job = nullptr;  // kills the process with its handle; see Start
  DWORD m_pid = 0;
  HWND m_main = nullptr;
  std::string m_outputPath;
};

// ---- Message boxes ----------------------------------------------------------------------------

// The icon of a message box: MB_ICONHAND (= MB_ICONERROR, MB_ICONSTOP), MB_ICONQUESTION,
// MB_ICONEXCLAMATION (= MB_ICONWARNING), MB_ICONASTERISK (= MB_ICONINFORMATION); Other for an
// icon that is none of these (or not painted within a second).
enum class BoxIcon { None, Hand, Question, Exclamation, Asterisk, Other };
const char* BoxIconName(BoxIcon icon);

struct CMessageBoxInfo {
  std::string caption;
  std::string text;          // the static text 0xFFFF
  std::vector<int> buttons;  // visible buttons among IDOK (1) .. IDCONTINUE (11), in id order
  BoxIcon icon = BoxIcon::None;
};

// Reads what a message box shows. The icon is told by comparing the pixels of the box's icon
// control on the screen with the system icons drawn here, so the box must not be covered.
CMessageBoxInfo ReadMessageBox(HWND box);

// Clicks button `buttonId` of a message box or dialog (posted BM_CLICK) and waits until the box
// is gone; false when it is still there after `timeoutMs`. Throws when the box has no such
// visible button.
bool AnswerMessageBox(HWND box, int buttonId, DWORD timeoutMs = 5000);

// Puts `path` into the open-file dialog's file-name field and clicks Open; true when the dialog
// is gone within `timeoutMs`.
bool ChooseFileInDialog(HWND fileDialog, const std::string& path, DWORD timeoutMs = 5000);

// ---- Controls ---------------------------------------------------------------------------------

// The control `id` of `dialog`; throws when it has none.
HWND Item(HWND dialog, int id);

// The window text (WM_GETTEXT, which the system copies across processes; for an edit control
// the text the user sees, not the window's caption). Texts are in the ANSI code page.
std::string Text(HWND window);
void SetText(HWND window, const std::string& text);

// The texts of the visible child windows of class `className` of `dialog`, in tab order: the
// labels of an about box, say, whose id -1 GetDlgItem cannot find (a DIALOGEX control id is 32
// bits wide, so -1 is not 0xFFFF there).
std::vector<std::string> ChildTexts(HWND dialog, const std::string& className = "Static");

bool IsVisible(HWND window);  // the window and all its parents are visible
bool IsEnabled(HWND window);  // the window itself is enabled

// BST_UNCHECKED, BST_CHECKED or BST_INDETERMINATE of a check box or radio button.
int CheckState(HWND button);

// Clicks a button as a user does: BM_CLICK is posted to the button, whose own window procedure
// then runs its mouse down and up: an auto check box or radio button changes its state (and
// clears the group's other radios), and the button sends BN_CLICKED to its dialog. Posted, so a
// modal box that the handler opens cannot block the test. Works the same for push, owner-drawn,
// check and radio buttons. (A WM_COMMAND BN_CLICKED posted to the dialog would run the handler
// but leave a radio button's state unchanged.) Throws when the button or its dialog is hidden
// or disabled, since a user could not click it: under Wine a posted BM_CLICK clicks even a
// disabled button.
void Click(HWND button);

// Combo box: items (CB_GETLBTEXT, copied across processes by the system), selection.
int ComboCount(HWND combo);
std::string ComboItem(HWND combo, int index);
std::vector<std::string> ComboItems(HWND combo);
int ComboSelection(HWND combo);  // CB_ERR (-1) when nothing is selected
// Selects entry `index` (CB_SETCURSEL) and tells the dialog CBN_SELCHANGE, as a pick from the
// list does. The notification is posted; the selection has changed when this returns.
void ComboSelect(HWND combo, int index);
// Selects the entry whose text is exactly `text`; throws when there is none.
void ComboSelectText(HWND combo, const std::string& text);
// Sets the edit field of a drop-down combo box and tells the dialog CBN_EDITCHANGE.
void SetComboEditText(HWND combo, const std::string& text);

// ---- Keyboard and commands --------------------------------------------------------------------

// The window that has the keyboard focus in the thread of `window` (nullptr when none).
HWND FocusedWindow(HWND window);

// Gives the keyboard focus to `control` as Tab would (WM_NEXTDLGCTL posted to its dialog) and
// waits for it; false on time-out.
bool FocusControl(HWND control, DWORD timeoutMs = 2000);

// Presses and releases key `vk` (VK_RETURN, VK_ESCAPE, VK_DOWN, ...) in the dialog `dialog` as
// a user does: WM_KEYDOWN and WM_KEYUP are posted to the focused control of the dialog (to the
// dialog when the focus is elsewhere), so they pass through the dialog's message loop and its
// IsDialogMessage, which turns Enter into the default command and Escape into IDCANCEL.
void PressKey(HWND dialog, UINT vk);

// Types `text` into `control` (WM_CHAR per character, posted): the control filters and inserts
// as for typed keys (a digits-only edit refuses letters) and notifies its dialog.
void TypeText(HWND control, const std::string& text);

// Posts WM_SYSCOMMAND `command` (SC_CLOSE, or an item the program added to its system menu).
void PostSysCommand(HWND window, WPARAM command);

// Posts WM_CLOSE, as the title bar's close button does.
void PostClose(HWND window);

// ---- Paths ------------------------------------------------------------------------------------

// The folder of the running test binary, ending in a backslash.
std::string TestBinaryFolder();

// `relative` resolved against the test binary's folder: where CMake put a program built beside
// the test ("..\\Brennix.exe", say).
std::string BesideTestBinary(const std::string& relative);

// A new empty folder under the system's temporary folder ("<temp>\\<prefix>-<pid>-<n>\\"),
// ending in a backslash; the caller removes it (RemoveFolderTree). Throws CDriverError when no
// folder can be made.
std::string MakeTempFolder(const std::string& prefix);

// Removes `folder` (ending in a backslash) with everything in it; what cannot be removed stays.
void RemoveFolderTree(const std::string& folder);

// A MakeTempFolder that is removed with everything in it when the object goes.
class CTempFolder {
 public:
  explicit CTempFolder(const std::string& prefix = "brx");
  CTempFolder(const CTempFolder&) = delete;
  CTempFolder& operator=(const CTempFolder&) = delete;
  ~CTempFolder();

  // The folder, a Windows path ending in a backslash.
  const std::string& Path() const { return m_path; }
  // Writes `content` into the file `name` of the folder (a relative path whose folders exist);
  // returns its full path. Throws when the file cannot be written.
  std::string WriteFile(const std::string& name, const std::string& content) const;

 private:
  std::string m_path;
};

}  // namespace drv
