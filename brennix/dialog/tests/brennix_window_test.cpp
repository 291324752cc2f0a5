// Brennix.exe driven from outside as a technician uses it: real files in a scratch working
// folder, settings in the prefix's registry, the window worked by control id and message, and
// every message box found, read and answered. One copy of the program per case (two for the
// copy search); each case waits on window state, never on time.
#include <gtest/gtest.h>
#include <windows.h>
#include <commctrl.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "brennix/dialog/resource.h"
#include "brennix/dialog/tests/driver/gui_driver.h"
#include "brennix/dialog/tests/driver/remote_list_view.h"
#include "brennix/dialog/tests/driver/screenshot.h"
#include "brennix/dialog/tests/driver/test_registry.h"

using namespace drv;

namespace {

constexpr DWORD kWaitMs = 10000;
constexpr char kTitle[] = "Quorvel Vistrel SDK Brennix";

// Icons of the rows: the status codes of the file list.
enum { kFlash = 0, kExecute = 1, kConflict = 2, kSkipped = 3, kMissing = 4, kVerify = 5, kErase = 6 };

std::string BrennixExe() { return BesideTestBinary("..\\Brennix.exe"); }

void WriteFile(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary);
  out << bytes;
  ASSERT_TRUE(out.good()) << path;
}

std::string HexRecord(unsigned address, unsigned type, const std::vector<unsigned>& data) {
  std::vector<unsigned> bytes = {static_cast<unsigned>(data.size()), (address >> 8) & 255u,
                                 address & 255u, type};
  bytes.insert(bytes.end(), data.begin(), data.end());
  unsigned sum = 0;
  std::string line = ":";
  char hex[3];
  for (unsigned b : bytes) {
    std::snprintf(hex, sizeof hex, "%02X", b & 255u);
    line += hex;
    sum += b;
  }
  std::snprintf(hex, sizeof hex, "%02X", (0x100u - (sum & 255u)) & 255u);
  return line + hex + "\r\n";
}

// An Intel HEX file of `bytes` data bytes from address base (an extended linear address
// record first when base is 64 KiB or above), in records of 16 bytes.
std::string HexFile(unsigned base, unsigned bytes) {
  std::string text;
  if (base >= 0x10000) text += HexRecord(0, 4, {(base >> 24) & 255u, (base >> 16) & 255u});
  for (unsigned offset = 0; offset < bytes; offset += 16) {
    std::vector<unsigned> data;
    for (unsigned i = offset; i < bytes && i < offset + 16; ++i) data.push_back(i & 255u);
    text += HexRecord((base + offset) & 0xFFFF, 0, data);
  }
  return text + HexRecord(0, 1, {});
}

std::string Description(const std::vector<std::string>& lines) {
  std::string text = "[Version]\r\nClass=Firmware\r\n[DownloadFiles]\r\n";
  for (const std::string& line : lines) text += line + "\r\n";
  return text;
}

// A 24-bit bottom-up BMP of one colour.
std::string BitmapFile(int width, int height) {
  const int stride = (width * 3 + 3) & ~3;
  const unsigned imageSize = static_cast<unsigned>(stride * height);
  std::string bmp(54 + imageSize, '\0');
  auto put32 = [&](size_t at, unsigned v) {
    for (int i = 0; i < 4; ++i) bmp[at + i] = static_cast<char>((v >> (8 * i)) & 255u);
  };
  bmp[0] = 'B';
  bmp[1] = 'M';
  put32(2, static_cast<unsigned>(bmp.size()));
  put32(10, 54);
  put32(14, 40);
  put32(18, static_cast<unsigned>(width));
  put32(22, static_cast<unsigned>(height));
  bmp[26] = 1;
  bmp[28] = 24;
  put32(34, imageSize);
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x) bmp[54 + y * stride + x * 3 + 2] = static_cast<char>(200);
  return bmp;
}

struct Row {
  std::string file, start, end, length;
  int icon;
};

