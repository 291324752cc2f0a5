// Self-test of the window driver: every operation is proved against the fixture program
// (fixture.cpp), which writes each notification it receives into its log control, so a test
// sees what reached the dialog's handlers.
#include <gtest/gtest.h>
#include <windows.h>
#include <commctrl.h>

#include <algorithm>
#include <fstream>
#include <iterator>

#include "brennix/dialog/tests/driver/fixture_ids.h"
#include "brennix/dialog/tests/driver/gui_driver.h"
#include "brennix/dialog/tests/driver/remote_list_view.h"
#include "brennix/dialog/tests/driver/screenshot.h"
#include "brennix/dialog/tests/driver/test_registry.h"

using namespace drv;

namespace {

// One timeout serves every wait in these tests: the dialog appearing, log growth, message boxes,
// file dialogs and process exit.
constexpr DWORD kWaitMs = 5000;

// The fixture executable is looked up beside the test binary, so both must be built into the same
// folder.
std::string FixturePath() { return BesideTestBinary(BRX_FIXTURE_EXE); }

// Starts the fixture and waits for its dialog.
HWND StartFixture(CTestProcess& process, const std::string& args = "") {
  process.Start(FixturePath(), args);
  HWND dlg = process.WaitForMainDialog(FX_TITLE, kWaitMs);
  // This check does not stop the test, and a null dialog is returned rather than thrown, so every
  // caller still has to ASSERT on the handle it gets back.
  EXPECT_TRUE(dlg) << DescribeWindows(process.Id());
  return dlg;
}

// The fixture keeps its notification log as the text of one control, with entries separated by
// '|'.
std::string Log(HWND dlg) { return Text(Item(dlg, FX_LOG)); }

// What the log gained after `before` (without the separator).
std::string LogSince(HWND dlg, const std::string& before) {
  std::string now = Log(dlg);
  // If the current log no longer starts with the snapshot, entries were removed or replaced. The
  // marker text then makes any equality check in LogGains fail and shows the whole log.
  if (now.compare(0, before.size(), before) != 0) return "(log rewritten: " + now + ")";
  now.erase(0, before.size());
  // The separator is stripped only when present, because the first entry of an empty log has none.
  // For example, before "IDOK" and now "IDOK|IDCANCEL" give "IDCANCEL".
  if (!now.empty() && now[0] == '|') now.erase(0, 1);
  return now;
}

// Waits until the log gained exactly `expected` after `before`.
testing::AssertionResult LogGains(HWND dlg, const std::string& before,
                                  const std::string& expected) {
  // The comparison is exact, so a missing, extra or late entry fails alike. The last lambda builds
  // the failure message from what the log actually gained.
  return WaitUntil([&] { return LogSince(dlg, before) == expected; }, kWaitMs,
                   "the log to gain \"" + expected + "\"",
                   [&] { return "it gained \"" + LogSince(dlg, before) + "\""; });
}

// The process behind `pid` has ended (or never existed).
bool ProcessEnded(DWORD pid) {
  HANDLE h = OpenProcess(SYNCHRONIZE, FALSE, pid);
  // A null handle counts as ended, so a pid that no longer names a process passes.
  if (!h) return true;
  // Waits up to kWaitMs for the process object to signal; a timeout gives false.
  bool ended = WaitForSingleObject(h, kWaitMs) == WAIT_OBJECT_0;
  CloseHandle(h);
  return ended;
}

TEST(GuiDriver, StartsWaitsForTheDialogAndReportsTheExitCode) {
  CTestProcess process;
  // The fixture is started with --exit=7, and the exit code read after closing its dialog must be
  // 7.
  HWND dlg = StartFixture(process, "--exit=7");
  ASSERT_TRUE(dlg);
  EXPECT_TRUE(process.WaitForInputIdle(kWaitMs));
  EXPECT_EQ(process.MainDialog(), dlg);
  EXPECT_EQ(Text(dlg), FX_TITLE);
  EXPECT_EQ(ProcessOfWindow(dlg), process.Id());
  EXPECT_TRUE(process.IsRunning());
  DWORD code = 0;
  // A zero timeout only polls: while the fixture runs, WaitForExit must report false at once.
  EXPECT_FALSE(process.WaitForExit(0, &code));

  PostClose(dlg);
  ASSERT_TRUE(process.WaitForExit(kWaitMs, &code));
  EXPECT_EQ(code, 7u);
  EXPECT_FALSE(process.IsRunning());
  // A program that has ended has no main dialog to wait for.
  EXPECT_EQ(process.WaitForMainDialog(FX_TITLE, 50), nullptr);

  // Destruction ends a program that still runs.
  DWORD pid = 0;
  {
    // The second process lives only in this block, so its destructor runs at the closing brace
    // before the pid is checked.
    CTestProcess second;
    ASSERT_TRUE(StartFixture(second));
    pid = second.Id();
  }
  EXPECT_TRUE(ProcessEnded(pid));

  CTestProcess missing;
  // Starting a missing executable throws instead of returning a failure.
  EXPECT_THROW(missing.Start(BesideTestBinary("no_such_program.exe")), CDriverError);
}

TEST(GuiDriver, ReadsAndWorksControlsById) {
  CTestProcess process;
  HWND dlg = StartFixture(process);
  ASSERT_TRUE(dlg);

  EXPECT_EQ(Text(Item(dlg, FX_ASK)), "&Ask...");
  // Item throws for an id that the dialog does not contain.
  EXPECT_THROW(Item(dlg, 4242), CDriverError);
  EXPECT_TRUE(IsVisible(Item(dlg, FX_ASK)));
  EXPECT_TRUE(IsEnabled(Item(dlg, FX_ASK)));
  EXPECT_FALSE(IsEnabled(Item(dlg, FX_DISABLED)));
  // A user cannot click a disabled button: the driver refuses instead of clicking it.
  EXPECT_THROW(Click(Item(dlg, FX_DISABLED)), CDriverError);

  HWND list = Item(dlg, FX_COMBO_LIST);
  EXPECT_EQ(ComboCount(list), 3);
  EXPECT_EQ(ComboItems(list), (std::vector<std::string>{"Red", "Green", "Blue"}));
  EXPECT_EQ(ComboSelection(list), 0);
  EXPECT_EQ(Text(list), "Red");
  // Index 3 is one past the last of the three entries.
  EXPECT_THROW(ComboItem(list, 3), CDriverError);

  // Each action, the log entry it must cause, and the state it leaves.
  HWND check = Item(dlg, FX_CHECK), radioA = Item(dlg, FX_RADIO_A), radioB = Item(dlg, FX_RADIO_B);
  HWND edit = Item(dlg, FX_COMBO_EDIT);
  // Each step's act must add exactly its entry to the log and to the FX_LAST control, and must
  // leave the controls as its state predicate requires.
  const struct {
    const char* name;
    std::function<void()> act;
    const char* entry;
    std::function<bool()> state;
  } steps[] = {
      {"select entry 2", [&] { ComboSelect(list, 2); }, "CBN_SELCHANGE 1006 2",
       [&] { return ComboSelection(list) == 2 && Text(list) == "Blue"; }},
      {"select \"Green\"", [&] { ComboSelectText(list, "Green"); }, "CBN_SELCHANGE 1006 1",
       [&] { return ComboSelection(list) == 1; }},
      {"set the combo's edit field", [&] { SetComboEditText(edit, "9600"); },
       "CBN_EDITCHANGE 1008", [&] { return Text(edit) == "9600"; }},
      {"tick the check box", [&] { Click(check); }, "BN_CLICKED 1004",
       [&] { return CheckState(check) == BST_CHECKED; }},
      {"untick the check box", [&] { Click(check); }, "BN_CLICKED 1004",
       [&] { return CheckState(check) == BST_UNCHECKED; }},
      {"radio A", [&] { Click(radioA); }, "BN_CLICKED 1027",
       [&] { return CheckState(radioA) == BST_CHECKED && CheckState(radioB) == BST_UNCHECKED; }},
      {"radio B", [&] { Click(radioB); }, "BN_CLICKED 1028",
       [&] { return CheckState(radioA) == BST_UNCHECKED && CheckState(radioB) == BST_CHECKED; }},
      {"owner-drawn button", [&] { Click(Item(dlg, FX_OWNERDRAWN)); }, "BN_CLICKED 1019",
       [] { return true; }},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    // A fresh snapshot per step lets LogGains see only the entries this step caused.
    const std::string before = Log(dlg);
    step.act();
    EXPECT_TRUE(LogGains(dlg, before, step.entry));
    EXPECT_EQ(Text(Item(dlg, FX_LAST)), step.entry);
    EXPECT_TRUE(step.state());
  }
  // Selecting text that matches no entry throws.
  EXPECT_THROW(ComboSelectText(list, "Purple"), CDriverError);

  // Typed characters go through the control's own filter: the digits-only edit drops letters.
  // Focusing the edit selects its text, as Tab does; End moves the caret behind it.
  HWND digits = Item(dlg, FX_EDIT);
  // SetText places "5" directly, so the filter is tested only on the characters typed after it.
  SetText(digits, "5");
  EXPECT_EQ(Text(digits), "5");
  ASSERT_TRUE(FocusControl(digits));
  PressKey(dlg, VK_END);
  TypeText(digits, "12a3");
  // The result is polled rather than read once, because the typed characters are handled in the
  // fixture's own process. 'a' is dropped, which leaves "5123".
  EXPECT_TRUE(WaitForText(digits, "5123", kWaitMs));
}

TEST(GuiDriver, EnterAndEscapeReachTheDialogLikeAUsersKeyPress) {
  CTestProcess process;
  HWND dlg = StartFixture(process);
  ASSERT_TRUE(dlg);

  // The same keys, whichever control has the focus: the dialog's message loop turns Enter into
  // IDOK (no default button) and Escape into IDCANCEL, exactly once per press.
  for (int id : {FX_EDIT, FX_LIST, FX_COMBO_LIST, FX_CHECK}) {
    SCOPED_TRACE(id);
    HWND control = Item(dlg, id);
    // The focus is set and verified first, so each key press starts from the control named in the
    // trace.
    ASSERT_TRUE(FocusControl(control));
    EXPECT_EQ(FocusedWindow(dlg), control);
    std::string before = Log(dlg);
    PressKey(dlg, VK_RETURN);
    EXPECT_TRUE(LogGains(dlg, before, "IDOK"));
    // A new snapshot between the two keys makes each expectation see exactly one entry.
    before = Log(dlg);
    PressKey(dlg, VK_ESCAPE);
    EXPECT_TRUE(LogGains(dlg, before, "IDCANCEL"));
  }

  // In a message box Enter chooses the default button.
  Click(Item(dlg, FX_ASK));
  // The box is found by the fixture's process and the caption FX_TITLE.
  HWND box = process.WaitForMessageBox(kWaitMs, FX_TITLE);
  ASSERT_TRUE(box) << DescribeWindows(process.Id());
  const std::string before = Log(dlg);
  PressKey(box, VK_RETURN);
  // Waits until the box is gone before the log is read.
  EXPECT_TRUE(WaitUntil([&] { return !IsWindow(box); }, kWaitMs));
  // 6 is IDYES, the default button of the Yes/No box opened by FX_ASK.
  EXPECT_TRUE(LogGains(dlg, before, "BOX 6"));
}

TEST(GuiDriver, MessageBoxesAreFoundReadAndAnswered) {
  CTestProcess process;
  HWND dlg = StartFixture(process);
  ASSERT_TRUE(dlg);
  EXPECT_TRUE(process.MessageBoxes().empty());

  // Each row gives the button that opens the box, the expected caption, text, button ids and icon,
  // and the answer to click. FX_ASK appears twice so that both of its answers are shown to reach
  // the fixture.
  const struct {
    int opener;
    const char* caption;
    const char* text;
    std::vector<int> buttons;
    BoxIcon icon;
    int answer;
  } boxes[] = {
      {FX_ASK, FX_TITLE, "Continue with the test?", {IDYES, IDNO}, BoxIcon::Question, IDNO},
      {FX_ASK, FX_TITLE, "Continue with the test?", {IDYES, IDNO}, BoxIcon::Question, IDYES},
      {FX_WARN, "Error", "Something went wrong.\nTry again.", {IDOK}, BoxIcon::Exclamation,
       IDOK},
  };
  for (const auto& b : boxes) {
    SCOPED_TRACE(b.caption + std::string(" answered ") + std::to_string(b.answer));
    const std::string before = Log(dlg);
    Click(Item(dlg, b.opener));
    HWND box = process.WaitForMessageBox(kWaitMs);
    ASSERT_TRUE(box) << DescribeWindows(process.Id());
    // Exactly one box belongs to the process while it is open.
    EXPECT_EQ(process.MessageBoxes(), std::vector<HWND>{box});
    CMessageBoxInfo info = ReadMessageBox(box);
    EXPECT_EQ(info.caption, b.caption);
    EXPECT_EQ(info.text, b.text);
    EXPECT_EQ(info.buttons, b.buttons);
    // Icons are compared by name, so a failure prints readable names.
    EXPECT_EQ(BoxIconName(info.icon), std::string(BoxIconName(b.icon)));
    // The box is modal: its owner is disabled, and the driver will not click there.
    EXPECT_FALSE(IsEnabled(dlg));
    EXPECT_THROW(Click(Item(dlg, FX_CHECK)), CDriverError);
    EXPECT_THROW(ListViewClick(Item(dlg, FX_LIST), 0), CDriverError);
    // IDCANCEL is none of the box's buttons, so answering with it throws.
    EXPECT_THROW(AnswerMessageBox(box, IDCANCEL), CDriverError);

    EXPECT_TRUE(AnswerMessageBox(box, b.answer));
    // The fixture logs the id of the chosen button; for example, IDNO, which is 7, gives "BOX 7".
    EXPECT_TRUE(LogGains(dlg, before, "BOX " + std::to_string(b.answer)));
    EXPECT_TRUE(IsEnabled(dlg));
    EXPECT_TRUE(process.MessageBoxes().empty());
  }

  // A box shown while the dialog initialises, before the dialog is visible.
  CTestProcess early;
  // --box-at-start makes the fixture show a box while its dialog initialises.
  early.Start(FixturePath(), "--box-at-start");
  HWND box = early.WaitForMessageBox(kWaitMs, FX_TITLE);
  ASSERT_TRUE(box) << DescribeWindows(early.Id());
  CMessageBoxInfo info = ReadMessageBox(box);
  EXPECT_EQ(info.text, "Shown before the dialog.");
  EXPECT_EQ(info.buttons, std::vector<int>{IDOK});
  EXPECT_EQ(BoxIconName(info.icon), std::string("none"));
  // With a zero timeout the main dialog must not be found yet while the box is up.
  EXPECT_EQ(early.WaitForMainDialog(FX_TITLE, 0), nullptr);
  EXPECT_TRUE(AnswerMessageBox(box, IDOK));
  HWND shown = early.WaitForMainDialog(FX_TITLE, kWaitMs);
  ASSERT_TRUE(shown);
  // The log holds only the box's answer: IDOK is 1.
  EXPECT_EQ(Log(shown), "BOX 1");
}

TEST(GuiDriver, SystemMenuCommandAboutBoxAndOpenFileDialog) {
  CTestProcess process;
  HWND dlg = StartFixture(process);
  ASSERT_TRUE(dlg);

  std::string before = Log(dlg);
  // FX_IDM_ABOUT is sent as a system menu command, as if chosen from the window's system menu.
  PostSysCommand(dlg, FX_IDM_ABOUT);
  HWND about = process.WaitForDialog(FX_ABOUT_TITLE, kWaitMs);
  ASSERT_TRUE(about) << DescribeWindows(process.Id());
  EXPECT_EQ(ChildTexts(about), std::vector<std::string>{"Fixture version 1"});
  // AnswerMessageBox also closes this about dialog through its IDOK button.
  EXPECT_TRUE(AnswerMessageBox(about, IDOK));
  EXPECT_TRUE(LogGains(dlg, before, "ABOUT 1"));

  CTempFolder folder("gui-driver");
  // The file is created in a temporary folder so the file dialog has a real file to choose.
  const std::string file = folder.WriteFile("chosen.inf", "[Version]\r\n");
  before = Log(dlg);
  Click(Item(dlg, FX_OPEN));
  HWND fileDialog = process.WaitForFileDialog(kWaitMs);
  ASSERT_TRUE(fileDialog) << DescribeWindows(process.Id());
  EXPECT_TRUE(ChooseFileInDialog(fileDialog, file));
  // _stricmp lets the reported path differ from the given path only in letter case.
  EXPECT_TRUE(WaitUntil(
      [&] { return _stricmp(LogSince(dlg, before).c_str(), ("OPEN " + file).c_str()) == 0; },
      kWaitMs, "the fixture to report the chosen file", [&] { return LogSince(dlg, before); }));
}

TEST(GuiDriver, ListViewIsReadThroughRemoteMemory) {
  CTestProcess process;
  HWND dlg = StartFixture(process);
  ASSERT_TRUE(dlg);
  HWND list = Item(dlg, FX_LIST);

  EXPECT_EQ(ListViewItemCount(list), 3);
  EXPECT_EQ(ListViewColumnCount(list), 2);
  EXPECT_EQ(ListViewColumnText(list, 0), "Name");
  EXPECT_EQ(ListViewColumnText(list, 1), "Value");
  // Column widths are fixed by the fixture: 100 and 60.
  EXPECT_EQ(ListViewColumnWidth(list, 0), 100);
  EXPECT_EQ(ListViewColumnWidth(list, 1), 60);
  EXPECT_EQ(ListViewRows(list), (std::vector<std::vector<std::string>>{
                                    {"alpha", "1"}, {"beta", "2"}, {"gamma", "3"}}));
  EXPECT_EQ(ListViewItemImage(list, 0), 2);
  EXPECT_EQ(ListViewItemImage(list, 1), 0);
  EXPECT_EQ(ListViewItemImage(list, 2), 1);
  EXPECT_TRUE(ListViewSelection(list).empty());

  for (int column = 0; column < 2; ++column) {
    RECT h = HeaderItemRect(list, column);
    // Each header item must be exactly as wide as its column.
    EXPECT_EQ(h.right - h.left, ListViewColumnWidth(list, column)) << column;
  }
  RECT first = ListViewItemRect(list, 0), second = ListViewItemRect(list, 1);
  EXPECT_GT(first.bottom, first.top);
  // Rows follow each other downwards without overlap.
  EXPECT_GE(second.top, first.bottom);
  RECT cell = ListViewCellRect(list, 1, 1);
  // Column 1's cell starts at x = 100, right after column 0's width.
  EXPECT_EQ(cell.left, 100);
  EXPECT_EQ(cell.top, second.top);

  // The first listed item receives the focus, so item 2 is focused. The selection is still
  // reported in ascending order, {0, 2}.
  ListViewSelect(list, {2, 0});
  EXPECT_EQ(ListViewSelection(list), (std::vector<int>{0, 2}));
  EXPECT_EQ(ListViewItemState(list, 2, LVIS_FOCUSED), static_cast<UINT>(LVIS_FOCUSED));
  EXPECT_EQ(ListViewItemState(list, 0, LVIS_FOCUSED), 0u);
  // An empty list clears every selection.
  ListViewSelect(list, {});
  EXPECT_TRUE(ListViewSelection(list).empty());
}

TEST(GuiDriver, ListViewGesturesMakeTheListViewNotifyTheDialog) {
  CTestProcess process;
  HWND dlg = StartFixture(process);
  ASSERT_TRUE(dlg);
  HWND list = Item(dlg, FX_LIST);

  // Each gesture must add exactly the given entries and leave the given selection. Clicking a
  // column header leaves the row selection as it was.
  const struct {
    const char* name;
    std::function<void()> gesture;
    const char* entries;
    std::vector<int> selection;
  } gestures[] = {
      {"click row 1", [&] { ListViewClick(list, 1); }, "NM_CLICK 1", {1}},
      {"click row 2, second column", [&] { ListViewClick(list, 2, 1); }, "NM_CLICK 2", {2}},
      {"double click row 0", [&] { ListViewDoubleClick(list, 0); }, "NM_CLICK 0|NM_DBLCLK 0",
       {0}},
      {"right click row 2", [&] { ListViewRightClick(list, 2); }, "NM_RCLICK 2", {2}},
      {"click column header 1", [&] { ListViewColumnClick(list, 1); }, "LVN_COLUMNCLICK 1", {2}},
      {"click column header 0", [&] { ListViewColumnClick(list, 0); }, "LVN_COLUMNCLICK 0", {2}},
  };
  for (const auto& g : gestures) {
    SCOPED_TRACE(g.name);
    const std::string before = Log(dlg);
    g.gesture();
    EXPECT_TRUE(LogGains(dlg, before, g.entries));
    EXPECT_EQ(ListViewSelection(list), g.selection);
  }
  // Nothing arrives late: the next entry is the marker's.
  const std::string before = Log(dlg);
  // Enter adds IDOK as a marker; a gesture notification that came late would appear in front of it
  // and fail LogGains.
  PressKey(dlg, VK_RETURN);
  EXPECT_TRUE(LogGains(dlg, before, "IDOK"));
}

TEST(GuiDriver, RegistryValuesAreWrittenReadAndDeleted) {
  const std::string key = std::string(kBrennixKey) + "DriverTest";
  // Deleting first removes anything left behind by an earlier run.
  DeleteRegKey(key);
  EXPECT_FALSE(RegKeyExists(key));
  EXPECT_EQ(ReadRegString(key, "Com Port"), std::nullopt);

  SetRegString(key, "Com Port", "COM3:");
  // An empty value exists and reads as "", unlike a missing value, which reads as nullopt.
  SetRegString(key, "Reset Time", "");
  EXPECT_EQ(ReadRegString(key, "Com Port"), "COM3:");
  EXPECT_EQ(ReadRegString(key, "Reset Time"), "");
  // Writing an existing value replaces it.
  SetRegString(key, "Com Port", "COM12:");
  EXPECT_EQ(ReadRegString(key, "Com Port"), "COM12:");

  DeleteRegValue(key, "Com Port");
  EXPECT_EQ(ReadRegString(key, "Com Port"), std::nullopt);
  EXPECT_EQ(ReadRegString(key, "Reset Time"), "");
  // Deleting an absent value a second time must not throw.
  DeleteRegValue(key, "Com Port");

  // A subkey makes DeleteRegKey remove a key that has children.
  SetRegString(key + "\\Sub", "x", "y");
  DeleteRegKey(key);
  EXPECT_FALSE(RegKeyExists(key));
  // Deleting a key that no longer exists must not throw.
  DeleteRegKey(key);
}

// A PNG decoder for what EncodePng writes (stored deflate blocks), checking every field with
// code of its own: a bitwise CRC-32 and Adler-32.
struct CDecodedPng {
  int width = 0, height = 0;
  // This holds each row as one filter byte followed by width × 3 bytes of R, G, B.
  std::vector<uint8_t> raw;  // filter byte + RGB per row
  // An empty error means every check passed.
  std::string error;
};

// Reads a big-endian 32-bit value: the bytes 00 00 00 0D give 13.
uint32_t Big32(const uint8_t* p) {
  return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3];
}

