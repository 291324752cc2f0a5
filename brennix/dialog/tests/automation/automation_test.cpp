// Brennix.exe as an automation server, used the way another program uses it: the registration
// a normal start writes, a client that creates "Brennix.Application" by its identifier and so
// starts a copy of its own, what the object answers, how the copy's window and life follow the
// client, and the Help button of a copy without any help file around it.
//
// Under Wine the client's creation starts the registered program with "-Embedding" and needs
// the X display that scripts/wine-run.sh provides (without one it hangs). Wine reads the
// registration only from HKEY_LOCAL_MACHINE\Software\Classes; the program writes both keys.
// Every step waits on a state (a window, a process end), never on time.
#include <gtest/gtest.h>
#include <windows.h>
#include <ole2.h>

#include <cwchar>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "brennix/app/automation.h"
#include "brennix/dialog/resource.h"
#include "brennix/dialog/tests/driver/gui_driver.h"

using namespace drv;

namespace {

constexpr char kTitle[] = "Quorvel Vistrel SDK Brennix";
constexpr DWORD kWaitMs = 20000;  // a start, or an end, of a copy
constexpr char kHelpViewerClass[] = "MS_WINHELP";  // the help viewer's main window

std::string BrennixExe() { return BesideTestBinary("..\\..\\Brennix.exe"); }

std::wstring Wide(const std::string& text) {
  std::wstring wide(text.size() + 1, L'\0');
  int n = ::MultiByteToWideChar(CP_ACP, 0, text.c_str(), -1, wide.data(),
                                static_cast<int>(wide.size()));
  wide.resize(n > 0 ? n - 1 : 0);
  return wide;
}

std::string Narrow(const std::wstring& text) {
  std::string narrow(text.size() * 2 + 1, '\0');
  int n = ::WideCharToMultiByte(CP_ACP, 0, text.c_str(), -1, narrow.data(),
                                static_cast<int>(narrow.size()), nullptr, nullptr);
  narrow.resize(n > 0 ? n - 1 : 0);
  return narrow;
}

std::string Upper(std::string text) {
  if (!text.empty()) ::CharUpperBuffA(text.data(), static_cast<DWORD>(text.size()));
  return text;
}

// path as the system resolves it (no "..").
std::string FullPath(const std::string& path) {
  char full[MAX_PATH * 2] = {};
  DWORD n = ::GetFullPathNameA(path.c_str(), sizeof full, full, nullptr);
  return n > 0 && n < sizeof full ? std::string(full, n) : path;
}

// The default value of root\keyPath, or "<missing>".
std::wstring DefaultValue(HKEY root, const std::wstring& keyPath) {
  wchar_t value[1024] = {};
  DWORD size = sizeof value;
  LONG rc = ::RegGetValueW(root, keyPath.c_str(), nullptr, RRF_RT_REG_SZ, nullptr, value, &size);
  return rc == ERROR_SUCCESS ? std::wstring(value) : L"<missing>";
}

const std::wstring kProgIdKey = std::wstring(L"Software\\Classes\\") + kBrennixProgId;
const std::wstring kClassKey = std::wstring(L"Software\\Classes\\CLSID\\") + kBrennixClsidText;

BOOL CALLBACK CollectBrennixProcess(HWND window, LPARAM list) {
  char title[128] = {};
  ::GetWindowTextA(window, title, sizeof title);
  if (std::string(title).rfind(kTitle, 0) == 0) {
    DWORD pid = 0;
    ::GetWindowThreadProcessId(window, &pid);
    reinterpret_cast<std::set<DWORD>*>(list)->insert(pid);
  }
  return TRUE;
}

// The processes that own a top-level window titled like Brennix's main dialog.
std::set<DWORD> BrennixProcesses() {
  std::set<DWORD> pids;
  ::EnumWindows(CollectBrennixProcess, reinterpret_cast<LPARAM>(&pids));
  return pids;
}

// A copy of Brennix that a client's creation started (the system started it, not the test).
// Ends it if it still runs when the object goes, so a failing case leaves nothing behind.
class CServerCopy {
 public:
  ~CServerCopy() {
    if (!m_process) return;
    if (::WaitForSingleObject(m_process, 0) == WAIT_TIMEOUT) {
      ::TerminateProcess(m_process, 1);
      ::WaitForSingleObject(m_process, kWaitMs);
    }
    ::CloseHandle(m_process);
  }