class BrennixWindow : public testing::Test {
 protected:
  void SetUp() override {
    DeleteRegKey(kBrennixKey);
    work = MakeTempFolder("brx-win");
  }
  void TearDown() override { DeleteRegKey(kBrennixKey); }

  // Starts a copy in folder with args and waits for its idle window.
  HWND Start(CTestProcess& process, const std::string& args = "", std::string folder = "") {
    process.Start(BrennixExe(), args, folder.empty() ? work : folder);
    HWND dialog = process.WaitForMainDialog(kTitle, kWaitMs);
    EXPECT_TRUE(dialog) << DescribeWindows(process.Id());
    return dialog;
  }

  // Ends a copy with its Close button; it must end by itself with exit code 0.
  void CloseWithButton(CTestProcess& process) {
    Click(Item(process.MainDialog(), IDC_CLOSE));
    DWORD code = 99;
    ASSERT_TRUE(process.WaitForExit(kWaitMs, &code)) << DescribeWindows(process.Id());
    EXPECT_EQ(code, 0u);
  }

  // The small kit: a chip file at 0, one above 64 KiB, a verified file, a missing file and a
  // file listed twice, which conflicts with itself.
  void WriteKit(const std::string& folder) {
    WriteFile(folder + "boot.hex", HexFile(0, 256));
    WriteFile(folder + "main.hex", HexFile(0x10000, 64));
    WriteFile(folder + "panel.hex", HexFile(0x30000, 32));
    WriteFile(folder + "twice.hex", HexFile(0x50000, 16));
    WriteFile(folder + "KVT.inf",
              Description({"File=boot.hex", "File=main.hex", "VerifyFile=panel.hex",
                           "File=gone.hex", "File=twice.hex", "VerifyFile=twice.hex"}));
    WriteFile(folder + "a.inf", Description({"File=boot.hex"}));
  }

  static std::vector<Row> Rows(HWND dialog) {
    HWND list = Item(dialog, IDC_FILE_LIST);
    std::vector<Row> rows;
    const auto texts = ListViewRows(list);
    for (size_t i = 0; i < texts.size(); ++i) {
      rows.push_back({texts[i][0], texts[i][1], texts[i][2], texts[i][3],
                      ListViewItemImage(list, static_cast<int>(i))});
    }
    return rows;
  }

  static std::string SelectedText(HWND combo) {
    int index = ComboSelection(combo);
    return index < 0 ? std::string("<none>") : ComboItem(combo, index);
  }

  std::string work;
};

std::string Describe(const std::vector<Row>& rows) {
  std::string text;
  for (const Row& r : rows)
    text += r.file + " " + r.start + " " + r.end + " " + r.length + " icon " +
            std::to_string(r.icon) + "\n";
  return text;
}

