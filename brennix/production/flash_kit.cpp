#include "brennix/production/flash_kit.h"

#include <cstdio>
#include <string>
#include <vector>

#include "brennix/description/description_platform.h"
#include "brennix/description/download_list.h"
#include "brennix/description/file_list.h"
#include "brennix/description/flash_description.h"
#include "brennix/description/null_description_host.h"
#include "brennix/download/image.h"
#include "brennix/production/exit_codes.h"

namespace {

// The dialog as the description models see it, without a window: the fields are the controls
// (so data exchange copies nothing, and the RESET line's option stays as the list set it, as an
// unattended run takes it), error boxes are collected, the registry is never written and the
// rows keep only their entries, which the model's icon refresh walks.
class CKitHost : public CNullDescriptionHost, public CFileListView {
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

// A range as the file list's Start and End columns show it.
std::string ListRange(const CFlashSegment& s) {
  char text[32];
  const uint32_t start = static_cast<uint32_t>(s.start);
  const uint32_t end = static_cast<uint32_t>(static_cast<int64_t>(s.start) + s.length);
  std::snprintf(text, sizeof text, "0x%05X-0x%05X", static_cast<unsigned>(start),
                static_cast<unsigned>(end));
  return text;
}

// Why the flash-time reader rejected the description before it looked at any firmware file,
// found by retracing its steps (BuildDownloadList says only that it failed); folder is where
// the reader resolved names (its m_folder).
std::string InvalidReason(const CDescriptionFields& fields, const std::string& folder) {
  const std::string path = fields.m_directory + fields.m_flashFile;
  if (!fields.m_directory.empty() && !FolderExists(fields.m_directory)) {
    return "the folder " + Printable(fields.m_directory) + " cannot be made the current folder";
  }
  CDownloadListBuilder builder;
  if (!builder.m_description.Load(RunFileFolder(folder, path) + path)) {
    return Printable(path) + " cannot be opened";
  }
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

std::vector<CKitItem> RunItemsFor(const std::vector<CDownloadItem>& downloads,
                                  const CFileListModel& list, int mode) {
  std::vector<CKitItem> items;
  for (const CDownloadItem& download : downloads) {
    CKitItem item;
    item.item = download;
    const CFlashFileEntry* entry = list.FindEntryByName(download.fileName);
    if (entry && (!entry->enabled || entry->missing)) {
      item.passedOver = true;
      item.listStatus = entry->GetStatusText(mode);
    }
    items.push_back(std::move(item));
  }
  return items;
}

CFlashKit LoadKit(const CKitRequest& request) {
  CKitHost host;
  CDescriptionFields& fields = host.fields;
  // The list reads the folder by its absolute name (the same folder a relative one names from
  // the current folder); the run's reading gets the folder as given, since it resolves a
  // relative one as a run would, from inside it.
  fields.m_directory = request.folder.empty() ? std::string() : AbsoluteFolder(request.folder);
  fields.m_flashFile = request.name;
  fields.m_mode = request.mode;
  fields.m_verifyOnly = request.mode == MODE_VERIFY;
  fields.m_eraseMode = request.mode == MODE_ERASE;

  CFlashKit kit;
  kit.path = request.folder + request.name;
  kit.mode = fields.m_verifyOnly ? MODE_VERIFY : fields.m_eraseMode ? MODE_ERASE : MODE_FLASH;

  // The dialog lists the files when the description is selected, then a run builds its
  // download list: the same two readings in the same order, with their different rules.
  CFileListModel list(host, host);
  const bool listed = list.LoadFileList();
  fields.m_directory = request.folder;
  // The box the user would tick after the list has set it from the RESET line.
  if (request.resetAfterDownload) fields.m_resetAfterDownload = true;
  CDownloadListBuilder builder;
  const bool built = builder.BuildDownloadList(host);
  if ((!built && host.errorBoxes.empty()) || !listed) {
    kit.invalidReason = !built ? InvalidReason(fields, builder.m_folder)
                               : "the file list cannot be read from " + Printable(kit.path);
    return kit;
  }
  kit.valid = true;
  kit.baseFlags = builder.m_baseFlags;

  // A file check stopped the run's reading at its first failing file (a box, then "INF File
  // Invalid"). The description itself was sound up to there, so read it through with every
  // file's check noted rather than shown, to name every bad file at once.
  std::vector<std::string> checks;
  if (!built) {
    builder.m_downloadItems.clear();
    const CDownloadOptions options{fields.m_verifyOnly, fields.m_eraseMode,
                                   fields.m_resetAfterDownload};
    builder.ReadDownloadFiles(options, [&checks, &builder](const std::string& name) {
      checks.push_back(DownloadFileProblem(builder.m_folder, name));
      return true;
    });
  }

  kit.items = RunItemsFor(builder.m_downloadItems, list, fields.m_mode);
  for (size_t i = 0; i < kit.items.size(); ++i) {
    CKitItem& entryItem = kit.items[i];
    // The flash-time reader's own lookup, from the folder it entered.
    const std::string& name = entryItem.item.fileName;
    const std::string folder = RunFileFolder(builder.m_folder, name);
    const CKitFileLookup where = FindKitFile(folder, name);
    if (where.found) {
      entryItem.diskPath = where.path;
      if (where.path != folder + name) {
        const std::string& base = builder.m_folder;
        entryItem.diskName = where.path.compare(0, base.size(), base) == 0
                                 ? where.path.substr(base.size())
                                 : where.path;
      }
    }
    entryItem.check = i < checks.size() ? checks[i] : std::string();
    if (!entryItem.check.empty()) {
      if (kit.firstCheckProblem.empty()) kit.firstCheckProblem = entryItem.check;
    } else if (!entryItem.passedOver) {
      entryItem.buildError =
          dlcore::BuildImage(entryItem.item, entryItem.diskPath, entryItem.image);
      if (entryItem.buildError != DJE_NONE) ++kit.buildFailures;
    }
  }

  // The partners of each marked range, by the file list's own test (SegmentOverlapsOrTouches),
  // the range compared with every other one (so a range strictly inside another marks only
  // itself).
  kit.hasConflicts = list.m_hasConflicts;
  for (const auto& entry : list.m_fileEntries) {
    if (entry->missing) kit.listMissing.push_back({entry->fileName, entry->missingWhy});
    if (!entry->conflict) continue;
    for (const auto& q : entry->segments) {
      for (const auto& other : list.m_fileEntries) {
        for (const auto& s : other->segments) {
          if (s.get() == q.get()) continue;
          if (SegmentOverlapsOrTouches(*q, *s)) {
            kit.conflicts.push_back(Printable(entry->fileName) + " " + ListRange(*q) +
                                    " overlaps or touches " + Printable(other->fileName) + " " +
                                    ListRange(*s));
          }
        }
      }
    }
  }
  return kit;
}

int KitRunProblem(const CFlashKit& kit, std::string& why) {
  why.clear();
  if (!kit.valid) {
    why = "INF File Invalid: " + kit.invalidReason;
    return EXIT_RUN_NOT_STARTED;
  }
  // The run's own order: the conflicts question comes before the download list is built, and
  // the file checks of that list before any item starts.
  if (kit.hasConflicts) {
    why = "the file list has conflicts";
    for (const std::string& conflict : kit.conflicts) why += "; " + conflict;
    why += ". Without a person to answer the conflicts question the answer is No";
    return EXIT_RUN_NOT_STARTED;
  }
  if (!kit.firstCheckProblem.empty()) {
    why = Printable(kit.firstCheckProblem) + " INF File Invalid";
    return EXIT_RUN_NOT_STARTED;
  }
  for (const CKitItem& item : kit.items) {
    if (item.buildError == DJE_NONE) continue;
    why = Printable(item.item.fileName) + ": " + dlcore::DownloadErrorMeaning(item.buildError) +
          " (error " + std::to_string(item.buildError) + ")";
    return EXIT_FILE_FAILED;
  }
  return EXIT_OK;
}
