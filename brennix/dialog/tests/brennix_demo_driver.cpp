// Shows Brennix.exe listing a kit, for scripts/demo.sh on a machine without a user: starts the
// program in the kit's folder, prints the rows of its file list, clicks one, saves a picture of
// the window and closes it with its Close button, all by control id and message.
//   brennix_demo_driver <Brennix.exe> <kit folder> <picture.png> <row>...
// Each <row> is the row the list must show, in order, as one argument of five words:
// "file start end length status", the status being what the row's icon means (flash, execute,
// conflict, skipped, missing, verify, erase); the start, end and length of a missing file are
// "-". Exit code 0 when the list shows exactly those rows, the clicked row's sentence matches its
// status, the picture was written and the program ended by itself with exit code 0; 1 otherwise,
// with what went wrong on stderr. Paths are Windows paths (Z:\... under Wine).
#include <windows.h>

#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include "brennix/dialog/resource.h"
#include "brennix/dialog/tests/driver/gui_driver.h"
#include "brennix/dialog/tests/driver/remote_list_view.h"
#include "brennix/dialog/tests/driver/screenshot.h"

using namespace drv;

namespace {

constexpr DWORD kWaitMs = 20000;  // a first start in a fresh prefix takes about a second
constexpr char kTitle[] = "Quorvel Vistrel SDK Brennix";
constexpr int kClickedRow = 2;  // zero-based: the third row, the verified file of the kit

// What each icon of the list (the index into its image list) means, and the sentence the
// window shows under the list when such a row is clicked.
struct StatusMeaning {
  const char* word;
  const char* sentence;
};
constexpr StatusMeaning kStatuses[] = {
    {"flash", "This file will be flashed."},
    {"execute", "This file will be executed."},
    {"conflict", "This file conflicts with another file."},
    {"skipped", "This file will not be downloaded."},
    {"missing", "This file is missing or can't be opened."},
    {"verify", "This file will be verified."},
    {"erase", "This region will be erased."},
};

std::string StatusWord(int icon) {
  if (icon >= 0 && icon < static_cast<int>(sizeof kStatuses / sizeof kStatuses[0]))
    return kStatuses[icon].word;
  return "icon " + std::to_string(icon) + " (unknown)";
}

std::string StatusSentence(int icon) {
  if (icon >= 0 && icon < static_cast<int>(sizeof kStatuses / sizeof kStatuses[0]))
    return kStatuses[icon].sentence;
  return "";
}

struct Row {
  std::string file, start, end, length, status;

