// The production line's options of Brennix.exe, driven from outside as a script or a line
// controller would: unattended runs (-u) that never show a box and end with the exit code, the
// production log (-l) that several copies append to at once, the title's status (-t) and the
// pre-flight plan (-n). What the program printed is read from the file it was handed as its
// standard output, the log from disk, and what reached the targets from the targets.
//
// The binary runs inside four nested virtual targets: `vtarget --com=A --control-com=B ... --
// vtarget --com=L2 -- vtarget --com=L3 -- vtarget --com=L4 -- wine production_test.exe`.
// BRX_VTARGET_* describe the first target as in flash_run_test; BRX_LINE_COMS lists the other
// three ports ("L2,L3,L4") and BRX_LINE_DIR the folder of their logs (line<port>.jsonl).
#include <gtest/gtest.h>
#include <windows.h>

#include <cstdint>
#include <cstdlib>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "brennix/dialog/resource.h"
#include "brennix/dialog/tests/driver/gui_driver.h"
#include "brennix/dialog/tests/driver/screenshot.h"
#include "brennix/dialog/tests/driver/test_registry.h"
#include "brennix/dialog/tests/flash_test_kit.h"

using namespace drv;
using namespace flashkit;

namespace {

// Lines of a program's console output that contain `part`.
int CountLines(const std::string& text, const std::string& part) {
  int n = 0;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);)
    if (line.find(part) != std::string::npos) ++n;
  return n;
}

// "2026-12-16T21:05:09+01:00"
bool IsLocalTime(const std::string& t) {
  if (t.size() != 25) return false;
  const std::string shape = "dddd-dd-ddTdd:dd:dd+dd:dd";
  for (size_t i = 0; i < shape.size(); ++i) {
    const bool ok = shape[i] == 'd' ? (t[i] >= '0' && t[i] <= '9')
                    : shape[i] == '+' ? (t[i] == '+' || t[i] == '-')
                                      : t[i] == shape[i];
    if (!ok) return false;
  }
  return true;
}

// CRC-16/MODBUS (polynomial 8005h reflected, init FFFFh), bit by bit.
unsigned Crc16Modbus(const Bytes& bytes) {
  unsigned crc = 0xFFFF;
  for (uint8_t b : bytes) {
    crc ^= b;
    for (int i = 0; i < 8; ++i) crc = (crc & 1) ? (crc >> 1) ^ 0xA001 : crc >> 1;
  }
  return crc;
}

std::vector<int> LineComs() {
  std::vector<int> coms;
  std::stringstream in(Env("BRX_LINE_COMS"));
  for (std::string part; std::getline(in, part, ',');) coms.push_back(std::atoi(part.c_str()));
  return coms;
}

// The log of the target on COM<com> of BRX_LINE_COMS (Linux path).
std::string LineLog(int com) { return Env("BRX_LINE_DIR") + "/line" + std::to_string(com) + ".jsonl"; }

class Production : public CFlashTest {
 protected:
  void SetUp() override {
    ASSERT_GT(target.Com(), 0) << "run inside vtarget (BRX_VTARGET_COM unset)";
    ASSERT_LE(target.Com(), 25) << "Brennix lists COM1 to COM25";
    StartCase("brx-prod");
    logPath = work + "line.csv";
  }

  std::string Port(int com) const { return "-p" + std::to_string(com); }

  // Runs a copy to its end, watching that it never shows a box; returns its exit code and
  // leaves its console output in `console`.
  int RunToEnd(const std::string& args, std::string& console, DWORD timeoutMs = kRunMs) {
    const std::string out = work + "console.txt";
    CTestProcess brennix;
    brennix.SetOutputFile(out);
    brennix.Start(BrennixExe(), args, work);
    bool boxSeen = false;
    std::string boxes;
    EXPECT_TRUE(WaitUntil(
        [&] {
          for (HWND box : brennix.MessageBoxes()) {
            boxSeen = true;
            boxes += DescribeBox(ReadMessageBox(box)) + "\n";
            PostClose(box);
          }
          return !brennix.IsRunning();
        },
        timeoutMs, "the unattended program to end"));
    EXPECT_FALSE(boxSeen) << "an unattended run showed boxes:\n" << boxes;
    DWORD code = 0;
    EXPECT_TRUE(brennix.WaitForExit(kWaitMs, &code));
    console = ReadText(out);
    return static_cast<int>(code);
  }

