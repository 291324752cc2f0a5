// Shows Brennix.exe at work for scripts/demo.sh on a machine without a user, all by control id
// and message. Two jobs:
//
//   brennix_demo_driver list <Brennix.exe> <kit folder> <picture.png> <row>...
//     starts the program in the kit's folder, prints the rows of its file list, clicks one,
//     saves a picture of the window and closes it with its Close button. Each <row> is the row
//     the list must show, in order, as one argument of five words: "file start end length
//     status", the status being what the row's icon means (flash, execute, conflict, skipped,
//     missing, verify, erase); the start, end and length of a missing file are "-". Exit code
//     0 when the list shows exactly those rows, the clicked row's sentence matches its status,
//     the picture was written and the program ended by itself with exit code 0.
//
//   brennix_demo_driver flash <Brennix.exe> <kit folder> <picture.png> "<arguments>" <file>
//     starts the program in the kit's folder with <arguments> (which start a flash run and
//     close the program after it: -g -x), prints what the status line, byte count and
//     percentage show as the run goes on, answers and prints every message box, and saves a
//     picture of the window while <file> is being downloaded (or, should that moment be
//     missed, while any file is). Ends with the line
//       result: exit_code=<n> run_seconds=<s> picture=<yes|no>
//     where n is the program's exit code as a signed number and s the time from its window
//     opening (the run starts then) to its end. Exit code 0 when the run started, the picture
//     was written and the program ended by itself, whatever its own exit code (the caller
//     judges that, together with what reached the target).
//
// Exit code 1 otherwise, with what went wrong on stderr. Paths are Windows paths (Z:\... under
// Wine).
#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "brennix/dialog/resource.h"
#include "brennix/dialog/tests/driver/gui_driver.h"
#include "brennix/dialog/tests/driver/remote_list_view.h"
#include "brennix/dialog/tests/driver/screenshot.h"

using namespace drv;

