// Flash runs of Brennix.exe against the virtual target (tools/vtarget), driven from outside: the
// window is worked by control id and message, every message box is found, read and answered,
// and what reached the target is read back from the target itself: its JSON line per image, the
// image exactly as received, and its flash memory.
//
// The binary runs inside `vtarget --com=A --control-com=B --save-dir=... --log=L --flash=F --
// wine flash_run_test.exe`. BRX_VTARGET_COM is the port Brennix opens (-pA), BRX_VTARGET_CTL
// the control port on which each case configures the target before a run opens the port,
// BRX_VTARGET_LOG and BRX_VTARGET_FLASH the target's log and flash file (Linux paths, read
// through drive Z:). The flash file outlives a run of this binary, so every case writes before
// it verifies and keeps to address ranges of its own.
#include <gtest/gtest.h>
#include <windows.h>
#include <commctrl.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "brennix/dialog/resource.h"
#include "brennix/dialog/tests/driver/gui_driver.h"
#include "brennix/dialog/tests/driver/remote_list_view.h"
#include "brennix/dialog/tests/driver/test_registry.h"
#include "brennix/dialog/tests/flash_test_kit.h"

using namespace drv;
using namespace flashkit;

namespace {

// Row icons of the file list.
constexpr int kSkippedIcon = 3, kMissingIcon = 4;
constexpr char kConflicts[] =
    "There are conflicts in the hex files. Are\nyou sure you want to flash the target?";
constexpr char kPortFailed[] =
    "Unable to open the specified port. Ensure that\n no other application or device driver is "
    "using it.";

// What the target must have logged for one image of a run.
struct ExpectedImage {
  const Firmware* file;
  uint8_t flags;  // as the description gives them; 40h is added for a linear file
  std::string result;
};

// Every image of the run, in order, with its flags, result line, load address and length, and
// the image as received equal to the one built here from the file.
void ExpectImages(const std::vector<TargetImage>& actual, const std::vector<ExpectedImage>& expected) {
  std::string log;
  for (const TargetImage& image : actual) log += image.json + "\n";
  ASSERT_EQ(actual.size(), expected.size()) << "images logged by the target:\n" << log;
  for (size_t i = 0; i < expected.size(); ++i) {
    SCOPED_TRACE("image " + std::to_string(i) + " (" + expected[i].file->name + "): " + actual[i].json);
    const Firmware& fw = *expected[i].file;
    const Bytes image = fw.Image(expected[i].flags);
    EXPECT_EQ(actual[i].flags, FlagsText(image[0]));
    EXPECT_EQ(actual[i].result, expected[i].result);
    const std::vector<std::pair<uint32_t, uint32_t>> segments = {{fw.base, static_cast<uint32_t>(fw.data.size())}};
    EXPECT_EQ(actual[i].segments, segments);
    EXPECT_TRUE(ReadWholeFile(actual[i].file) == image) << "the image received differs from the file's";
  }
}

// ---- Message boxes ----------------------------------------------------------------------------

struct ExpectedBox {
  std::string caption;
  std::string text;
  BoxIcon icon;
  std::vector<int> buttons;
  int answer;
};

// The error box of a run: `message` (the target's line, or a text of the program's own) in
// its frame, or the unknown error without one; the item's name as described once an item was
// started.
ExpectedBox RunError(const std::string& message, const std::string& fileName = "") {
  std::string text = message.empty() ? std::string("An unknown error occured.")
                                     : "The following error occured:\n\n" + message + ".";
  if (!fileName.empty()) text += "\n\nFile being downloaded:" + fileName;
  return {"Error", text + "\n\nFlash download operation aborted.", BoxIcon::Exclamation, {IDOK}, IDOK};
}
ExpectedBox Completed(bool verify) {
  return {"Brennix",
          verify ? "Verification Completed Sucessfully!\nNo Differences Found" : "Flash Completed!",
          BoxIcon::Asterisk, {IDOK}, IDOK};
}
ExpectedBox Notice(const std::string& text) { return {"Brennix", text, BoxIcon::None, {IDOK}, IDOK}; }
ExpectedBox ConflictsQuestion(int answer) {
  return {"Brennix", kConflicts, BoxIcon::None, {IDYES, IDNO}, answer};
}

std::vector<std::string> Describe(const std::vector<ExpectedBox>& boxes) {
  std::vector<std::string> d;
  for (const ExpectedBox& b : boxes) d.push_back(DescribeBox(b.caption, b.icon, b.buttons, b.text));
  return d;
}

// Answers the boxes of a run as `expected` says, in order, until `done` holds with no box open
// (or the program ended); returns the boxes seen, described as Describe does.
std::vector<std::string> AnswerBoxes(CTestProcess& process, const std::vector<ExpectedBox>& expected,
                                     const std::function<bool()>& done, DWORD timeoutMs = kRunMs) {
  return AnswerEachBox(
      process, [&](size_t seen) { return seen >= expected.size() && done(); },
      [&](const CMessageBoxInfo& box, size_t index) {
        int answer = index < expected.size() ? expected[index].answer : IDOK;
        bool offered = false;
        for (int b : box.buttons) offered = offered || b == answer;
        if (!offered) answer = box.buttons.empty() ? IDOK : box.buttons.back();
        return answer;
      },
      timeoutMs);
}

// ---- The fixture ------------------------------------------------------------------------------

class FlashRun : public CFlashTest {
 protected:
  void SetUp() override {
    ASSERT_GT(target.Com(), 0) << "run inside vtarget (BRX_VTARGET_COM unset)";
    // Brennix lists COM1 to COM25; a higher number would take the USB path.
    ASSERT_LE(target.Com(), 25) << "configure with a BRX_COM_BASE that gives this test a port up to 25";
    ASSERT_NE(std::getenv("BRX_VTARGET_LOG"), nullptr);
    ASSERT_NE(std::getenv("BRX_VTARGET_FLASH"), nullptr);
    StartCase("brx-run");
  }