// The kit of the working folder is listed with its ranges, icons and conflicts; rows answer
// clicks and double-clicks; the mode buttons change captions and icons; columns sort.
TEST_F(BrennixWindow, ListsTheKitAndAnswersTheTechnician) {
  WriteKit(work);
  CTestProcess brennix;
  HWND dialog = Start(brennix);
  ASSERT_TRUE(dialog);
  HWND list = Item(dialog, IDC_FILE_LIST);

  EXPECT_EQ(Text(dialog), kTitle);
  EXPECT_EQ(Text(Item(dialog, IDC_DIRECTORY)), work);
  EXPECT_EQ(ComboItems(Item(dialog, IDC_FLASH_FILE)), (std::vector<std::string>{"a.inf", "KVT.inf"}));
  EXPECT_EQ(SelectedText(Item(dialog, IDC_FLASH_FILE)), "KVT.inf");
  const std::vector<Row> expected = {
      {"boot.hex", "0x00000", "0x00100", "256", kFlash},
      {"main.hex", "0x10000", "0x10040", "64", kFlash},
      {"panel.hex", "0x30000", "0x30020", "32", kVerify},
      {"gone.hex", "", "", "", kMissing},
      {"twice.hex", "0x50000", "0x50010", "16", kConflict},
      {"twice.hex", "0x50000", "0x50010", "16", kConflict},
  };
  const std::vector<Row> rows = Rows(dialog);
  ASSERT_EQ(rows.size(), expected.size()) << Describe(rows);
  for (size_t i = 0; i < rows.size(); ++i) {
    EXPECT_EQ(rows[i].file, expected[i].file) << i;
    EXPECT_EQ(rows[i].start, expected[i].start) << i;
    EXPECT_EQ(rows[i].end, expected[i].end) << i;
    EXPECT_EQ(rows[i].length, expected[i].length) << i;
    EXPECT_EQ(rows[i].icon, expected[i].icon) << i;
  }
  EXPECT_EQ(ReadRegString(kBrennixKey, "Last Flash INF File").value_or("<missing>"), "KVT.inf");

  // Columns: File, Start, End, Length at 6, 4, 4 and the rest of eighteenths of the width the
  // list had when it was empty (the rows have since brought a scroll bar).
  RECT client{};
  GetClientRect(list, &client);
  if (GetWindowLongA(list, GWL_STYLE) & WS_VSCROLL) client.right += GetSystemMetrics(SM_CXVSCROLL);
  const int u = (client.right - client.left) / 18;
  EXPECT_EQ(ListViewColumnText(list, 0), "File");
  EXPECT_EQ(ListViewColumnText(list, 3), "Length");
  EXPECT_EQ(ListViewColumnWidth(list, 0), 6 * u);
  EXPECT_EQ(ListViewColumnWidth(list, 1), 4 * u);
  EXPECT_EQ(ListViewColumnWidth(list, 2), 4 * u);
  EXPECT_EQ(ListViewColumnWidth(list, 3), client.right - client.left - 14 * u);

  // What the opening wrote: empty status, byte and percent texts; the picture, not the logo
  // button, without a logo file; the connection fixed to Serial.
  EXPECT_EQ(Text(Item(dialog, IDC_STATUS_TEXT)), "");
  EXPECT_EQ(Text(Item(dialog, IDC_BYTES)), "");
  EXPECT_EQ(Text(Item(dialog, IDC_PERCENT)), "");
  EXPECT_TRUE(IsVisible(Item(dialog, IDC_LOGO_PICTURE)));
  EXPECT_FALSE(IsVisible(Item(dialog, IDC_LOGO_BUTTON)));
  EXPECT_EQ(SelectedText(Item(dialog, IDC_CONNECTION)), "Serial");
  EXPECT_FALSE(IsEnabled(Item(dialog, IDC_CONNECTION)));
  EXPECT_TRUE(IsEnabled(Item(dialog, IDC_COM_PORT)));
  EXPECT_EQ(Text(Item(dialog, IDC_FLASH_BUTTON)), "Flash");
  EXPECT_TRUE(IsEnabled(Item(dialog, IDC_FLASH_BUTTON)));
  SaveWindowPng(dialog, TestBinaryFolder() + "brennix_window.png");

  // A click shows what will happen to the file; a right click too.
  HWND status = Item(dialog, IDC_FILE_STATUS);
  ListViewClick(list, 2);
  EXPECT_TRUE(WaitForText(status, "This file will be verified.", kWaitMs));
  ListViewRightClick(list, 3);
  EXPECT_TRUE(WaitForText(status, "This file is missing or can't be opened.", kWaitMs));

  // A double-click excludes a file and a second one takes it back.
  ListViewDoubleClick(list, 0);
  EXPECT_TRUE(WaitForText(status, "This file will not be downloaded.", kWaitMs));
  EXPECT_TRUE(WaitUntil([&] { return ListViewItemImage(list, 0) == kSkipped; }, kWaitMs));
  ListViewDoubleClick(list, 0);
  EXPECT_TRUE(WaitUntil([&] { return ListViewItemImage(list, 0) == kFlash; }, kWaitMs));
  // Either row of twice.hex finds the first entry of that name: a double-click on the second
  // row excludes the first listing, so after the next refresh of the icons the first row shows
  // it skipped while the second row, a listing of its own, still conflicts.
  ListViewDoubleClick(list, 5);
  EXPECT_TRUE(WaitUntil([&] { return ListViewItemImage(list, 5) == kSkipped; }, kWaitMs));
  EXPECT_EQ(ListViewItemImage(list, 4), kConflict);

  // The modes: captions and icons.
  Click(Item(dialog, IDC_MODE_ERASE));
  EXPECT_TRUE(WaitForText(Item(dialog, IDC_FLASH_BUTTON), "Erase", kWaitMs));
  EXPECT_EQ(ListViewItemImage(list, 4), kSkipped);
  EXPECT_EQ(ListViewItemImage(list, 5), kConflict);
  EXPECT_EQ(ListViewItemImage(list, 1), kErase);
  EXPECT_EQ(ListViewItemImage(list, 2), kVerify);  // listed by VerifyFile: verified in any mode
  Click(Item(dialog, IDC_MODE_VERIFY));
  EXPECT_TRUE(WaitForText(Item(dialog, IDC_FLASH_BUTTON), "Verify", kWaitMs));
  EXPECT_EQ(ListViewItemImage(list, 1), kVerify);
  EXPECT_EQ(ListViewItemImage(list, 3), kMissing);
  Click(Item(dialog, IDC_MODE_FLASH));
  EXPECT_TRUE(WaitForText(Item(dialog, IDC_FLASH_BUTTON), "Flash", kWaitMs));
  EXPECT_EQ(ListViewItemImage(list, 1), kFlash);

  // Sorting: the first click on File sorts Z to A, the second A to Z.
  ListViewColumnClick(list, 0);
  EXPECT_TRUE(WaitUntil([&] { return ListViewItemText(list, 0, 0) == "twice.hex"; }, kWaitMs));
  EXPECT_EQ(ListViewItemText(list, 5, 0), "boot.hex");
  ListViewColumnClick(list, 0);
  EXPECT_TRUE(WaitUntil([&] { return ListViewItemText(list, 0, 0) == "boot.hex"; }, kWaitMs));

  // Picking the other description lists it instead.
  ComboSelectText(Item(dialog, IDC_FLASH_FILE), "a.inf");
  EXPECT_TRUE(WaitUntil([&] { return ListViewItemCount(list) == 1; }, kWaitMs));
  EXPECT_EQ(ListViewItemImage(list, 0), kFlash);
  EXPECT_EQ(ReadRegString(kBrennixKey, "Last Flash INF File").value_or("<missing>"), "a.inf");
  // With its only file excluded nothing is left to download and the button goes grey, but
  // Erase mode needs no file and enables it again.
  ListViewDoubleClick(list, 0);
  EXPECT_TRUE(WaitUntil([&] { return !IsEnabled(Item(dialog, IDC_FLASH_BUTTON)); }, kWaitMs,
                        "the Flash button to go grey"));
  Click(Item(dialog, IDC_MODE_ERASE));
  EXPECT_TRUE(WaitForText(Item(dialog, IDC_FLASH_BUTTON), "Erase", kWaitMs));
  EXPECT_TRUE(IsEnabled(Item(dialog, IDC_FLASH_BUTTON)));

  CloseWithButton(brennix);
}

