#include "brennix/description/file_list.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <memory>

#include "brennix/description/description_platform.h"
#include "brennix/description/flash_description.h"

namespace {

const char* const kStatusTexts[FS_COUNT] = {
    "This file will be flashed.",
    "This file will be executed.",
    "This file conflicts with another file.",
    "This file will not be downloaded.",
    "This file is missing or can't be opened.",
    "This file will be verified.",
    "This region will be erased.",
};

constexpr int32_t kNoLowestStart = 0x0FFFFFFF;

int Sign(int64_t v) { return v < 0 ? -1 : (v > 0 ? 1 : 0); }

bool IsListNameStrip(char c) { return c == ' ' || c == '\t' || c == '=' || c == '"'; }

std::string FormatAddress(int64_t value) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%05X", static_cast<unsigned>(static_cast<uint32_t>(value)));
  return text;
}

}  // namespace

const char* FileStatusText(int status) {
  return status >= 0 && status < FS_COUNT ? kStatusTexts[status] : "";
}

int CFlashFileEntry::GetStatus(int mode) const {
  if (!enabled) return FS_SKIPPED;
  if (missing) return FS_MISSING;
  if (conflict) return FS_CONFLICT;
  if (execute) return FS_EXECUTE;
  if (verify || mode == MODE_VERIFY) return FS_VERIFY;
  if (mode == MODE_ERASE) return FS_ERASE;
  return FS_FLASH;
}

const char* CFlashFileEntry::GetStatusText(int mode) const {
  return FileStatusText(GetStatus(mode));
}

int32_t CFlashFileEntry::GetLowestStart() const {
  int32_t lowest = kNoLowestStart;
  bool any = false;
  for (const auto& s : segments) {
    if (!any || s->start < lowest) lowest = s->start;
    any = true;
  }
  return lowest;
}

int64_t CFlashFileEntry::GetHighestEnd() const {
  int64_t highest = 0;
  bool any = false;
  for (const auto& s : segments) {
    const int64_t end = static_cast<int64_t>(s->start) + s->length;
    if (!any || end > highest) highest = end;
    any = true;
  }
  return highest;
}

CListLine ReadListLine(std::string_view line) {
  CListLine result;
  const size_t eq = line.find('=');
  if (eq == std::string_view::npos) return result;  // empty key: nothing to match
  const std::string key(TrimDescriptionSpace(line.substr(0, eq)));
  const std::string_view value = line.substr(eq + 1);
  if (TextEqualNoCase(key, "FILE") || TextEqualNoCase(key, "VERIFYFILE") ||
      TextEqualNoCase(key, "EXECUTEFILE")) {
    result.kind = TextEqualNoCase(key, "FILE")         ? LL_FILE
                  : TextEqualNoCase(key, "VERIFYFILE") ? LL_VERIFY
                                                       : LL_EXECUTE;
    std::string_view name = value;
    while (!name.empty() && IsListNameStrip(name.front())) name.remove_prefix(1);
    while (!name.empty() && IsListNameStrip(name.back())) name.remove_suffix(1);
    result.name = std::string(name);
  } else if (TextEqualNoCase(key, "RESET")) {
    result.kind = LL_RESET;
    result.resetOn = TextEqualNoCase(std::string(value), "Enable");
  }
  return result;
}

std::vector<std::string> SplitListLines(std::string_view bytes) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < bytes.size()) {
    size_t end = bytes.find('\n', start);
    const size_t next = end == std::string_view::npos ? bytes.size() : end + 1;
    if (end == std::string_view::npos) end = bytes.size();
    size_t textEnd = end;
    if (end < bytes.size() && textEnd > start && bytes[textEnd - 1] == '\r') --textEnd;
    lines.emplace_back(bytes.substr(start, textEnd - start));
    start = next;
  }
  return lines;
}

