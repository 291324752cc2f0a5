// The Windows side of the virtual target's control port (--control-com=N): one command line
// out, one reply line back. For the Windows tests and benchmarks that configure a target and
// read its log; header-only, so those programs need no library of the (native) target.
#pragma once

#include <windows.h>

#include <string>

// Sends command to the control port COM<controlCom> and returns the reply line without its
// line end; "cannot open \\.\COM<n>" when the port cannot be opened. Waits up to 5 s.
inline std::string VtControlCommand(int controlCom, const std::string& command) {
  const std::string name = "\\\\.\\COM" + std::to_string(controlCom);
  HANDLE h = CreateFileA(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0,
                         nullptr);
  if (h == INVALID_HANDLE_VALUE) return "cannot open " + name;
  COMMTIMEOUTS t{0, 0, 5000, 0, 5000};
  SetCommTimeouts(h, &t);
  const std::string line = command + "\n";
  DWORD n = 0;
  WriteFile(h, line.data(), static_cast<DWORD>(line.size()), &n, nullptr);
  std::string reply;
  char c;
  while (ReadFile(h, &c, 1, &n, nullptr) && n == 1 && c != '\n')
    if (c != '\r') reply += c;
  CloseHandle(h);
  return reply;
}
