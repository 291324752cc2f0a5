// Long flash runs of Brennix.exe against the virtual target (tools/vtarget), driven from outside
// like flash_run_test: continuous mode that must give back every handle and thread it takes, and
// a target that is killed in the middle of a transfer.
//
// The binary runs inside `vtarget --com=A --control-com=B --log=L --flash=F --save-dir=... --
// wine flash_reliability_test.exe`. Besides the variables flash_run_test reads (BRX_VTARGET_COM,
// BRX_VTARGET_CTL, BRX_VTARGET_LOG, BRX_VTARGET_FLASH) it needs BRX_VTARGET_EXE, the Linux path
// of the virtual target, and BRX_VANISH_COM and BRX_VANISH_DIR: a COM number and a folder for a
// second target that this test starts and kills itself. BRX_RELIABILITY_RUNS (default 50) sets
// the number of continuous runs; scripts/soak-continuous.sh sets it for a long count.
#include <gtest/gtest.h>
#include <windows.h>
#include <commctrl.h>
#include <psapi.h>
#include <tlhelp32.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "brennix/dialog/resource.h"
#include "brennix/dialog/tests/driver/gui_driver.h"
#include "brennix/dialog/tests/driver/test_registry.h"
#include "brennix/dialog/tests/flash_test_kit.h"

using namespace drv;
using namespace flashkit;