namespace {

// Value of a hexadecimal digit of either case, or -1.
constexpr std::array<int8_t, 256> kHexDigitValue = [] {
  std::array<int8_t, 256> t{};
  for (int c = 0; c < 256; ++c) {
    if (c >= '0' && c <= '9')
      t[c] = static_cast<int8_t>(c - '0');
    else if (c >= 'A' && c <= 'F')
      t[c] = static_cast<int8_t>(c - 'A' + 10);
    else if (c >= 'a' && c <= 'f')
      t[c] = static_cast<int8_t>(c - 'a' + 10);
    else
      t[c] = -1;
  }
  return t;
}();

// Longest field of digits alone that is read without the C library: up to 8 digits fit in 32
// bits, so no library's overflow rule comes into play.
constexpr size_t kFastFieldDigits = 8;

}  // namespace

int ReadHexField(std::string_view line, int first, int count) {
  if (first < 0 || count <= 0 || static_cast<size_t>(first) >= line.size()) return -1;
  const std::string_view field = line.substr(static_cast<size_t>(first), static_cast<size_t>(count));
  // A field of hex digits alone, as every well-formed record has, means the same to every C
  // library: read it here, since one library call per field dominated the scan of a large file.
  // Anything else (white space, a sign, a "0x" prefix, a NUL, other characters, overflow) goes
  // to "%x" itself, whose rules differ in detail between C libraries.
  if (field.size() <= kFastFieldDigits) {
    uint32_t value = 0;
    size_t i = 0;
    for (; i < field.size(); ++i) {
      const int digit = kHexDigitValue[static_cast<unsigned char>(field[i])];
      if (digit < 0) break;
      value = value << 4 | static_cast<uint32_t>(digit);
    }
    if (i == field.size()) return static_cast<int>(value);
  }
  const std::string copy(field);
  unsigned value = 0;
  if (std::sscanf(copy.c_str(), "%x", &value) != 1) return -1;
  return static_cast<int>(value);
}

void CHexRangeScan::Feed(const char* data, size_t size) {
  const char* const end = data + size;
  while (data < end) {
    const char* lf = static_cast<const char*>(std::memchr(data, '\n', static_cast<size_t>(end - data)));
    const char* const textEnd = lf ? lf : end;
    const size_t piece = static_cast<size_t>(textEnd - data);
    if (lf != nullptr && m_carryBytes == 0) {
      // The whole line lies in this piece: no copy.
      size_t length = piece;
      if (length > 0 && data[length - 1] == '\r') --length;
      ScanLine(std::string_view(data, length));
    } else {
      if (m_carryBytes < kCarrySize) {
        std::memcpy(m_carry + m_carryBytes, data, std::min(piece, kCarrySize - m_carryBytes));
      }
      m_carryBytes = std::min(m_carryBytes + std::min(piece, kCarrySize + 1), kCarrySize + 1);
      if (lf != nullptr) {
        // Beyond kCarrySize bytes a CR before the LF lies past every field: only a shorter
        // line needs it dropped.
        size_t length = std::min(m_carryBytes, kCarrySize);
        if (m_carryBytes <= kCarrySize && length > 0 && m_carry[length - 1] == '\r') --length;
        ScanLine(std::string_view(m_carry, length));
        m_carryBytes = 0;
      }
    }
    data = lf ? lf + 1 : end;
  }
}

void CHexRangeScan::Finish() {
  // Without its LF a last line keeps a CR it ends with, as SplitListLines keeps it.
  if (m_carryBytes > 0) ScanLine(std::string_view(m_carry, std::min(m_carryBytes, kCarrySize)));
  m_carryBytes = 0;
}

