/*
 * Shared helpers for the remote control's Windows tests. RemoteComDeviceName and RemoteIniPath map
 * port-list entries and the settings path onto the virtual ports from BRX_TEST_COMS and onto a
 * per-process temp file. TPeer reads the far end of a port, and TBoxAnswerer's thread closes this
 * process's message boxes with OK and keeps their texts. TRecordingCalls logs, forwards or fails
 * each port call. Its state is static, so TRecordingScope resets it on entry and puts the previous
 * call table back on exit.
 */
#include "remote/tests/win32_test_support.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "remote/SelvaneTrevoltUnit1.h"
#include "remote/frames.h"

// ---- the tests' stand-in for app_env.cpp ------------------------------------------------------

// Ports above COM9 open only with the device prefix.
std::string RemoteComDeviceName(int n) {
  const auto& coms = rt::TestComs();
  // Example: with BRX_TEST_COMS=11,12,13,14, entry 3 opens \\.\COM11 and entry 5 opens \\.\COM13,
  // while the peers use COM12 and COM14. Entry 2 becomes \\.\COM242.
  if (n == rt::kPortA && coms.size() >= 2) return "\\\\.\\" + ComPortName(coms[0]);
  if (n == rt::kPortB && coms.size() >= 4) return "\\\\.\\" + ComPortName(coms[2]);
  // No virtual port has these numbers: the open fails as for an absent port.
  return n < 0 ? ComPortName(n) : "\\\\.\\" + ComPortName(240 + n);
}

std::string RemoteIniPath() { return rt::IniPath(); }

