#include "brennix/production/flight_plan.h"

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "brennix/description/description_host.h"
#include "brennix/description/description_platform.h"
#include "brennix/description/download_list.h"
#include "brennix/description/file_list.h"
#include "brennix/description/flash_description.h"
#include "brennix/description/null_description_host.h"
#include "brennix/download/crc16.h"
#include "brennix/download/download_errors.h"
#include "brennix/download/download_item.h"
#include "brennix/download/image.h"

namespace {

// The dialog as the description models see it, without a window: the fields are the controls
// (so data exchange copies nothing, and the RESET line's option stays as the list set it, as an
// unattended run takes it), error boxes are collected for the plan, the registry is never
// written and the rows keep only their entries, which the model's icon refresh walks.
class CPlanHost : public CNullDescriptionHost, public CFileListView {
 public:
  std::vector<std::string> errorBoxes;

  void ShowErrorBox(const std::string& text) override { errorBoxes.push_back(text); }

  int GetRowCount() const override { return static_cast<int>(m_rows.size()); }
  void DeleteAllRows() override { m_rows.clear(); }
  int InsertRow(int index, const std::string&, CFlashFileEntry* entry) override {
    if (index < 0 || index > GetRowCount()) index = GetRowCount();
    m_rows.insert(m_rows.begin() + index, entry);
    return index;
  }
  void SetRowText(int, int, const std::string&) override {}
  std::string GetRowText(int, int) const override { return std::string(); }
  void SetRowIcon(int, int) override {}
  CFlashFileEntry* GetRowEntry(int row) const override {
    return row >= 0 && row < GetRowCount() ? m_rows[static_cast<size_t>(row)] : nullptr;
  }
  int GetFirstSelectedRow() const override { return -1; }
  void SortRows(const CRowCompare&) override {}

 private:
  std::vector<CFlashFileEntry*> m_rows;
};

// Puts the process's current folder back when the plan is done: the flash-time reader makes the
// description's folder current, as a run does, and the caller must not notice.
class CFolderRestorer {
 public:
  CFolderRestorer() : m_start(GetCurrentFolder()) {}
  ~CFolderRestorer() { Restore(); }
  void Restore() const {
    if (!m_start.empty()) ChangeCurrentFolder(m_start);
  }
  CFolderRestorer(const CFolderRestorer&) = delete;
  CFolderRestorer& operator=(const CFolderRestorer&) = delete;

 private:
  std::string m_start;
};

// Outside text (paths, file names, the port, the models' messages, which quote paths) as
// printable ASCII: any other byte becomes \xNN, so a plan stays one line per item in any console
// and a name in another code page still shows which bytes it holds.
std::string Printable(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    const unsigned char b = static_cast<unsigned char>(c);
    if (b >= 0x20 && b < 0x7F) {
      out += c;
    } else {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\x%02X", b);
      out += escaped;
    }
  }
  return out;
}

std::string Hex8(uint64_t value) {
  char text[24];
  std::snprintf(text, sizeof text, "%08llX", static_cast<unsigned long long>(value));
  return text;
}

std::string ByteText(unsigned value) {
  char text[8];
  std::snprintf(text, sizeof text, "0x%02X", value & 0xFFu);
  return text;
}

// A range as the file list's Start and End columns show it.
std::string ListRange(const CFlashSegment& s) {
  char text[32];
  const uint32_t start = static_cast<uint32_t>(s.start);
  const uint32_t end = static_cast<uint32_t>(static_cast<int64_t>(s.start) + s.length);
  std::snprintf(text, sizeof text, "0x%05X-0x%05X", static_cast<unsigned>(start),
                static_cast<unsigned>(end));
  return text;
}

std::string SecondsText(double seconds) {
  if (seconds < 0) return "? s";
  char text[32];
  std::snprintf(text, sizeof text, "%.2f s", seconds);
  return text;
}