void CHexRangeScan::ScanLine(std::string_view line) {
  const int type = ReadHexField(line, 7, 2);
  if (type == 0) {
    // Data before any extended address record lies at the file's implicit base, address 0:
    // it opens the range there, so such a file still shows a range and takes part in the
    // conflict test. A later extended address record then changes nothing, as for any range.
    if (!m_hasRange) {
      m_hasRange = true;
      m_start = 0;
      m_length = 0;
    }
    const int count = ReadHexField(line, 1, 2);
    m_length = static_cast<int32_t>(static_cast<uint32_t>(m_length) + static_cast<uint32_t>(count));
  } else if ((type == 2 || type == 4) && !m_hasRange) {
    const uint32_t address = static_cast<uint32_t>(ReadHexField(line, 9, 4));
    m_hasRange = true;
    m_start = static_cast<int32_t>(address << (type == 2 ? 4 : 16));
    m_length = 0;
  }
}

std::string DescriptionFolder(const std::string& path) {
  const size_t cut = path.find_last_of("\\/");
  if (cut != std::string::npos) return path.substr(0, cut + 1);
  if (path.size() >= 2 && path[1] == ':') return path.substr(0, 2);
  return std::string();
}

std::vector<int> FileListColumnWidths(int width) {
  const int c = width / 18;
  return {6 * c, 4 * c, 4 * c, width - 14 * c};
}

bool CFileListModel::LoadFileList() {
  m_host.SaveControls();
  ClearFileList();
  CDescriptionFields& fields = m_host.Fields();
  const std::string path = fields.m_directory + fields.m_flashFile;
  const std::string folder = DescriptionFolder(path);
  std::string bytes;
  if (!ReadWholeFile(path, bytes)) return false;
  const std::vector<std::string> lines = SplitListLines(bytes);

  int fileLines = 0;
  for (const std::string& line : lines) {
    const int kind = ReadListLine(line).kind;
    if (kind == LL_FILE || kind == LL_VERIFY || kind == LL_EXECUTE) ++fileLines;
  }
  m_host.ResetProgress(fileLines);

  for (const std::string& line : lines) {
    const CListLine read = ReadListLine(line);
    if (read.kind == LL_RESET) {
      fields.m_resetAfterDownload = read.resetOn;
    } else if (read.kind != LL_OTHER) {
      fields.m_statusText = "Processing " + read.name + "...";
      m_host.ShowControls();
      m_host.StepProgress();
      AddFileEntry(folder, TextLower(read.name), read.kind == LL_EXECUTE, read.kind == LL_VERIFY);
    }
  }
  PopulateFileList();
  m_host.WriteLastFlashFile(fields.m_flashFile);
  fields.m_statusText.clear();
  m_host.ShowControls();
  m_host.SetProgressPos(0);
  return true;
}

void CFileListModel::ClearFileList() {
  m_view.DeleteAllRows();
  m_fileEntries.clear();
}

namespace {

struct FileCloser {
  void operator()(std::FILE* file) const { std::fclose(file); }
};

// Reads the file at path from start to end in pieces of kHexScanChunkSize bytes and hands each
// to scan when there is one. False when the file cannot be opened or a read fails (a folder
// opens on some systems but cannot be read): it counts as not opened, even after a partial
// read, and scan's findings are then to be dropped. The file's size does not matter.
bool ReadFileInChunks(const std::string& path, CHexRangeScan* scan) {
  std::unique_ptr<std::FILE, FileCloser> file(std::fopen(path.c_str(), "rb"));
  if (!file) return false;
  // The chunks are as large as the stream's own buffer would be useful: read straight into them.
  std::setvbuf(file.get(), nullptr, _IONBF, 0);
  const std::unique_ptr<char[]> chunk(new char[kHexScanChunkSize]);
  size_t got;
  while ((got = std::fread(chunk.get(), 1, kHexScanChunkSize, file.get())) > 0) {
    if (scan) scan->Feed(chunk.get(), got);
  }
  if (std::ferror(file.get())) return false;
  if (scan) scan->Finish();
  return true;
}

}  // namespace

