// The seam between the description and file list models and the main dialog that shows them.
// The dialog owns the fields (bound to its controls by its data exchange), implements
// CDescriptionHost for everything that needs a window, the registry or a control, and
// CFileListView for the rows of its list view. The models call these on the dialog's thread
// only, inside its message handlers.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "brennix/description/description_platform.h"

class CFlashFileEntry;

// Modes of the dialog's radio group (m_mode).
enum : int {
  MODE_FLASH = 0,
  MODE_VERIFY = 1,
  MODE_ERASE = 2,
};

// The dialog's fields that the models read or set. The dialog binds them to its controls.
struct CDescriptionFields {
  std::string m_directory;       // Directory text (1025): empty or ending in a path separator
  std::string m_flashFile;       // selected Flash File name (1000)
  std::string m_statusText;      // status line (1013)
  std::string m_fileStatusText;  // status sentence of the chosen file (1022)
  bool m_resetAfterDownload = false;  // Reset Target After Download (1024)
  bool m_continuous = false;          // Continuous Flash Mode (1004)
  int m_mode = MODE_FLASH;            // radio group 1027..1029
  bool m_verifyOnly = false;          // m_mode == MODE_VERIFY, derived by OnModeChanged
  bool m_eraseMode = false;           // m_mode == MODE_ERASE, derived by OnModeChanged
};

// What the mode and options make of the dialog's controls (see CFileListModel::UpdateModeDisplay).
struct CModeDisplay {
  std::string flashCaption;  // "Flash", "Verify" or "Erase"
  bool flashEnabled = false;      // push button 1009
  bool resetTimeEnabled = false;  // Reset Time edit 1017
  bool notifyEnabled = false;     // Notify On Completion check box 1023
};

class CDescriptionHost {
 public:
  virtual ~CDescriptionHost() = default;

  // The dialog's fields; the reference stays valid for the host's life.
  virtual CDescriptionFields& Fields() = 0;

  // Data exchange, save direction: controls into the fields.
  virtual void SaveControls() = 0;

  // Data exchange, load direction: the fields into the controls.
  virtual void ShowControls() = 0;

  // A modal box owned by the dialog: caption "Error", warning icon, OK button. Returns when the
  // user has closed it.
  virtual void ShowErrorBox(const std::string& text) = 0;

  // Stores name as "Last Flash INF File" under the program's registry key. Failures are ignored.
  virtual void WriteLastFlashFile(const std::string& name) = 0;

  // Progress bar 1012: range 0..upper (the control takes 16 bits), step 1, position 0.
  virtual void ResetProgress(int upper) = 0;
  // Progress bar: one step forward.
  virtual void StepProgress() = 0;
  // Progress bar: position.
  virtual void SetProgressPos(int pos) = 0;

  // Applies the caption and enabling of the controls that depend on the mode and options.
  virtual void ApplyModeDisplay(const CModeDisplay& display) = 0;

  // Enables or disables the push button 1009 alone.
  virtual void EnableFlashButton(bool enable) = 0;

  // The flash-time reader enters the description's folder (non-empty): false when it cannot.
  // The window makes it the process's current folder, as it always has (the folder stays
  // current after a run); a reader without a window only checks that it exists, and nothing it
  // opens depends on the current folder either way.
  virtual bool EnterDescriptionFolder(const std::string& dir) { return ChangeCurrentFolder(dir); }

  // File names matching pattern (a folder followed by "*.inf"), in file-system order. The
  // default asks the platform; a test may hand back a fixed order.
  virtual std::vector<std::string> FindFiles(const std::string& pattern) {
    return FindFileNames(pattern);
  }

  // Flash File box 1000: empty it; add a name at the end and return its index.
  virtual void ClearFlashFileBox() = 0;
  virtual int AddFlashFileName(const std::string& name) = 0;
};

// Orders two rows by their entries: negative, zero or positive.
using CRowCompare = std::function<int(const CFlashFileEntry*, const CFlashFileEntry*)>;

// The rows of the list view 1011. Each row carries its entry's pointer as item data; the
// pointer, not the row's position, links a row to its entry. Columns: 0 File, 1 Start, 2 End,
// 3 Length.
class CFileListView {
 public:
  virtual ~CFileListView() = default;
  virtual int GetRowCount() const = 0;
  virtual void DeleteAllRows() = 0;
  // Inserts a row at index with the File text and entry as item data; returns its index.
  virtual int InsertRow(int index, const std::string& fileName, CFlashFileEntry* entry) = 0;
  virtual void SetRowText(int row, int column, const std::string& text) = 0;
  virtual std::string GetRowText(int row, int column) const = 0;
  // Icon of the row: a FileStatus code, which is the icon's index in the image list.
  virtual void SetRowIcon(int row, int status) = 0;
  // The row's entry, or null when row is out of range or carries none.
  virtual CFlashFileEntry* GetRowEntry(int row) const = 0;
  // The first selected row, or -1.
  virtual int GetFirstSelectedRow() const = 0;
  // Reorders the rows by compare applied to their entries.
  virtual void SortRows(const CRowCompare& compare) = 0;
};