  std::string Port() const { return "-p" + std::to_string(target.Com()); }

  void WriteKit(const std::vector<const Firmware*>& files, const std::string& description) {
    for (const Firmware* f : files) f->Write(work);
    WriteFileBytes(work + "KVT.inf", description);
  }

  // Starts a copy in the kit's folder and waits for its idle window.
  HWND Start(CTestProcess& process, const std::string& args) {
    process.Start(BrennixExe(), args, work);
    HWND dialog = process.WaitForMainDialog(kTitle, kWaitMs);
    EXPECT_TRUE(dialog) << DescribeWindows(process.Id());
    return dialog;
  }

  // Clicks the push button and answers the run's boxes until the dialog is idle again with
  // `caption`. The settings written at the start of every run mark that the click was handled.
  std::vector<std::string> RunByClick(CTestProcess& process, const std::vector<ExpectedBox>& boxes,
                                      const std::string& caption = "Flash") {
    HWND dialog = process.MainDialog();
    DeleteRegValue(kBrennixKey, "Connection");
    Click(Item(dialog, IDC_FLASH_BUTTON));
    return AnswerBoxes(process, boxes, [&] {
      return ReadRegString(kBrennixKey, "Connection").has_value() && Idle(dialog, caption) &&
             SettledWithoutBox(process);
    });
  }

  // A program that was asked to close when its run ends (-x) but whose run did not start is
  // still open: a click posted now is handled, which it would not be had a WM_CLOSE been posted
  // before it. Then Close ends it with `exitCode`.
  void ExpectOpenThenClose(CTestProcess& process, int exitCode) {
    HWND dialog = process.WaitForMainDialog(kTitle, kWaitMs);
    ASSERT_TRUE(dialog) << "the program closed although its run did not start";
    ASSERT_TRUE(WaitUntil([&] { return Idle(dialog, "Flash"); }, kWaitMs, "the idle dialog"));
    HWND notify = Item(dialog, IDC_NOTIFY);
    const int before = CheckState(notify);
    Click(notify);
    EXPECT_TRUE(WaitUntil([&] { return !process.IsRunning() || CheckState(notify) != before; },
                          kWaitMs, "the click on Notify"));
    ASSERT_TRUE(process.IsRunning()) << "the program closed although its run did not start";
    CloseAndExpect(process, exitCode);
  }

