// The file list model: the list-time reading of a flash description, the listed files with
// their address ranges, conflicts, status texts and icons, the modes, sorting, and the queries
// of the flash run. Platform-free; the main dialog owns one CFileListModel and reaches its
// controls through CDescriptionHost and CFileListView. Everything runs on the dialog's thread;
// the flash run's worker never touches the list.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "brennix/description/description_host.h"

// Status of a listed file; also the index of its icon in the list view's image list.
enum FileStatus : int {
  FS_FLASH = 0,
  FS_EXECUTE = 1,
  FS_CONFLICT = 2,
  FS_SKIPPED = 3,
  FS_MISSING = 4,
  FS_VERIFY = 5,
  FS_ERASE = 6,
};
constexpr int FS_COUNT = 7;

// The sentence shown for a status code; an empty text for a code out of range.
const char* FileStatusText(int status);

// Bitmap resources of the status icons, in image-list order (index = FileStatus code).
inline constexpr int kFileStatusBitmaps[FS_COUNT] = {134, 135, 136, 138, 139, 140, 142};

// One address range of a listed file.
class CFlashSegment {
 public:
  virtual ~CFlashSegment() = default;
  int32_t start = 0;   // first address
  int32_t length = 0;  // data bytes counted
  bool execute = false;
  bool verify = false;
  std::string fileName;  // the entry's name
};

// The file list's conflict rule, in one place so that whatever names the partners of a marked
// range (the flight plan) names exactly the pairs the list marked. True when q's start or q's end
// (start + length, one past its last byte, computed in 64 bits) lies within s's start..end, both
// bounds included: touching ranges conflict, an empty range conflicts with a range it lies in or
// borders, and the rule is one-sided: a range holding s strictly inside does not meet s (s meets
// it). q == s is not skipped; callers leave a range's pairing with itself out.
bool SegmentOverlapsOrTouches(const CFlashSegment& q, const CFlashSegment& s);

// One listed file. Owns its segments.
class CFlashFileEntry {
 public:
  CFlashFileEntry(std::string directory_, std::string fileName_)
      : directory(std::move(directory_)), fileName(std::move(fileName_)) {}
  virtual ~CFlashFileEntry() = default;

  // Status under mode (MODE_FLASH, MODE_VERIFY, MODE_ERASE): the first of skipped, missing,
  // conflict, execute, verify (flag or Verify mode), erase (Erase mode), flash.
  int GetStatus(int mode) const;
  // FileStatusText of GetStatus(mode).
  const char* GetStatusText(int mode) const;
  // Smallest start of the segments; 0x0FFFFFFF without segments.
  int32_t GetLowestStart() const;
  // Largest start + length of the segments (computed without overflow); 0 without segments.
  int64_t GetHighestEnd() const;

  std::string directory;  // folder of the description, with its trailing separator, or empty
  std::string fileName;   // lower case
  std::vector<std::unique_ptr<CFlashSegment>> segments;  // at most one
  bool enabled = true;    // FALSE when the user excluded the file
  bool conflict = false;  // a range of this file overlaps or touches another range
  bool execute = false;   // listed by EXECUTEFILE (names ending in "HEX" only)
  bool missing = false;   // the file could not be opened when listed
  std::string missingWhy; // when missing because the name fits several files on disk (only
                          // where names are case-sensitive): which, and what to do
  bool verify = false;    // listed by VERIFYFILE (names ending in "HEX" only)
};

// What one description line means to the list-time reader.
enum ListLineKind : int {
  LL_OTHER = 0,  // ignored: headers, comments, other keys, lines without "="
  LL_FILE,       // FILE: listed for writing
  LL_VERIFY,     // VERIFYFILE
  LL_EXECUTE,    // EXECUTEFILE
  LL_RESET,      // RESET: sets the Reset Target After Download option
};

struct CListLine {
  int kind = LL_OTHER;
  std::string name;      // file lines: the rest of the line stripped of space, tab, "=" and '"'
                         // at both ends, case kept
  bool resetOn = false;  // RESET lines: the untrimmed value is "Enable", ignoring case
};

// Applies the list-time rules to one line.
CListLine ReadListLine(std::string_view line);

// The lines of a description as the list-time reader sees them: LF and CR LF end a line, a lone
// CR does not, and a last line without a line end counts.
std::vector<std::string> SplitListLines(std::string_view bytes);

