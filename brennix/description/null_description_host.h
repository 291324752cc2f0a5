// A description host with no window behind it, for code that runs the description models without
// the dialog: the pre-flight plan, the listing benchmark. One copy here, so a change to
// CDescriptionHost is made once for all of them.
#pragma once

#include <string>
#include <vector>

#include "brennix/description/description_host.h"

// Does nothing: the fields stand for the controls (so data exchange copies nothing and what the
// models set stays set), boxes, registry writes, progress and control states go nowhere, the
// Flash File box stays empty (AddFlashFileName gives no index, -1), the file search finds
// nothing and the current folder is never changed, so no model reads a folder behind the
// caller's back. A user that needs one of these
// (the plan collects the boxes) overrides that one.
class CNullDescriptionHost : public CDescriptionHost {
 public:
  CDescriptionFields fields;

  CDescriptionFields& Fields() override { return fields; }
  void SaveControls() override {}
  void ShowControls() override {}
  void ShowErrorBox(const std::string&) override {}
  void WriteLastFlashFile(const std::string&) override {}
  void ResetProgress(int) override {}
  void StepProgress() override {}
  void SetProgressPos(int) override {}
  void ApplyModeDisplay(const CModeDisplay&) override {}
  void EnableFlashButton(bool) override {}
  std::vector<std::string> FindFiles(const std::string&) override { return {}; }
  // The current folder is the caller's, never changed behind its back.
  bool EnterDescriptionFolder(const std::string& dir) override { return FolderExists(dir); }
  void ClearFlashFileBox() override {}
  int AddFlashFileName(const std::string&) override { return -1; }
};
