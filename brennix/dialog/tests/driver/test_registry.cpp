/*
 * Wraps the ANSI registry calls on HKEY_CURRENT_USER for the tests. Each function asks only for
 * the access it needs, closes the key before it reports, and turns every failure it does not
 * tolerate into a CDriverError through Fail, whose message names the call, the key path, the value
 * name if there is one, and the error code.
 */
#include "brennix/dialog/tests/driver/test_registry.h"

#include <windows.h>

#include <vector>

#include "brennix/dialog/tests/driver/gui_driver.h"

namespace drv {

namespace {

[[noreturn]] void Fail(const char* call, LONG error, const std::string& keyPath,
                       const std::string& name = "") {
  // For example "RegSetValueEx(HKCU\Software\X, Name) failed, error 5"; an empty name leaves out
  // the comma and the name.
  throw CDriverError(std::string(call) + "(HKCU\\" + keyPath + (name.empty() ? "" : ", " + name) +
                     ") failed, error " + std::to_string(error));
}

}  // namespace

void SetRegString(const std::string& keyPath, const std::string& name, const std::string& value) {
  HKEY key = nullptr;
  // Opens the key if it exists and otherwise creates it, including any missing parent keys.
  LONG r = RegCreateKeyExA(HKEY_CURRENT_USER, keyPath.c_str(), 0, nullptr, 0, KEY_SET_VALUE,
                           nullptr, &key, nullptr);
  if (r != ERROR_SUCCESS) Fail("RegCreateKeyEx", r, keyPath);
  r = RegSetValueExA(key, name.c_str(), 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                     static_cast<DWORD>(value.size() + 1));
  // Closed before Fail so that the handle is not lost when the write fails.
  RegCloseKey(key);
  if (r != ERROR_SUCCESS) Fail("RegSetValueEx", r, keyPath, name);
}

std::optional<std::string> ReadRegString(const std::string& keyPath, const std::string& name) {
  HKEY key = nullptr;
  LONG r = RegOpenKeyExA(HKEY_CURRENT_USER, keyPath.c_str(), 0, KEY_QUERY_VALUE, &key);
  if (r == ERROR_FILE_NOT_FOUND) return std::nullopt;
  if (r != ERROR_SUCCESS) Fail("RegOpenKeyEx", r, keyPath);
  DWORD type = 0, size = 0;
  // The first query passes no buffer and only learns the type and size; a missing value ends here
  // with ERROR_FILE_NOT_FOUND and skips the second query.
  r = RegQueryValueExA(key, name.c_str(), nullptr, &type, nullptr, &size);
  // One extra zero byte, so the text ends even when the stored data has no terminator.
  std::vector<char> data(size + 1, '\0');
  if (r == ERROR_SUCCESS)
    r = RegQueryValueExA(key, name.c_str(), nullptr, &type, reinterpret_cast<BYTE*>(data.data()),
                         &size);
  RegCloseKey(key);
  if (r == ERROR_FILE_NOT_FOUND) return std::nullopt;
  if (r != ERROR_SUCCESS) Fail("RegQueryValueEx", r, keyPath, name);
  // REG_EXPAND_SZ is returned as stored, without expanding its variables.
  if (type != REG_SZ && type != REG_EXPAND_SZ) return std::nullopt;
  return std::string(data.data());  // up to the first zero, whether or not it was stored
}

void DeleteRegValue(const std::string& keyPath, const std::string& name) {
  HKEY key = nullptr;
  LONG r = RegOpenKeyExA(HKEY_CURRENT_USER, keyPath.c_str(), 0, KEY_SET_VALUE, &key);
  if (r == ERROR_FILE_NOT_FOUND) return;
  if (r != ERROR_SUCCESS) Fail("RegOpenKeyEx", r, keyPath);
  r = RegDeleteValueA(key, name.c_str());
  RegCloseKey(key);
  if (r != ERROR_SUCCESS && r != ERROR_FILE_NOT_FOUND) Fail("RegDeleteValue", r, keyPath, name);
}

void DeleteRegKey(const std::string& keyPath) {
  // Deletes the key with all its subkeys and values; a missing key is not an error.
  LONG r = RegDeleteTreeA(HKEY_CURRENT_USER, keyPath.c_str());
  if (r != ERROR_SUCCESS && r != ERROR_FILE_NOT_FOUND) Fail("RegDeleteTree", r, keyPath);
}

bool RegKeyExists(const std::string& keyPath) {
  HKEY key = nullptr;
  LONG r = RegOpenKeyExA(HKEY_CURRENT_USER, keyPath.c_str(), 0, KEY_QUERY_VALUE, &key);
  if (r == ERROR_FILE_NOT_FOUND) return false;
  // Errors other than a missing key, such as access denied, throw instead of answering false.
  if (r != ERROR_SUCCESS) Fail("RegOpenKeyEx", r, keyPath);
  RegCloseKey(key);
  return true;
}

}  // namespace drv
