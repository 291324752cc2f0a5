/*
 * Turns a flash description into the list of files to download. BuildDownloadList turns the
 * Directory into an absolute folder, enters it, loads the description, checks its Version section,
 * then reads DownloadFiles entry by entry into m_downloadItems. Each item gets flags from its key
 * and the mode, and a kind from its extension. Each named file is checked before it is added; the
 * first that cannot be opened or is empty shows an error box and stops the read.
 * ListDescriptionFiles separately fills the Flash File box with the folder's .inf files.
 */
#include "brennix/description/download_list.h"

#include <cstdio>
#include <memory>

#include "brennix/description/description_platform.h"

// Starts from the Version flags. "File" adds write, plus verify or erase from the mode;
// "VerifyFile" adds write with erase when erasing, else with verify; "ResetFile" adds write and
// reset. Any other key keeps the base flags. Example: "verifyfile" in erase mode gives base, WRITE
// and ERASE.
uint8_t DownloadItemFlags(const std::string& key, uint8_t baseFlags, bool verifyOnly,
                          bool eraseMode) {
  uint8_t flags = baseFlags;
  if (TextEqualNoCase(key, "File")) {
    flags |= DLF_WRITE;
    if (verifyOnly) flags |= DLF_VERIFY;
    if (eraseMode) flags |= DLF_ERASE;
  } else if (TextEqualNoCase(key, "VerifyFile")) {
    flags |= eraseMode ? (DLF_WRITE | DLF_ERASE) : (DLF_WRITE | DLF_VERIFY);
  } else if (TextEqualNoCase(key, "ResetFile")) {
    flags |= DLF_WRITE | DLF_RESET;
  }
  return flags;
}

// Any name ending in ".txt", in any case, is hex text; all others, including names under four
// characters, are Intel hex.
uint32_t DownloadItemKind(const std::string& fileName) {
  if (fileName.size() >= 4 && TextEqualNoCase(fileName.substr(fileName.size() - 4), ".TXT")) {
    return DLK_HEX_TEXT;
  }
  return DLK_INTEL_HEX;
}

// Empty result means the file opened and yielded a byte; otherwise the error box text. An
// ambiguous name is reported before any open is tried.
std::string DownloadFileProblem(const std::string& folder, const std::string& path) {
  const CKitFileLookup where = FindKitFile(RunFileFolder(folder, path), path);
  if (!where.problem.empty()) return "Unable to open " + path + ". " + where.problem;
  std::unique_ptr<FILE, decltype(&std::fclose)> file(std::fopen(where.path.c_str(), "rb"),
                                                     &std::fclose);
  if (file) {
    if (std::fgetc(file.get()) != EOF) return std::string();
    // A folder may open on some systems, but reading it fails: it cannot be opened as a file.
    if (!std::ferror(file.get())) return "File " + path + " is empty.";
  }
  return "Unable to open " + path + ".";
}

// An empty folder makes the path resolve against the current folder.
bool CheckDownloadFile(CDescriptionHost& host, const std::string& path, bool showMessage) {
  return CheckDownloadFile(host, std::string(), path, showMessage);
}

bool CheckDownloadFile(CDescriptionHost& host, const std::string& folder, const std::string& path,
                       bool showMessage) {
  const std::string problem = DownloadFileProblem(folder, path);
  if (problem.empty()) return true;
  if (showMessage) host.ShowErrorBox(problem);
  return false;
}

int ListDescriptionFiles(CDescriptionHost& host, const std::string& directory,
                         const std::string& preferredName) {
  // Matching upper-cases both sides. If several names match, the last one added wins; -1 when none
  // does.
  const std::string wanted = TextUpper(preferredName.empty() ? "qvsdk.inf" : preferredName);
  host.ClearFlashFileBox();
  int found = -1;
  for (const std::string& name : host.FindFiles(directory + "*.inf")) {
    const int index = host.AddFlashFileName(name);
    if (TextUpper(name) == wanted) found = index;
  }
  return found;
}

bool CDownloadListBuilder::BuildDownloadList(CDescriptionHost& host) {
  m_downloadItems.clear();
  const CDescriptionFields& fields = host.Fields();
  const std::string path = fields.m_directory + fields.m_flashFile;
  // Before entering it: a relative Directory resolves against the folder current now.
  m_folder = AbsoluteFolder(fields.m_directory);
  // An empty Directory is the current folder, so there is nothing to enter.
  if (!fields.m_directory.empty() && !host.EnterDescriptionFolder(fields.m_directory)) return false;
  // The path is opened as it would be from inside the folder just entered.
  if (!m_description.Load(RunFileFolder(m_folder, path) + path)) return false;
  if (!ReadVersion()) return false;
  if (!ReadDownloadFiles(host)) return false;
  host.SaveControls();
  return true;
}

bool CDownloadListBuilder::ReadDownloadFiles(CDescriptionHost& host) {
  // The reset option is taken as the user left the check box, not as the description's RESET
  // line set it when the list was loaded.
  host.SaveControls();
  const CDescriptionFields& fields = host.Fields();
  const CDownloadOptions options{fields.m_verifyOnly, fields.m_eraseMode,
                                 fields.m_resetAfterDownload};
  // The checker reads m_folder, so BuildDownloadList must set it first.
  return ReadDownloadFiles(options, [this, &host](const std::string& name) {
    return CheckDownloadFile(host, m_folder, name, true);
  });
}

bool CDownloadListBuilder::ReadVersion() {
  std::string value;
  if (!m_description.GetValue("Version", "Class", value) || !TextEqualNoCase(value, "Firmware")) {
    return false;
  }
  // Cleared on each read so flags from an earlier description do not carry over.
  m_baseFlags = 0;
  if (m_description.GetValue("Version", "BootROMWrite", value) && TextEqualNoCase(value, "Enable")) {
    m_baseFlags |= DLF_BOOTROM_WRITE;
  }
  if (m_description.GetValue("Version", "FlashWrite", value) && TextEqualNoCase(value, "Enable")) {
    m_baseFlags |= DLF_FLASH_WRITE;
  }
  return true;
}

bool CDownloadListBuilder::ReadDownloadFiles(const CDownloadOptions& options,
                                             const CFileChecker& checker) {
  DescriptionPos pos;
  if (!m_description.FindSection("DownloadFiles", std::string(), pos)) return false;
  std::string key;
  std::string value;
  // Any missing key or value, or a failed check, returns false and leaves the items already pushed
  // in m_downloadItems.
  for (;;) {
    if (!m_description.GetField(pos, 0, key) || !m_description.GetField(pos, 1, value)) {
      return false;
    }
    CDownloadItem item;
    item.fileName = value;
    item.segment = 0;
    item.flags = DownloadItemFlags(key, m_baseFlags, options.verifyOnly, options.eraseMode);
    if (!checker(value)) return false;
    // NextEntry is called before the push so that the reset option can mark only the final entry.
    const bool last = !m_description.NextEntry(pos);
    if (last && options.resetAfterDownload) item.flags |= DLF_RESET;
    item.kind = DownloadItemKind(value);
    m_downloadItems.push_back(item);
    if (last) return true;
  }
}