bool CFileListModel::AddFileEntry(const std::string& directory, const std::string& fileName,
                                  bool isExecute, bool isVerify) {
  m_fileEntries.push_back(std::make_unique<CFlashFileEntry>(directory, fileName));
  CFlashFileEntry& entry = *m_fileEntries.back();
  const bool isHex =
      fileName.size() >= 3 && TextEqualNoCase(fileName.substr(fileName.size() - 3), "HEX");
  // Other files are read through as well, though not scanned: a read error anywhere in them
  // makes them missing, as for a HEX file.
  CHexRangeScan scan;
  const CKitFileLookup where = FindKitFile(directory, fileName);
  const bool opened = where.problem.empty() && ReadFileInChunks(where.path, isHex ? &scan : nullptr);
  if (!opened) entry.missing = true;
  entry.missingWhy = where.problem;
  if (!isHex) return opened;
  entry.execute = isExecute;
  entry.verify = isVerify;
  if (!opened) return false;
  if (scan.m_hasRange) {
    auto segment = std::make_unique<CFlashSegment>();
    segment->start = scan.m_start;
    segment->length = scan.m_length;
    segment->execute = isExecute;
    segment->verify = isVerify;
    segment->fileName = entry.fileName;
    entry.segments.push_back(std::move(segment));
  }
  return true;
}

bool SegmentOverlapsOrTouches(const CFlashSegment& q, const CFlashSegment& s) {
  const int64_t qStart = q.start;
  const int64_t qEnd = qStart + q.length;
  const int64_t sStart = s.start;
  const int64_t sEnd = sStart + s.length;
  return (sStart <= qStart && qStart <= sEnd) || (sStart <= qEnd && qEnd <= sEnd);
}

void CFileListModel::PopulateFileList() {
  std::vector<CFlashSegment*> all;
  std::vector<CFlashFileEntry*> owners;
  for (const auto& entry : m_fileEntries) {
    for (const auto& segment : entry->segments) {
      all.push_back(segment.get());
      owners.push_back(entry.get());
    }
  }
  m_hasConflicts = false;
  int row = 0;
  for (const auto& entry : m_fileEntries) {
    if (entry->segments.empty()) {
      row = m_view.InsertRow(row, entry->fileName, entry.get()) + 1;
      continue;
    }
    for (const auto& q : entry->segments) {
      const int64_t qStart = q->start;
      const int64_t qEnd = qStart + q->length;
      for (const CFlashSegment* s : all) {
        if (s == q.get()) continue;
        if (SegmentOverlapsOrTouches(*q, *s)) {
          entry->conflict = true;
          m_hasConflicts = true;
        }
      }
      const int at = m_view.InsertRow(row, entry->fileName, entry.get());
      m_view.SetRowText(at, 1, FormatAddress(qStart));
      m_view.SetRowText(at, 2, FormatAddress(qEnd));
      m_view.SetRowText(at, 3, std::to_string(q->length));
      row = at + 1;
    }
  }
  UpdateModeDisplay();
}

CFlashFileEntry* CFileListModel::FindEntryByName(const std::string& name) const {
  for (const auto& entry : m_fileEntries) {
    if (TextEqualNoCase(entry->fileName, name)) return entry.get();
  }
  return nullptr;
}

bool CFileListModel::HasDownloadableEntry() const {
  for (const auto& entry : m_fileEntries) {
    if (entry->enabled && !entry->missing) return true;
  }
  return false;
}

void CFileListModel::ShowEntryDescription(int row) {
  CDescriptionFields& fields = m_host.Fields();
  if (row >= 0 && row < m_view.GetRowCount()) {
    if (const CFlashFileEntry* entry = m_view.GetRowEntry(row)) {
      fields.m_fileStatusText = entry->GetStatusText(fields.m_mode);
    }
  } else {
    fields.m_fileStatusText.clear();
  }
  m_host.ShowControls();
}