namespace {

// A continuous run of the small kit takes about 0.6 s (the program waits 500 ms before it
// reopens the port); the deadline per run leaves room for a loaded machine.
constexpr DWORD kPerRunMs = 3000;

// Counts the lines a log gains from `mark` on, reading only what was added since the last call:
// it is polled all through a long count of runs.
class CLineCounter {
 public:
  CLineCounter(const std::string& logPath, size_t mark) : m_path(WinPath(logPath)), m_offset(mark) {}
  size_t Count() {
    std::ifstream f(m_path, std::ios::binary);
    f.seekg(static_cast<std::streamoff>(m_offset));
    const std::string added((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    const size_t end = added.rfind('\n');
    if (end != std::string::npos) {
      m_lines += static_cast<size_t>(std::count(added.begin(), added.begin() + end + 1, '\n'));
      m_offset += end + 1;
    }
    return m_lines;
  }

 private:
  std::string m_path;
  size_t m_offset;
  size_t m_lines = 0;
};

// The image logged as `actual` is `fw` written with the Flash mode's flags, received whole.
void ExpectFlashed(const TargetImage& actual, const Firmware& fw) {
  const Bytes image = fw.Image(kWrite);
  EXPECT_EQ(actual.result, "Flash success") << actual.json;
  EXPECT_EQ(actual.flags, FlagsText(image[0])) << actual.json;
  EXPECT_TRUE(ReadWholeFile(actual.file) == image) << fw.name << ": the image received differs: " << actual.json;
}

// ---- A target that can be killed ------------------------------------------------------------

// Starts a Linux program from this Windows one. Wine runs a file that is not a Windows program
// as a Unix program (fork and exec); it returns no process handle and gives the program
// /dev/null as its input, so the program's state is followed through files, not handles.
testing::AssertionResult RunUnix(const std::string& program, const std::string& commandLine) {
  STARTUPINFOA si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  std::string line = commandLine;
  if (!CreateProcessA(WinPath(program).c_str(), line.data(), nullptr, nullptr, FALSE, 0, nullptr,
                      nullptr, &si, &pi))
    return testing::AssertionFailure() << "CreateProcess(" << commandLine << ") failed, error " << GetLastError();
  if (pi.hProcess) CloseHandle(pi.hProcess);
  if (pi.hThread) CloseHandle(pi.hThread);
  return testing::AssertionSuccess();
}

// A second virtual target on COM<BRX_VANISH_COM>, which the test starts, and kills in the
// middle of a transfer: its pty closes with it, as a port does whose adapter is pulled out.
// A shell script runs it and tells through files when it is ready, its process id, and when it
// has ended. It is started with a bound of 120 s (its wrapped `sleep`), so it cannot outlive a
// crashed test by long; the destructor kills one that still runs.
class CVanishingTarget {
 public:
  CVanishingTarget() : m_com(EnvInt("BRX_VANISH_COM")), m_dir(Env("BRX_VANISH_DIR")) {}
  ~CVanishingTarget() {
    if (m_pid > 1) Kill();
  }
  int Com() const { return m_com; }
  std::string Log() const { return m_dir + "/target.jsonl"; }

  // Starts the target with vtarget `options` and waits until it is ready for an open.
  testing::AssertionResult Start(const std::string& options) {
    if (m_pid > 1) return testing::AssertionFailure() << "the second target runs already";
    for (const char* name : {"pid", "out", "end"}) DeleteFileA(File(name).c_str());
    // Wine hands its own descriptors on to a Unix program, among them the pipes the test
    // runner reads the test's output from: a target holding them would keep the runner waiting.
    const std::string script =
        "for f in /proc/$$/fd/*; do n=${f##*/}; if [ \"$n\" -gt 2 ] && [ -p \"$f\" ]; then eval \"exec $n>&-\"; fi; done\n"
        "exec >'" + m_dir + "/target.out' 2>&1 </dev/null\n"
        "'" + Env("BRX_VTARGET_EXE") + "' --com=" + std::to_string(m_com) + " --prefix='" + Env("WINEPREFIX") +
        "' --quiet-ms=5 --log='" + Log() + "' --save-dir='" + m_dir + "/images' " + options + " -- sleep 120 &\n"
        "echo $! >'" + m_dir + "/target.pid'\n"
        "wait $!\n"
        "echo ended >'" + m_dir + "/target.end'\n";
    WriteFileBytes(File("sh"), script);
    testing::AssertionResult started = RunUnix("/bin/bash", "bash \"" + m_dir + "/target.sh\"");
    if (!started) return started;
    // vtarget prints its ready line once its port is mapped and watched for opens: an open
    // before the watch would never be announced to.
    const bool ready = WaitUntil(
        [&] {
          m_pid = std::atoi(ReadText(File("pid")).c_str());
          return m_pid > 1 && ReadText(File("out")).find("vtarget: ready") != std::string::npos;
        },
        kWaitMs);
    if (!ready) return testing::AssertionFailure() << "the second target did not start: " << ReadText(File("out"));
    return testing::AssertionSuccess();
  }

  // SIGTERM: vtarget ends its `sleep`, removes its mapping and exits, which closes the pty.
  testing::AssertionResult Kill() {
    if (m_pid <= 1) return testing::AssertionFailure() << "the second target was not started";
    testing::AssertionResult sent = RunUnix("/bin/kill", "kill -TERM " + std::to_string(m_pid));
    if (!sent) return sent;
    m_pid = 0;
    return WaitUntil([&] { return GetFileAttributesA(File("end").c_str()) != INVALID_FILE_ATTRIBUTES; }, kWaitMs,
                     "the second target to end", [&] { return ReadText(File("out")); });
  }

 private:
  std::string File(const char* extension) const { return WinPath(m_dir + "/target." + extension); }

  int m_com;
  std::string m_dir;  // Linux path
  int m_pid = 0;
};

// ---- Resources of the program ---------------------------------------------------------------

// Wine's GetProcessHandleCount reports 0 for every process and its GetGuiResources is a stub
// (0, ERROR_CALL_NOT_IMPLEMENTED): there the handles are counted in the system's handle table,
// and the GDI and USER counts are compared only where the system keeps them.
struct Resources {
  DWORD handles = 0;
  DWORD threads = 0;
  DWORD gdi = 0;
  DWORD user = 0;
  SIZE_T committed = 0;  // shown, not compared: a heap keeps what it once took
};

// One row of the system's handle table (SystemExtendedHandleInformation, class 64).
struct HandleTableEntry {
  PVOID object;
  ULONG_PTR processId;
  ULONG_PTR handle;
  ULONG access;
  USHORT creatorBackTraceIndex;
  USHORT typeIndex;
  ULONG attributes;
  ULONG reserved;
};
struct HandleTable {
  ULONG_PTR count;
  ULONG_PTR reserved;
  HandleTableEntry entries[1];
};

DWORD HandlesOf(const CTestProcess& process) {
  DWORD count = 0;
  if (GetProcessHandleCount(process.Handle(), &count) && count > 0) return count;
  using QueryFn = LONG(WINAPI*)(ULONG, PVOID, ULONG, PULONG);
  static const auto query = reinterpret_cast<QueryFn>(
      reinterpret_cast<void*>(GetProcAddress(GetModuleHandleA("ntdll.dll"), "NtQuerySystemInformation")));
  if (!query) throw CDriverError("NtQuerySystemInformation not found");
  constexpr ULONG kExtendedHandleInformation = 64;
  constexpr LONG kLengthMismatch = static_cast<LONG>(0xC0000004);
  std::vector<ULONG_PTR> buffer(1 << 14);
  for (;;) {
    ULONG needed = 0;
    const ULONG size = static_cast<ULONG>(buffer.size() * sizeof(ULONG_PTR));
    const LONG status = query(kExtendedHandleInformation, buffer.data(), size, &needed);
    if (status == kLengthMismatch) {
      buffer.resize(std::max<size_t>(buffer.size() * 2, needed / sizeof(ULONG_PTR) + 1024));
      continue;
    }
    if (status != 0) throw CDriverError("NtQuerySystemInformation(handles) failed, status " + std::to_string(status));
    const auto* table = reinterpret_cast<const HandleTable*>(buffer.data());
    for (ULONG_PTR i = 0; i < table->count; ++i)
      if (table->entries[i].processId == process.Id()) ++count;
    return count;
  }
}

DWORD ThreadsOf(DWORD pid) {
  HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
  if (snapshot == INVALID_HANDLE_VALUE)
    throw CDriverError("CreateToolhelp32Snapshot failed, error " + std::to_string(GetLastError()));
  DWORD count = 0;
  THREADENTRY32 entry{};
  entry.dwSize = sizeof entry;
  for (BOOL more = Thread32First(snapshot, &entry); more; more = Thread32Next(snapshot, &entry))
    if (entry.th32OwnerProcessID == pid) ++count;
  CloseHandle(snapshot);
  return count;
}

Resources Sample(const CTestProcess& process) {
  Resources r;
  r.handles = HandlesOf(process);
  r.threads = ThreadsOf(process.Id());
  r.gdi = GetGuiResources(process.Handle(), GR_GDIOBJECTS);
  r.user = GetGuiResources(process.Handle(), GR_USEROBJECTS);
  PROCESS_MEMORY_COUNTERS memory{};
  if (GetProcessMemoryInfo(process.Handle(), &memory, sizeof memory)) r.committed = memory.PagefileUsage;
  return r;
}

std::string Describe(const Resources& r) {
  char text[160];
  std::snprintf(text, sizeof text, "handles %lu, threads %lu, GDI %lu, USER %lu, committed %lu KiB",
                static_cast<unsigned long>(r.handles), static_cast<unsigned long>(r.threads),
                static_cast<unsigned long>(r.gdi), static_cast<unsigned long>(r.user),
                static_cast<unsigned long>(r.committed / 1024));
  return text;
}

// ---- Message boxes ----------------------------------------------------------------------------

// Whether box is the error box of an item whose port was lost: the program's own text, with
// the system's side of the failed call in parentheses (its error number depends on how the
// line went: a hang-up, a vanished device).
bool IsPortLostBox(const std::string& box, int com, const std::string& fileName) {
  const std::string head = "Error [" + std::string(BoxIconName(BoxIcon::Exclamation)) +
                           "] buttons 1: The following error occured:\n\nCOM" +
                           std::to_string(com) +
                           ": the port stopped working; check the cable or the USB adapter, "
                           "then start again (";
  const std::string tail =
      ").\n\nFile being downloaded:" + fileName + "\n\nFlash download operation aborted.";
  if (box.size() < head.size() + tail.size()) return false;
  const std::string detail = box.substr(head.size(), box.size() - head.size() - tail.size());
  return box.compare(0, head.size(), head) == 0 &&
         box.compare(box.size() - tail.size(), tail.size(), tail) == 0 &&
         detail.find(" failed with error ") != std::string::npos;
}

// Answers every box with OK until `done` holds with no box open or `timeoutMs` passed; returns
// the boxes seen.
std::vector<std::string> AnswerBoxes(CTestProcess& process, const std::function<bool()>& done, DWORD timeoutMs) {
  return AnswerEachBox(
      process, [&](size_t) { return done(); }, [](const CMessageBoxInfo&, size_t) { return IDOK; }, timeoutMs);
}

// ---- The fixture ------------------------------------------------------------------------------

class FlashReliability : public CFlashTest {
 protected:
  void SetUp() override {
    ASSERT_GT(target.Com(), 0) << "run inside vtarget (BRX_VTARGET_COM unset)";
    ASSERT_LE(target.Com(), 25) << "Brennix lists COM1 to COM25: configure a BRX_COM_BASE that gives this test lower ports";
    ASSERT_FALSE(target.Log().empty());
    ASSERT_FALSE(Env("BRX_VTARGET_FLASH").empty());
    StartCase("brx-rel");
  }

  void WriteKit(const std::vector<const Firmware*>& files) {
    std::vector<std::string> lines;
    for (const Firmware* f : files) {
      WriteFileBytes(work + f->name, f->HexFile());
      lines.push_back("File=" + f->name);
    }
    WriteFileBytes(work + "KVT.inf", Description(lines));
  }
};

// Continuous mode (-r0) on a kit of two small files, 50 runs (BRX_RELIABILITY_RUNS): the program
// holds no more handles and threads after them than after its first runs, every image arrives
// exact, and Cancel leaves the dialog idle.
//
// Where the counts are taken: after a run the program deletes its link and at once makes the
// next one (its reader and writer threads start, the port stays closed), then sleeps 500 ms on
// its dialog thread before it opens the port; the last item's worker has ended, only its
// thread handle is kept until the next item starts. That wait is the same after every run and
// takes most of a run's time, so its counts are the ones sampled most often (every few
// milliseconds) from the end of run 1 to the end of run 2, and again over the last run; the
// two are compared. A leak of one handle or thread per run would show as 48; the
// slack of 2 handles allows for a one-off object the system makes lazily, never for growth
// that comes with the runs.
TEST_F(FlashReliability, ContinuousRunsGiveBackTheirResources) {
  const int runs = std::max(10, EnvInt("BRX_RELIABILITY_RUNS") > 0 ? EnvInt("BRX_RELIABILITY_RUNS") : 50);
  constexpr DWORD kHandleSlack = 2, kThreadSlack = 0;
  const Firmware a = MakeFirmware("a.hex", 0x1000, 700, 1);   // one 1024-byte block
  const Firmware b = MakeFirmware("b.hex", 0x20000, 1500, 2); // two blocks, linear
  WriteKit({&a, &b});
  const size_t mark = target.LogMark();
  const std::string log = target.Log();
  CLineCounter lines(log, mark);
  auto runsLogged = [&] { return lines.Count() / 2; };

  CTestProcess brennix;
  brennix.Start(BrennixExe(), "-p" + std::to_string(target.Com()) + " -r0 -g -y0", work);
  HWND dialog = brennix.WaitForMainDialog(kTitle, kWaitMs);
  ASSERT_TRUE(dialog) << DescribeWindows(brennix.Id());

  // The counts sampled most often from the end of run `last` - 1 to the end of run `last`: the
  // program's wait before it opens the port for run `last`. Every count seen is shown on
  // failure.
  struct Counts {
    Resources resources;
    int share = 0, samples = 0;
    std::string all;
  };
  auto countsBeforeRun = [&](size_t last) {
    const size_t first = last - 1;
    std::map<std::tuple<DWORD, DWORD, DWORD, DWORD>, std::pair<int, Resources>> seen;
    Counts counts;
    EXPECT_TRUE(WaitUntil([&] { return runsLogged() >= first; }, static_cast<DWORD>(first * kPerRunMs + kWaitMs),
                          "run " + std::to_string(first), [&] { return std::to_string(runsLogged()) + " runs logged"; }));
    const ULONGLONG deadline = GetTickCount64() + 2 * kPerRunMs;
    while (runsLogged() < last && GetTickCount64() < deadline) {
      const Resources now = Sample(brennix);
      auto& entry = seen[{now.handles, now.threads, now.gdi, now.user}];
      entry = {entry.first + 1, now};
      ++counts.samples;
      Sleep(5);  // the pace of the samples, not a wait for a state
    }
    EXPECT_GE(runsLogged(), last) << "the runs stopped";
    for (const auto& [key, entry] : seen) {
      counts.all += "\n  " + std::to_string(entry.first) + " x " + Describe(entry.second);
      if (entry.first > counts.share) {
        counts.share = entry.first;
        counts.resources = entry.second;
      }
    }
    return counts;
  };

  const Counts early = countsBeforeRun(2);
  const Counts late = countsBeforeRun(static_cast<size_t>(runs));
  std::printf("before run 2:   %s (%d of %d samples)\nbefore run %d: %s (%d of %d samples)\n",
              Describe(early.resources).c_str(), early.share, early.samples, runs,
              Describe(late.resources).c_str(), late.share, late.samples);
  for (const Counts* c : {&early, &late})
    EXPECT_GE(2 * c->share, c->samples) << "no counts the program rests at; samples:" << c->all;
  EXPECT_TRUE(brennix.MessageBoxes().empty());
  EXPECT_LE(late.resources.handles, early.resources.handles + kHandleSlack) << "early:" << early.all << "\nlate:" << late.all;
  EXPECT_LE(late.resources.threads, early.resources.threads + kThreadSlack) << "early:" << early.all << "\nlate:" << late.all;
  if (early.resources.gdi > 0) {
    EXPECT_LE(late.resources.gdi, early.resources.gdi);
  }
  if (early.resources.user > 0) {
    EXPECT_LE(late.resources.user, early.resources.user);
  }

  Click(Item(dialog, IDC_FLASH_BUTTON));
  EXPECT_TRUE(WaitUntil([&] { return Idle(dialog, "Flash"); }, kCancelMs, "the idle dialog after Cancel"));
  EXPECT_TRUE(WaitUntil([&] { return SettledWithoutBox(brennix); }, kWaitMs, "the dialog settled"));
  ExpectIdleControls(dialog);

  // Every image of every run exact, in kit order; Cancel may have cut the last one short.
  std::vector<TargetImage> images = ImagesSince(log, mark);
  ASSERT_GE(images.size(), static_cast<size_t>(2 * runs));
  if (images.back().result == "cancelled by the host") images.pop_back();
  for (size_t i = 0; i < images.size(); ++i) {
    SCOPED_TRACE("image " + std::to_string(i));
    ExpectFlashed(images[i], i % 2 == 0 ? a : b);
    if (HasFailure()) break;  // one wrong image says it; a hundred copies say nothing more
  }
  for (const Firmware* fw : {&a, &b})
    EXPECT_TRUE(target.Flash(fw->base, fw->data.size()) == fw->data) << fw->name << " in the flash";
  CloseAndExpect(brennix, kExitCancelled);
}

// The fault soak: unattended continuous runs (-u -r) against a target that picks one fault per
// run from a seeded plan: none, NAK bursts, a block refused for ever, a cancel with a text,
// silence at the handshake, silence in the middle of the image, and a hang-up (the far end
// closes mid-image and comes back 300 ms later). The protocol's waits are shortened with
// BRX_LINK_SECOND_MS=20 (ten tries of 10 s take 2 s; -o50 is 1 s). Every run must end within its
// bound with the exit code and log lines its fault calls for, every image that succeeded must be
// exact, the log must hold one run line per run, and the program's handles and threads must not
// grow. BRX_SOAK_RUNS (default 12) and BRX_SOAK_SEED (default 3, whose first 12 runs meet every
// fault) choose the slice; scripts/soak-faults.sh runs hundreds.
//
// Handles and threads: during a run the worker and its waits come and go, so the fewest and the
// most seen over the first runs and over the last ones are compared; a leak raises both.
TEST_F(FlashReliability, FaultSoakEveryRunEndsWithinItsBound) {
  const int runs = std::max(8, EnvInt("BRX_SOAK_RUNS") > 0 ? EnvInt("BRX_SOAK_RUNS") : 12);
  const int seed = EnvInt("BRX_SOAK_SEED") > 0 ? EnvInt("BRX_SOAK_SEED") : 3;
  constexpr DWORD kHandleSlack = 2, kThreadSlack = 0;
  struct Expected {
    int exitCode;
    DWORD boundMs;        // the run's protocol waits in real time, before the slack below
    const char* message;  // part of the item line's message, or nullptr
  };
  // Waits: ten tries of 10 link seconds are 2 s; -o50 is 1 s.
  const std::map<std::string, Expected> expected = {
      {"none", {kExitOk, 0, nullptr}},
      {"nak-burst", {kExitOk, 0, nullptr}},
      {"refuse-block", {kExitTransfer, 2000, nullptr}},
      {"cancel", {kExitTransfer, 0, "Target cancelled the download"}},
      {"silent-handshake", {kExitNoAnswer, 1000, "The target did not answer within 50 s"}},
      {"silent-mid", {kExitTransfer, 2000, nullptr}},
      {"hangup", {kExitPortLost, 0, "the port stopped working"}},
  };
  // A run's own work (three blocks, the reopen, the log) on a loaded, emulated machine.
  constexpr DWORD kSlackMs = 3000;

  const Firmware fw = MakeFirmware("soak.hex", 0x4000, 2500, 71);  // three 1024-byte blocks
  WriteKit({&fw});
  ASSERT_TRUE(target.Configure("fault-plan=" + std::to_string(seed) + " hangup-ms=300"));
  const size_t mark = target.LogMark();
  const std::string vlog = target.Log();
  const std::string logPath = work + "soak.csv";
  auto sessions = [&] { return SessionsSince(vlog, mark); };

  SetEnvironmentVariableA("BRX_LINK_SECOND_MS", "20");
  CTestProcess brennix;
  brennix.SetOutputFile(work + "console.txt");
  brennix.Start(BrennixExe(),
                "-p" + std::to_string(target.Com()) + " -u -g -y0 -r400 -o50 -lsoak.csv", work);
  HWND dialog = brennix.WaitForMainDialog(kTitle, kWaitMs);
  ASSERT_TRUE(dialog) << DescribeWindows(brennix.Id());

  // The fewest and the most handles and threads while the runs from `first` to `last` go on.
  struct Range {
    Resources least, most;
  };
  auto sampleRuns = [&](size_t first, size_t last) {
    Range range;
    range.least.handles = range.least.threads = MAXDWORD;
    EXPECT_TRUE(WaitUntil([&] { return sessions().size() >= first; }, static_cast<DWORD>(last * 8000 + kWaitMs),
                          "run " + std::to_string(first)));
    const ULONGLONG deadline = GetTickCount64() + (last - first + 1) * 8000;
    while (sessions().size() < last && GetTickCount64() < deadline) {
      const Resources now = Sample(brennix);
      range.least.handles = std::min(range.least.handles, now.handles);
      range.least.threads = std::min(range.least.threads, now.threads);
      range.most.handles = std::max(range.most.handles, now.handles);
      range.most.threads = std::max(range.most.threads, now.threads);
      Sleep(20);  // the pace of the samples, not a wait for a state
    }
    EXPECT_GE(sessions().size(), last) << "the runs stopped";
    return range;
  };
  auto describe = [](const Range& r) {
    char text[96];
    std::snprintf(text, sizeof text, "handles %lu-%lu, threads %lu-%lu",
                  static_cast<unsigned long>(r.least.handles), static_cast<unsigned long>(r.most.handles),
                  static_cast<unsigned long>(r.least.threads), static_cast<unsigned long>(r.most.threads));
    return std::string(text);
  };
  const Range early = sampleRuns(1, 4);
  const Range late = sampleRuns(static_cast<size_t>(runs) - 3, static_cast<size_t>(runs));
  std::printf("runs 1-4: %s; runs %d-%d: %s\n", describe(early).c_str(), runs - 3, runs,
              describe(late).c_str());
  EXPECT_LE(late.least.handles, early.least.handles + kHandleSlack);
  EXPECT_LE(late.most.handles, early.most.handles + kHandleSlack);
  EXPECT_LE(late.least.threads, early.least.threads + kThreadSlack);
  EXPECT_LE(late.most.threads, early.most.threads + kThreadSlack);

  // A hang-up's session line comes before the program has ended that run: the cancel waits for
  // the program's own line of the last run.
  EXPECT_TRUE(WaitUntil([&] { return Rows(ReadLog(logPath), kRecord, "run").size() >= static_cast<size_t>(runs); },
                        kRunMs, "the log's line of run " + std::to_string(runs)));
  Click(Item(dialog, IDC_FLASH_BUTTON));
  EXPECT_TRUE(WaitUntil([&] { return Idle(dialog, "Flash"); }, kCancelMs, "the idle dialog after Cancel"));
  SetEnvironmentVariableA("BRX_LINK_SECOND_MS", nullptr);

  // Run i is session i: each run opens the port once.
  const std::vector<TargetSession> seen = sessions();
  ASSERT_GE(seen.size(), static_cast<size_t>(runs));
  const Log log = ReadLog(logPath);
  const auto runLines = Rows(log, kRecord, "run");
  const auto itemLines = Rows(log, kRecord, "item");
  ASSERT_GE(runLines.size(), static_cast<size_t>(runs)) << "one run line per run";
  ASSERT_GE(itemLines.size(), static_cast<size_t>(runs)) << "one item line per run";
  std::map<std::string, int> tally;
  int firstFailure = 0;
  for (int i = 0; i < runs; ++i) {
    const TargetSession& session = seen[static_cast<size_t>(i)];
    SCOPED_TRACE("run " + std::to_string(i + 1) + ": " + session.json);
    const auto it = expected.find(session.fault);
    ASSERT_NE(it, expected.end()) << "a fault this test does not know";
    const Expected& e = it->second;
    ++tally[session.fault];
    if (firstFailure == 0 && e.exitCode != kExitOk) firstFailure = e.exitCode;
    EXPECT_EQ(runLines[static_cast<size_t>(i)][kExitCode], std::to_string(e.exitCode));
    EXPECT_LE(std::atof(runLines[static_cast<size_t>(i)][kSeconds].c_str()) * 1000, e.boundMs + kSlackMs);
    if (e.message) {
      EXPECT_NE(itemLines[static_cast<size_t>(i)][kMessage].find(e.message), std::string::npos)
          << itemLines[static_cast<size_t>(i)][kMessage];
    }
  }
  // Every image the target took as a success is the kit's file, byte for byte.
  int exact = 0;
  for (const TargetImage& image : ImagesSince(vlog, mark)) {
    if (image.result != "Flash success") continue;
    ExpectFlashed(image, fw);
    ++exact;
  }
  std::string faults;
  for (const auto& [name, count] : tally) faults += " " + name + "=" + std::to_string(count);
  std::printf("%d runs, seed %d:%s; %d images flashed exactly\n", runs, seed, faults.c_str(), exact);
  CloseAndExpect(brennix, firstFailure != 0 ? firstFailure : kExitCancelled);
}

// The far end of the port goes away while a paced transfer is under way (the target is killed,
// as a pulled cable or USB adapter would end it): the run ends within 2 s, with the protocol's
// waits as shipped, with the box that names the port and says what to do; the dialog is idle,
// a run on a target that has come back opens the port again and succeeds, and the program ends
// with 9 (the first failure's code).
//
// Under Wine the port is a pseudo-terminal whose far end closes with the target: reads fail with
// ERROR_BROKEN_PIPE and writes with ERROR_NOT_READY. On Windows a serial adapter pulled out fails
// its reads and writes with other codes (or its handle becomes invalid); that case cannot be
// shown here.
TEST_F(FlashReliability, TargetKilledMidRunEndsTheRun) {
  CVanishingTarget vanishing;
  ASSERT_GT(vanishing.Com(), 0) << "BRX_VANISH_COM unset";
  ASSERT_LE(vanishing.Com(), 25);
  ASSERT_FALSE(Env("BRX_VANISH_DIR").empty());
  ASSERT_FALSE(Env("BRX_VTARGET_EXE").empty());
  ASSERT_FALSE(Env("WINEPREFIX").empty()) << "the second target maps its port into this prefix";

  // 33 blocks of 1024 bytes; at 115200 baud a block takes about 90 ms.
  const Firmware big = MakeFirmware("big.hex", 0x30000, 33 * 1024 - 100, 61);
  const int total = static_cast<int>(big.Image(kWrite).size());
  WriteKit({&big});
  size_t mark = ReadWholeFile(WinPath(vanishing.Log())).size();
  ASSERT_TRUE(vanishing.Start("--baud=115200"));

  CTestProcess brennix;
  brennix.Start(BrennixExe(), "-p" + std::to_string(vanishing.Com()) + " -g -y0", work);
  HWND dialog = brennix.WaitForMainDialog(kTitle, kWaitMs);
  ASSERT_TRUE(dialog) << DescribeWindows(brennix.Id());
  HWND bytes = Item(dialog, IDC_BYTES);
  int sent = 0;
  ASSERT_TRUE(WaitUntil([&] { return (sent = std::atoi(Text(bytes).c_str())) >= 2048; }, kRunMs,
                        "two blocks acknowledged", [&] { return Text(bytes); }));
  ASSERT_TRUE(vanishing.Kill());
  const ULONGLONG killedAt = GetTickCount64();
  EXPECT_LT(std::atoi(Text(bytes).c_str()), total) << "the whole image went through before the kill";

  // The box comes within 2 s of the loss, not after the block's ten tries of 10 s.
  ASSERT_TRUE(brennix.WaitForMessageBox(kRunMs)) << DescribeWindows(brennix.Id());
  const ULONGLONG boxMs = GetTickCount64() - killedAt;
  std::printf("the box came %llu ms after the target was killed\n",
              static_cast<unsigned long long>(boxMs));
  EXPECT_LT(boxMs, 2000u);
  const std::vector<std::string> boxes =
      AnswerBoxes(brennix, [&] { return Idle(dialog, "Flash") && SettledWithoutBox(brennix); }, 20000);
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_TRUE(IsPortLostBox(boxes[0], vanishing.Com(), "big.hex")) << boxes[0];
  ASSERT_TRUE(Idle(dialog, "Flash"));
  ExpectIdleControls(dialog);
  EXPECT_TRUE(ImagesSince(vanishing.Log(), mark).empty()) << "the killed target logged an image";

  // The target comes back (unpaced); the same window flashes it.
  mark = ReadWholeFile(WinPath(vanishing.Log())).size();
  ASSERT_TRUE(vanishing.Start(""));
  Click(Item(dialog, IDC_FLASH_BUTTON));
  EXPECT_EQ(AnswerBoxes(brennix, [&] {
              return Idle(dialog, "Flash") && SettledWithoutBox(brennix) && !ImagesSince(vanishing.Log(), mark).empty();
            }, kRunMs),
            std::vector<std::string>{});
  const std::vector<TargetImage> images = ImagesSince(vanishing.Log(), mark);
  ASSERT_EQ(images.size(), 1u);
  ExpectFlashed(images[0], big);
  CloseAndExpect(brennix, kExitPortLost);
}

}  // namespace
