// String values of one registry key. Every setting of the flash utility is stored as a string
// (REG_SZ) under HKEY_CURRENT_USER\Software\Quorvel\Brennix. Any thread may call these.
#pragma once

#include <windows.h>

#include <string>

// Creates or opens root\keyPath with write access and writes text as REG_SZ with its
// terminating zero. TRUE when the value was written.
BOOL WriteRegString(HKEY root, const std::string& keyPath, const std::string& valueName,
                    const std::string& text);

// Empties text, then reads root\keyPath\valueName into it. FALSE, text empty, when the key or
// value is missing or the value does not fit the 256-byte buffer the program has always read
// it with. The value's type is not looked at.
BOOL ReadRegString(HKEY root, const std::string& keyPath, const std::string& valueName,
                   std::string& text);
