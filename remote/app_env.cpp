// Where the shipped program finds its port and its settings file. The window tests link their
// own versions of these two functions instead of this file.
#include <windows.h>

#include <string>

#include "remote/SelvaneTrevoltUnit1.h"
#include "remote/comport.h"
#include "remote/config.h"
#include "remote/frames.h"

std::string RemoteComDeviceName(int n) { return ComPortName(n); }

std::string RemoteIniPath() {
  // Long paths exceed MAX_PATH; a truncated name must never turn into a file of another folder.
  std::string path(MAX_PATH, '\0');
  for (;;) {
    DWORD n = GetModuleFileNameA(nullptr, path.data(), static_cast<DWORD>(path.size()));
    if (n == 0) return RemoteIniFileName;
    if (n < path.size()) {
      path.resize(n);
      break;
    }
    if (path.size() >= 32768) return RemoteIniFileName;
    path.resize(path.size() * 2);
  }
  size_t slash = path.find_last_of("\\/");
  path.erase(slash == std::string::npos ? 0 : slash + 1);
  return path + RemoteIniFileName;
}
