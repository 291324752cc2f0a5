#include "brennix/production/win32/production_win32.h"

#include <mutex>

#include "brennix/production/production_log.h"

namespace {

std::mutex consoleMutex;

// The handle lines go to; INVALID_HANDLE_VALUE when there is none. Under consoleMutex.
HANDLE ConsoleHandle() {
  static bool looked = false;
  static HANDLE handle = INVALID_HANDLE_VALUE;
  if (looked) return handle;
  looked = true;
  HANDLE out = ::GetStdHandle(STD_OUTPUT_HANDLE);
  if (out != nullptr && out != INVALID_HANDLE_VALUE && ::GetFileType(out) != FILE_TYPE_UNKNOWN) {
    handle = out;
    return handle;
  }
  // A program of the window subsystem gets no console of its own; the parent's is where the
  // person or script that started it looks.
  if (::AttachConsole(ATTACH_PARENT_PROCESS)) {
    handle = ::CreateFileA("CONOUT$", GENERIC_READ | GENERIC_WRITE,
                           FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
  }
  return handle;
}

// The offset of local time from UTC at the moment utc, in minutes east.
int OffsetMinutes(const SYSTEMTIME& utc, const SYSTEMTIME& local) {
  FILETIME u{}, l{};
  if (!::SystemTimeToFileTime(&utc, &u) || !::SystemTimeToFileTime(&local, &l)) return 0;
  const auto ticks = [](const FILETIME& f) {
    return static_cast<long long>((static_cast<unsigned long long>(f.dwHighDateTime) << 32) |
                                  f.dwLowDateTime);
  };
  // 100 ns ticks; rounded to whole minutes, since both times lost their milliseconds alike.
  const long long difference = ticks(l) - ticks(u);
  return static_cast<int>((difference + (difference < 0 ? -300000000LL : 300000000LL)) /
                          600000000LL);
}

std::string SystemError(const char* call, DWORD code) {
  char* text = nullptr;
  ::FormatMessageA(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                       FORMAT_MESSAGE_IGNORE_INSERTS,
                   nullptr, code, 0, reinterpret_cast<char*>(&text), 0, nullptr);
  std::string message = std::string(call) + " failed, error " + std::to_string(code);
  if (text) {
    std::string reason(text);
    ::LocalFree(text);
    while (!reason.empty() && (reason.back() == '\n' || reason.back() == '\r' ||
                               reason.back() == ' ' || reason.back() == '.')) {
      reason.pop_back();
    }
    if (!reason.empty()) message += " (" + reason + ")";
  }
  return message;
}

}  // namespace

void ConsoleWriteLine(const std::string& text) {
  std::lock_guard<std::mutex> guard(consoleMutex);
  HANDLE out = ConsoleHandle();
  if (out == INVALID_HANDLE_VALUE) return;
  std::string line;
  line.reserve(text.size() + 2);
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\n' && (i == 0 || text[i - 1] != '\r')) line += '\r';
    line += text[i];
  }
  line += "\r\n";
  DWORD mode = 0, written = 0;
  if (::GetConsoleMode(out, &mode)) {
    ::WriteConsoleA(out, line.data(), static_cast<DWORD>(line.size()), &written, nullptr);
  } else {
    ::WriteFile(out, line.data(), static_cast<DWORD>(line.size()), &written, nullptr);
  }
}

std::string LocalTimeNow() {
  SYSTEMTIME utc{}, local{};
  ::GetSystemTime(&utc);
  if (!::SystemTimeToTzSpecificLocalTime(nullptr, &utc, &local)) local = utc;
  utc.wMilliseconds = local.wMilliseconds = 0;
  return LocalTimeText(local.wYear, local.wMonth, local.wDay, local.wHour, local.wMinute,
                       local.wSecond, OffsetMinutes(utc, local));
}

bool CProductionLog::Append(const std::string& line, std::string& error) const {
  HANDLE file = ::CreateFileA(m_path.c_str(), GENERIC_READ | GENERIC_WRITE,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                              OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    error = SystemError("CreateFile", ::GetLastError());
    return false;
  }
  // The lock covers every byte the file may ever have, so that the size read below stays the
  // end until this line is written. Another copy holds it only for one line: a few seconds
  // of waiting means something else keeps the file.
  OVERLAPPED whole{};
  bool locked = false;
  for (int wait = 0; wait < 500 && !locked; ++wait) {
    locked = ::LockFileEx(file, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0,
                          MAXDWORD, MAXDWORD, &whole) != FALSE;
    if (!locked) ::Sleep(10);
  }
  if (!locked) {
    error = SystemError("LockFileEx", ::GetLastError());
    ::CloseHandle(file);
    return false;
  }
  bool ok = true;
  LARGE_INTEGER size{};
  if (!::GetFileSizeEx(file, &size)) {
    error = SystemError("GetFileSizeEx", ::GetLastError());
    ok = false;
  }
  std::string text = line;
  if (ok && size.QuadPart == 0) text = ProductionLogHeader() + line;
  LARGE_INTEGER end{};
  if (ok && !::SetFilePointerEx(file, end, nullptr, FILE_END)) {
    error = SystemError("SetFilePointerEx", ::GetLastError());
    ok = false;
  }
  DWORD written = 0;
  if (ok && (!::WriteFile(file, text.data(), static_cast<DWORD>(text.size()), &written, nullptr) ||
             written != text.size())) {
    error = SystemError("WriteFile", ::GetLastError());
    ok = false;
  }
  if (ok && !::FlushFileBuffers(file)) {
    error = SystemError("FlushFileBuffers", ::GetLastError());
    ok = false;
  }
  ::UnlockFileEx(file, 0, MAXDWORD, MAXDWORD, &whole);
  ::CloseHandle(file);
  return ok;
}

int UnattendedAnswer(UINT type) {
  switch (type & MB_TYPEMASK) {
    case MB_OKCANCEL:
    case MB_YESNOCANCEL:
    case MB_RETRYCANCEL:
    case MB_CANCELTRYCONTINUE:
      return IDCANCEL;
    case MB_YESNO:
      return IDNO;
    case MB_ABORTRETRYIGNORE:
      return IDABORT;
    default:
      return IDOK;
  }
}