// Which description the window shows first.
TEST_F(BrennixWindow, ChoosesTheStartDescription) {
  struct Case {
    std::vector<std::string> workFiles;  // ".inf" files in the working folder
    std::string lastFlashFile;           // registry value, "" for none
    std::string embeddedFile;            // a file in <work>\..\embedded\bin\, "" for none
    std::string expectedFile;            // shown in the Flash File box
    bool inEmbedded;                     // Directory is <work>..\embedded\bin\ (else <work>)
  };
  const Case cases[] = {
      {{"a.inf", "KVTAll.inf"}, "", "", "KVTAll.inf", false},
      {{"a.inf", "b.inf"}, "", "", "a.inf", false},
      {{}, "b.inf", "b.inf", "b.inf", true},
      {{}, "", "qvSDK.inf", "qvSDK.inf", true},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE("case " + std::to_string(n));
    const std::string root = MakeTempFolder("brx-start");
    const std::string folder = root + "work\\";
    const std::string embedded = root + "embedded\\bin\\";
    ASSERT_TRUE(CreateDirectoryA(folder.c_str(), nullptr));
    ASSERT_TRUE(CreateDirectoryA((root + "embedded").c_str(), nullptr));
    ASSERT_TRUE(CreateDirectoryA(embedded.c_str(), nullptr));
    WriteFile(folder + "fw.hex", HexFile(0, 16));
    for (const std::string& name : c.workFiles) WriteFile(folder + name, Description({"File=fw.hex"}));
    if (!c.embeddedFile.empty()) {
      WriteFile(embedded + "fw.hex", HexFile(0, 16));
      WriteFile(embedded + c.embeddedFile, Description({"File=fw.hex"}));
    }
    DeleteRegKey(kBrennixKey);
    if (!c.lastFlashFile.empty()) SetRegString(kBrennixKey, "Last Flash INF File", c.lastFlashFile);

    CTestProcess brennix;
    HWND dialog = Start(brennix, "", folder);
    ASSERT_TRUE(dialog);
    EXPECT_EQ(SelectedText(Item(dialog, IDC_FLASH_FILE)), c.expectedFile);
    EXPECT_EQ(Text(Item(dialog, IDC_DIRECTORY)),
              c.inEmbedded ? folder + "..\\embedded\\bin\\" : folder);
    EXPECT_EQ(ListViewItemCount(Item(dialog, IDC_FILE_LIST)), 1);
    CloseWithButton(brennix);
    ++n;
  }
}