  // Waits for a Brennix process that is not in `before` and has its main dialog (visible,
  // unless visibleOnly is false).
  testing::AssertionResult WaitForNew(const std::set<DWORD>& before, bool visibleOnly = true) {
    testing::AssertionResult found = WaitUntil(
        [&] {
          for (DWORD pid : BrennixProcesses()) {
            if (before.count(pid)) continue;
            for (HWND window : TopLevelWindows(pid)) {
              if (Text(window).rfind(kTitle, 0) == 0 &&
                  (!visibleOnly || ::IsWindowVisible(window))) {
                m_pid = pid;
                m_window = window;
                return true;
              }
            }
          }
          return false;
        },
        kWaitMs, "a new copy of Brennix.exe with its window");
    if (!found) return found;
    m_process = ::OpenProcess(
        SYNCHRONIZE | PROCESS_QUERY_INFORMATION | PROCESS_TERMINATE, FALSE, m_pid);
    if (!m_process) return testing::AssertionFailure() << "OpenProcess: " << ::GetLastError();
    return found;
  }

  HWND Window() const { return m_window; }
  DWORD Id() const { return m_pid; }
  HANDLE Process() const { return m_process; }
  bool IsRunning() const { return ::WaitForSingleObject(m_process, 0) == WAIT_TIMEOUT; }
  bool WaitForExit(DWORD timeoutMs, DWORD* exitCode) const {
    if (::WaitForSingleObject(m_process, timeoutMs) != WAIT_OBJECT_0) return false;
    return ::GetExitCodeProcess(m_process, exitCode) != FALSE;
  }

 private:
  HANDLE m_process = nullptr;
  DWORD m_pid = 0;
  HWND m_window = nullptr;
};

// Starts Brennix.exe as a user does, in a scratch folder, waits for its window (the
// registration is written before the window opens) and ends it with its Close button.
void StartAndCloseNormally() {
  CTempFolder folder("brx-auto");
  CTestProcess brennix;
  brennix.Start(BrennixExe(), "", folder.Path());
  HWND dialog = brennix.WaitForMainDialog(kTitle, kWaitMs);
  ASSERT_TRUE(dialog) << DescribeWindows(brennix.Id());
  Click(Item(dialog, IDC_CLOSE));
  DWORD code = 99;
  ASSERT_TRUE(brennix.WaitForExit(kWaitMs, &code));
  EXPECT_EQ(code, 0u);
}

TEST(AutomationRegistration, ANormalStartWritesItPerUserAndForTheMachine) {
  const HKEY roots[] = {HKEY_CURRENT_USER, HKEY_LOCAL_MACHINE};
  for (HKEY root : roots) {
    ::RegDeleteTreeW(root, kProgIdKey.c_str());
    ::RegDeleteTreeW(root, kClassKey.c_str());
    ASSERT_EQ(DefaultValue(root, kProgIdKey + L"\\CLSID"), L"<missing>");
  }

  StartAndCloseNormally();

  const std::wstring server = L"\"" + Wide(FullPath(BrennixExe())) + L"\"";
  for (HKEY root : roots) {
    SCOPED_TRACE(root == HKEY_CURRENT_USER ? "HKEY_CURRENT_USER" : "HKEY_LOCAL_MACHINE");
    EXPECT_EQ(DefaultValue(root, kProgIdKey + L"\\CLSID"), kBrennixClsidText);
    EXPECT_EQ(DefaultValue(root, kClassKey + L"\\ProgID"), kBrennixProgId);
    const std::wstring localServer = DefaultValue(root, kClassKey + L"\\LocalServer32");
    EXPECT_EQ(Upper(Narrow(localServer)), Upper(Narrow(server)));
  }
}

// A client of its own: the component services of this thread, and the creation of the object.
class AutomationClient : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The registration must name this build's program, whichever ran last in the prefix.
    StartAndCloseNormally();
  }
  void SetUp() override { ASSERT_EQ(::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), S_OK); }
  void TearDown() override {
    if (m_object) m_object->Release();
    ::CoUninitialize();
  }

  // Creates "Brennix.Application" as a client program does and finds the copy it started
  // (by its main dialog, visible unless visibleOnly is false).
  void Create(CServerCopy& copy, bool visibleOnly = true) {
    CLSID clsid{};
    ASSERT_EQ(::CLSIDFromProgID(kBrennixProgId, &clsid), S_OK);
    ASSERT_TRUE(IsEqualCLSID(clsid, CLSID_BrennixApplication));
    const std::set<DWORD> before = BrennixProcesses();
    HRESULT hr = ::CoCreateInstance(clsid, nullptr, CLSCTX_LOCAL_SERVER, IID_IDispatch,
                                    reinterpret_cast<void**>(&m_object));
    ASSERT_EQ(hr, S_OK);
    ASSERT_TRUE(m_object);
    ASSERT_TRUE(copy.WaitForNew(before, visibleOnly));
  }

  void ReleaseObject() {
    m_object->Release();
    m_object = nullptr;
  }

  // Releases the object and expects the copy, which was the client's, to end by itself.
  void ReleaseAndExpectEnd(const CServerCopy& copy) {
    ReleaseObject();
    DWORD code = 99;
    ASSERT_TRUE(copy.WaitForExit(kWaitMs, &code)) << DescribeWindows(copy.Id());
    EXPECT_EQ(code, 0u);
  }

  IDispatch* m_object = nullptr;
};

