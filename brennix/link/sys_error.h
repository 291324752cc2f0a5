// The last failure of the serial layer, as a developer wants to read it: which call failed and
// with which error number. Platform-free so that the owner's message code can format it anywhere.
#pragma once

#include <cstdint>
#include <string>

struct CSysError {
  // Name of the system call that failed ("CreateFile", "SetCommState", ...), or of the engine
  // operation that refused a request without calling the system ("Connect"); null: no failure.
  const char* call = nullptr;
  // The system's error number (GetLastError), or 0 when the engine refused on its own.
  uint32_t code = 0;

  bool Failed() const { return call != nullptr; }

  // "CreateFile failed with error 2", "Connect failed", or "" when nothing failed.
  std::string Text() const {
    if (!call) return std::string();
    std::string s = std::string(call) + " failed";
    if (code != 0) s += " with error " + std::to_string(code);
    return s;
  }
};
