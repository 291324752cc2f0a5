// The system's open-file dialog, held as an object: construct it with the options, call
// DoModal, read the chosen path. Threads: the dialog's thread only.
#pragma once

#include <windows.h>
#include <commdlg.h>

#include <string>
#include <vector>

class CFileDialog {
 public:
  // openFile: an Open dialog (else Save). defaultExtension without the dot. filter in the
  // "Text|*.ext|Other|*.*||" form, turned into the system's double-NUL list.
  CFileDialog(bool openFile, const std::string& defaultExtension, const std::string& fileName,
              DWORD flags, const std::string& filter, HWND parent);
  virtual ~CFileDialog() = default;
  CFileDialog(const CFileDialog&) = delete;
  CFileDialog& operator=(const CFileDialog&) = delete;

  // IDOK when the user confirmed a file, IDCANCEL when cancelled or the dialog failed.
  INT_PTR DoModal();
  // The chosen file's full path, valid after IDOK.
  std::string GetPathName() const;

  // Folder the dialog opens in, and its title; empty texts leave the system's choice.
  std::string m_initialDir;
  std::string m_title;

 protected:
  bool m_openFile;
  std::string m_defaultExtension;
  std::vector<char> m_filter;  // double-NUL terminated
  std::vector<char> m_fileBuffer;
  DWORD m_flags;
  HWND m_parent;
};
