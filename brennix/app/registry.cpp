/*
 * Writes or reads one REG_SZ value per call, opening the key and closing it again each time.
 */
#include "brennix/app/registry.h"

#include <cstring>

BOOL WriteRegString(HKEY root, const std::string& keyPath, const std::string& valueName,
                    const std::string& text) {
  HKEY key = nullptr;
  if (::RegCreateKeyExA(root, keyPath.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_WRITE,
                        nullptr, &key, nullptr) != ERROR_SUCCESS) {
    return FALSE;
  }
  // The size counts the terminating zero, so "COM3" is stored as 5 bytes.
  LONG rc = ::RegSetValueExA(key, valueName.c_str(), 0, REG_SZ,
                             reinterpret_cast<const BYTE*>(text.c_str()),
                             static_cast<DWORD>(text.size() + 1));
  ::RegCloseKey(key);
  return rc == ERROR_SUCCESS;
}

BOOL ReadRegString(HKEY root, const std::string& keyPath, const std::string& valueName,
                   std::string& text) {
  text.clear();
  HKEY key = nullptr;
  if (::RegOpenKeyExA(root, keyPath.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS) return FALSE;
  // One byte more than the value may fill, so a stored text without its zero still ends.
  char buffer[257] = {};
  // A value longer than 256 bytes makes the query fail, so the caller gets FALSE with text empty.
  DWORD size = 256;
  LONG rc = ::RegQueryValueExA(key, valueName.c_str(), nullptr, nullptr,
                               reinterpret_cast<BYTE*>(buffer), &size);
  ::RegCloseKey(key);
  if (rc != ERROR_SUCCESS) return FALSE;
  // strnlen stops at the first zero within the bytes returned: "COM3" with its zero gives a size
  // of 5 and a text of 4 characters.
  text.assign(buffer, strnlen(buffer, size));
  return TRUE;
}
