// Shared pieces of the description tests: a scratch folder on disk, and a fake dialog that
// records what the models ask of it (boxes, registry write, progress, controls, rows).
#pragma once

#include <string>
#include <vector>

#include "brennix/description/description_host.h"

// A fresh folder under the system's temporary folder, removed with its files at the end.
// Also restores the current folder, which the flash-time reader changes.
class CScratchFolder {
 public:
  CScratchFolder();
  ~CScratchFolder();
  CScratchFolder(const CScratchFolder&) = delete;
  CScratchFolder& operator=(const CScratchFolder&) = delete;
  // The folder with its trailing separator, as the Directory field holds it.
  const std::string& Dir() const { return m_dir; }
  // Writes bytes to Dir() + name and returns the full path.
  std::string Write(const std::string& name, const std::string& bytes) const;
  // Creates a subfolder.
  void MakeFolder(const std::string& name) const;

 private:
  std::string m_dir;
  std::string m_startFolder;
};

// The dialog as the models see it. `controls` stands for what the controls show, `fields` for
// the dialog's members; SaveControls and ShowControls copy between them as data exchange does
// (m_verifyOnly and m_eraseMode are bound to no control).
class CFakeHost : public CDescriptionHost {
 public:
  CDescriptionFields fields;
  CDescriptionFields controls;
  std::vector<std::string> errorBoxes;
  std::vector<std::string> lastFlashFiles;
  std::vector<std::string> shownStatusTexts;  // m_statusText at each ShowControls
  std::vector<std::string> progress;          // "reset N", "step", "pos N"
  std::vector<CModeDisplay> modeDisplays;
  std::vector<bool> flashButtonEnables;
  std::vector<std::string> flashFileBox;
  bool useFakeFiles = false;
  std::vector<std::string> fakeFiles;  // FindFiles result when useFakeFiles
  std::vector<std::string> patterns;   // patterns FindFiles was asked for
  int saves = 0;

  // Sets a member and its control alike.
  void SetBoth(const CDescriptionFields& f) { fields = f; controls = f; }

  CDescriptionFields& Fields() override { return fields; }
  void SaveControls() override;
  void ShowControls() override;
  void ShowErrorBox(const std::string& text) override { errorBoxes.push_back(text); }
  void WriteLastFlashFile(const std::string& name) override { lastFlashFiles.push_back(name); }
  void ResetProgress(int upper) override { progress.push_back("reset " + std::to_string(upper)); }
  void StepProgress() override { progress.push_back("step"); }
  void SetProgressPos(int pos) override { progress.push_back("pos " + std::to_string(pos)); }
  void ApplyModeDisplay(const CModeDisplay& d) override { modeDisplays.push_back(d); }
  void EnableFlashButton(bool enable) override { flashButtonEnables.push_back(enable); }
  std::vector<std::string> FindFiles(const std::string& pattern) override;
  void ClearFlashFileBox() override { flashFileBox.clear(); }
  int AddFlashFileName(const std::string& name) override;
};

// The list view as a plain table of rows.
class CFakeView : public CFileListView {
 public:
  struct Row {
    std::string text[4];
    CFlashFileEntry* entry = nullptr;
    int icon = -1;
    bool selected = false;
  };
  std::vector<Row> rows;

  int GetRowCount() const override { return static_cast<int>(rows.size()); }
  void DeleteAllRows() override { rows.clear(); }
  int InsertRow(int index, const std::string& fileName, CFlashFileEntry* entry) override;
  void SetRowText(int row, int column, const std::string& text) override;
  std::string GetRowText(int row, int column) const override;
  void SetRowIcon(int row, int status) override;
  CFlashFileEntry* GetRowEntry(int row) const override;
  int GetFirstSelectedRow() const override;
  void SortRows(const CRowCompare& compare) override;
  // The File column of every row, top to bottom.
  std::vector<std::string> Names() const;
};

// A complete description as a service kit ships it (README.md walks through it), CR LF line ends.
extern const char kExampleDescription[];