  static int Number(HWND control) { return std::atoi(Text(control).c_str()); }
};

// -g -x: a kit of HEX files, one above 64 KiB and one named only by a ResetFile line, goes to
// the target in description order with the flags the description asks for; the flash holds the
// files' bytes; the settings are saved; Notify shows the completion box; the program closes
// with 0.
TEST_F(FlashRun, FlashesTheKitAndClosesWhenDone) {
  const Firmware boot = MakeFirmware("boot.hex", 0x1000, 3000, 1);
  const Firmware reset = MakeFirmware("rst.hex", 0x9000, 100, 2);
  const Firmware high = MakeFirmware("Main.HEX", 0x10000, 1500, 3);
  WriteKit({&boot, &reset, &high},
           Description({"File=boot.hex", "ResetFile=rst.hex", "File=Main.HEX"},
                       {"FlashWrite=Enable", "Reset=Enable"}));
  SetRegString(kBrennixKey, "Notify On Complete", "true");
  const size_t mark = target.LogMark();

  CTestProcess brennix;
  brennix.Start(BrennixExe(), Port() + " -g -x -y0", work);
  EXPECT_EQ(AnswerBoxes(brennix, {Completed(false)}, [] { return false; }),
            Describe({Completed(false)}));
  ExpectExit(brennix, kExitOk);

  ExpectImages(target.WaitForImages(mark, 3),
               {{&boot, kFlashWrite | kWrite, "Flash success"},
                {&reset, kFlashWrite | kWrite | kReset, "Flash success"},
                {&high, kFlashWrite | kWrite | kReset, "Flash success"}});
  for (const Firmware* fw : {&boot, &reset, &high})
    EXPECT_TRUE(target.Flash(fw->base, fw->data.size()) == fw->data) << fw->name << " in the flash";

  const std::pair<const char*, std::string> settings[] = {
      {"Connection", "Serial"},          {"Verify Only", "false"},
      {"Notify On Complete", "true"},    {"Continuous Mode", "false"},
      {"Reset Time", "3000"},            {"Com Port", "COM" + std::to_string(target.Com()) + ":"},
      {"Baud Rate", "115200"}};
  for (const auto& [name, value] : settings)
    EXPECT_EQ(ReadRegString(kBrennixKey, name).value_or("<missing>"), value) << name;
}

// The three modes put their flags on the wire and the target acts on them: Flash writes (and
// verifies a VerifyFile), Verify compares, Erase clears; each run ends idle with the mode's
// caption and its completion box. A Verify against erased flash fails on two items: each shows
// the target's line for its own file, the item between them is still sent, no completion box
// follows, and the program ends with -1.
TEST_F(FlashRun, ModesPutTheirFlagsOnTheWire) {
  const Firmware a = MakeFirmware("a.hex", 0x20000, 2500, 11);
  const Firmware blank{"blank.hex", 0x2800, Bytes(300, 0xFF)};  // verifies against erased flash
  const Firmware b = MakeFirmware("b.hex", 0x3000, 700, 12);
  WriteKit({&a, &blank, &b}, Description({"File=a.hex", "VerifyFile=blank.hex", "File=b.hex"}));
  SetRegString(kBrennixKey, "Notify On Complete", "true");

  struct Case {
    int modeButton;
    const char* caption;
    uint8_t flags[3];
    std::string results[3];
    std::vector<ExpectedBox> boxes;
    bool dataInFlash;  // else erased
  };
  const Case cases[] = {
      {IDC_MODE_FLASH, "Flash", {kWrite, kWrite | kVerify, kWrite},
       {"Flash success", "Verify success", "Flash success"}, {Completed(false)}, true},
      {IDC_MODE_VERIFY, "Verify", {kWrite | kVerify, kWrite | kVerify, kWrite | kVerify},
       {"Verify success", "Verify success", "Verify success"}, {Completed(true)}, true},
      {IDC_MODE_ERASE, "Erase", {kWrite | kErase, kWrite | kErase, kWrite | kErase},
       {"Erase success", "Erase success", "Erase success"}, {Completed(false)}, false},
      {IDC_MODE_VERIFY, "Verify", {kWrite | kVerify, kWrite | kVerify, kWrite | kVerify},
       {a.VerifyErrorOnErased(), "Verify success", b.VerifyErrorOnErased()},
       {RunError(a.VerifyErrorOnErased(), "a.hex"), RunError(b.VerifyErrorOnErased(), "b.hex")},
       false},
  };
  CTestProcess brennix;
  HWND dialog = Start(brennix, Port());
  ASSERT_TRUE(dialog);
  ASSERT_EQ(CheckState(Item(dialog, IDC_RESET_AFTER_DOWNLOAD)), BST_UNCHECKED);
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE("run " + std::to_string(n++) + " in " + c.caption + " mode");
    Click(Item(dialog, c.modeButton));
    ASSERT_TRUE(WaitForText(Item(dialog, IDC_FLASH_BUTTON), c.caption, kWaitMs));
    const size_t mark = target.LogMark();
    EXPECT_EQ(RunByClick(brennix, c.boxes, c.caption), Describe(c.boxes));
    ExpectImages(target.WaitForImages(mark, 3), {{&a, c.flags[0], c.results[0]},
                                                 {&blank, c.flags[1], c.results[1]},
                                                 {&b, c.flags[2], c.results[2]}});
    for (const Firmware* fw : {&a, &b}) {
      EXPECT_TRUE(target.Flash(fw->base, fw->data.size()) ==
                  (c.dataInFlash ? fw->data : Bytes(fw->data.size(), 0xFF)))
          << fw->name << " in the flash";
    }
    // Idle: the texts of the run are gone and the controls a run locks are back.
    ExpectIdleControls(dialog);
    for (int id : {IDC_FLASH_FILE, IDC_CHOOSE, IDC_CONTINUOUS, IDC_COM_PORT, IDC_BAUD_RATE})
      EXPECT_TRUE(IsEnabled(Item(dialog, id))) << "control " << id;
  }
  EXPECT_EQ(ReadRegString(kBrennixKey, "Verify Only").value_or("<missing>"), "true");
  CloseAndExpect(brennix, kExitResultLine);
}