TEST_F(AutomationClient, TheObjectKnowsNoNameAndNoMember) {
  CServerCopy copy;
  ASSERT_NO_FATAL_FAILURE(Create(copy));

  UINT count = 99;
  EXPECT_EQ(m_object->GetTypeInfoCount(&count), S_OK);
  EXPECT_EQ(count, 0u);

  const std::vector<std::vector<const wchar_t*>> nameLists = {
      {L"Visible"}, {L"Quit"}, {L"Close"}, {L"Application"}, {L"m_dialog"}, {L"Visible", L"Quit"}};
  for (const auto& list : nameLists) {
    std::vector<LPOLESTR> names;
    for (const wchar_t* name : list) names.push_back(const_cast<LPOLESTR>(name));
    std::vector<DISPID> ids(names.size(), 42);
    EXPECT_EQ(m_object->GetIDsOfNames(IID_NULL, names.data(), static_cast<UINT>(names.size()),
                                      LOCALE_USER_DEFAULT, ids.data()),
              DISP_E_UNKNOWNNAME)
        << Narrow(list[0]);
    for (DISPID id : ids) EXPECT_EQ(id, DISPID_UNKNOWN) << Narrow(list[0]);
  }

  for (DISPID member : {DISPID_VALUE, 1, 0x60020000}) {
    DISPPARAMS none{};
    EXPECT_EQ(m_object->Invoke(member, IID_NULL, LOCALE_USER_DEFAULT, DISPATCH_METHOD, &none,
                               nullptr, nullptr, nullptr),
              DISP_E_MEMBERNOTFOUND)
        << member;
  }
  ReleaseAndExpectEnd(copy);
}

TEST_F(AutomationClient, TitleBarCloseHidesTheWindowAndReleaseEndsTheCopy) {
  CServerCopy copy;
  ASSERT_NO_FATAL_FAILURE(Create(copy));
  const HWND window = copy.Window();

  PostClose(window);
  ASSERT_TRUE(WaitUntil([&] { return !::IsWindowVisible(window); }, kWaitMs,
                        "the window to hide after WM_CLOSE"));
  // Hidden, not ended: the window is still there and the copy still answers its client.
  EXPECT_TRUE(::IsWindow(window));
  UINT count = 99;
  EXPECT_EQ(m_object->GetTypeInfoCount(&count), S_OK);
  EXPECT_TRUE(copy.IsRunning());

  // The copy was the client's: its last release ends it.
  ReleaseAndExpectEnd(copy);
}

