// The Win32 half of bench/flashrun/run.sh: starts one or more copies of the flash utility with
// the given arguments (-g -x, so each flashes its kit and closes), one after the other, each
// only once the copy before it shows its window, so that the copy search sees the earlier
// ones. While they run it
//   - with --ping, sends WM_NULL to the first copy's window every ~5 ms through
//     SendMessageTimeout for as long as its push button reads "Cancel", and records how long
//     each answer took: the dialog thread's responsiveness during a transfer;
//   - notes for each copy the COM port it took (its COM Port box), how long the push button
//     read "Cancel" and its exit code;
//   - answers any message box a copy shows (and reports its text: the run failed).
//
//   flashrun_probe [--ping] [--copies=N] [--port-each=P] [--timeout=S]
//                  <Brennix.exe> <working folder> [arguments for Brennix.exe...]
//
// --port-each=P passes -p<P+k> to copy k (k from 0) instead of letting the copy search choose.
// Prints one "copy <k>: ..." line per copy, then "ping: ..." with --ping. Exits 0 when every
// copy ended with exit code 0 within the time-out (S seconds, default 900) and showed no box;
// copies still running at the time-out are terminated (the probe started them).
#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bench/win_clock.h"

namespace {

constexpr char kTitlePrefix[] = "Quorvel Vistrel SDK Brennix";
constexpr int kFileListId = 1011;
constexpr int kComPortId = 1006;
constexpr int kFlashButtonId = 1009;
constexpr int kBoxTextId = 0xFFFF;
// A reading of a control's text must not hang the probe on a program that stopped answering.
constexpr UINT kReadTimeoutMs = 2000;
// The ping's own limit: far above the goal, so a slow answer is measured, not cut short.
constexpr UINT kPingTimeoutMs = 5000;
constexpr double kPingPeriodMs = 5.0;
// The push buttons are read every this many ping periods: reading them is itself a message to
// the dialog's thread, and the ping should dominate what the dialog answers.
constexpr int kStateEvery = 10;

// Text of another process's window; false when it does not answer in time.
bool ReadText(HWND window, std::string* text) {
  char buffer[512] = {};
  DWORD_PTR got = 0;
  if (!SendMessageTimeoutA(window, WM_GETTEXT, sizeof buffer, reinterpret_cast<LPARAM>(buffer),
                           SMTO_NORMAL, kReadTimeoutMs, &got))
    return false;
  *text = buffer;
  return true;
}

struct Copy {
  PROCESS_INFORMATION pi{};
  HWND window = nullptr;
  double windowMs = -1;
  std::string port;
  double busyFromMs = -1;  // first time the push button read "Cancel"
  double busyToMs = -1;    // first time after that it did not (or the window was gone)
  bool ended = false;
  DWORD exitCode = 0;
  std::vector<std::string> boxes;
};

struct Search {
  DWORD processId = 0;
  HWND main = nullptr;
  std::vector<HWND> boxes;
};

// Top-level windows of one process: its main dialog (titled like the program, holding the file
// list) and any message box (#32770 without the file list).
BOOL CALLBACK FindWindows(HWND window, LPARAM param) {
  Search& search = *reinterpret_cast<Search*>(param);
  DWORD owner = 0;
  GetWindowThreadProcessId(window, &owner);
  if (owner != search.processId || !IsWindowVisible(window)) return TRUE;
  char cls[64] = {};
  GetClassNameA(window, cls, sizeof cls);
  if (std::strcmp(cls, "#32770") != 0) return TRUE;
  if (GetDlgItem(window, kFileListId)) {
    std::string title;
    if (ReadText(window, &title) && title.compare(0, sizeof kTitlePrefix - 1, kTitlePrefix) == 0)
      search.main = window;
  } else {
    search.boxes.push_back(window);
  }
  return TRUE;
}

// Reads and answers every message box the copy shows: each one means a failed run.
void AnswerBoxes(Copy& copy, const std::vector<HWND>& boxes, int index) {
  for (HWND box : boxes) {
    std::string text = "(unreadable)";
    if (HWND label = GetDlgItem(box, kBoxTextId)) ReadText(label, &text);
    for (char& c : text)
      if (c == '\n' || c == '\r') c = ' ';
    std::printf("copy %d: message box: %s\n", index + 1, text.c_str());
    copy.boxes.push_back(text);
    // IDOK answers an OK box, IDNO a Yes/No box (the conflicts question): never go on blindly.
    HWND button = GetDlgItem(box, IDOK);
    if (!button) button = GetDlgItem(box, IDNO);
    if (button) PostMessageA(button, BM_CLICK, 0, 0);
    else PostMessageA(box, WM_CLOSE, 0, 0);
  }
}

double Percentile(std::vector<double> values, double p) {
  if (values.empty()) return -1;
  std::sort(values.begin(), values.end());
  size_t at = std::min(values.size() - 1, size_t(double(values.size()) * p));
  return values[at];
}

int Usage() {
  std::fprintf(stderr,
               "usage: flashrun_probe [--ping] [--copies=N] [--port-each=P] [--timeout=S] "
               "<Brennix.exe> <working folder> [arguments...]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IONBF, 0);
  bool ping = false;
  int copies = 1;
  int portEach = 0;
  double timeoutMs = 900000;
  int at = 1;
  for (; at < argc && std::strncmp(argv[at], "--", 2) == 0; ++at) {
    const std::string a = argv[at];
    if (a == "--ping") ping = true;
    else if (a.compare(0, 9, "--copies=") == 0) copies = std::atoi(a.c_str() + 9);
    else if (a.compare(0, 12, "--port-each=") == 0) portEach = std::atoi(a.c_str() + 12);
    else if (a.compare(0, 10, "--timeout=") == 0) timeoutMs = std::atof(a.c_str() + 10) * 1000;
    else return Usage();
  }
  if (argc - at < 2 || copies < 1) return Usage();
  const std::string exe = argv[at];
  const std::string folder = argv[at + 1];
  std::string arguments;
  for (int i = at + 2; i < argc; ++i) arguments += std::string(" ") + argv[i];

  const Clock clock;
  std::vector<Copy> all(size_t(copies), Copy{});
  std::vector<double> answersMs;
  int pingTimeouts = 0;
  bool aborted = false;

  auto poll = [&](size_t k) {
    Copy& copy = all[k];
    if (copy.ended || !copy.pi.hProcess) return;
    if (WaitForSingleObject(copy.pi.hProcess, 0) == WAIT_OBJECT_0) {
      GetExitCodeProcess(copy.pi.hProcess, &copy.exitCode);
      copy.ended = true;
      if (copy.busyFromMs >= 0 && copy.busyToMs < 0) copy.busyToMs = clock.Ms();
      return;
    }
    Search search{copy.pi.dwProcessId, nullptr, {}};
    EnumWindows(FindWindows, reinterpret_cast<LPARAM>(&search));
    AnswerBoxes(copy, search.boxes, int(k));
    if (!copy.window && search.main) {
      copy.window = search.main;
      copy.windowMs = clock.Ms();
    }
    if (!copy.window || !IsWindow(copy.window)) return;
    std::string caption;
    if (!ReadText(GetDlgItem(copy.window, kFlashButtonId), &caption)) return;
    if (caption == "Cancel") {
      if (copy.busyFromMs < 0) {
        copy.busyFromMs = clock.Ms();
        ReadText(GetDlgItem(copy.window, kComPortId), &copy.port);
      }
    } else if (copy.busyFromMs >= 0 && copy.busyToMs < 0) {
      copy.busyToMs = clock.Ms();
    }
  };

  // Starts copy k; false (and a message) when the system refuses.
  auto start = [&](size_t k) {
    std::string commandLine = "\"" + exe + "\"" + arguments;
    if (portEach > 0) commandLine += " -p" + std::to_string(portEach + int(k));
    STARTUPINFOA si{};
    si.cb = sizeof si;
    if (CreateProcessA(exe.c_str(), commandLine.data(), nullptr, nullptr, FALSE, 0, nullptr,
                       folder.c_str(), &si, &all[k].pi))
      return true;
    std::fprintf(stderr, "flashrun_probe: CreateProcess %s failed, error %lu\n", exe.c_str(),
                 GetLastError());
    return false;
  };

  // Pings go out on a fixed 5 ms grid, so a slow answer does not thin out the samples after it.
  // The next copy starts once the one before it shows its window (or has ended): only then
  // does its copy search count that one.
  double nextPing = clock.Ms();
  size_t started = 0;
  for (int tick = 0;; ++tick) {
    if (clock.Ms() > timeoutMs) {
      aborted = true;
      break;
    }
    if (tick % kStateEvery == 0) {
      if (started < all.size() &&
          (started == 0 || all[started - 1].window || all[started - 1].ended)) {
        if (!start(started)) {
          aborted = true;
          break;
        }
        ++started;
      }
      bool running = started < all.size();
      for (size_t k = 0; k < started; ++k) {
        poll(k);
        running = running || !all[k].ended;
      }
      if (!running) break;
    }
    Copy& first = all[0];
    if (ping && first.busyFromMs >= 0 && first.busyToMs < 0 && IsWindow(first.window)) {
      DWORD_PTR result = 0;
      const double t0 = clock.Ms();
      if (SendMessageTimeoutA(first.window, WM_NULL, 0, 0, SMTO_NORMAL, kPingTimeoutMs, &result)) {
        answersMs.push_back(clock.Ms() - t0);
      } else if (IsWindow(first.window)) {
        ++pingTimeouts;
        answersMs.push_back(clock.Ms() - t0);
      }
    }
    nextPing += kPingPeriodMs;
    const double wait = nextPing - clock.Ms();
    if (wait >= 1) Sleep(DWORD(wait));
    else if (wait < -kPingPeriodMs) nextPing = clock.Ms();
  }

  int status = 0;
  for (size_t k = 0; k < all.size(); ++k) {
    Copy& copy = all[k];
    if (!copy.pi.hProcess) {
      status = 1;
      continue;
    }
    if (!copy.ended) {
      std::printf("copy %zu: still running at the time-out: terminated\n", k + 1);
      TerminateProcess(copy.pi.hProcess, 1);
      WaitForSingleObject(copy.pi.hProcess, 5000);
      status = 1;
    }
    const int code = static_cast<int>(copy.exitCode);
    if (!copy.ended || code != 0 || !copy.boxes.empty() || copy.busyFromMs < 0) status = 1;
    std::printf("copy %zu: pid=%lu window_ms=%.0f port=%s busy_s=%.2f boxes=%zu exit=%d\n", k + 1,
                copy.pi.dwProcessId, copy.windowMs, copy.port.empty() ? "?" : copy.port.c_str(),
                copy.busyFromMs >= 0 && copy.busyToMs >= 0 ? (copy.busyToMs - copy.busyFromMs) / 1000 : -1.0,
                copy.boxes.size(), copy.ended ? code : -999);
    CloseHandle(copy.pi.hProcess);
    CloseHandle(copy.pi.hThread);
  }
  if (ping) {
    std::printf("ping: samples=%zu median_ms=%.2f p99_ms=%.2f max_ms=%.2f timeouts=%d\n",
                answersMs.size(), Percentile(answersMs, 0.5), Percentile(answersMs, 0.99),
                Percentile(answersMs, 1.0), pingTimeouts);
    if (answersMs.empty()) status = 1;
  }
  if (aborted) std::printf("flashrun_probe: time-out or a copy that could not start\n");
  return aborted ? 1 : status;
}