uint32_t BitwiseCrc32(const uint8_t* p, size_t n) {
  uint32_t crc = 0xFFFFFFFF;
  for (size_t i = 0; i < n; ++i) {
    crc ^= p[i];
    // `0u - (crc & 1)` is all ones when the low bit is set and zero otherwise, so the polynomial
    // 0xEDB88320 is applied only on a set bit.
    for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1)));
  }
  return ~crc;
}

CDecodedPng DecodePng(const std::vector<uint8_t>& f) {
  CDecodedPng png;
  static const uint8_t signature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  if (f.size() < 8 || !std::equal(signature, signature + 8, f.begin())) {
    png.error = "no PNG signature";
    return png;
  }
  std::vector<uint8_t> z;
  size_t at = 8;
  bool ended = false;
  // Besides its data, each chunk needs 12 bytes: length, type and CRC.
  while (at + 12 <= f.size() && !ended) {
    const uint32_t length = Big32(&f[at]);
    // A truncated chunk ends the walk, and the IEND check below then reports it.
    if (at + 12 + length > f.size()) break;
    const std::string type(f.begin() + at + 4, f.begin() + at + 8);
    // The CRC covers the type and the data, length + 4 bytes, but not the length field.
    if (BitwiseCrc32(&f[at + 4], length + 4) != Big32(&f[at + 8 + length])) {
      png.error = "bad CRC in " + type;
      return png;
    }
    const uint8_t* data = &f[at + 8];
    if (type == "IHDR") {
      png.width = static_cast<int>(Big32(data));
      png.height = static_cast<int>(Big32(data + 4));
      // IHDR byte 8 is the bit depth and byte 9 the colour type; 2 is truecolour RGB.
      if (length != 13 || data[8] != 8 || data[9] != 2) png.error = "not 8-bit RGB";
    } else if (type == "IDAT") {
      // The IDAT payloads are joined into one zlib stream.
      z.insert(z.end(), data, data + length);
    } else if (type == "IEND") {
      ended = true;
    }
    at += 12 + length;
  }
  if (!ended || at != f.size()) png.error = "chunks do not end with IEND at the end of the file";
  if (!png.error.empty()) return png;
  // The two header bytes, read as a big-endian number, must be a multiple of 31, and the low
  // nibble of the first must be 8 (deflate). Six is the minimum size: 2 header bytes plus 4 Adler
  // bytes.
  if (z.size() < 6 || (z[0] * 256 + z[1]) % 31 != 0 || (z[0] & 0x0F) != 8) {
    png.error = "bad zlib header";
    return png;
  }
  size_t p = 2;
  for (bool last = false; !last;) {
    // Each block here begins on a byte boundary. Bits 1–2 of its header byte are BTYPE and must be
    // 00 (stored), followed by LEN and NLEN.
    if (p + 5 > z.size() || (z[p] & 0x06) != 0) {
      png.error = "not a stored block";
      return png;
    }
    last = z[p] & 1;
    // LEN and NLEN are little-endian, and NLEN is LEN's one's complement: LEN 65535 goes with NLEN
    // 0.
    const unsigned n = z[p + 1] | (z[p + 2] << 8), nn = z[p + 3] | (z[p + 4] << 8);
    if ((n ^ 0xFFFF) != nn || p + 5 + n > z.size()) {
      png.error = "bad stored block length";
      return png;
    }
    png.raw.insert(png.raw.end(), z.begin() + p + 5, z.begin() + p + 5 + n);
    p += 5 + n;
  }
  // The Adler-32 of the raw bytes, with a starting at 1 and b at 0.
  uint32_t a = 1, b = 0;
  for (uint8_t byte : png.raw) {
    a = (a + byte) % 65521;
    b = (b + a) % 65521;
  }
  // The checksum is stored big-endian as b:a right after the last block and must end the stream.
  if (p + 4 != z.size() || Big32(&z[p]) != ((b << 16) | a)) png.error = "bad Adler-32";
  // For example, 150×160 needs 160 × (1 + 450) = 72160 bytes.
  if (png.raw.size() != static_cast<size_t>(png.height) * (1 + 3 * png.width))
    png.error = "wrong amount of pixel data";
  return png;
}