// -f names a file that is not there: the technician is told which, and nothing is listed even
// though the working folder holds a description.
TEST_F(BrennixWindow, MissingCommandLineDescriptionIsReported) {
  WriteKit(work);
  const std::string missing = work + "nowhere\\x.inf";
  CTestProcess brennix;
  brennix.Start(BrennixExe(), "-f \"" + missing + "\"", work);
  HWND box = brennix.WaitForMessageBox(kWaitMs, "Brennix");
  ASSERT_TRUE(box) << DescribeWindows(brennix.Id());
  const CMessageBoxInfo info = ReadMessageBox(box);
  EXPECT_EQ(info.text, "The file specified on the command line could\nnot be found:\n\nFile: " + missing);
  EXPECT_EQ(info.buttons, std::vector<int>{IDOK});
  EXPECT_EQ(info.icon, BoxIcon::None);
  ASSERT_TRUE(AnswerMessageBox(box, IDOK));
  HWND dialog = brennix.WaitForMainDialog(kTitle, kWaitMs);
  ASSERT_TRUE(dialog);
  EXPECT_EQ(ComboCount(Item(dialog, IDC_FLASH_FILE)), 0);
  EXPECT_EQ(ListViewItemCount(Item(dialog, IDC_FILE_LIST)), 0);
  EXPECT_EQ(Text(Item(dialog, IDC_DIRECTORY)), "");
  CloseWithButton(brennix);
}

