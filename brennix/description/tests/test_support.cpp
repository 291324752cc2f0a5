/*
 * Helpers behind the description tests. CScratchFolder makes a folder of its own under the
 * temporary folder, writes files into it, and on destruction restores the current folder it
 * started in and removes the folder. CFakeHost copies between its `controls` and `fields` the way
 * data exchange does, and records every box, progress step and FindFiles pattern. CFakeView keeps
 * list rows in a vector with the list view's index rules.
 */
#include "brennix/description/tests/test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>

#include "brennix/description/description_platform.h"

namespace fs = std::filesystem;

// Thirteen CR LF lines. The reader drops the comment and the blank lines, leaving [Version] at
// kept index 0 and [DownloadFiles] at 5.
const char kExampleDescription[] =
    "; firmware set for the panel\r\n"
    "\r\n"
    "[Version]\r\n"
    "Class=Firmware\r\n"
    "BootROMWrite=Enable\r\n"
    "FlashWrite=Enable\r\n"
    "Reset=Enable\r\n"
    "\r\n"
    "[DownloadFiles]\r\n"
    "ExecuteFile=run.hex\r\n"
    "File=main.hex\r\n"
    "VerifyFile=boot.hex\r\n"
    "File=Panel.TXT\r\n";

// The start folder is captured before any test can change it. The name joins a random number with
// a counter shared by all instances. The loop retries until create_directory makes a new folder,
// since it returns false for one that already exists, so no two scratch folders share a path.
CScratchFolder::CScratchFolder() : m_startFolder(GetCurrentFolder()) {
  static std::atomic<int> counter{0};
  std::random_device rd;
  const fs::path base = fs::temp_directory_path();
  for (;;) {
    fs::path p = base / ("brx-desc-" + std::to_string(rd() % 1000000) + "-" +
                         std::to_string(counter++));
    std::error_code ec;
    if (fs::create_directory(p, ec)) {
      m_dir = p.string();
      break;
    }
  }
  // With the trailing separator in place, Dir() + name is always a path inside the folder.
  m_dir += static_cast<char>(fs::path::preferred_separator);
}

// The current folder is restored first, so removal does not run from inside the folder being
// removed. Errors from remove_all go into ec and are not reported.
CScratchFolder::~CScratchFolder() {
  if (!m_startFolder.empty()) ChangeCurrentFolder(m_startFolder);
  std::error_code ec;
  fs::remove_all(fs::path(m_dir), ec);
}

// The file is written in binary and truncated, so CR LF pairs and NUL bytes arrive unchanged. A
// failed write fails the test, but the path is still returned.
std::string CScratchFolder::Write(const std::string& name, const std::string& bytes) const {
  const std::string path = m_dir + name;
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  EXPECT_TRUE(out.good()) << path;
  return path;
}

void CScratchFolder::MakeFolder(const std::string& name) const {
  fs::create_directory(fs::path(m_dir + name));
}

// Only the seven members bound to controls move from controls to fields, and saves counts the
// calls. Both m_verifyOnly and m_eraseMode keep whatever fields held.
void CFakeHost::SaveControls() {
  ++saves;
  fields.m_directory = controls.m_directory;
  fields.m_flashFile = controls.m_flashFile;
  fields.m_statusText = controls.m_statusText;
  fields.m_fileStatusText = controls.m_fileStatusText;
  fields.m_resetAfterDownload = controls.m_resetAfterDownload;
  fields.m_continuous = controls.m_continuous;
  fields.m_mode = controls.m_mode;
}

// Copies all of fields to controls but keeps the controls' own m_verifyOnly and m_eraseMode, since
// those two are bound to no control.
void CFakeHost::ShowControls() {
  shownStatusTexts.push_back(fields.m_statusText);
  const bool verifyOnly = controls.m_verifyOnly;
  const bool eraseMode = controls.m_eraseMode;
  controls = fields;
  controls.m_verifyOnly = verifyOnly;
  controls.m_eraseMode = eraseMode;
}

// Every pattern is recorded. The fake list answers only when useFakeFiles is set; otherwise the
// base class searches.
std::vector<std::string> CFakeHost::FindFiles(const std::string& pattern) {
  patterns.push_back(pattern);
  return useFakeFiles ? fakeFiles : CDescriptionHost::FindFiles(pattern);
}

// Returns the new name's index, as the dialog's box does with AddString.
int CFakeHost::AddFlashFileName(const std::string& name) {
  flashFileBox.push_back(name);
  return static_cast<int>(flashFileBox.size()) - 1;
}

// The index is clamped to 0..size: -1 inserts at the top and an index past the end appends. The
// index actually used is returned.
int CFakeView::InsertRow(int index, const std::string& fileName, CFlashFileEntry* entry) {
  const size_t at = std::min(rows.size(), static_cast<size_t>(std::max(index, 0)));
  Row row;
  row.text[0] = fileName;
  row.entry = entry;
  rows.insert(rows.begin() + static_cast<std::ptrdiff_t>(at), row);
  return static_cast<int>(at);
}

// at() throws for a row that does not exist, whereas GetRowText and GetRowEntry answer empty or
// null.
void CFakeView::SetRowText(int row, int column, const std::string& text) {
  rows.at(static_cast<size_t>(row)).text[column] = text;
}

std::string CFakeView::GetRowText(int row, int column) const {
  if (row < 0 || row >= GetRowCount()) return std::string();
  return rows[static_cast<size_t>(row)].text[column];
}

void CFakeView::SetRowIcon(int row, int status) { rows.at(static_cast<size_t>(row)).icon = status; }

CFlashFileEntry* CFakeView::GetRowEntry(int row) const {
  if (row < 0 || row >= GetRowCount()) return nullptr;
  return rows[static_cast<size_t>(row)].entry;
}

int CFakeView::GetFirstSelectedRow() const {
  for (size_t i = 0; i < rows.size(); ++i) {
    if (rows[i].selected) return static_cast<int>(i);
  }
  return -1;
}

// A stable sort on compare < 0, so rows the comparer calls equal keep their order.
void CFakeView::SortRows(const CRowCompare& compare) {
  std::stable_sort(rows.begin(), rows.end(), [&compare](const Row& a, const Row& b) {
    return compare(a.entry, b.entry) < 0;
  });
}

std::vector<std::string> CFakeView::Names() const {
  std::vector<std::string> names;
  for (const Row& r : rows) names.push_back(r.text[0]);
  return names;
}
