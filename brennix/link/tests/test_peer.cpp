/*
 * Test helpers for the link tests. They read the pair of port numbers from the environment, drive
 * the far end of a COM pair with overlapped I/O, and relay WM_PORT_NOTIFY through a message-only
 * window to a channel. They also pump messages until a condition holds, clear old bytes off both
 * ends, make seeded data and count this process's threads. CTestPeer::Open must succeed before
 * Read, ReadSome or Write is used. Reads and writes use separate events, so one thread can read
 * while another writes.
 */
#include "brennix/link/tests/test_peer.h"

#include <tlhelp32.h>

#include <cstdlib>
#include <random>
#include <sstream>
#include <string>

#include "brennix/link/link_defs.h"
#include "brennix/link/win32/target_link.h"

// Splits on commas and converts each item with atoi, so "3,4,5,6" gives {3,4,5,6}, and an item
// that is not a number gives 0.
std::vector<int> TestComs() {
  std::vector<int> v;
  const char* s = std::getenv("BRX_TEST_COMS");
  if (!s) return v;
  std::stringstream in(s);
  std::string item;
  while (std::getline(in, item, ',')) v.push_back(std::atoi(item.c_str()));
  return v;
}

bool CTestPeer::Open(int port) {
  // Closing first means a second Open on the same peer releases the earlier handle and events.
  Close();
  std::string name = "\\\\.\\COM" + std::to_string(port);
  m_handle = CreateFileA(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                         FILE_FLAG_OVERLAPPED, nullptr);
  if (m_handle == INVALID_HANDLE_VALUE) return false;
  DCB dcb{};
  dcb.DCBlength = sizeof dcb;
  GetCommState(m_handle, &dcb);
  dcb.BaudRate = 115200;
  dcb.ByteSize = 8;
  dcb.Parity = NOPARITY;
  dcb.StopBits = ONESTOPBIT;
  dcb.fBinary = TRUE;
  SetCommState(m_handle, &dcb);
  // Only ReadIntervalTimeout is set, to 1 ms, so a read ends 1 ms after the last byte of a burst
  // and writes have no time-out.
  COMMTIMEOUTS t{1, 0, 0, 0, 0};
  SetCommTimeouts(m_handle, &t);
  m_readEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  m_writeEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  // If an event cannot be made, the port handle stays open until Close or the destructor.
  return m_readEvent && m_writeEvent;
}

void CTestPeer::Close() {
  if (m_handle != INVALID_HANDLE_VALUE) CloseHandle(m_handle);
  if (m_readEvent) CloseHandle(m_readEvent);
  if (m_writeEvent) CloseHandle(m_writeEvent);
  m_handle = INVALID_HANDLE_VALUE;
  m_readEvent = m_writeEvent = nullptr;
}

bool CTestPeer::Write(const uint8_t* bytes, size_t count) {
  size_t done = 0;
  while (done < count) {
    OVERLAPPED ov{};
    ov.hEvent = m_writeEvent;
    ResetEvent(m_writeEvent);
    DWORD n = 0;
    if (!WriteFile(m_handle, bytes + done, DWORD(count - done), &n, &ov)) {
      if (GetLastError() != ERROR_IO_PENDING) return false;
      if (!GetOverlappedResult(m_handle, &ov, &n, TRUE)) return false;
    }
    // A completion that moved no bytes would otherwise loop for ever.
    if (n == 0) return false;
    done += n;
  }
  return true;
}

std::vector<uint8_t> CTestPeer::Read(size_t count, DWORD timeoutMs) {
  std::vector<uint8_t> got;
  DWORD start = GetTickCount();
  std::vector<uint8_t> buf(65536);
  while (got.size() < count) {
    // Unsigned subtraction survives the tick counter wrapping: start 0xFFFFFFF0 and now 0x10 give
    // 0x20.
    DWORD elapsed = GetTickCount() - start;
    if (elapsed >= timeoutMs) break;
    OVERLAPPED ov{};
    ov.hEvent = m_readEvent;
    ResetEvent(m_readEvent);
    DWORD want = DWORD(std::min(buf.size(), count - got.size()));
    DWORD n = 0;
    if (!ReadFile(m_handle, buf.data(), want, &n, &ov)) {
      DWORD e = GetLastError();
      if (e != ERROR_IO_PENDING) break;
      // Waits only for the time left; on expiry the read is cancelled and any bytes it had already
      // taken are kept.
      if (WaitForSingleObject(m_readEvent, timeoutMs - elapsed) != WAIT_OBJECT_0) {
        CancelIo(m_handle);
        GetOverlappedResult(m_handle, &ov, &n, TRUE);
        got.insert(got.end(), buf.data(), buf.data() + n);
        break;
      }
      if (!GetOverlappedResult(m_handle, &ov, &n, FALSE) && GetLastError() != ERROR_TIMEOUT) break;
    }
    got.insert(got.end(), buf.data(), buf.data() + n);
  }
  return got;
}

