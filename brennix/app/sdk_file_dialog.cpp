/*
 * Builds the Choose... file dialog and keeps one SDK base folder for the process, moved on by each
 * dialog that uses the SDK folders.
 */
#include "brennix/app/sdk_file_dialog.h"

#include <windows.h>

#include "brennix/app/start_values.h"
#include "brennix/description/description_platform.h"

std::string sdkBaseDir;

namespace {
bool sdkBaseDirSet = false;
}  // namespace

CSdkFileDialog::CSdkFileDialog(int folderIndex, bool probe, bool useSdkFolders,
                               const std::string& title, bool openFile,
                               const std::string& defaultExtension, const std::string& fileName,
                               DWORD flags, const std::string& filter, HWND parent)
    : CFileDialog(openFile, defaultExtension, fileName, flags, filter, parent) {
  // The base comes from the current folder only on the first construction, whether or not that
  // dialog uses the SDK folders.
  if (!sdkBaseDirSet) {
    sdkBaseDir = GetCurrentFolder();
    sdkBaseDirSet = true;
  }
  m_title = title;
  if (useSdkFolders) {
    sdkBaseDir = NextSdkBaseDir(sdkBaseDir, folderIndex, probe, defaultExtension,
                                [](const std::string& pattern) {
                                  return !FindFileNames(pattern).empty();
                                });
    m_initialDir = sdkBaseDir;
  }
}