// Start values from the registry and the command line.
TEST_F(BrennixWindow, TakesItsStartValuesFromRegistryAndCommandLine) {
  struct Case {
    std::vector<std::pair<std::string, std::string>> registry;
    std::string args;
    std::string comPort;  // selected COM Port text, "<none>" when nothing is selected
    std::string baud;
    bool continuous, notify, verify;
    std::string resetTime;
  };
  const Case cases[] = {
      {{}, "", "COM1:", "115200", false, false, false, "3000"},
      {{{"Verify Only", "TRUE"}, {"Notify On Complete", "TRUE"}}, "", "COM1:", "115200", false,
       false, true, "3000"},
      {{{"Notify On Complete", "true"}, {"Com Port", "COM7:"}, {"Baud Rate", "57600"}}, "",
       "COM7:", "57600", false, true, false, "3000"},
      {{{"Com Port", "COM7:"}}, "-p12 -b57600 -v", "COM12:", "57600", false, false, true, "3000"},
      {{}, "-p30", "<none>", "115200", false, false, false, "3000"},
      {{{"Reset Time", "5000"}, {"Continuous Mode", "False"}}, "-r", "COM1:", "115200", true,
       false, false, "3000"},
      {{{"Reset Time", "5000"}, {"Continuous Mode", "tRUE"}}, "", "COM1:", "115200", true, false,
       false, "5000"},
  };
  WriteKit(work);
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE("case " + std::to_string(n++) + ": " + c.args);
    DeleteRegKey(kBrennixKey);
    for (const auto& [name, value] : c.registry) SetRegString(kBrennixKey, name, value);
    CTestProcess brennix;
    HWND dialog = Start(brennix, c.args);
    ASSERT_TRUE(dialog);
    EXPECT_EQ(SelectedText(Item(dialog, IDC_COM_PORT)), c.comPort);
    EXPECT_EQ(SelectedText(Item(dialog, IDC_BAUD_RATE)), c.baud);
    EXPECT_EQ(CheckState(Item(dialog, IDC_CONTINUOUS)) == BST_CHECKED, c.continuous);
    EXPECT_EQ(CheckState(Item(dialog, IDC_NOTIFY)) == BST_CHECKED, c.notify);
    EXPECT_EQ(CheckState(Item(dialog, IDC_MODE_VERIFY)) == BST_CHECKED, c.verify);
    EXPECT_EQ(CheckState(Item(dialog, IDC_MODE_FLASH)) == BST_CHECKED, !c.verify);
    EXPECT_EQ(Text(Item(dialog, IDC_FLASH_BUTTON)), c.verify ? "Verify" : "Flash");
    EXPECT_EQ(Text(Item(dialog, IDC_RESET_TIME)), c.resetTime);
    EXPECT_EQ(IsEnabled(Item(dialog, IDC_RESET_TIME)), c.continuous);
    EXPECT_EQ(IsEnabled(Item(dialog, IDC_NOTIFY)), !c.continuous);
    CloseWithButton(brennix);
  }
}

// A -f path with blanks, "-x" and "-r" in it: listed, and neither option switched on.
TEST_F(BrennixWindow, OptionLettersInsideAPathSwitchNothingOn) {
  const std::string folder = work + "kit -x -r\\";
  ASSERT_TRUE(CreateDirectoryA(folder.c_str(), nullptr));
  WriteKit(folder);
  CTestProcess brennix;
  HWND dialog = Start(brennix, "-f \"" + folder + "KVT.inf\" -p3");
  ASSERT_TRUE(dialog);
  EXPECT_EQ(Text(Item(dialog, IDC_DIRECTORY)), folder);
  EXPECT_EQ(ListViewItemCount(Item(dialog, IDC_FILE_LIST)), 6);
  EXPECT_EQ(CheckState(Item(dialog, IDC_CONTINUOUS)), BST_UNCHECKED);
  EXPECT_EQ(SelectedText(Item(dialog, IDC_COM_PORT)), "COM3:");
  CloseWithButton(brennix);
}

