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
  char path[MAX_PATH] = "";
  DWORD n = GetModuleFileNameA(nullptr, path, MAX_PATH);
  std::string folder(path, n < MAX_PATH ? n : 0);
  size_t slash = folder.find_last_of("\\/");
  folder.erase(slash == std::string::npos ? 0 : slash + 1);
  return folder + RemoteIniFileName;
}