  std::string logPath;
};

// Unattended runs: no box ever, the console says what each box would have said and how each
// item and the run ended, the log has one line per item and run (and per box), and the exit
// code tells the outcome, also when the run could not start at all.
TEST_F(Production, UnattendedRunsNeverWaitForAPerson) {
  const Firmware small = MakeFirmware("small.hex", 0xA000, 500, 81);
  const Firmware big = MakeFirmware("big.hex", 0xA400, 2500, 82);  // three blocks of 1024
  const Firmware after = MakeFirmware("after.hex", 0xB000, 300, 83);
  const Firmware overlap = MakeFirmware("overlap.hex", 0xA100, 64, 84);
  for (const Firmware* f : {&small, &big, &after, &overlap}) f->Write(work);
  const int freePort = FreeComPort();  // nothing answers to it
  ASSERT_NE(freePort, 0);

  struct Case {
    const char* what;
    std::vector<std::string> files;
    std::string config;
    int port;
    int exitCode;
    std::vector<std::string> results;   // item lines: file and result, in order
    std::string runResult;
    std::vector<std::string> console;   // lines the console must show
    size_t images;                      // images the target logs
    // Bytes are image bytes the target acknowledged: a file's data and 21 bytes of header and
    // records.
  };
  const std::string title = "Brennix COM" + std::to_string(target.Com()) + ": ";
  const Case cases[] = {
      {"every item flashed", {"File=small.hex", "File=big.hex", "File=after.hex"}, "",
       target.Com(), kExitOk,
       {"small.hex success", "big.hex success", "after.hex success"}, "success",
       {title + "small.hex: success, 521 bytes (target: Flash success)",
        title + "run success, 3 items, 3363 bytes, exit code 0"},
       3},
      {"the target cancels an item", {"File=small.hex", "File=big.hex", "File=after.hex"},
       "cancel-at=2 cancel-text=Flash\\sis\\swrite\\sprotected", target.Com(), kExitTransfer,
       {"small.hex success", "big.hex failed", "after.hex success"}, "failed",
       {title + "Error: The following error occured: Flash is write protected. File being "
                "downloaded:big.hex Flash download operation aborted.",
        title + "big.hex: failed, 1024 bytes (target: Flash is write protected)",
        title + "run failed, 3 items, 1866 bytes, exit code 6"},
       3},
      {"conflicts, answered No", {"File=small.hex", "File=overlap.hex"}, "", target.Com(),
       kExitNotStarted, {}, "failed",
       {title + "There are conflicts in the hex files. Are you sure you want to flash the target?",
        title + "run failed, 0 items, 0 bytes, exit code 3"},
       0},
      {"a port nobody answers", {"File=small.hex"}, "", freePort, kExitPort, {}, "failed",
       {"Brennix COM" + std::to_string(freePort) + ": Error: The following error occured: Unable "
        "to open the specified port. Ensure that no other application or device driver is using it..",
        "exit code 4"},
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    DeleteFileA(logPath.c_str());
    WriteFileBytes(work + "KVT.inf", Description(c.files));
    ASSERT_TRUE(target.Configure(c.config));
    const size_t mark = target.LogMark();
    std::string console;
    const int code = RunToEnd(Port(c.port) + " -u -g -x -y0 -lline.csv", console);
    EXPECT_EQ(code, c.exitCode) << console;
    for (const std::string& line : c.console) EXPECT_EQ(CountLines(console, line), 1) << line << "\nin:\n" << console;

    const Log log = ReadLog(logPath);
    ASSERT_TRUE(log.whole);
    EXPECT_EQ(log.header, "time,record,port,baud,description,file,mode,image_bytes,blocks,retries,"
                          "seconds,bytes_per_second,result,target_line,exit_code,message");
    std::vector<std::string> items;
    for (const auto& row : Rows(log, kRecord, "item")) items.push_back(row[kFile] + " " + row[kResult]);
    EXPECT_EQ(items, c.results);
    const auto runs = Rows(log, kRecord, "run");
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_EQ(runs[0][kResult], c.runResult);
    EXPECT_EQ(runs[0][kExitCode], std::to_string(c.exitCode));
    EXPECT_EQ(runs[0][kPort], "COM" + std::to_string(c.port) + ":");
    EXPECT_EQ(runs[0][kDescription], work + "KVT.inf");
    for (const auto& row : log.rows) {
      ASSERT_EQ(row.size(), static_cast<size_t>(kLogColumns)) << "a line is not whole";
      EXPECT_TRUE(IsLocalTime(row[kTime])) << row[kTime];
    }
    // Every box the program did not show is a message line of the log as well.
    EXPECT_EQ(Rows(log, kRecord, "message").size(),
              static_cast<size_t>(c.exitCode == kExitOk ? 0 : 1));
    EXPECT_EQ(target.WaitForImages(mark, c.images).size(), c.images);
    if (c.exitCode == kExitTransfer) {
      const auto big = Rows(log, kFile, "big.hex");
      ASSERT_EQ(big.size(), 1u);
      EXPECT_EQ(big[0][kTargetLine], "Flash is write protected");
      EXPECT_EQ(big[0][kBlocks], "1");
    }
  }
}

// A line never hangs on a display that does not answer: -o bounds the wait for the handshake
// (exit 8 within the limit plus 2 s of the port's open), and an unattended run without -o
// waits 120 s by default (here with the link's second shortened to 10 ms, so 1.2 s). The run's
// other items are not tried, and the log's message column says which limit passed.
TEST_F(Production, ATargetThatNeverAnswersEndsTheRunAtItsLimit) {
  const Firmware first = MakeFirmware("first.hex", 0xA000, 500, 91);
  const Firmware second = MakeFirmware("second.hex", 0xB000, 300, 92);
  for (const Firmware* f : {&first, &second}) f->Write(work);
  WriteFileBytes(work + "KVT.inf", Description({"File=first.hex", "File=second.hex"}));
  ASSERT_TRUE(target.Configure("no-announce=1"));

  const struct {
    const char* what;
    const char* options;
    const char* linkSecondMs;  // nullptr: as shipped
    int limitSeconds;
    DWORD limitMs;  // the limit in real time
  } cases[] = {
      {"-o2", " -o2", nullptr, 2, 2000},
      {"the unattended default", "", "10", 120, 1200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    DeleteFileA(logPath.c_str());
    SetEnvironmentVariableA("BRX_LINK_SECOND_MS", c.linkSecondMs);
    const std::string out = work + "console.txt";
    CTestProcess brennix;
    brennix.SetOutputFile(out);
    brennix.Start(BrennixExe(), Port(target.Com()) + " -u -g -x -y0 -lline.csv" + c.options,
                  work);
    ASSERT_TRUE(WaitUntil([&] { return target.PortOpen() || !brennix.IsRunning(); }, kRunMs,
                          "the port to open"));
    const ULONGLONG openedAt = GetTickCount64();
    DWORD code = 0;
    ASSERT_TRUE(brennix.WaitForExit(kRunMs, &code));
    const ULONGLONG ms = GetTickCount64() - openedAt;
    SetEnvironmentVariableA("BRX_LINK_SECOND_MS", nullptr);
    std::printf("%s: ended %llu ms after the port opened\n", c.what,
                static_cast<unsigned long long>(ms));
    EXPECT_EQ(static_cast<int>(code), kExitNoAnswer) << ReadText(out);
    EXPECT_LE(ms, c.limitMs + 2000);

    const std::string message = "The target did not answer within " +
                                std::to_string(c.limitSeconds) + " s";
    const Log log = ReadLog(logPath);
    const auto items = Rows(log, kRecord, "item");
    ASSERT_EQ(items.size(), 1u) << "the second item was tried";
    EXPECT_EQ(items[0][kFile], "first.hex");
    EXPECT_EQ(items[0][kResult], "failed");
    EXPECT_NE(items[0][kMessage].find(message), std::string::npos) << items[0][kMessage];
    const auto runs = Rows(log, kRecord, "run");
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_EQ(runs[0][kExitCode], "8");
  }
}

// A log that cannot be written is said once, and the runs go on as if there were none.
TEST_F(Production, ALogThatCannotBeWrittenIsReportedOnce) {
  const Firmware one = MakeFirmware("one.hex", 0xB800, 200, 85);
  const Firmware two = MakeFirmware("two.hex", 0xBC00, 200, 86);
  for (const Firmware* f : {&one, &two}) f->Write(work);
  WriteFileBytes(work + "KVT.inf", Description({"File=one.hex", "File=two.hex"}));
  const size_t mark = target.LogMark();
  std::string console;
  EXPECT_EQ(RunToEnd(Port(target.Com()) + " -u -g -x -y0 -l\"no such folder\\line.csv\"", console), kExitOk)
      << console;
  EXPECT_EQ(CountLines(console, "The production log cannot be written: " + work + "no such folder\\line.csv"), 1)
      << console;
  EXPECT_EQ(CountLines(console, "run success, 2 items"), 1) << console;
  EXPECT_EQ(target.WaitForImages(mark, 2).size(), 2u);
}

// Four copies side by side, each flashing its own display over and over (continuous mode,
// unattended), append to one production log. Every line each copy reported on its console is
// in the log, whole, and the header is there once. The titles show which port each copy
// drives and its runs passed and failed.
TEST_F(Production, FourCopiesShareOneLog) {
  std::vector<int> coms = {target.Com()};
  for (int com : LineComs()) coms.push_back(com);
  ASSERT_EQ(coms.size(), 4u) << "BRX_LINE_COMS must name three more targets";
  for (int com : coms) ASSERT_LE(com, 25);
  const Firmware a = MakeFirmware("a.hex", 0xC000, 1500, 91);
  const Firmware b = MakeFirmware("b.hex", 0xC800, 700, 92);
  for (const Firmware* f : {&a, &b}) f->Write(work);
  WriteFileBytes(work + "KVT.inf", Description({"File=a.hex", "File=b.hex"}));

  const size_t mark = target.LogMark();
  std::vector<size_t> lineMarks;
  for (int i = 1; i < 4; ++i) lineMarks.push_back(ReadText(WinPath(LineLog(coms[i]))).size());
  CTestProcess copies[4];
  HWND windows[4] = {};
  for (int i = 0; i < 4; ++i) {
    copies[i].SetOutputFile(work + "console" + std::to_string(i) + ".txt");
    copies[i].Start(BrennixExe(), Port(coms[i]) + " -u -t -g -y0 -r0 -lline.csv", work);
  }
  const int kRuns = 12;
  for (int i = 0; i < 4; ++i) {
    windows[i] = copies[i].WaitForMainDialog(kTitle, kWaitMs);
    ASSERT_TRUE(windows[i]) << DescribeWindows(copies[i].Id());
  }
  // Each copy has passed kRuns runs: its title says so.
  for (int i = 0; i < 4; ++i) {
    const std::string prefix = std::string(kTitle) + " - COM" + std::to_string(coms[i]) + ": passed ";
    EXPECT_TRUE(WaitUntil(
        [&] {
          const std::string t = Text(windows[i]);
          return t.compare(0, prefix.size(), prefix) == 0 && std::atoi(t.c_str() + prefix.size()) >= kRuns;
        },
        kRunMs, "copy " + std::to_string(i) + " to pass " + std::to_string(kRuns) + " runs",
        [&] { return Text(windows[i]); }));
    EXPECT_NE(Text(windows[i]).find(", failed 0"), std::string::npos) << Text(windows[i]);
  }
  for (int i = 0; i < 4; ++i) PostClose(windows[i]);
  for (int i = 0; i < 4; ++i) ExpectExit(copies[i], kExitCancelled);

  const Log log = ReadLog(logPath);
  ASSERT_TRUE(log.whole);
  EXPECT_EQ(log.header.compare(0, 12, "time,record,"), 0);
  for (size_t n = 0; n < log.rows.size(); ++n) {
    ASSERT_EQ(log.rows[n].size(), static_cast<size_t>(kLogColumns)) << "line " << n + 2 << ": " << log.lines[n];
    ASSERT_TRUE(IsLocalTime(log.rows[n][kTime])) << "line " << n + 2 << ": " << log.lines[n];
  }
  for (int i = 0; i < 4; ++i) {
    SCOPED_TRACE("copy on COM" + std::to_string(coms[i]));
    const std::string console = ReadText(work + "console" + std::to_string(i) + ".txt");
    const std::string port = "COM" + std::to_string(coms[i]) + ":";
    std::map<std::string, int> logged;
    for (const auto& row : Rows(log, kPort, port)) ++logged[row[kRecord] + " " + row[kResult]];
    const std::string prefix = "Brennix " + port + " ";
    EXPECT_GE(logged["run success"], kRuns);
    EXPECT_EQ(logged["run success"], CountLines(console, prefix + "run success"));
    EXPECT_EQ(logged["item success"], CountLines(console, ": success, "));
    // The cancelled run passed its first item when it was closed during the second.
    EXPECT_EQ(logged["item success"], 2 * logged["run success"] + CountLines(console, "b.hex: cancelled"));
    EXPECT_EQ(logged["item cancelled"], 1);
    // Closed in the middle of a run: the last run is the cancelled one.
    EXPECT_EQ(logged["run cancelled"], 1);
    EXPECT_EQ(logged["run failed"] + logged["item failed"], 0);
    const auto runs = Rows(log, kPort, port);
    EXPECT_EQ(runs.back()[kRecord], "run");
    EXPECT_EQ(runs.back()[kExitCode], "7");
  }
  // Every display got exact images.
  for (int i = 0; i < 4; ++i) {
    SCOPED_TRACE("target on COM" + std::to_string(coms[i]));
    const std::vector<TargetImage> images =
        i == 0 ? target.ImagesSince(mark) : ImagesSince(LineLog(coms[i]), lineMarks[i - 1]);
    int exact = 0;
    for (const TargetImage& image : images) {
      if (image.result != "Flash success") continue;
      ASSERT_EQ(image.segments.size(), 1u) << image.json;
      const Firmware& fw = image.segments[0].first == a.base ? a : b;
      EXPECT_TRUE(ReadWholeFile(image.file) == fw.Image(kWrite)) << image.json;
      ++exact;
    }
    EXPECT_GE(exact, 2 * kRuns);
  }
}

// During a transfer on a paced line the title shows the rate and the time left of the item
// and of the run; it keeps the program's title at its start, so copies still find each other.
TEST_F(Production, TitleShowsRateAndTimeLeft) {
  const Firmware first = MakeFirmware("first.hex", 0xD000, 6000, 95);
  const Firmware second = MakeFirmware("second.hex", 0xE800, 6000, 96);
  for (const Firmware* f : {&first, &second}) f->Write(work);
  WriteFileBytes(work + "KVT.inf", Description({"File=first.hex", "File=second.hex"}));
  ASSERT_TRUE(target.Configure("baud=57600"));
  CTestProcess brennix;
  brennix.Start(BrennixExe(), Port(target.Com()) + " -t -r0 -b57600", work);
  HWND dialog = brennix.WaitForMainDialog(kTitle, kWaitMs);
  ASSERT_TRUE(dialog);
  const std::string port = std::string(kTitle) + " - COM" + std::to_string(target.Com()) + ":";
  EXPECT_EQ(Text(dialog), port + " passed 0, failed 0");
  Click(Item(dialog, IDC_FLASH_BUTTON));
  // 57600 baud moves about 5600 bytes a second: the first item still has most of a second to
  // go when the title shows its rate, and the run more than the second item's 6000 bytes.
  std::string shown;
  ASSERT_TRUE(WaitUntil(
      [&] {
        shown = Text(dialog);
        return shown.find(" kB/s, item ") != std::string::npos &&
               Text(Item(dialog, IDC_STATUS_TEXT)) == "Downloading: first.hex";
      },
      kRunMs, "the rate in the title", [&] { return shown; }));
  // For a person to look at: the title while it shows the rate.
  SaveWindowPng(dialog, TestBinaryFolder() + "brennix_title_status.png");
  const std::string counters = port + " passed 0, failed 0 - ";
  ASSERT_EQ(shown.compare(0, counters.size(), counters), 0) << shown;
  const double rate = std::atof(shown.c_str() + counters.size());
  EXPECT_GT(rate, 3.0) << shown;
  EXPECT_LT(rate, 6.0) << shown;
  const size_t runAt = shown.find(", run ");
  ASSERT_NE(runAt, std::string::npos) << shown;
  // "run M:SS left": at least the whole second item (over a second) is still to come.
  const int runMinutes = std::atoi(shown.c_str() + runAt + 6);
  const int runSeconds = std::atoi(shown.c_str() + shown.find(':', runAt) + 1);
  EXPECT_GE(runMinutes * 60 + runSeconds, 1) << shown;
  // After a run the counters move on and the rate goes.
  EXPECT_TRUE(WaitUntil([&] { return Text(dialog).find("passed 1,") != std::string::npos; }, kRunMs,
                        "the first run to pass", [&] { return Text(dialog); }));
  Click(Item(dialog, IDC_FLASH_BUTTON));
  EXPECT_TRUE(WaitUntil([&] { return Idle(dialog, "Flash"); }, kCancelMs, "the idle dialog"));
  EXPECT_TRUE(WaitUntil([&] { return Text(dialog).find("kB/s") == std::string::npos; }, kWaitMs,
                        "the rate to go", [&] { return Text(dialog); }));
  CloseAndExpect(brennix, kExitCancelled);
}

// The pre-flight plan prints every item with its image, checks the kit as a run would and
// says with its exit code whether it is ready; it opens no window and no port.
TEST_F(Production, PlanChecksTheKitWithoutOpeningAPort) {
  const Firmware boot = MakeFirmware("boot.hex", 0x1000, 300, 97);
  const Firmware app = MakeFirmware("app.hex", 0x20000, 2000, 98);
  const Firmware clash = MakeFirmware("clash.hex", 0x1100, 16, 99);
  for (const Firmware* f : {&boot, &app, &clash}) f->Write(work);

  // Ready: every line of the plan, the image size and CRC computed here from the file.
  WriteFileBytes(work + "KVT.inf", Description({"File=boot.hex", "File=app.hex"}));
  const size_t mark = target.LogMark();
  std::string console;
  EXPECT_EQ(RunToEnd(Port(target.Com()) + " -n -b57600", console), kExitOk) << console;
  const Bytes bootImage = boot.Image(kWrite), appImage = app.Image(kWrite | kLinear);
  char expected[160];
  std::snprintf(expected, sizeof expected,
                "item 1: flags 0x04  file boot.hex  ranges 00001000-0000112C  image %u bytes  crc 0x%04X",
                static_cast<unsigned>(bootImage.size()), Crc16Modbus(bootImage));
  EXPECT_EQ(CountLines(console, expected), 1) << expected << "\nin:\n" << console;
  std::snprintf(expected, sizeof expected,
                "item 2: flags 0x04 (image 0x44, linear addresses)  file app.hex  ranges 00020000-000207D0  "
                "image %u bytes  crc 0x%04X",
                static_cast<unsigned>(appImage.size()), Crc16Modbus(appImage));
  EXPECT_EQ(CountLines(console, expected), 1) << expected << "\nin:\n" << console;
  EXPECT_EQ(CountLines(console, "57600 baud"), 2) << console;
  EXPECT_EQ(CountLines(console, "Ready to flash."), 1) << console;
  EXPECT_EQ(CountLines(console, "waits: handshake no limit, result line 3000 s"), 1) << console;

  // The waits a run would grant the target: -o, or the unattended default; a bad -o is refused.
  EXPECT_EQ(RunToEnd(Port(target.Com()) + " -n -u", console), kExitOk) << console;
  EXPECT_EQ(CountLines(console, "waits: handshake 120 s, result line 3000 s (unattended default)"), 1)
      << console;
  EXPECT_EQ(RunToEnd(Port(target.Com()) + " -n -o45", console), kExitOk) << console;
  EXPECT_EQ(CountLines(console, "waits: handshake 45 s, result line 45 s (-o)"), 1) << console;
  EXPECT_EQ(RunToEnd(Port(target.Com()) + " -n -o0", console), kExitNotStarted) << console;
  EXPECT_EQ(CountLines(console, "-o takes a whole number of seconds"), 1) << console;

  // A conflict and a missing file: both named, and the run would not start.
  WriteFileBytes(work + "KVT.inf", Description({"File=boot.hex", "File=clash.hex", "File=gone.hex"}));
  EXPECT_EQ(RunToEnd(Port(target.Com()) + " -n", console), kExitNotStarted) << console;
  EXPECT_GE(CountLines(console, "conflict: "), 1) << console;
  EXPECT_EQ(CountLines(console, "missing: gone.hex"), 1) << console;
  EXPECT_EQ(CountLines(console, "Not ready: "), 1) << console;
  // The target never saw its port opened, and the plan wrote no settings.
  EXPECT_TRUE(target.ImagesSince(mark).empty());
  EXPECT_FALSE(ReadRegString(kBrennixKey, "Com Port").has_value());
  EXPECT_FALSE(ReadRegString(kBrennixKey, "Last Flash INF File").has_value());
}

}  // namespace
