// The open-file dialog of the Choose... button: the system's dialog, started in one of the SDK
// folders. The process-wide sdkBaseDir is the current folder when the first such dialog is
// built, moved by each dialog built with the SDK folders on. Threads: the dialog's thread only.
#pragma once

#include <string>

#include "brennix/ui/file_dialog.h"

// The SDK base folder shared by every CSdkFileDialog of the process.
extern std::string sdkBaseDir;

class CSdkFileDialog : public CFileDialog {
 public:
  // folderIndex picks the suffix of the SDK folder table; probe appends it only when the base
  // folder holds no file with defaultExtension; useSdkFolders off starts the dialog in the
  // system's default folder (the current folder) with only title set.
  CSdkFileDialog(int folderIndex, bool probe, bool useSdkFolders, const std::string& title,
                 bool openFile, const std::string& defaultExtension, const std::string& fileName,
                 DWORD flags, const std::string& filter, HWND parent);
};