std::vector<uint8_t> CTestPeer::ReadSome(size_t most, DWORD timeoutMs) {
  std::vector<uint8_t> buf(most);
  OVERLAPPED ov{};
  ov.hEvent = m_readEvent;
  ResetEvent(m_readEvent);
  DWORD n = 0;
  if (!ReadFile(m_handle, buf.data(), DWORD(most), &n, &ov)) {
    if (GetLastError() != ERROR_IO_PENDING) return {};
    // After a cancel, the blocking GetOverlappedResult waits for the read to end so that buf stays
    // valid; a failed result yields an empty vector.
    if (WaitForSingleObject(m_readEvent, timeoutMs) != WAIT_OBJECT_0) CancelIo(m_handle);
    if (!GetOverlappedResult(m_handle, &ov, &n, TRUE)) n = 0;
  }
  buf.resize(n);
  return buf;
}

namespace {
const char kOwnerClass[] = "BrxLinkTestOwner";
}

COwnerWindow::COwnerWindow() {
  WNDCLASSA wc{};
  wc.lpfnWndProc = &COwnerWindow::Proc;
  wc.hInstance = GetModuleHandleA(nullptr);
  wc.lpszClassName = kOwnerClass;
  RegisterClassA(&wc);  // fails harmlessly when already registered
  // The window is message-only, and `this` rides in lpCreateParams for Proc to store at
  // WM_NCCREATE.
  m_hwnd = CreateWindowExA(0, kOwnerClass, "", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                           wc.hInstance, this);
}

COwnerWindow::~COwnerWindow() {
  if (m_hwnd) DestroyWindow(m_hwnd);
}

LRESULT CALLBACK COwnerWindow::Proc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
  if (msg == WM_NCCREATE) {
    auto* cs = reinterpret_cast<CREATESTRUCTA*>(lp);
    SetWindowLongPtrA(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(cs->lpCreateParams));
  }
  // Messages that come before WM_NCCREATE find no stored pointer, hence the null check on self.
  auto* self = reinterpret_cast<COwnerWindow*>(GetWindowLongPtrA(hwnd, GWLP_USERDATA));
  if (msg == WM_PORT_NOTIFY && self) {
    ++self->m_notifications;
    if (self->m_channel) self->m_channel->OnPortNotify(wp, lp);
    return 0;
  }
  return DefWindowProcA(hwnd, msg, wp, lp);
}

bool PumpUntil(const std::function<bool()>& done, DWORD timeoutMs) {
  DWORD start = GetTickCount();
  for (;;) {
    MSG msg;
    while (PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE)) {
      TranslateMessage(&msg);
      DispatchMessageA(&msg);
    }
    if (done()) return true;
    DWORD elapsed = GetTickCount() - start;
    // After the deadline, done is asked once more so a late change still counts.
    if (elapsed >= timeoutMs) return done();
    // Sleeps at most 5 ms or until input arrives, so a condition set by another thread is noticed
    // within about 5 ms.
    MsgWaitForMultipleObjects(0, nullptr, FALSE, std::min<DWORD>(5, timeoutMs - elapsed),
                              QS_ALLINPUT);
  }
}

bool DrainPair(int a, int b) {
  CTestPeer pa, pb;
  // If the first port fails, the second is never opened; the destructors close whatever did open.
  if (!pa.Open(a) || !pb.Open(b)) return false;
  // Nothing is in flight any more, so a short quiet spell means the line is empty.
  while (!pa.Read(1 << 20, 30).empty()) {
  }
  while (!pb.Read(1 << 20, 30).empty()) {
  }
  return true;
}

std::vector<uint8_t> RandomBytes(size_t count, unsigned seed) {
  std::mt19937 gen(seed);
  std::vector<uint8_t> v(count);
  // Only the low 8 bits of each 32-bit output are kept, and the same seed always gives the same
  // bytes.
  for (auto& b : v) b = static_cast<uint8_t>(gen());
  return v;
}

int CountThreadsOfThisProcess() {
  HANDLE snap = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
  if (snap == INVALID_HANDLE_VALUE) return -1;
  THREADENTRY32 te{};
  te.dwSize = sizeof te;
  int n = 0;
  // The snapshot holds threads of every process, so only those owned by this process are counted.
  for (BOOL ok = Thread32First(snap, &te); ok; ok = Thread32Next(snap, &te)) {
    if (te.th32OwnerProcessID == GetCurrentProcessId()) ++n;
  }
  CloseHandle(snap);
  return n;
}