namespace rt {

const std::vector<int>& TestComs() {
  // Parsed once, on the first call. If the variable is unset the list is empty, and atoi turns an
  // item that is not a number into 0.
  static const std::vector<int> coms = [] {
    std::vector<int> v;
    const char* s = std::getenv("BRX_TEST_COMS");
    std::stringstream in(s ? s : "");
    std::string item;
    while (std::getline(in, item, ',')) v.push_back(std::atoi(item.c_str()));
    return v;
  }();
  return coms;
}

const std::string& IniPath() {
  // The process id keeps test binaries running side by side from sharing one file. The path is
  // built once.
  static const std::string path = [] {
    char dir[MAX_PATH] = "";
    GetTempPathA(MAX_PATH, dir);
    return std::string(dir) + "remote_window_test_" + std::to_string(GetCurrentProcessId()) + ".ini";
  }();
  return path;
}

void WriteIni(const std::string& text) {
  // Binary mode writes the text's "\r\n" unchanged, and trunc drops whatever an earlier test
  // wrote.
  std::ofstream out(IniPath(), std::ios::binary | std::ios::trunc);
  out << text;
}

// Removing a file that is already gone just fails, and the result is ignored.
void RemoveIni() { DeleteFileA(IniPath().c_str()); }

// Made up for the tests; the display's real sequence is not known here.
const std::vector<uint8_t> kSequence = {0x5A, 0xA5, 0x01, 0xFE, 0x00, 0x7F,
                                        0x80, 0xC0, 0x53, 0x09, 0x33};

// Gives a [Remote] section whose ConnectSequence is the bytes as blank-separated hex pairs.
std::string IniWithSequence() {
  return "; test settings\r\n[Remote]\r\nConnectSequence=" + Hex(kSequence) + "\r\n";
}

std::string Hex(const std::vector<uint8_t>& bytes) {
  std::string s;
  char buf[4];
  for (uint8_t b : bytes) {
    std::snprintf(buf, sizeof buf, "%02X ", b);
    s += buf;
  }
  // The check keeps an empty byte list from popping an empty string.
  if (!s.empty()) s.pop_back();
  return s;
}

// ---- peer -------------------------------------------------------------------------------------

TPeer::TPeer(int com) {
  const std::string name = "\\\\.\\COM" + std::to_string(com);
  FHandle = CreateFileA(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0,
                        nullptr);
  if (FHandle == INVALID_HANDLE_VALUE) return;
  // Each ReadFile returns after at most 20 ms; Read loops until its own deadline.
  COMMTIMEOUTS t{0, 0, 20, 0, 0};
  SetCommTimeouts(FHandle, &t);
}

TPeer::~TPeer() {
  if (FHandle != INVALID_HANDLE_VALUE) CloseHandle(FHandle);
}

// There are two phases: first until count bytes or timeoutMs, then settleMs more. Drain passes 0
// and 0, so only the settle phase runs. The tick differences are unsigned, which keeps them right
// across a GetTickCount wrap.
std::vector<uint8_t> TPeer::Read(size_t count, DWORD timeoutMs, DWORD settleMs) {
  std::vector<uint8_t> got;
  if (FHandle == INVALID_HANDLE_VALUE) return got;
  DWORD start = GetTickCount();
  auto readSome = [&] {
    uint8_t buf[4096];
    DWORD n = 0;
    // Under Wine an expired read reports ERROR_TIMEOUT with the bytes it has.
    ReadFile(FHandle, buf, sizeof buf, &n, nullptr);
    got.insert(got.end(), buf, buf + n);
  };
  while (got.size() < count && GetTickCount() - start < timeoutMs) readSome();
  DWORD settle = GetTickCount();
  while (GetTickCount() - settle < settleMs) readSome();
  return got;
}

// ---- message boxes ----------------------------------------------------------------------------

namespace {

// "#32770" is the dialog class a message box uses. Returning FALSE stops EnumWindows at the first
// visible one owned by this process.
BOOL CALLBACK FindOwnBox(HWND h, LPARAM p) {
  DWORD pid = 0;
  GetWindowThreadProcessId(h, &pid);
  char cls[16] = "";
  GetClassNameA(h, cls, sizeof cls);
  if (pid == GetCurrentProcessId() && std::string(cls) == "#32770" && IsWindowVisible(h)) {
    *reinterpret_cast<HWND*>(p) = h;
    return FALSE;
  }
  return TRUE;
}

}  // namespace

// Members start in declaration order, so FStop, FLock and FTexts exist before the thread starts
// and runs Loop.
TBoxAnswerer::TBoxAnswerer() : FThread([this] { Loop(); }) {}

// Loop checks FStop once per pass, so the join can wait for the current box's close wait of up to
// 2 s.
TBoxAnswerer::~TBoxAnswerer() {
  FStop = true;
  FThread.join();
}

std::vector<std::string> TBoxAnswerer::Texts() {
  std::lock_guard<std::mutex> lock(FLock);
  return FTexts;
}

size_t TBoxAnswerer::Count() {
  std::lock_guard<std::mutex> lock(FLock);
  return FTexts.size();
}

void TBoxAnswerer::Clear() {
  std::lock_guard<std::mutex> lock(FLock);
  FTexts.clear();
}

void TBoxAnswerer::Loop() {
  while (!FStop) {
    HWND box = nullptr;
    EnumWindows(&FindOwnBox, reinterpret_cast<LPARAM>(&box));
    if (!box) {
      Sleep(5);
      continue;
    }
    char text[2048] = "";
    // A message box shows its text in the control with id 0xFFFF.
    GetDlgItemTextA(box, 0xFFFF, text, sizeof text);
    {
      std::lock_guard<std::mutex> lock(FLock);
      FTexts.push_back(text);
    }
    // Posting IDOK closes the box as the OK button would, without blocking this thread on the
    // box's owner.
    PostMessageA(box, WM_COMMAND, IDOK, 0);
    // Waits up to 400 × 5 ms for the box to go, so the same box is not recorded twice.
    for (int i = 0; i < 400 && IsWindow(box) && IsWindowVisible(box); ++i) Sleep(5);
  }
}

// ---- recording port calls ---------------------------------------------------------------------

bool TRecordingCalls::FailCreate, TRecordingCalls::FailConfig, TRecordingCalls::FailWrite,
    TRecordingCalls::FailFlush, TRecordingCalls::FakeConfig;
// Definitions of the static switches that Reset puts back to off, zero and empty.
int TRecordingCalls::ShortBy;
DCB TRecordingCalls::FakeState, TRecordingCalls::LastSetState;
COMMTIMEOUTS TRecordingCalls::LastTimeouts;

std::vector<std::string>& TRecordingCalls::Log() {
  static std::vector<std::string> log;
  return log;
}

void TRecordingCalls::Reset() {
  Log().clear();
  FailCreate = FailConfig = FailWrite = FailFlush = FakeConfig = false;
  ShortBy = 0;
  FakeState = DCB{};
  LastSetState = DCB{};
  LastTimeouts = COMMTIMEOUTS{};
}

namespace {

HANDLE WINAPI RecCreate(LPCSTR name, DWORD access, DWORD share, LPSECURITY_ATTRIBUTES sa,
                        DWORD disposition, DWORD flags, HANDLE templ) {
  char entry[160];
  std::snprintf(entry, sizeof entry, "CreateFile %s access=%lX share=%lX disp=%lu flags=%lX sa=%d tmpl=%d",
                name, access, share, disposition, flags, sa != nullptr, templ != nullptr);
  TRecordingCalls::Log().push_back(entry);
  // The attempt is logged before the requested failure, so tests see every open that was tried.
  if (TRecordingCalls::FailCreate) return INVALID_HANDLE_VALUE;
  return SystemComPortCalls.CreateFileA(name, access, share, sa, disposition, flags, templ);
}

BOOL WINAPI RecGetState(HANDLE h, LPDCB dcb) {
  TRecordingCalls::Log().push_back("GetCommState");
  // FakeState is copied even when FailConfig then makes the call report failure.
  if (TRecordingCalls::FakeConfig) {
    *dcb = TRecordingCalls::FakeState;
    return !TRecordingCalls::FailConfig;
  }
  if (TRecordingCalls::FailConfig) return FALSE;
  return SystemComPortCalls.GetCommState(h, dcb);
}

BOOL WINAPI RecSetState(HANDLE h, LPDCB dcb) {
  TRecordingCalls::Log().push_back("SetCommState");
  // The requested DCB is kept before any failure check, so a test sees what was asked for even
  // from a failed call.
  TRecordingCalls::LastSetState = *dcb;
  if (TRecordingCalls::FailConfig) return FALSE;
  if (TRecordingCalls::FakeConfig) return TRUE;
  return SystemComPortCalls.SetCommState(h, dcb);
}

BOOL WINAPI RecTimeouts(HANDLE h, LPCOMMTIMEOUTS t) {
  TRecordingCalls::Log().push_back("SetCommTimeouts");
  TRecordingCalls::LastTimeouts = *t;
  if (TRecordingCalls::FailConfig) return FALSE;
  return SystemComPortCalls.SetCommTimeouts(h, t);
}

BOOL WINAPI RecWrite(HANDLE h, LPCVOID data, DWORD count, LPDWORD written, LPOVERLAPPED ov) {
  TRecordingCalls::Log().push_back("WriteFile " + std::to_string(count) +
                                   (ov ? " overlapped" : ""));
  if (TRecordingCalls::FailWrite) {
    *written = 0;
    return FALSE;
  }
  // ShortBy shortens the write; min keeps the unsigned count from wrapping. E.g. count 6 with
  // ShortBy 2 passes 4 bytes, and ShortBy 10 passes 0.
  DWORD pass = count - std::min<DWORD>(count, DWORD(TRecordingCalls::ShortBy));
  return SystemComPortCalls.WriteFile(h, data, pass, written, ov);
}

BOOL WINAPI RecFlush(HANDLE h) {
  TRecordingCalls::Log().push_back("FlushFileBuffers");
  if (TRecordingCalls::FailFlush) return FALSE;
  return SystemComPortCalls.FlushFileBuffers(h);
}

BOOL WINAPI RecClose(HANDLE h) {
  TRecordingCalls::Log().push_back("CloseHandle");
  return SystemComPortCalls.CloseHandle(h);
}

}  // namespace

// The entries follow the member order of TComPortCalls, since aggregate initialization fills
// members by position.
const TComPortCalls TRecordingCalls::Table{&RecCreate, &RecGetState, &RecSetState, &RecTimeouts,
                                           &RecWrite,  &RecFlush,    &RecClose};

TRecordingScope::TRecordingScope() {
  TRecordingCalls::Reset();
  // SetComPortCalls hands back the table in use, which the destructor puts back.
  FPrevious = SetComPortCalls(&TRecordingCalls::Table);
}

TRecordingScope::~TRecordingScope() { SetComPortCalls(FPrevious); }

}  // namespace rt