void CFileListModel::UpdateModeDisplay() {
  CDescriptionFields& fields = m_host.Fields();
  CModeDisplay display;
  display.flashCaption = fields.m_verifyOnly ? "Verify" : (fields.m_eraseMode ? "Erase" : "Flash");
  display.resetTimeEnabled = fields.m_continuous;
  display.notifyEnabled = !fields.m_continuous;
  // Erase mode erases regions even when no file can be sent, so the button stays usable.
  display.flashEnabled = HasDownloadableEntry() || fields.m_eraseMode;
  fields.m_statusText.clear();
  m_host.ApplyModeDisplay(display);
  const int selected = m_view.GetFirstSelectedRow();
  if (selected >= 0) {
    if (const CFlashFileEntry* entry = m_view.GetRowEntry(selected)) {
      fields.m_fileStatusText = entry->GetStatusText(fields.m_mode);
    }
  }
  RefreshStatusIcons();
}

void CFileListModel::RefreshStatusIcons() {
  const int mode = m_host.Fields().m_mode;
  const int rows = m_view.GetRowCount();
  for (int row = 0; row < rows; ++row) {
    if (const CFlashFileEntry* entry = m_view.GetRowEntry(row)) {
      m_view.SetRowIcon(row, entry->GetStatus(mode));
    }
  }
}

void CFileListModel::OnModeChanged() {
  m_host.SaveControls();
  CDescriptionFields& fields = m_host.Fields();
  fields.m_verifyOnly = fields.m_mode == MODE_VERIFY;
  fields.m_eraseMode = fields.m_mode == MODE_ERASE;
  UpdateModeDisplay();
  m_host.ShowControls();
}

int CFileListModel::OnRowDoubleClick(int row) {
  // No row hit means no entry, even when a listed name is empty and would match an empty text.
  CFlashFileEntry* entry = row >= 0 && row < m_view.GetRowCount()
                               ? FindEntryByName(m_view.GetRowText(row, 0))
                               : nullptr;
  if (entry) {
    entry->enabled = !entry->enabled;
    m_view.SetRowIcon(row, entry->GetStatus(m_host.Fields().m_mode));
  }
  m_host.EnableFlashButton(HasDownloadableEntry());
  ShowEntryDescription(row);
  return 0;
}

int CFileListModel::OnRowClick(int row) {
  ShowEntryDescription(row);
  return 0;
}

void CFileListModel::OnColumnClick(int column) {
  if (column < 0 || column >= 4) return;
  m_sortReversed[column] = !m_sortReversed[column];
  const bool reversed = m_sortReversed[column];
  m_view.SortRows([column, reversed](const CFlashFileEntry* a, const CFlashFileEntry* b) {
    const int order = CompareEntries(column, a, b);
    return reversed ? -order : order;
  });
}

int CFileListModel::CompareEntries(int column, const CFlashFileEntry* a, const CFlashFileEntry* b) {
  if (a == nullptr || b == nullptr) return Sign(static_cast<int64_t>(a != nullptr) - (b != nullptr));
  switch (column) {
    case 0: {
      // Byte by byte as unsigned characters; names are lower case already.
      const std::string& x = a->fileName;
      const std::string& y = b->fileName;
      const size_t n = std::min(x.size(), y.size());
      for (size_t i = 0; i < n; ++i) {
        const unsigned char cx = static_cast<unsigned char>(x[i]);
        const unsigned char cy = static_cast<unsigned char>(y[i]);
        if (cx != cy) return cx < cy ? -1 : 1;
      }
      return Sign(static_cast<int64_t>(x.size()) - static_cast<int64_t>(y.size()));
    }
    case 1:
      return Sign(static_cast<int64_t>(a->GetLowestStart()) - b->GetLowestStart());
    case 2:
      return Sign(a->GetHighestEnd() - b->GetHighestEnd());
    case 3: {
      auto span = [](const CFlashFileEntry* e) {
        return e->segments.empty() ? 0 : e->GetHighestEnd() - e->GetLowestStart();
      };
      return Sign(span(a) - span(b));
    }
    default:
      return 0;
  }
}
