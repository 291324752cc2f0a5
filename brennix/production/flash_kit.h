// A flash kit read the way a flash run reads it: the file list as the dialog loads it (missing
// files, conflicts, the description's RESET line), then the download list with its flags for
// the mode, the flash-time file checks, and each image the run would send. One reading for
// everything that works from a kit without a window: the pre-flight plan (-n, `brennix plan`)
// and the native command-line flasher, so the two cannot come to read a kit differently. Every
// firmware file is found through FindKitFile, so a kit made on Windows reads the same on Linux.
// Platform-free. LoadKit opens every file by an absolute name (relative firmware names resolve
// against the description's folder, as in a run) and never changes the process's current
// folder, so any thread may read a kit, and several kits at once.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "brennix/description/description_host.h"
#include "brennix/download/download_errors.h"
#include "brennix/download/download_item.h"

struct CKitRequest {
  std::string folder;  // the description's folder, ending in its separator (like m_directory);
                       // absolute, as the dialog holds it, or empty for the current folder
  std::string name;    // the description's file name (like m_flashFile)
  int mode = MODE_FLASH;  // MODE_FLASH, MODE_VERIFY or MODE_ERASE; another value reads as Flash
  // Puts the reset bit on the last item, as the window's "Reset Target After Download" box
  // does. Without it the description's RESET line decides, as it sets that box when the list
  // loads and an unattended run leaves the box alone.
  bool resetAfterDownload = false;
};

// One item of the download list, in the run's order.
struct CKitItem {
  CDownloadItem item;      // file name as the description writes it, flags for the mode
  std::string diskPath;    // where the file was found, absolute, as the disk spells it
                           // (FindKitFile); empty when it was not found
  std::string diskName;    // where the disk spells the name otherwise than the description: the
                           // file as found, from the description's folder when it lies below
                           // it; empty otherwise
  std::string check;       // why the flash-time file check fails ("Unable to open x.hex."),
                           // empty when it passes
  bool passedOver = false; // the file list shows the file excluded or missing: a run sends
                           // nothing for it and says nothing
  std::string listStatus;  // the list's status text of a passed-over item
  int buildError = DJE_NONE;  // BuildImage's code when the image cannot be built
  std::vector<uint8_t> image; // the image a run sends; built only for items that pass the check
                              // and are not passed over
  bool unitData = false;      // the per-unit data block (AddUnitDataItem, unit_data.h): image
                              // holds a block of fill bytes; each run sends its own unit's block
  bool Sent() const { return check.empty() && !passedOver && buildError == DJE_NONE; }
};

struct CFlashKit {
  std::string path;  // folder + name as requested
  // false: the run would show "INF File Invalid" before it looked at any firmware file;
  // invalidReason says why (outside text already Printable) and nothing else is filled in.
  bool valid = false;
  std::string invalidReason;
  int mode = MODE_FLASH;   // the request's mode as the run takes it (another value: MODE_FLASH)
  uint8_t baseFlags = 0;   // DLF_BOOTROM_WRITE and DLF_FLASH_WRITE from [Version], which every
                           // item's flags start from; 0 when the kit is not valid
  std::vector<CKitItem> items;
  // The file list marks conflicting ranges (the run's conflicts question); each conflict as
  // "<file> <start>-<end> overlaps or touches <file> <start>-<end>", the range compared with
  // every other one, names Printable.
  bool hasConflicts = false;
  std::vector<std::string> conflicts;
  // The files the list shows missing, in list order: the name as the list read it, and why
  // when the list knows more than "missing" (a name that fits several files on disk).
  struct CMissing {
    std::string name;
    std::string why;
  };
  std::vector<CMissing> listMissing;
  // The first failing flash-time file check: the run would show it, then "INF File Invalid".
  std::string firstCheckProblem;
  int buildFailures = 0;  // items whose image cannot be built
};

class CFileListModel;

// The run's items for a download list (the flash-time reading, in its order), with each item's
// skip state from the file list that shows its files (the list-time reading): passed over when
// the list shows its file excluded or missing, with the list's status text. An item the list
// does not show (a ResetFile line) is sent: it is what resets the target. No file is opened and
// no image built. The one place where the two readings meet, for the window and LoadKit alike.
std::vector<CKitItem> RunItemsFor(const std::vector<CDownloadItem>& downloads,
                                  const CFileListModel& list, int mode);

// Reads request's kit as above. Never fails: a problem shows in the result. Never changes a
// file or the current folder.
CFlashKit LoadKit(const CKitRequest& request);

// The exit code a run of kit meets before it sends anything, in the run's order: conflicts
// (an unattended run answers the question No) and a failing file check are
// EXIT_RUN_NOT_STARTED, as is an invalid description; an image that cannot be built is
// EXIT_FILE_FAILED; EXIT_OK otherwise. `why` gets the reason in a technician's words (empty for
// EXIT_OK). Missing files the run passes over are not a failure here; nothing left to send is
// up to the caller (the window finds it only after opening the port).
int KitRunProblem(const CFlashKit& kit, std::string& why);

// Outside text (paths, file names, the port, the models' messages, which quote paths) as
// printable ASCII: any other byte becomes \xNN, so a line stays one line in any console and a
// name in another code page still shows which bytes it holds.
std::string Printable(const std::string& text);
