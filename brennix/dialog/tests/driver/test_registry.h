// String values under HKEY_CURRENT_USER for the tests' Wine prefix: a test sets up or clears
// the settings the program under test reads, and reads back what it wrote. Under Wine the
// registry lives in the wineserver, so the program sees a change at once (the file on disk
// follows seconds later). Any thread may call these.
#pragma once

#include <optional>
#include <string>

namespace drv {

// The key of Brennix's settings, under HKEY_CURRENT_USER.
constexpr char kBrennixKey[] = "Software\\Quorvel\\Brennix";

// Writes `value` as REG_SZ into `name` of HKEY_CURRENT_USER\<keyPath>, creating the key.
// Throws CDriverError on failure.
void SetRegString(const std::string& keyPath, const std::string& name, const std::string& value);

// The string in `name`, or nothing when the key or value is missing or not a string. Throws
// CDriverError on any other failure.
std::optional<std::string> ReadRegString(const std::string& keyPath, const std::string& name);

// Removes one value; a missing key or value is no error. Throws CDriverError on failure.
void DeleteRegValue(const std::string& keyPath, const std::string& name);

// Removes the key with everything under it; a missing key is no error. Throws CDriverError on
// failure.
void DeleteRegKey(const std::string& keyPath);

bool RegKeyExists(const std::string& keyPath);

}  // namespace drv