// Rows the technician excluded (double-click) and files the list could not open are passed
// over; the last item of the description still carries the reset flag. With every row
// excluded an Erase run opens the port, sends nothing, shows nothing and ends idle.
TEST_F(FlashRun, PassesOverExcludedAndMissingFiles) {
  const Firmware a = MakeFirmware("a.hex", 0x4000, 200, 21);
  const Firmware b = MakeFirmware("b.hex", 0x4400, 200, 22);
  // Named by an absolute path, which only the flash-time reader opens: listed as missing.
  const Firmware c = MakeFirmware(work + "c.hex", 0x4800, 200, 23);
  const Firmware d = MakeFirmware("d.hex", 0x4C00, 200, 24);
  for (const Firmware* f : {&a, &b, &d}) f->Write(work);
  WriteFileBytes(c.name, c.HexFile());
  WriteFileBytes(work + "KVT.inf", Description({"File=a.hex", "File=b.hex", "File=" + c.name, "File=d.hex"},
                                               {"Reset=Enable"}));
  CTestProcess brennix;
  HWND dialog = Start(brennix, Port());
  ASSERT_TRUE(dialog);
  HWND list = Item(dialog, IDC_FILE_LIST);
  ASSERT_EQ(ListViewItemCount(list), 4);
  ASSERT_EQ(ListViewItemImage(list, 2), kMissingIcon) << "the absolute name is listed as missing";
  ListViewDoubleClick(list, 1);
  ASSERT_TRUE(WaitUntil([&] { return ListViewItemImage(list, 1) == kSkippedIcon; }, kWaitMs, "b.hex skipped"));

  size_t mark = target.LogMark();
  EXPECT_EQ(RunByClick(brennix, {}), std::vector<std::string>{});
  ExpectImages(target.WaitForImages(mark, 2),
               {{&a, kWrite, "Flash success"}, {&d, kWrite | kReset, "Flash success"}});
  EXPECT_TRUE(WaitUntil([&] { return !target.PortOpen(); }, kWaitMs, "the port closed after the run"));

  ListViewDoubleClick(list, 0);
  ListViewDoubleClick(list, 3);
  ASSERT_TRUE(WaitUntil([&] { return ListViewItemImage(list, 0) == kSkippedIcon && ListViewItemImage(list, 3) == kSkippedIcon; },
                        kWaitMs, "a.hex and d.hex skipped"));
  Click(Item(dialog, IDC_MODE_ERASE));
  ASSERT_TRUE(WaitForText(Item(dialog, IDC_FLASH_BUTTON), "Erase", kWaitMs));
  const int images = target.ImageCount();
  mark = target.LogMark();
  EXPECT_EQ(RunByClick(brennix, {}, "Erase"), std::vector<std::string>{});
  EXPECT_TRUE(WaitUntil([&] { return target.PortOpen(); }, kWaitMs, "the port opened by the empty run"));
  EXPECT_EQ(target.ImageCount(), images);
  EXPECT_TRUE(target.ImagesSince(mark).empty());
  CloseAndExpect(brennix, kExitOk);
}