std::string ModeName(int mode) {
  switch (mode) {
    case MODE_FLASH:
      return "Flash";
    case MODE_VERIFY:
      return "Verify";
    case MODE_ERASE:
      return "Erase";
    default:
      return std::to_string(mode) + " (taken as Flash)";
  }
}

uint32_t Le16(const std::vector<uint8_t>& b, size_t at) {
  return static_cast<uint32_t>(b[at]) | static_cast<uint32_t>(b[at + 1]) << 8;
}

uint32_t Le32(const std::vector<uint8_t>& b, size_t at) {
  return Le16(b, at) | Le16(b, at + 2) << 16;
}

// The load ranges of an image's segment records, "start-end" with end = start + length (as the
// file list's End column), joined with ", "; "none" without a segment. The header's DLF_LINEAR
// says whether segment fields are upper address halves or paragraph numbers.
std::string ImageRanges(const std::vector<uint8_t>& image) {
  if (image.size() < dlcore::kImageHeaderSize) return "none";
  const bool linear = (image[0] & DLF_LINEAR) != 0;
  std::string ranges;
  size_t at = dlcore::kImageHeaderSize;
  while (at + dlcore::kSegmentRecordSize <= image.size()) {
    const uint32_t offset = Le16(image, at);
    const uint32_t segment = Le16(image, at + 2);
    const uint32_t length = Le32(image, at + 4);
    if (offset == 0 && segment == 0 && length == 0) break;  // the end record
    at += dlcore::kSegmentRecordSize;
    const uint64_t start = (static_cast<uint64_t>(segment) << (linear ? 16 : 4)) + offset;
    if (!ranges.empty()) ranges += ", ";
    ranges += Hex8(start) + "-" + Hex8(start + length);
    if (length > image.size() - at) break;  // never from the readers; the walk stays inside
    at += length;
  }
  return ranges.empty() ? "none" : ranges;
}

// CRC-16/MODBUS of the image as a number (Crc16 returns it with its bytes exchanged, the order
// they go on the wire).
unsigned ImageCrc(const std::vector<uint8_t>& image) {
  const uint16_t wire = dlcore::Crc16(image.data(), image.size());
  return static_cast<unsigned>(((wire >> 8) | (wire << 8)) & 0xFFFFu);
}

// Why the flash-time reader rejected the description before it looked at any firmware file,
// found by retracing its steps (BuildDownloadList says only that it failed). Call it with the
// caller's current folder in force, as the reader had it: a relative Directory resolves
// against it.
std::string InvalidReason(const CDescriptionFields& fields) {
  const std::string path = fields.m_directory + fields.m_flashFile;
  if (!fields.m_directory.empty() && !ChangeCurrentFolder(fields.m_directory)) {
    return "the folder " + Printable(fields.m_directory) + " cannot be made the current folder";
  }
  CDownloadListBuilder builder;
  if (!builder.m_description.Load(path)) return Printable(path) + " cannot be opened";
  std::string value;
  if (!builder.m_description.GetValue("Version", "Class", value)) {
    return "[Version] has no Class";
  }
  if (!builder.ReadVersion()) {
    return "[Version] Class is \"" + Printable(value) + "\", not \"Firmware\"";
  }
  DescriptionPos pos;
  if (!builder.m_description.FindSection("DownloadFiles", std::string(), pos)) {
    return "there is no [DownloadFiles] section";
  }
  return "the [DownloadFiles] section is empty or its first line is not an entry line";
}

}  // namespace

double EstimatedSeconds(long long imageBytes, int baudRate, int blockSize) {
  if (imageBytes < 0 || baudRate <= 0 || blockSize <= 0) return -1;
  const long long blocks = imageBytes / blockSize + (imageBytes % blockSize != 0 ? 1 : 0);
  const double wireBytes = static_cast<double>(blocks) * (blockSize + 5.0) + 1.0;
  return wireBytes * 10.0 / baudRate;
}

