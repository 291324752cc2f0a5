// Times the flash utility's window from process start until it lists a kit: starts Brennix.exe
// with the given working folder, waits for its top-level window (title beginning with
// "Quorvel Vistrel SDK Brennix", visible) whose list view (control 1011) holds the expected
// number of rows, then for the program to be idle, closes the window with WM_CLOSE and waits
// for the process to end. bench/listing/window_start.sh runs it.
//
//   window_probe <Brennix.exe> <working folder> <rows> [time-out ms, default 60000]
//
// Prints one line "shown_ms=<a> listed_ms=<b> idle_ms=<c>" (milliseconds from just before
// CreateProcess: window visible, rows listed, input idle after that) and exits 0; exits 1 with
// a message on stderr when the window or its rows do not come within the time-out or the
// program does not end after WM_CLOSE (it is then terminated: the probe started it).
#include <windows.h>
#include <commctrl.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "bench/win_clock.h"

namespace {

constexpr char kTitlePrefix[] = "Quorvel Vistrel SDK Brennix";
constexpr int kFileListId = 1011;
constexpr DWORD kSendTimeoutMs = 2000;

struct Search {
  DWORD processId = 0;
  HWND window = nullptr;
};

BOOL CALLBACK FindProcessWindow(HWND window, LPARAM param) {
  Search& search = *reinterpret_cast<Search*>(param);
  DWORD owner = 0;
  GetWindowThreadProcessId(window, &owner);
  if (owner != search.processId || !IsWindowVisible(window)) return TRUE;
  char title[256] = {};
  // GetWindowText of another process's window asks it with WM_GETTEXT; a hung program must not
  // hang the probe, so send with a time-out.
  DWORD_PTR got = 0;
  if (!SendMessageTimeoutA(window, WM_GETTEXT, sizeof title, reinterpret_cast<LPARAM>(title),
                           SMTO_ABORTIFHUNG, kSendTimeoutMs, &got))
    return TRUE;
  if (std::strncmp(title, kTitlePrefix, sizeof kTitlePrefix - 1) != 0) return TRUE;
  // A message box may carry the same caption: the main window is the one with the file list.
  HWND list = GetDlgItem(window, kFileListId);
  char cls[32] = {};
  if (!list || !GetClassNameA(list, cls, sizeof cls) || std::strcmp(cls, WC_LISTVIEWA) != 0)
    return TRUE;
  search.window = window;
  return FALSE;
}

// Rows of the window's file list, or -1 when it does not answer.
int ListedRows(HWND window) {
  HWND list = GetDlgItem(window, kFileListId);
  if (!list) return -1;
  DWORD_PTR count = 0;
  if (!SendMessageTimeoutA(list, LVM_GETITEMCOUNT, 0, 0, SMTO_ABORTIFHUNG, kSendTimeoutMs, &count))
    return -1;
  return static_cast<int>(count);
}

int Fail(const char* what, PROCESS_INFORMATION& pi) {
  std::fprintf(stderr, "window_probe: %s\n", what);
  if (pi.hProcess) {
    if (WaitForSingleObject(pi.hProcess, 0) == WAIT_TIMEOUT) {
      TerminateProcess(pi.hProcess, 1);
      WaitForSingleObject(pi.hProcess, 5000);
    }
    CloseHandle(pi.hProcess);
    CloseHandle(pi.hThread);
  }
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: window_probe <Brennix.exe> <working folder> <rows> [time-out ms]\n");
    return 2;
  }
  const std::string exe = argv[1];
  const std::string folder = argv[2];
  const int rows = std::atoi(argv[3]);
  const double limitMs = argc > 4 ? std::atof(argv[4]) : 60000.0;

  std::string commandLine = "\"" + exe + "\"";
  STARTUPINFOA si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  const Clock clock;
  if (!CreateProcessA(exe.c_str(), commandLine.data(), nullptr, nullptr, FALSE, 0, nullptr,
                      folder.c_str(), &si, &pi)) {
    std::fprintf(stderr, "window_probe: CreateProcess failed, error %lu\n", GetLastError());
    return 1;
  }

  double shownMs = -1;
  double listedMs = -1;
  HWND window = nullptr;
  while (listedMs < 0) {
    if (clock.Ms() > limitMs) return Fail("time-out: the window did not list the rows", pi);
    if (WaitForSingleObject(pi.hProcess, 0) == WAIT_OBJECT_0) {
      return Fail("the program ended before its window listed the rows", pi);
    }
    if (!window) {
      Search search{pi.dwProcessId, nullptr};
      EnumWindows(FindProcessWindow, reinterpret_cast<LPARAM>(&search));
      window = search.window;
      if (window) shownMs = clock.Ms();
    }
    if (window && ListedRows(window) == rows) listedMs = clock.Ms();
    if (listedMs < 0) Sleep(1);
  }
  const DWORD idleWait = WaitForInputIdle(pi.hProcess, 10000);
  const double idleMs = idleWait == 0 ? clock.Ms() : -1;

  PostMessageA(window, WM_CLOSE, 0, 0);
  if (WaitForSingleObject(pi.hProcess, 10000) != WAIT_OBJECT_0) {
    return Fail("the program did not end after WM_CLOSE", pi);
  }
  CloseHandle(pi.hProcess);
  CloseHandle(pi.hThread);
  std::printf("shown_ms=%.1f listed_ms=%.1f idle_ms=%.1f\n", shownMs, listedMs, idleMs);
  return 0;
}