// A kit whose file list conflicts asks first. No: the settings are saved, nothing is sent, the
// program stays open despite -x and ends with 3. Yes: the run goes on and -x closes it with 0.
TEST_F(FlashRun, ConflictsQuestionDecides) {
  const Firmware t = MakeFirmware("t.hex", 0x5000, 400, 31);
  WriteKit({&t}, Description({"File=t.hex", "VerifyFile=t.hex"}));
  for (int answer : {IDNO, IDYES}) {
    SCOPED_TRACE(answer == IDNO ? "answer No" : "answer Yes");
    DeleteRegKey(kBrennixKey);
    const size_t mark = target.LogMark();
    CTestProcess brennix;
    brennix.Start(BrennixExe(), Port() + " -b57600 -g -x -y0", work);
    const std::vector<ExpectedBox> boxes = {ConflictsQuestion(answer)};
    EXPECT_EQ(AnswerBoxes(brennix, boxes, [] { return true; }), Describe(boxes));
    if (answer == IDNO) {
      ExpectOpenThenClose(brennix, kExitNotStarted);
      const std::pair<const char*, std::string> settings[] = {
          {"Connection", "Serial"},       {"Verify Only", "false"},
          {"Notify On Complete", "false"}, {"Continuous Mode", "false"},
          {"Reset Time", "3000"},          {"Com Port", "COM" + std::to_string(target.Com()) + ":"},
          {"Baud Rate", "57600"}};
      for (const auto& [name, value] : settings)
        EXPECT_EQ(ReadRegString(kBrennixKey, name).value_or("<missing>"), value) << name;
      EXPECT_TRUE(target.ImagesSince(mark).empty());
    } else {
      ExpectExit(brennix, kExitOk);
      ExpectImages(target.WaitForImages(mark, 2),
                   {{&t, kWrite, "Flash success"}, {&t, kWrite | kVerify, "Verify success"}});
    }
  }
}