CPlanResult BuildFlightPlan(const CPlanRequest& request) {
  const CFolderRestorer restorer;
  CPlanHost host;
  CDescriptionFields& fields = host.fields;
  fields.m_directory = request.folder;
  fields.m_flashFile = request.name;
  fields.m_mode = request.mode;
  fields.m_verifyOnly = request.mode == MODE_VERIFY;
  fields.m_eraseMode = request.mode == MODE_ERASE;
  const std::string path = request.folder + request.name;

  CPlanResult result;
  std::string& out = result.text;
  const bool targetSize = request.blockSize == 128 || request.blockSize == 1024;
  out += "flight plan: " + Printable(path) + "  port " + Printable(request.port) +
         " (not opened)  " + std::to_string(request.baudRate) + " baud  " +
         std::to_string(request.blockSize) + "-byte blocks" +
         (targetSize ? " assumed (the target chooses 128 or 1024)"
                     : " (the target only chooses 128 or 1024)") +
         "  mode " + ModeName(request.mode) + "\n";

  // The dialog lists the files when the description is selected, then a run builds its
  // download list: the same two readings in the same order, with their different rules.
  CFileListModel list(host, host);
  const bool listed = list.LoadFileList();
  CDownloadListBuilder builder;
  const bool built = builder.BuildDownloadList(host);
  if ((!built && host.errorBoxes.empty()) || !listed) {
    restorer.Restore();
    const std::string why = !built ? InvalidReason(fields)
                                   : "the file list cannot be read from " + Printable(path);
    out += "Not ready: INF File Invalid: " + why + " (exit code " +
           std::to_string(EXIT_RUN_NOT_STARTED) + ")\n";
    result.exitCode = EXIT_RUN_NOT_STARTED;
    return result;
  }

  // A file check stopped the run's reading at its first failing file (a box, then "INF File
  // Invalid"). The description itself was sound up to there, so read it through with every
  // file's check noted rather than shown, to plan every item and name every bad file at once.
  std::vector<std::string> checks;
  if (!built) {
    builder.m_downloadItems.clear();
    const CDownloadOptions options{fields.m_verifyOnly, fields.m_eraseMode,
                                   fields.m_resetAfterDownload};
    builder.ReadDownloadFiles(options, [&checks](const std::string& name) {
      checks.push_back(DownloadFileProblem(name));
      return true;
    });
  }
  const std::vector<CDownloadItem>& items = builder.m_downloadItems;

  out += "each item: flags, file, image address ranges (hex start-end, end exclusive), image "
         "bytes, CRC-16/MODBUS of the whole image, seconds on the line (" +
         std::to_string(request.blockSize) + "+5 bytes a block, then EOT, 10 bits a byte)\n";

  // Times are unknown (shown "?") for a baud rate or block size that is not positive.
  const bool timesKnown = EstimatedSeconds(0, request.baudRate, request.blockSize) >= 0;
  long long totalBytes = 0;
  double totalSeconds = 0;
  size_t itemsSent = 0;
  int buildFailures = 0;
  std::string firstCheckProblem;
  for (size_t i = 0; i < items.size(); ++i) {
    const CDownloadItem& item = items[i];
    const std::string check = i < checks.size() ? checks[i] : std::string();
    std::string flags = ByteText(item.flags);
    std::string rest;
    if (!check.empty()) {
      if (firstCheckProblem.empty()) firstCheckProblem = check;
      rest = "file check fails: " + Printable(check);
    } else if (const CFlashFileEntry* entry = list.FindEntryByName(item.fileName);
               entry && (!entry->enabled || entry->missing)) {
      // The run passes over such an item without a word; the plan must not.
      rest = std::string("passed over: the file list says \"") +
             entry->GetStatusText(fields.m_mode) + "\"";
    } else {
      std::vector<uint8_t> image;
      const int error = dlcore::BuildImage(item, image);
      if (error != DJE_NONE) {
        ++buildFailures;
        rest = "image cannot be built (error " + std::to_string(error) + ": \"" +
               dlcore::DownloadErrorText(error, std::string()) + "\")";
      } else {
        const long long bytes = static_cast<long long>(image.size());
        const double seconds = EstimatedSeconds(bytes, request.baudRate, request.blockSize);
        if (image[0] != item.flags) {
          flags += " (image " + ByteText(image[0]) +
                   ((image[0] & DLF_LINEAR) ? ", linear addresses)" : ")");
        }
        char crc[16];
        std::snprintf(crc, sizeof crc, "0x%04X", ImageCrc(image));
        rest = "ranges " + ImageRanges(image) + "  image " + std::to_string(bytes) +
               " bytes  crc " + crc + "  " + SecondsText(seconds);
        ++itemsSent;
        totalBytes += bytes;
        totalSeconds += timesKnown ? seconds : 0;
      }
    }
    out += "item " + std::to_string(i + 1) + ": flags " + flags + "  file " +
           Printable(item.fileName) + "  " + rest + "\n";
  }

  // The partners of each marked range, by the file list's own test (SegmentOverlapsOrTouches),
  // the range compared with every other one (so a range strictly inside another marks only
  // itself).
  for (const auto& entry : list.m_fileEntries) {
    if (!entry->conflict) continue;
    for (const auto& q : entry->segments) {
      for (const auto& other : list.m_fileEntries) {
        for (const auto& s : other->segments) {
          if (s.get() == q.get()) continue;
          if (SegmentOverlapsOrTouches(*q, *s)) {
            out += "conflict: " + Printable(entry->fileName) + " " + ListRange(*q) +
                   " overlaps or touches " + Printable(other->fileName) + " " + ListRange(*s) +
                   "\n";
          }
        }
      }
    }
  }

  // Missing files as the list shows them, then those only the flash-time check finds (names the
  // list reads differently, ResetFile lines, empty files), each name once.
  std::vector<std::string> missingNames;
  auto noteMissing = [&](const std::string& name, const std::string& why) {
    for (const std::string& seen : missingNames) {
      if (TextEqualNoCase(seen, name)) return;
    }
    missingNames.push_back(name);
    out += "missing: " + Printable(name) + ": " + Printable(why) + "\n";
  };
  for (const auto& entry : list.m_fileEntries) {
    if (entry->missing) noteMissing(entry->fileName, FileStatusText(FS_MISSING));
  }
  for (size_t i = 0; i < items.size() && i < checks.size(); ++i) {
    if (!checks[i].empty()) noteMissing(items[i].fileName, checks[i]);
  }

  out += "total: ";
  if (itemsSent != items.size()) out += std::to_string(itemsSent) + " of ";
  out += std::to_string(items.size()) + " items, " + std::to_string(totalBytes) +
         " image bytes, " + SecondsText(timesKnown ? totalSeconds : -1) + " at " +
         std::to_string(request.baudRate) + " baud\n";

  // The run's own order: the conflicts question comes before the download list is built, and
  // the file checks of that list before any item starts.
  std::string reason;
  if (list.m_hasConflicts) {
    result.exitCode = EXIT_RUN_NOT_STARTED;
    reason = "the file list has conflicts, and an unattended run answers the conflicts "
             "question No";
  } else if (!firstCheckProblem.empty()) {
    result.exitCode = EXIT_RUN_NOT_STARTED;
    reason = "the run would show \"" + Printable(firstCheckProblem) +
             "\" and then \"INF File Invalid\"";
  } else if (!missingNames.empty() || buildFailures > 0) {
    result.exitCode = EXIT_FILE_FAILED;
    if (!missingNames.empty()) reason = std::to_string(missingNames.size()) + " file(s) missing";
    if (buildFailures > 0) {
      if (!reason.empty()) reason += ", ";
      reason += std::to_string(buildFailures) + " image(s) cannot be built";
    }
  }
  if (result.exitCode == EXIT_OK) {
    out += "Ready to flash.\n";
  } else {
    out += "Not ready: " + reason + " (exit code " + std::to_string(result.exitCode) + ")\n";
  }
  return result;
}