TEST(GuiDriver, ScreenshotOfTheWindowIsAValidNonBlankPng) {
  // An image larger than one stored block (65535 bytes) with known pixels.
  CImage pattern;
  pattern.width = 150;
  pattern.height = 160;
  for (int y = 0; y < pattern.height; ++y)
    for (int x = 0; x < pattern.width; ++x)
      pattern.pixels.push_back(static_cast<uint32_t>(x * 0x010203 + y * 0x030100) & 0xFFFFFF);
  CDecodedPng decoded = DecodePng(EncodePng(pattern));
  ASSERT_EQ(decoded.error, "");
  EXPECT_EQ(decoded.width, 150);
  EXPECT_EQ(decoded.height, 160);
  // Offset 77 × 451 + 1 + 99 is pixel (33, 77), after the row's filter byte.
  const uint8_t* px = &decoded.raw[static_cast<size_t>(77) * (1 + 3 * 150) + 1 + 3 * 33];
  const uint32_t want = pattern.At(33, 77);
  EXPECT_EQ((uint32_t(px[0]) << 16) | (px[1] << 8) | px[2], want);

  CTestProcess process;
  HWND dlg = StartFixture(process);
  ASSERT_TRUE(dlg);
  CTempFolder folder("gui-driver");
  const std::string path = folder.Path() + "window.png";
  // The dialog paints after it appears; the logo button's colour shows that it has.
  RECT window{}, logo{};
  GetWindowRect(dlg, &window);
  GetWindowRect(Item(dlg, FX_OWNERDRAWN), &logo);
  // A point 3 pixels inside the logo button's corner, in window coordinates, as the capture uses.
  const int lx = logo.left - window.left + 3, ly = logo.top - window.top + 3;
  ASSERT_TRUE(WaitUntil([&] { return CaptureWindow(dlg).At(lx, ly) == 0x0060C0; }, kWaitMs,
                        "the logo button's colour on the screen"));

  // The file is checked with the same decoder, and its size must equal the window rectangle.
  SaveWindowPng(dlg, path);
  std::ifstream in(path, std::ios::binary);
  const std::vector<uint8_t> file((std::istreambuf_iterator<char>(in)),
                                  std::istreambuf_iterator<char>());
  decoded = DecodePng(file);
  ASSERT_EQ(decoded.error, "");
  EXPECT_EQ(decoded.width, window.right - window.left);
  EXPECT_EQ(decoded.height, window.bottom - window.top);
  // The same point as in the capture, now looked up in the decoded rows.
  const uint8_t* logoPixel = &decoded.raw[static_cast<size_t>(ly) * (1 + 3 * decoded.width) + 1 + 3 * lx];
  EXPECT_EQ(logoPixel[0], 0x00);
  EXPECT_EQ(logoPixel[1], 0x60);
  EXPECT_EQ(logoPixel[2], 0xC0);
  EXPECT_GE(CaptureWindow(dlg).ColourCount(), 8u);  // frame, text, list, images: not blank
}

}  // namespace