// Runs that cannot start or whose port cannot be opened: the exact boxes, nothing sent, the
// program idle and still open despite -x, and the exit code of the failure.
TEST_F(FlashRun, RunsThatCannotStart) {
  const Firmware a = MakeFirmware("a.hex", 0x6000, 100, 41);
  a.Write(work);
  WriteFileBytes(work + "empty.hex", "");
  WriteFileBytes(work + "bad.hex", ":10000000zz\r\n");
  const int freePort = FreeComPort();  // nothing answers to it
  ASSERT_NE(freePort, 0);

  struct Case {
    const char* what;
    std::string description;
    std::string port;
    std::vector<ExpectedBox> boxes;
    int exitCode;
  };
  const Case cases[] = {
      {"class not Firmware", Description({"File=a.hex"}, {}, "Class=Other"), Port(),
       {Notice("INF File Invalid")}, kExitNotStarted},
      {"no DownloadFiles entry", Description({"a.hex"}), Port(), {Notice("INF File Invalid")},
       kExitNotStarted},
      {"empty file", Description({"File=a.hex", "File=empty.hex"}), Port(),
       {{"Error", "File empty.hex is empty.", BoxIcon::Exclamation, {IDOK}, IDOK}, Notice("INF File Invalid")},
       kExitNotStarted},
      {"port nobody answers", Description({"File=a.hex"}), "-p" + std::to_string(freePort),
       {RunError(kPortFailed)}, kExitPort},
      {"USB", Description({"File=a.hex"}), "-p30",
       {RunError("Could not open USB device.", "a.hex")}, kExitPort},
      {"file that does not parse", Description({"File=bad.hex", "File=a.hex"}), Port(),
       {RunError("", "bad.hex")}, kExitFile},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    WriteFileBytes(work + "KVT.inf", c.description);
    const size_t mark = target.LogMark();
    CTestProcess brennix;
    brennix.Start(BrennixExe(), c.port + " -g -x -y0", work);
    EXPECT_EQ(AnswerBoxes(brennix, c.boxes, [] { return true; }), Describe(c.boxes));
    ExpectOpenThenClose(brennix, c.exitCode);
    EXPECT_TRUE(target.ImagesSince(mark).empty());
  }
}

// Transfers that fail: the error box names the target's line (or none) and the file; an item
// after the failure is still sent; no completion box although Notify is on; the exit code says
// the transfer failed.
TEST_F(FlashRun, FailedTransfersAreReportedAndTheRunGoesOn) {
  const Firmware small = MakeFirmware("small.hex", 0x7000, 500, 51);  // one block
  const Firmware big = MakeFirmware("big.hex", 0x7400, 2500, 52);     // three blocks
  const Firmware after = MakeFirmware("after.hex", 0x8000, 300, 53);
  for (const Firmware* f : {&small, &big, &after}) f->Write(work);
  SetRegString(kBrennixKey, "Notify On Complete", "true");

  struct Case {
    const char* config;
    const char* linkSecondMs;  // where the case waits out the link's time-outs
    bool itemAfter;            // the target restarts after its failure, so another item follows
    std::string line;          // the target's text in the box
    std::string logged;        // the failed image's log line; empty when none is logged
  };
  const Case cases[] = {
      {"cancel-at=2 cancel-text=Flash\\sis\\swrite\\sprotected", nullptr, true,
       "Flash is write protected", "cancelled by the target: Flash is write protected"},
      // Refused ten times and silent ten times: the target stays in the middle of the image
      // until the port is closed, so the failing item is the last.
      {"nak-block=2", nullptr, false, "", ""},
      {"silent-from=2", "20", false, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.config);
    std::vector<std::string> files = {"File=small.hex", "File=big.hex"};
    if (c.itemAfter) files.push_back("File=after.hex");
    WriteFileBytes(work + "KVT.inf", Description(files));
    ASSERT_TRUE(target.Configure(c.config));
    SetEnvironmentVariableA("BRX_LINK_SECOND_MS", c.linkSecondMs);
    const size_t mark = target.LogMark();
    CTestProcess brennix;
    brennix.Start(BrennixExe(), Port() + " -g -x -y0", work);
    const std::vector<ExpectedBox> boxes = {RunError(c.line, "big.hex")};
    EXPECT_EQ(AnswerBoxes(brennix, boxes, [] { return false; }), Describe(boxes));
    ExpectExit(brennix, kExitTransfer);

    std::vector<TargetImage> images = target.WaitForImages(mark, c.itemAfter ? 3 : 1);
    ASSERT_EQ(images.size(), c.itemAfter ? 3u : 1u);
    ExpectImages({images[0]}, {{&small, kWrite, "Flash success"}});
    if (c.itemAfter) {
      EXPECT_EQ(images[1].result, c.logged);
      ExpectImages({images[2]}, {{&after, kWrite, "Flash success"}});
    }
  }
}

