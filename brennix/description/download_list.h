// The flash-time reader: builds the download list from a flash description, one CDownloadItem
// per entry line of its DownloadFiles section with its download flags byte, and the listing of
// the descriptions of a folder for the Flash File box. Platform-free apart from the seams of
// description_host.h; the main dialog owns one CDownloadListBuilder and calls it on its thread
// at the start of every flash run.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "brennix/description/description_host.h"
#include "brennix/description/flash_description.h"
#include "brennix/download/download_item.h"

// What the flash-time reader takes from the dialog once its controls were read.
struct CDownloadOptions {
  bool verifyOnly = false;          // Verify mode
  bool eraseMode = false;           // Erase mode
  bool resetAfterDownload = false;  // Reset Target After Download: reset bit on the last item
};

// Decides whether a named firmware file may be downloaded (it opens and is not empty); may
// tell the user why not.
using CFileChecker = std::function<bool(const std::string& fileName)>;

// The download flags of an item from an entry line with key, before the last item's reset bit:
// baseFlags plus what the key and the mode add.
uint8_t DownloadItemFlags(const std::string& key, uint8_t baseFlags, bool verifyOnly,
                          bool eraseMode);

// DLK_HEX_TEXT when fileName ends in ".TXT" (ignoring case), else DLK_INTEL_HEX.
uint32_t DownloadItemKind(const std::string& fileName);

// The reason a firmware file cannot be downloaded ("Unable to open %s." or "File %s is empty."
// with the name as passed in), or an empty text when it opens and holds at least one byte. The
// name is opened relative to folder (absolute, standing for the current folder; empty: the
// current folder itself) and found by FindKitFile; a name that fits several files there adds
// FindKitFile's problem to "Unable to open %s.".
std::string DownloadFileProblem(const std::string& folder, const std::string& name);

// Checks path as above; on a failure shows the reason in the dialog's "Error" box when
// showMessage is set. True when the file can be downloaded.
bool CheckDownloadFile(CDescriptionHost& host, const std::string& path, bool showMessage);
bool CheckDownloadFile(CDescriptionHost& host, const std::string& folder, const std::string& name,
                       bool showMessage);

// Fills the Flash File box with the ".inf" files of directory (a folder followed directly by
// "*.inf", in file-system order) and returns the index of preferredName ("qvsdk.inf" when empty)
// in it, compared in upper case; -1 when it is not there.
int ListDescriptionFiles(CDescriptionHost& host, const std::string& directory,
                         const std::string& preferredName);

class CDownloadListBuilder {
 public:
  virtual ~CDownloadListBuilder() = default;

  // The whole flash-time reading: loads m_directory + m_flashFile after entering m_directory
  // (the host's EnterDescriptionFolder), checks Version, builds m_downloadItems and reads the
  // controls afterwards. Every name is opened as if m_directory were the current folder, by
  // its absolute name (m_folder), whatever the current folder is.
  // False when the description is invalid, missing, or names a file that cannot be
  // downloaded (that file's box shown first); the caller then shows "INF File Invalid". Items
  // appended before a failure stay in the list.
  bool BuildDownloadList(CDescriptionHost& host);

  // Reads the dialog's controls and builds the items from the loaded description, checking
  // each file with CheckDownloadFile (message shown).
  bool ReadDownloadFiles(CDescriptionHost& host);

  // The Version section of the loaded description: false unless Class is "Firmware"; sets
  // m_baseFlags from BootROMWrite and FlashWrite.
  bool ReadVersion();

  // The DownloadFiles section of the loaded description with the given options and checker,
  // appending to m_downloadItems. False for a missing or empty section, a first line that is
  // not an entry line, or a file the checker refuses.
  bool ReadDownloadFiles(const CDownloadOptions& options, const CFileChecker& checker);

  CFlashDescription m_description;
  std::vector<CDownloadItem> m_downloadItems;
  // m_directory made absolute at the start of the reading: what relative names resolve
  // against. Empty until BuildDownloadList ran.
  std::string m_folder;
  uint8_t m_baseFlags = 0;  // DLF_BOOTROM_WRITE and DLF_FLASH_WRITE as read from Version
};
