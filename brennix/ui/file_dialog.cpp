/*
 * Wraps the system's Open and Save dialogs. The constructor turns the caller's filter into the
 * system's NUL-separated list and fills a fixed path buffer. DoModal builds an OPENFILENAMEA
 * around those buffers, and GetPathName reads the path the system wrote back into that same
 * buffer.
 */
#include "brennix/ui/file_dialog.h"

#include <cstring>

CFileDialog::CFileDialog(bool openFile, const std::string& defaultExtension,
                         const std::string& fileName, DWORD flags, const std::string& filter,
                         HWND parent)
    : m_openFile(openFile), m_defaultExtension(defaultExtension), m_flags(flags),
      m_parent(parent) {
  // Each '|' becomes a NUL. The two NULs appended below end the list even when the caller's filter
  // has no trailing "||".
  for (char c : filter) m_filter.push_back(c == '|' ? '\0' : c);
  m_filter.push_back('\0');
  m_filter.push_back('\0');
  // Room for a long path; the initial name is cut rather than overrun the buffer.
  m_fileBuffer.assign(32768, '\0');
  // Copying at most size - 1 bytes keeps the buffer's last byte, zeroed by assign, as the
  // terminator.
  std::strncpy(m_fileBuffer.data(), fileName.c_str(), m_fileBuffer.size() - 1);
}

INT_PTR CFileDialog::DoModal() {
  OPENFILENAMEA ofn{};
  ofn.lStructSize = sizeof ofn;
  ofn.hwndOwner = m_parent;
  ofn.lpstrFilter = m_filter.data();
  ofn.nFilterIndex = 1;
  ofn.lpstrFile = m_fileBuffer.data();
  ofn.nMaxFile = static_cast<DWORD>(m_fileBuffer.size());
  ofn.lpstrInitialDir = m_initialDir.empty() ? nullptr : m_initialDir.c_str();
  ofn.lpstrTitle = m_title.empty() ? nullptr : m_title.c_str();
  ofn.lpstrDefExt = m_defaultExtension.empty() ? nullptr : m_defaultExtension.c_str();
  // OFN_EXPLORER is added to whatever flags the caller gave.
  ofn.Flags = m_flags | OFN_EXPLORER;
  BOOL ok = m_openFile ? ::GetOpenFileNameA(&ofn) : ::GetSaveFileNameA(&ofn);
  return ok ? IDOK : IDCANCEL;
}

// Reads up to the first NUL in the buffer.
std::string CFileDialog::GetPathName() const { return std::string(m_fileBuffer.data()); }