// Cancel during a transfer on a paced line, at a block drawn from a printed seed: the dialog
// is idle again at once, the target saw the host's CAN part-way through the image, and the
// next run sends its image exactly.
TEST_F(FlashRun, CancelMidTransferThenRunAgain) {
  const char* seedText = std::getenv("BRX_FLASH_RUN_SEED");
  const unsigned seed = seedText ? static_cast<unsigned>(std::strtoul(seedText, nullptr, 10)) : GetTickCount();
  std::printf("cancel blocks drawn with seed %u (BRX_FLASH_RUN_SEED repeats them)\n", seed);
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 random(seed);

  // 33 blocks of 1024 bytes; at 115200 baud a block takes about 90 ms.
  Firmware big = MakeFirmware("big.hex", 0x30000, 33 * 1024 - 100, 61);
  const int total = static_cast<int>(big.Image(kWrite).size());
  WriteKit({&big}, Description({"File=big.hex"}));
  CTestProcess brennix;
  HWND dialog = Start(brennix, Port());
  ASSERT_TRUE(dialog);
  HWND bytes = Item(dialog, IDC_BYTES), percent = Item(dialog, IDC_PERCENT);

  for (int round = 0; round < 3; ++round) {
    const int cancelBlock = std::uniform_int_distribution<int>(2, 20)(random);
    SCOPED_TRACE("round " + std::to_string(round) + ", cancel after block " + std::to_string(cancelBlock - 1));
    ASSERT_TRUE(target.Configure("baud=115200"));
    size_t mark = target.LogMark();
    Click(Item(dialog, IDC_FLASH_BUTTON));
    int sent = 0;
    ASSERT_TRUE(WaitUntil([&] { return (sent = Number(bytes)) >= (cancelBlock - 1) * 1024; }, kRunMs,
                          "the blocks before the cancel", [&] { return Text(bytes); }));
    // During the run: the status names the file, percent follows the byte count, the controls
    // a run locks are locked, the push button cancels.
    int sentAgain = 0, shown = 0;
    ASSERT_TRUE(WaitUntil(
        [&] {
          sent = Number(bytes);
          shown = Number(percent);
          sentAgain = Number(bytes);
          return sent == sentAgain;
        },
        kWaitMs));
    EXPECT_EQ(shown, static_cast<int>(static_cast<int64_t>(sent) * 100 / total)) << sent << " bytes";
    EXPECT_EQ(Text(Item(dialog, IDC_STATUS_TEXT)), "Downloading: big.hex");
    EXPECT_FALSE(IsEnabled(Item(dialog, IDC_CLOSE)));
    EXPECT_FALSE(IsEnabled(Item(dialog, IDC_COM_PORT)));
    ASSERT_EQ(Text(Item(dialog, IDC_FLASH_BUTTON)), "Cancel");
    Click(Item(dialog, IDC_FLASH_BUTTON));
    EXPECT_TRUE(WaitUntil([&] { return Idle(dialog, "Flash"); }, kCancelMs, "the idle dialog after Cancel"));
    EXPECT_TRUE(SettledWithoutBox(brennix));
    EXPECT_EQ(Text(Item(dialog, IDC_STATUS_TEXT)), "");
    std::vector<TargetImage> images = target.WaitForImages(mark, 1);
    ASSERT_EQ(images.size(), 1u);
    EXPECT_EQ(images[0].result, "cancelled by the host");
    EXPECT_GE(images[0].blocks, cancelBlock - 1);
    EXPECT_LT(images[0].blocks, 33) << "the whole image went through before the cancel";

    // The next run, unpaced, with new content.
    big.data = Pattern(big.data.size(), 100 + round);
    big.Write(work);
    ASSERT_TRUE(target.Configure());
    mark = target.LogMark();
    EXPECT_EQ(RunByClick(brennix, {}), std::vector<std::string>{});
    ExpectImages(target.WaitForImages(mark, 1), {{&big, kWrite, "Flash success"}});
    EXPECT_TRUE(target.Flash(big.base, big.data.size()) == big.data);
  }
  CloseAndExpect(brennix, kExitCancelled);
}