// A second copy takes the next COM port and opens 20 pixels right of and below the first.
TEST_F(BrennixWindow, SecondCopyTakesTheNextPortAndCascades) {
  WriteKit(work);
  SetRegString(kBrennixKey, "Com Port", "COM3:");
  CTestProcess first, second;
  HWND one = Start(first);
  ASSERT_TRUE(one);
  HWND two = Start(second);
  ASSERT_TRUE(two);
  EXPECT_EQ(SelectedText(Item(one, IDC_COM_PORT)), "COM3:");
  EXPECT_EQ(SelectedText(Item(two, IDC_COM_PORT)), "COM4:");
  RECT a{}, b{};
  GetWindowRect(one, &a);
  EXPECT_TRUE(WaitUntil(
      [&] {
        GetWindowRect(two, &b);
        return b.left == a.left + 20 && b.top == a.top + 20;
      },
      kWaitMs, "the second window to move 20,20 from the first",
      [&] { return std::to_string(b.left) + "," + std::to_string(b.top); }));
  EXPECT_EQ(b.right - b.left, a.right - a.left);
  CloseWithButton(second);
  CloseWithButton(first);
}

// Enter does nothing; Escape ends the program at once; the about box opens from the system
// menu; WM_CLOSE ends the program.
TEST_F(BrennixWindow, KeysMenuAndClose) {
  WriteKit(work);
  {
    CTestProcess brennix;
    HWND dialog = Start(brennix);
    ASSERT_TRUE(dialog);
    ASSERT_TRUE(FocusControl(Item(dialog, IDC_FILE_LIST)));
    PressKey(dialog, VK_RETURN);
    // The key went through: Escape behind it ends the program, and nothing came in between.
    PressKey(dialog, VK_ESCAPE);
    DWORD code = 99;
    EXPECT_TRUE(brennix.WaitForExit(kWaitMs, &code));
    EXPECT_EQ(code, 0u);
  }
  {
    CTestProcess brennix;
    HWND dialog = Start(brennix);
    ASSERT_TRUE(dialog);
    ASSERT_TRUE(FocusControl(Item(dialog, IDC_COM_PORT)));
    PressKey(dialog, VK_RETURN);
    PostSysCommand(dialog, IDM_ABOUTBOX);
    HWND about = brennix.WaitForDialog("About Brennix", kWaitMs);
    ASSERT_TRUE(about) << DescribeWindows(brennix.Id());
    EXPECT_TRUE(brennix.IsRunning());
    EXPECT_TRUE(brennix.MessageBoxes().empty() ||
                brennix.MessageBoxes() == std::vector<HWND>{about});
    ASSERT_TRUE(AnswerMessageBox(about, IDOK));
    EXPECT_TRUE(IsEnabled(dialog));
    PostClose(dialog);
    DWORD code = 99;
    EXPECT_TRUE(brennix.WaitForExit(kWaitMs, &code));
    EXPECT_EQ(code, 0u);
  }
}

// Ticking Continuous Flash Mode clears and greys Notify On Completion; unticking restores it.
TEST_F(BrennixWindow, ContinuousModeClearsAndRestoresNotify) {
  WriteKit(work);
  SetRegString(kBrennixKey, "Notify On Complete", "true");
  CTestProcess brennix;
  HWND dialog = Start(brennix);
  ASSERT_TRUE(dialog);
  HWND notify = Item(dialog, IDC_NOTIFY), continuous = Item(dialog, IDC_CONTINUOUS);
  ASSERT_EQ(CheckState(notify), BST_CHECKED);
  Click(continuous);
  EXPECT_TRUE(WaitUntil([&] { return CheckState(notify) == BST_UNCHECKED && !IsEnabled(notify); },
                        kWaitMs, "Notify cleared and greyed"));
  EXPECT_TRUE(IsEnabled(Item(dialog, IDC_RESET_TIME)));
  Click(continuous);
  EXPECT_TRUE(WaitUntil([&] { return CheckState(notify) == BST_CHECKED && IsEnabled(notify); },
                        kWaitMs, "Notify restored"));
  EXPECT_FALSE(IsEnabled(Item(dialog, IDC_RESET_TIME)));
  CloseWithButton(brennix);
}