namespace {

constexpr DWORD kWaitMs = 20000;  // a first start in a fresh prefix takes about a second
// -g waits 2 s before the window opens; the run then starts at once.
constexpr DWORD kRunStartMs = 30000;
// The demo kit takes a few seconds on a paced 115200-baud line; this only bounds a stuck run.
constexpr DWORD kRunMs = 300000;
// With -x the program closes right after its run has ended.
constexpr DWORD kCloseAfterRunMs = 20000;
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

int RunList(int argc, char** argv) {
  if (argc < 5) {
    return Fail("usage: brennix_demo_driver list <Brennix.exe> <kit folder> <picture.png> "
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

// What the run shows: the push button's caption and the three statics the run writes.
struct RunView {
  std::string caption, status, bytes, percent;

  bool operator==(const RunView& o) const {
    return caption == o.caption && status == o.status && bytes == o.bytes && percent == o.percent;
  }

  std::string Line() const {
    return "\"" + status + "\"" + (bytes.empty() ? "" : ", " + bytes + " bytes") +
           (percent.empty() ? "" : ", " + percent);
  }
};

// False when the window is gone or does not answer (the program is closing).
bool ReadRunViewOnce(HWND dialog, RunView* view) {
  if (!IsWindow(dialog)) return false;
  try {
    view->caption = Text(Item(dialog, IDC_FLASH_BUTTON));
    view->caption.erase(std::remove(view->caption.begin(), view->caption.end(), '&'),
                        view->caption.end());
    view->status = Text(Item(dialog, IDC_STATUS_TEXT));
    view->bytes = Text(Item(dialog, IDC_BYTES));
    view->percent = Text(Item(dialog, IDC_PERCENT));
    return true;
  } catch (const CDriverError&) {
    // A window being destroyed stops answering; the caller's deadlines cover a hung one.
    return false;
  }
}

// The controls are written one after the other as the run goes on, so one reading may mix two
// moments (the new byte count beside the old percentage): a view counts once two readings in a
// row agree. False when the window is gone, does not answer or never holds still.
bool ReadRunView(HWND dialog, RunView* view) {
  RunView last;
  if (!ReadRunViewOnce(dialog, &last)) return false;
  for (int tries = 0; tries < 20; ++tries) {
    if (!ReadRunViewOnce(dialog, view)) return false;
    if (*view == last) return true;
    last = *view;
  }
  return false;
}

// True when `view` shows `file` being downloaded, some but not all of it acknowledged.
bool MidTransfer(const RunView& view, const std::string& file) {
  return view.caption == "Cancel" && view.status.find(file) != std::string::npos &&
         !view.bytes.empty() && view.percent != "0%" && view.percent != "100%";
}

// Prints and answers every message box the program shows that is not in `seen` yet (OK, or
// the first button where there is no OK), so that a box cannot hold the run. `at`: seconds
// since the start, for the printed line.
void AnswerBoxes(CTestProcess& brennix, std::set<HWND>* seen, double at) {
  for (HWND box : brennix.MessageBoxes()) {
    if (!seen->insert(box).second) continue;
    CMessageBoxInfo info;
    try {
      info = ReadMessageBox(box);
    } catch (const CDriverError& e) {
      std::fprintf(stderr, "brennix_demo_driver: a message box could not be read: %s\n", e.what());
      continue;
    }
    std::string text = info.text;
    // One line: a paragraph break becomes " / ", a line break a blank.
    for (size_t i; (i = text.find("\n\n")) != std::string::npos;) text.replace(i, 2, " / ");
    for (size_t i; (i = text.find('\n')) != std::string::npos;) text.replace(i, 1, " ");
    std::printf("%7.2f s  message box \"%s\" (%s icon): %s\n", at, info.caption.c_str(),
                BoxIconName(info.icon), text.c_str());
    int button = IDOK;
    if (std::find(info.buttons.begin(), info.buttons.end(), IDOK) == info.buttons.end())
      button = info.buttons.empty() ? IDOK : info.buttons.front();
    try {
      if (!AnswerMessageBox(box, button))
        std::fprintf(stderr, "brennix_demo_driver: the box stays open\n");
    } catch (const CDriverError& e) {
      std::fprintf(stderr, "brennix_demo_driver: the box could not be answered: %s\n", e.what());
    }
  }
}

int RunFlash(int argc, char** argv) {
  if (argc != 6) {
    return Fail("usage: brennix_demo_driver flash <Brennix.exe> <kit folder> <picture.png> "
                "\"<arguments>\" <file to show>");
  }
  const std::string exe = argv[1], kit = argv[2], picture = argv[3], args = argv[4],
                    showFile = argv[5];
  CTestProcess brennix;
  brennix.Start(exe, args, kit);
  const DWORD started = GetTickCount();
  auto seconds = [&] { return (GetTickCount() - started) / 1000.0; };
  HWND dialog = brennix.WaitForMainDialog(kTitle, kWaitMs + kRunStartMs);
  if (!dialog) return Fail("no Brennix window; windows:\n" + DescribeWindows(brennix.Id()));
  std::printf("%7.2f s  Brennix window \"%s\", working folder %s\n", seconds(),
              Text(dialog).c_str(), Text(Item(dialog, IDC_DIRECTORY)).c_str());
  std::printf("%7.2f s  description %s, connection %s, %s, %s baud\n", seconds(),
              Text(Item(dialog, IDC_FLASH_FILE)).c_str(),
              Text(Item(dialog, IDC_CONNECTION)).c_str(), Text(Item(dialog, IDC_COM_PORT)).c_str(),
              Text(Item(dialog, IDC_BAUD_RATE)).c_str());

  const DWORD opened = GetTickCount();
  DWORD busyAt = 0, idleAt = 0, endAt = 0;  // GetTickCount when each was first seen
  std::set<HWND> boxes;
  std::string lastLine;
  CImage shot;
  std::string shotLine;  // what the picture shows
  bool haveShot = false, wantedShot = false;
  for (;;) {
    AnswerBoxes(brennix, &boxes, seconds());
    RunView view;
    const bool read = ReadRunView(dialog, &view);
    const DWORD now = GetTickCount();
    if (!brennix.IsRunning()) {
      endAt = now;
      break;
    }
    if (read) {
      const bool busy = view.caption == "Cancel";
      if (busy && !busyAt) {
        busyAt = now;
        std::printf("%7.2f s  the flash run started: the push button reads \"Cancel\"\n",
                    seconds());
      }
      if (!busy && busyAt && !idleAt) {
        idleAt = now;
        std::printf("%7.2f s  the run ended: the push button reads \"%s\"\n", seconds(),
                    view.caption.c_str());
      }
      if (busy && view.Line() != lastLine) {
        lastLine = view.Line();
        std::printf("%7.2f s    %s\n", seconds(), lastLine.c_str());
      }
      // The picture should show <file> in mid-transfer. Painting and reading the screen take
      // tens of milliseconds, about as long as one block on a 115200-baud line, so the window
      // may move on meanwhile: the picture surely shows the file in mid-transfer when the
      // readings before and after it both do. The first picture of any transfer is kept in
      // case no such moment is caught.
      if (busy && !view.bytes.empty() && !wantedShot) {
        try {
          PaintNow(dialog);
          CImage image = CaptureWindow(dialog);
          RunView after;
          if (ReadRunView(dialog, &after) && after.caption == "Cancel") {
            const bool wanted = MidTransfer(view, showFile) && MidTransfer(after, showFile);
            if (wanted || !haveShot) {
              shot = std::move(image);
              shotLine = after == view ? view.Line()
                         : after.status == view.status
                             ? "\"" + view.status + "\", between " + view.bytes + " and " +
                                   after.bytes + " bytes"
                             : "between " + view.Line() + " and " + after.Line();
              haveShot = true;
              wantedShot = wanted;
            }
          }
        } catch (const CDriverError& e) {
          std::fprintf(stderr, "brennix_demo_driver: no picture at this moment: %s\n", e.what());
        }
      }
    }
    if (!busyAt && now - opened > kRunStartMs) break;
    if (busyAt && !idleAt && now - busyAt > kRunMs) break;
    if (idleAt && now - idleAt > kCloseAfterRunMs) break;
    Sleep(2);
  }

  if (haveShot) {
    WritePng(shot, picture);
    std::printf("picture of the window during the transfer: %s (%s)\n", picture.c_str(),
                shotLine.c_str());
  }
  if (!endAt) {
    std::string why = !busyAt ? "the flash run did not start within " +
                                    std::to_string(kRunStartMs / 1000) + " s"
                      : !idleAt ? "the flash run did not end within " +
                                    std::to_string(kRunMs / 1000) + " s"
                                : "Brennix did not close itself after the run";
    RunView view;
    if (ReadRunView(dialog, &view))
      why += " (push button \"" + view.caption + "\", status " + view.Line() + ")";
    if (!haveShot && IsWindow(dialog)) {
      PaintNow(dialog);
      SaveWindowPng(dialog, picture);
      std::printf("picture of the window as it is now: %s\n", picture.c_str());
    }
    why += "; windows:\n" + DescribeWindows(brennix.Id());
    brennix.Terminate();
    std::printf("result: exit_code=none run_seconds=0 picture=no\n");
    return Fail(why);
  }
  DWORD code = 0;
  brennix.WaitForExit(0, &code);
  const double runSeconds = (endAt - opened) / 1000.0;
  std::printf("%7.2f s  Brennix ended with exit code %d\n", seconds(), static_cast<int>(code));
  std::printf("result: exit_code=%d run_seconds=%.2f picture=%s\n", static_cast<int>(code),
              runSeconds, haveShot ? "yes" : "no");
  if (!busyAt) return Fail("Brennix ended without a flash run being seen");
  if (!haveShot) return Fail("no moment of the transfer was caught for the picture");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // The caller shows the lines as the run goes on; Windows' C run time buffers a pipe fully.
  std::setvbuf(stdout, nullptr, _IONBF, 0);
  const std::string job = argc > 1 ? argv[1] : "";
  try {
    if (job == "list") return RunList(argc - 1, argv + 1);
    if (job == "flash") return RunFlash(argc - 1, argv + 1);
    return Fail("usage: brennix_demo_driver list|flash ... (see the top of its source)");
  } catch (const std::exception& e) {
    // CTestProcess's destructor has ended the program by now.
    return Fail(e.what());
  }
}