// The hexadecimal number in the count characters of line from column first (fewer where the
// line is shorter), read with the C library's "%x" (so leading white space, a sign and a "0x"
// prefix are taken, and a NUL ends the field); -1 when nothing converts.
int ReadHexField(std::string_view line, int first, int count);

// Bytes AddFileEntry reads from a firmware file at a time; memory of the scan stays at this
// size whatever the file's size.
constexpr size_t kHexScanChunkSize = 64 * 1024;

// The list-time scan of one Intel HEX file: fed the file's bytes in pieces of any size (a line
// may straddle pieces), it finds the one range AddFileEntry lists, with the line rules of
// SplitListLines and the fields of ReadHexField. Per line it looks at the byte count (columns
// 1-2), the type (7-8) and the address (9-12) only. Between pieces it keeps at most
// kCarrySize bytes of the unfinished line.
class CHexRangeScan {
 public:
  // The next piece of the file.
  void Feed(const char* data, size_t size);
  // The end of the file: a last line without a line end counts too. Call once, after the
  // last Feed.
  void Finish();

  bool m_hasRange = false;  // a data or extended address record was found
  int32_t m_start = 0;      // the range's first address, when m_hasRange
  int32_t m_length = 0;     // data bytes counted into it, when m_hasRange

 private:
  // Columns 0-12 are all a line's fields; one more byte tells whether a CR right before the
  // LF could fall inside them.
  static constexpr size_t kCarrySize = 14;
  void ScanLine(std::string_view line);
  char m_carry[kCarrySize] = {};
  size_t m_carryBytes = 0;  // bytes of the unfinished line seen so far, counted up to
                            // kCarrySize + 1; the first kCarrySize are kept
};

// Drive and folder part of path, with its trailing separator ("\" or "/"); empty without one.
std::string DescriptionFolder(const std::string& path);

// Widths of the columns File, Start, End and Length for a list view whose client area is width
// pixels wide: 6c, 4c, 4c and the rest, c = width / 18.
std::vector<int> FileListColumnWidths(int width);

class CFileListModel {
 public:
  // host and view must outlive the model; the dialog passes itself.
  CFileListModel(CDescriptionHost& host, CFileListView& view) : m_host(host), m_view(view) {}
  virtual ~CFileListModel() = default;
  CFileListModel(const CFileListModel&) = delete;
  CFileListModel& operator=(const CFileListModel&) = delete;

  // Reads the selected description (m_directory + m_flashFile) and rebuilds entries and rows;
  // sets the reset option from a RESET line and stores the name as "Last Flash INF File".
  // False, with an empty list and nothing stored, when the description cannot be opened.
  bool LoadFileList();

  // Deletes all rows and all entries.
  void ClearFileList();

  // Creates, appends and scans one entry for directory + fileName. False when the file cannot
  // be opened (the entry is listed all the same, marked missing).
  bool AddFileEntry(const std::string& directory, const std::string& fileName, bool isExecute,
                    bool isVerify);

  // Inserts the rows of all entries, marks conflicting ranges and refreshes the mode display.
  void PopulateFileList();

  // The first entry whose name equals name ignoring case, or null.
  CFlashFileEntry* FindEntryByName(const std::string& name) const;

  // True when some entry is enabled and not missing.
  bool HasDownloadableEntry() const;

  // The chosen row's status sentence into m_fileStatusText (empty for a row out of range),
  // then shown.
  void ShowEntryDescription(int row);

  // Caption and enabling for the mode and options, the selected row's sentence, the icons.
  void UpdateModeDisplay();

  // Every row's icon from its entry's status under the current mode.
  void RefreshStatusIcons();

  // A mode button was clicked.
  void OnModeChanged();

  // Double-click on row (-1 when no row was hit): toggles the row's entry. Returns 0, handled.
  int OnRowDoubleClick(int row);

  // Click or right-click on row. Returns 0, handled.
  int OnRowClick(int row);

  // Click on the header of column (0..3): toggles its direction and sorts the rows.
  void OnColumnClick(int column);

  // Order of two entries by column, ascending: negative, zero or positive. File compares names
  // byte by byte; Start, End and Length compare the lowest start, the highest end and the
  // range's length (highest end minus lowest start, 0 without a range).
  static int CompareEntries(int column, const CFlashFileEntry* a, const CFlashFileEntry* b);

  std::vector<std::unique_ptr<CFlashFileEntry>> m_fileEntries;
  bool m_hasConflicts = false;
  bool m_sortReversed[4] = {false, false, false, false};  // per column, kept for the process's life

 private:
  CDescriptionHost& m_host;
  CFileListView& m_view;
};