// A Reset Time box without a number stops the reading of the controls at that box: the
// technician is told, and the fields after it (Notify here) keep their values.
TEST_F(BrennixWindow, ResetTimeMustBeAnInteger) {
  WriteKit(work);
  CTestProcess brennix;
  HWND dialog = Start(brennix);
  ASSERT_TRUE(dialog);
  SetText(Item(dialog, IDC_RESET_TIME), "");
  Click(Item(dialog, IDC_NOTIFY));
  HWND box = brennix.WaitForMessageBox(kWaitMs, "Brennix");
  ASSERT_TRUE(box) << DescribeWindows(brennix.Id());
  EXPECT_EQ(ReadMessageBox(box).text, "Please enter an integer.");
  ASSERT_TRUE(AnswerMessageBox(box, IDOK));
  EXPECT_TRUE(WaitForText(Item(dialog, IDC_RESET_TIME), "3000", kWaitMs));
  EXPECT_EQ(CheckState(Item(dialog, IDC_NOTIFY)), BST_UNCHECKED);
  // With a number the click goes through.
  SetText(Item(dialog, IDC_RESET_TIME), "250");
  Click(Item(dialog, IDC_NOTIFY));
  EXPECT_TRUE(WaitUntil([&] { return CheckState(Item(dialog, IDC_NOTIFY)) == BST_CHECKED; }, kWaitMs));
  EXPECT_TRUE(brennix.MessageBoxes().empty());
  EXPECT_EQ(Text(Item(dialog, IDC_RESET_TIME)), "250");
  CloseWithButton(brennix);
}

// Brennix.bmp in the working folder replaces the built-in picture with the logo button.
TEST_F(BrennixWindow, LogoFileReplacesThePicture) {
  WriteKit(work);
  WriteFile(work + "Brennix.bmp", BitmapFile(40, 160));
  CTestProcess brennix;
  HWND dialog = Start(brennix);
  ASSERT_TRUE(dialog);
  EXPECT_TRUE(IsVisible(Item(dialog, IDC_LOGO_BUTTON)));
  EXPECT_FALSE(IsVisible(Item(dialog, IDC_LOGO_PICTURE)));
  CloseWithButton(brennix);
}

// Choose... opens the file dialog; the file chosen there is listed with its folder.
TEST_F(BrennixWindow, ChooseListsTheChosenDescription) {
  WriteKit(work);
  const std::string other = MakeTempFolder("brx-other");
  WriteFile(other + "fw.hex", HexFile(0x20000, 48));
  WriteFile(other + "mine.inf", Description({"File=fw.hex"}));
  CTestProcess brennix;
  HWND dialog = Start(brennix);
  ASSERT_TRUE(dialog);
  Click(Item(dialog, IDC_CHOOSE));
  HWND files = brennix.WaitForFileDialog(kWaitMs);
  ASSERT_TRUE(files) << DescribeWindows(brennix.Id());
  EXPECT_EQ(Text(files), "Select a flash file to open");
  ASSERT_TRUE(ChooseFileInDialog(files, other + "mine.inf"));
  HWND list = Item(dialog, IDC_FILE_LIST);
  EXPECT_TRUE(WaitUntil([&] { return ListViewItemCount(list) == 1; }, kWaitMs));
  EXPECT_EQ(ListViewItemText(list, 0, 1), "0x20000");
  EXPECT_EQ(Text(Item(dialog, IDC_DIRECTORY)), other);
  EXPECT_EQ(SelectedText(Item(dialog, IDC_FLASH_FILE)), "mine.inf");
  CloseWithButton(brennix);
}

// -y makes the program wait before its window opens.
TEST_F(BrennixWindow, WaitOptionDelaysTheWindow) {
  WriteKit(work);
  CTestProcess brennix;
  const DWORD start = GetTickCount();
  HWND dialog = Start(brennix, "-y400");
  ASSERT_TRUE(dialog);
  EXPECT_GE(GetTickCount() - start, 400u);
  CloseWithButton(brennix);
}

}  // namespace