  std::string Line() const { return file + " " + start + " " + end + " " + length + " " + status; }
  bool operator==(const Row& other) const { return Line() == other.Line(); }
};

// An empty cell reads as "-", so a row is always five words.
std::string Cell(const std::string& text) { return text.empty() ? "-" : text; }

bool ParseRow(const std::string& text, Row* row) {
  std::istringstream in(text);
  std::string extra;
  return static_cast<bool>(in >> row->file >> row->start >> row->end >> row->length >> row->status) &&
         !(in >> extra);
}

std::vector<Row> ReadRows(HWND list) {
  std::vector<Row> rows;
  const auto texts = ListViewRows(list);
  for (size_t i = 0; i < texts.size(); ++i) {
    const auto& t = texts[i];
    rows.push_back({Cell(t.size() > 0 ? t[0] : ""), Cell(t.size() > 1 ? t[1] : ""),
                    Cell(t.size() > 2 ? t[2] : ""), Cell(t.size() > 3 ? t[3] : ""),
                    StatusWord(ListViewItemImage(list, static_cast<int>(i)))});
  }
  return rows;
}

int Fail(const std::string& what) {
  std::fprintf(stderr, "brennix_demo_driver: %s\n", what.c_str());
  return 1;
}

// Makes the window paint what it holds now, so the picture shows the click's result: the
// repaint is sent to the program's thread, and a message sent after it returns only once the
// program has handled everything before it.
void PaintNow(HWND dialog) {
  RedrawWindow(dialog, nullptr, nullptr, RDW_INVALIDATE | RDW_ERASE | RDW_ALLCHILDREN | RDW_UPDATENOW);
  SendChecked(dialog, WM_NULL, 0, 0, "WM_NULL after the repaint");
}

int Run(int argc, char** argv) {
  if (argc < 5) {
    return Fail("usage: brennix_demo_driver <Brennix.exe> <kit folder> <picture.png> "
                "\"file start end length status\"...");
  }
  const std::string exe = argv[1], kit = argv[2], picture = argv[3];
  std::vector<Row> expected;
  for (int i = 4; i < argc; ++i) {
    Row row;
    if (!ParseRow(argv[i], &row)) return Fail(std::string("not a row of five words: ") + argv[i]);
    expected.push_back(row);
  }
  if (static_cast<int>(expected.size()) <= kClickedRow)
    return Fail("the kit needs at least " + std::to_string(kClickedRow + 1) + " rows");

  CTestProcess brennix;
  brennix.Start(exe, "", kit);
  HWND dialog = brennix.WaitForMainDialog(kTitle, kWaitMs);
  if (!dialog) return Fail("no Brennix window within 20 s; windows:\n" + DescribeWindows(brennix.Id()));
  std::printf("Brennix window: \"%s\", working folder %s\n", Text(dialog).c_str(),
              Text(Item(dialog, IDC_DIRECTORY)).c_str());
  HWND flashFile = Item(dialog, IDC_FLASH_FILE);
  const int chosen = ComboSelection(flashFile);
  std::printf("description: %s\n", chosen < 0 ? "<none>" : ComboItem(flashFile, chosen).c_str());

  HWND list = Item(dialog, IDC_FILE_LIST);
  const size_t want = expected.size();
  if (!WaitUntil([&] { return ListViewItemCount(list) == static_cast<int>(want); }, kWaitMs)) {
    return Fail("the list shows " + std::to_string(ListViewItemCount(list)) + " rows, not " +
                std::to_string(want));
  }
  const std::vector<Row> rows = ReadRows(list);
  std::printf("  #  %-10s %-8s %-8s %6s  %s\n", "file", "start", "end", "length", "status");
  bool rowsOk = true;
  for (size_t i = 0; i < rows.size(); ++i) {
    const Row& r = rows[i];
    const bool ok = r == expected[i];
    rowsOk = rowsOk && ok;
    std::printf("  %zu  %-10s %-8s %-8s %6s  %s%s\n", i + 1, r.file.c_str(), r.start.c_str(),
                r.end.c_str(), r.length.c_str(), r.status.c_str(),
                ok ? "" : ("   <- expected " + expected[i].Line()).c_str());
  }

  ListViewClick(list, kClickedRow);
  HWND status = Item(dialog, IDC_FILE_STATUS);
  const std::string sentence = StatusSentence(ListViewItemImage(list, kClickedRow));
  const bool sentenceOk =
      !sentence.empty() && WaitUntil([&] { return Text(status) == sentence; }, kWaitMs);
  std::printf("clicked row %d (%s): \"%s\"\n", kClickedRow + 1, rows[kClickedRow].file.c_str(),
              Text(status).c_str());
  if (!sentenceOk) std::fprintf(stderr, "brennix_demo_driver: expected \"%s\"\n", sentence.c_str());

  PaintNow(dialog);
  SaveWindowPng(dialog, picture);
  std::printf("picture of the window: %s\n", picture.c_str());

  Click(Item(dialog, IDC_CLOSE));
  DWORD code = 99;
  if (!brennix.WaitForExit(kWaitMs, &code))
    return Fail("Brennix did not end after Close; windows:\n" + DescribeWindows(brennix.Id()));
  std::printf("Close: Brennix ended with exit code %lu\n", static_cast<unsigned long>(code));

  if (!rowsOk) return Fail("the list does not show the kit's rows");
  if (!sentenceOk) return Fail("the clicked row's sentence is wrong");
  if (code != 0) return Fail("Brennix's exit code is not 0");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    return Run(argc, argv);
  } catch (const std::exception& e) {
    // CTestProcess's destructor has ended the program by now.
    return Fail(e.what());
  }
}