// The dialog manager shows a dialog once, when its queue first runs empty. A client that closes
// the window at once may come before that: the window must stay hidden all the same. Several
// copies, each closed as soon as its window exists, give the race its chances.
TEST_F(AutomationClient, ACloseAtOnceAfterTheCreationIsNotUndoneWhenTheCopyGoesIdle) {
  for (int round = 0; round < 4; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    CServerCopy copy;
    ASSERT_NO_FATAL_FAILURE(Create(copy, false));
    const HWND window = copy.Window();
    PostClose(window);
    ASSERT_TRUE(WaitUntil([&] { return !::IsWindowVisible(window); }, kWaitMs,
                          "the window to hide after WM_CLOSE"));
    // Idle: the copy has found its queue empty, so the dialog manager's one show is done;
    // the message that follows is answered from the copy's next wait for messages.
    ASSERT_EQ(::WaitForInputIdle(copy.Process(), kWaitMs), 0u);
    DWORD_PTR answer = 0;
    ASSERT_TRUE(::SendMessageTimeoutA(window, WM_NULL, 0, 0, SMTO_NORMAL, kWaitMs, &answer))
        << "error " << ::GetLastError() << ", window " << (::IsWindow(window) ? "alive" : "gone")
        << ", copy " << (copy.IsRunning() ? "running" : "ended") << "\n"
        << DescribeWindows(copy.Id());
    EXPECT_FALSE(::IsWindowVisible(window)) << "the close was undone when the copy went idle";
    EXPECT_TRUE(copy.IsRunning());
    ReleaseAndExpectEnd(copy);
  }
}

// Single use: a second creation while the first copy runs is served by a copy of its own.
TEST_F(AutomationClient, EveryCreationStartsACopyOfItsOwn) {
  CServerCopy first;
  ASSERT_NO_FATAL_FAILURE(Create(first));
  IDispatch* firstObject = m_object;
  m_object = nullptr;
  CServerCopy second;
  ASSERT_NO_FATAL_FAILURE(Create(second));
  EXPECT_NE(first.Id(), second.Id());

  // Each copy belongs to its own object: releasing one ends that copy alone.
  firstObject->Release();
  DWORD code = 99;
  ASSERT_TRUE(first.WaitForExit(kWaitMs, &code)) << DescribeWindows(first.Id());
  EXPECT_TRUE(second.IsRunning());
  ReleaseAndExpectEnd(second);
}

// A client may make several objects from the one factory it was given: the copy stays, and
// keeps its window from closing by the title bar, until the last of them is released.
TEST_F(AutomationClient, TheCopyLastsUntilTheLastOfSeveralObjectsIsReleased) {
  const std::set<DWORD> before = BrennixProcesses();
  IClassFactory* factory = nullptr;
  ASSERT_EQ(::CoGetClassObject(CLSID_BrennixApplication, CLSCTX_LOCAL_SERVER, nullptr,
                               IID_IClassFactory, reinterpret_cast<void**>(&factory)),
            S_OK);
  IDispatch* first = nullptr;
  HRESULT hr = factory->CreateInstance(nullptr, IID_IDispatch, reinterpret_cast<void**>(&first));
  HRESULT hr2 = factory->CreateInstance(nullptr, IID_IDispatch,
                                        reinterpret_cast<void**>(&m_object));
  factory->Release();
  ASSERT_EQ(hr, S_OK);
  ASSERT_EQ(hr2, S_OK);
  CServerCopy copy;
  ASSERT_TRUE(copy.WaitForNew(before));

  first->Release();
  // The remaining object still answers, and the title bar still only hides the window.
  UINT count = 99;
  EXPECT_EQ(m_object->GetTypeInfoCount(&count), S_OK);
  PostClose(copy.Window());
  ASSERT_TRUE(WaitUntil([&] { return !::IsWindowVisible(copy.Window()); }, kWaitMs,
                        "the window to hide after WM_CLOSE"));
  EXPECT_EQ(m_object->GetTypeInfoCount(&count), S_OK);
  EXPECT_TRUE(copy.IsRunning());

  ReleaseAndExpectEnd(copy);
}