// Continuous mode with a Reset Time of 0 runs again and again until Cancel.
TEST_F(FlashRun, ContinuousModeRepeatsUntilCancel) {
  const Firmware c = MakeFirmware("c.hex", 0x8800, 600, 71);
  WriteKit({&c}, Description({"File=c.hex"}));
  CTestProcess brennix;
  HWND dialog = Start(brennix, Port() + " -r0");
  ASSERT_TRUE(dialog);
  ASSERT_EQ(CheckState(Item(dialog, IDC_CONTINUOUS)), BST_CHECKED);
  const size_t mark = target.LogMark();
  Click(Item(dialog, IDC_FLASH_BUTTON));
  std::vector<TargetImage> images = target.WaitForImages(mark, 3);
  ASSERT_GE(images.size(), 3u);
  ExpectImages({images.begin(), images.begin() + 3}, {{&c, kWrite, "Flash success"},
                                                      {&c, kWrite, "Flash success"},
                                                      {&c, kWrite, "Flash success"}});
  EXPECT_TRUE(brennix.MessageBoxes().empty());
  Click(Item(dialog, IDC_FLASH_BUTTON));
  EXPECT_TRUE(WaitUntil([&] { return Idle(dialog, "Flash"); }, kCancelMs, "the idle dialog after Cancel"));
  EXPECT_TRUE(SettledWithoutBox(brennix));
  EXPECT_TRUE(IsEnabled(Item(dialog, IDC_RESET_TIME)));
  EXPECT_EQ(ReadRegString(kBrennixKey, "Reset Time").value_or("<missing>"), "0");
  EXPECT_EQ(ReadRegString(kBrennixKey, "Continuous Mode").value_or("<missing>"), "true");
  CloseAndExpect(brennix, kExitCancelled);
}

// Closing the window during a transfer ends the program within seconds, as cancelled.
TEST_F(FlashRun, ClosingDuringATransferEndsTheProgram) {
  const Firmware big = MakeFirmware("big.hex", 0x40000, 30000, 81);
  WriteKit({&big}, Description({"File=big.hex"}));
  ASSERT_TRUE(target.Configure("baud=115200"));
  CTestProcess brennix;
  HWND dialog = Start(brennix, Port());
  ASSERT_TRUE(dialog);
  Click(Item(dialog, IDC_FLASH_BUTTON));
  ASSERT_TRUE(WaitUntil([&] { return Number(Item(dialog, IDC_BYTES)) >= 1024; }, kRunMs, "the first block"));
  PostClose(dialog);
  ExpectExit(brennix, kExitCancelled, 5000);
  EXPECT_TRUE(WaitUntil([&] { return !target.PortOpen(); }, kWaitMs, "the port closed"));
}

// Only the first copy stores its COM port when a run starts; a second copy stores the other
// settings but not "Com Port".
TEST_F(FlashRun, SecondCopyDoesNotStoreItsPort) {
  const Firmware e = MakeFirmware("e.hex", 0x9400, 200, 91);
  WriteKit({&e}, Description({"File=e.hex"}));
  CTestProcess first, second;
  HWND one = Start(first, Port());
  ASSERT_TRUE(one);
  HWND two = Start(second, Port() + " -b57600");
  ASSERT_TRUE(two);

  size_t mark = target.LogMark();
  EXPECT_EQ(RunByClick(second, {}), std::vector<std::string>{});
  ExpectImages(target.WaitForImages(mark, 1), {{&e, kWrite, "Flash success"}});
  EXPECT_EQ(ReadRegString(kBrennixKey, "Com Port").value_or("<missing>"), "<missing>");
  EXPECT_EQ(ReadRegString(kBrennixKey, "Baud Rate").value_or("<missing>"), "57600");
  CloseAndExpect(second, kExitOk);

  mark = target.LogMark();
  EXPECT_EQ(RunByClick(first, {}), std::vector<std::string>{});
  ExpectImages(target.WaitForImages(mark, 1), {{&e, kWrite, "Flash success"}});
  EXPECT_EQ(ReadRegString(kBrennixKey, "Com Port").value_or("<missing>"),
            "COM" + std::to_string(target.Com()) + ":");
  EXPECT_EQ(ReadRegString(kBrennixKey, "Baud Rate").value_or("<missing>"), "115200");
  CloseAndExpect(first, kExitOk);
}

}  // namespace