TEST_F(AutomationClient, CloseButtonAndEscapeEndTheCopyWhileTheClientHoldsIt) {
  const struct {
    const char* what;
    void (*act)(HWND window);
  } ways[] = {
      {"the Close button", [](HWND window) { Click(Item(window, IDC_CLOSE)); }},
      {"Escape", [](HWND window) { PressKey(window, VK_ESCAPE); }},
  };
  for (const auto& way : ways) {
    SCOPED_TRACE(way.what);
    CServerCopy copy;
    ASSERT_NO_FATAL_FAILURE(Create(copy));

    way.act(copy.Window());
    DWORD code = 99;
    ASSERT_TRUE(copy.WaitForExit(kWaitMs, &code)) << DescribeWindows(copy.Id());
    EXPECT_EQ(code, 0u);
    // The client still holds its object, whose copy is gone.
    UINT count = 99;
    EXPECT_TRUE(FAILED(m_object->GetTypeInfoCount(&count)));
    ReleaseObject();
  }
}

// The Help button of a copy whose three places hold no help file: the page beside the program
// is opened with the system's "open". A fresh Wine prefix has no program for web pages, so the
// program says so in a box that names the page, and no help viewer is started.
TEST(HelpButton, WithoutAHelpFileOpensThePageBesideTheProgramAndNoViewer) {
  const std::string page = BesideTestBinary("..\\..\\BrennixUtilityHelp.html");
  ASSERT_TRUE(std::filesystem::exists(page)) << "the build copies the page beside Brennix.exe";
  char browser[MAX_PATH] = {};
  if (reinterpret_cast<INT_PTR>(::FindExecutableA(page.c_str(), nullptr, browser)) > 32) {
    GTEST_SKIP() << "this prefix would open the page in " << browser
                 << "; the test must not start a browser";
  }
  ASSERT_EQ(::FindWindowA(kHelpViewerClass, nullptr), nullptr) << "a help viewer already runs";

  CTempFolder folder("brx-help");
  CTestProcess brennix;
  brennix.Start(BrennixExe(), "", folder.Path());
  HWND dialog = brennix.WaitForMainDialog(kTitle, kWaitMs);
  ASSERT_TRUE(dialog) << DescribeWindows(brennix.Id());

  Click(Item(dialog, ID_HELP));
  HWND box = brennix.WaitForMessageBox(kWaitMs, "Brennix");
  ASSERT_TRUE(box) << DescribeWindows(brennix.Id());
  const CMessageBoxInfo info = ReadMessageBox(box);
  EXPECT_EQ(info.text.rfind("The help could not be opened.\n\n", 0), 0u) << info.text;
  // The program keeps its folder in upper case; the system's paths ignore case.
  EXPECT_NE(Upper(info.text).find(Upper(FullPath(page))), std::string::npos) << info.text;
  EXPECT_EQ(info.buttons, std::vector<int>{IDOK});
  EXPECT_EQ(info.icon, BoxIcon::Exclamation);
  EXPECT_TRUE(AnswerMessageBox(box, IDOK));
  EXPECT_EQ(::FindWindowA(kHelpViewerClass, nullptr), nullptr);

  // Closing sends the viewer its quit command, which must not start one either.
  Click(Item(dialog, IDC_CLOSE));
  DWORD code = 99;
  ASSERT_TRUE(brennix.WaitForExit(kWaitMs, &code));
  EXPECT_EQ(code, 0u);
  EXPECT_EQ(::FindWindowA(kHelpViewerClass, nullptr), nullptr);
}

}  // namespace
