#include "brennix/link/win32/target_link.h"

#include <algorithm>
#include <cstring>

#include "brennix/link/rx_buffer.h"
#include "brennix/link/win32/turn_trace.h"
#include "brennix/link/win32/usb_device.h"

namespace {
// After the port failed: how long bytes the reader took just before may still take to come
// through the owner's messages.
constexpr DWORD kLastBytesMs = 200;
}  // namespace

// ---- CCommChannel ----------------------------------------------------------------------------

CCommChannel::CCommChannel() : m_owner(nullptr) {}

CCommChannel::~CCommChannel() = default;

BOOL CCommChannel::Attach(HWND owner) {
  m_owner = owner;
  if (m_kind == LK_USB) return TRUE;
  return StartThreads(owner);
}

BOOL CCommChannel::SetBaudRate(int baud) { return CCommPort::SetBaudRate(baud); }

BOOL CCommChannel::Open(int port) {
  try {
    m_kind = LK_SERIAL;
    if (IsOpen()) Connect(FALSE);
    if (!SetPortNumber(port)) return FALSE;
    return Connect(TRUE);
  } catch (...) {
    return FALSE;
  }
}

BOOL CCommChannel::Close() {
  try {
    if (m_kind == LK_USB) {
      delete m_usbDevice;
      m_usbDevice = nullptr;
      return TRUE;
    }
    if (IsOpen()) Connect(FALSE);
    return TRUE;
  } catch (...) {
    return FALSE;
  }
}

void CCommChannel::OnPortNotify(WPARAM wParam, LPARAM /*lParam*/) {
  if (wParam != PN_RECEIVED) return;
  TURN_TRACE(kNotify, 0);
  std::vector<uint8_t> bytes;
  TakeReceived(bytes);
  OnDataReceived(bytes);
}

// ---- CTargetLink -----------------------------------------------------------------------------

CTargetLink::CTargetLink() : m_dataEvent(INVALID_HANDLE_VALUE) {}

CTargetLink::~CTargetLink() {
  delete m_usbDevice;
  m_usbDevice = nullptr;
  if (m_dataEvent != INVALID_HANDLE_VALUE) CloseHandle(m_dataEvent);
  m_dataEvent = INVALID_HANDLE_VALUE;
}

BOOL CTargetLink::Attach(HWND owner) {
  m_owner = owner;
  if (m_dataEvent == INVALID_HANDLE_VALUE) {
    HANDLE ev = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    if (!ev) {
      RecordError("CreateEvent", GetLastError());
      return FALSE;
    }
    m_dataEvent = ev;
  }
  return CCommChannel::Attach(owner);
}

void CTargetLink::OnDataReceived(const std::vector<uint8_t>& bytes) {
  {
    CLockGuard guard(m_lock);
    m_rxBuffer.Append(bytes.data(), bytes.size());
  }
  TURN_TRACE(kEventSet, bytes.size());
  if (m_dataEvent != INVALID_HANDLE_VALUE) SetEvent(m_dataEvent);
}

BOOL CTargetLink::FlushInput() {
  BOOL result = CCommPort::FlushInput();
  CLockGuard guard(m_lock);
  m_rxBuffer.Clear();
  if (m_dataEvent != INVALID_HANDLE_VALUE) ResetEvent(m_dataEvent);
  return result;
}

BOOL CTargetLink::SendByte(uint8_t byte) { return Write(&byte, 1); }

BOOL CTargetLink::SendBytes(const uint8_t* bytes, size_t count) {
  TURN_TRACE(kSend, count);
  return Write(bytes, count);
}

int CTargetLink::FindLineEnd() {
  CLockGuard guard(m_lock);
  return m_rxBuffer.FindLineEnd();
}

uint64_t CTargetLink::DroppedBytes() {
  CLockGuard guard(m_lock);
  return m_rxBuffer.Dropped();
}

int64_t CTargetLink::NowInSeconds() {
  return static_cast<int64_t>(GetTickCount64() / LinkSecondMs());
}

RxResult CTargetLink::Receive(std::vector<uint8_t>& out, HANDLE stopEvent, size_t count,
                         int timeoutSeconds, BOOL lineMode) {
  out.clear();
  const bool line = lineMode != FALSE;
  const int64_t start = NowInSeconds();
  const bool hasStop = stopEvent != nullptr && stopEvent != INVALID_HANDLE_VALUE;
  // A quit request met while pumping is put back only when Receive returns: put back at once,
  // it would wake every following wait immediately and the wait would spin until its time-out.
  struct CQuitKeeper {
    bool quit = false;
    int code = 0;
    ~CQuitKeeper() {
      if (quit) PostQuitMessage(code);
    }
  } quit;
  // What this request needs is kept whatever the buffer's bound, for as long as it waits.
  struct CWaiting {
    CTargetLink& link;
    CWaiting(CTargetLink& l, size_t count, bool line) : link(l) {
      CLockGuard guard(link.m_lock);
      link.m_rxBuffer.SetWaiting(count, line);
    }
    ~CWaiting() {
      CLockGuard guard(link.m_lock);
      link.m_rxBuffer.SetWaiting(0, false);
    }
  } waiting(*this, count, line);
  bool failedSeen = false;
  DWORD failedAt = 0;
  for (;;) {
    {
      CLockGuard guard(m_lock);
      if (m_rxBuffer.RequestMet(count, line)) break;
    }
    DWORD waitMs = INFINITE;
    if (timeoutSeconds != -1) {
      int64_t remaining = timeoutSeconds - (NowInSeconds() - start);
      // A port that failed meanwhile is what the caller must hear of, not the time-out.
      if (remaining < 0) return failedSeen ? RxResult::PortFailed : RxResult::TimedOut;
      waitMs = static_cast<DWORD>(remaining * LinkSecondMs());
    }
    // Bytes that arrived before the port failed still count, and the reader's last ones may
    // still be on their way through the owner's messages: they get a moment, then nothing
    // more can come.
    const bool failed = PortFailed();
    if (failed) {
      if (!failedSeen) {
        failedSeen = true;
        failedAt = GetTickCount();
      }
      const DWORD gone = GetTickCount() - failedAt;
      if (gone >= kLastBytesMs) return RxResult::PortFailed;
      waitMs = std::min<DWORD>(waitMs, kLastBytesMs - gone);
    }
    // Not attached: there is nothing to wait on (INVALID_HANDLE_VALUE would name this process,
    // which never ends, so the wait would never return).
    if (m_dataEvent == INVALID_HANDLE_VALUE) return RxResult::TimedOut;
    HANDLE waits[3] = {m_dataEvent};
    DWORD n = 1;
    const DWORD stopIndex = hasStop ? n : MAXDWORD;
    if (hasStop) waits[n++] = stopEvent;
    // Signalled for as long as the port is failed: waited on only until that is seen.
    const DWORD failedIndex = !failed && PortFailedEvent() ? n : MAXDWORD;
    if (failedIndex != MAXDWORD) waits[n++] = PortFailedEvent();
    // MWMO_INPUTAVAILABLE: messages left queued when a wait ended on the data event (below)
    // still end the next wait, though they are no longer new then. Not after a quit request:
    // the messages behind it stay queued and would end every wait at once.
    DWORD r = MsgWaitForMultipleObjectsEx(n, waits, waitMs, QS_ALLINPUT,
                                          quit.quit ? 0 : MWMO_INPUTAVAILABLE);
    bool met = false;
    if (r == WAIT_OBJECT_0) {
      TURN_TRACE(kWake, 0);
      CLockGuard guard(m_lock);
      met = m_rxBuffer.RequestMet(count, line);
    } else if (stopIndex != MAXDWORD && r == WAIT_OBJECT_0 + stopIndex) {
      return RxResult::Stopped;
    } else if (failedIndex != MAXDWORD && r == WAIT_OBJECT_0 + failedIndex) {
      continue;
    } else if (failed && r == WAIT_TIMEOUT) {
      continue;
    } else if (r == WAIT_OBJECT_0 + n) {
      // A message for this thread: PumpMessages below dispatches it.
    } else {
      return RxResult::TimedOut;  // time-out, or the wait failed
    }
    // Met: the caller's next step (a download's next block) comes before the queue, whose
    // messages end the next wait at once.
    if (met) break;
    if (!quit.quit) quit.quit = DispatchWaitingMessages(&quit.code);
  }
  CLockGuard guard(m_lock);
  m_rxBuffer.Take(out, count, line);
  return RxResult::Done;
}

RxResult CTargetLink::ReceiveLine(std::string& text, HANDLE stopEvent, int timeoutSeconds,
                             BOOL lineMode) {
  text.clear();
  std::vector<uint8_t> bytes;
  const RxResult result = Receive(bytes, stopEvent, 0, timeoutSeconds, lineMode);
  if (result != RxResult::Done) return result;
  text.assign(bytes.begin(), bytes.end());
  CleanLine(text);
  return RxResult::Done;
}

void CTargetLink::PumpMessages() {
  int quitCode = 0;
  if (DispatchWaitingMessages(&quitCode)) PostQuitMessage(quitCode);
}

bool CTargetLink::DispatchWaitingMessages(int* quitCode) {
  MSG msg;
  while (PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE)) {
    if (msg.message == WM_QUIT) {
      *quitCode = static_cast<int>(msg.wParam);
      return true;
    }
    // Keyboard navigation of a dialog works as in its own modal loop.
    if (msg.hwnd) {
      HWND root = GetAncestor(msg.hwnd, GA_ROOT);
      char cls[16] = {};
      if (root && GetClassNameA(root, cls, sizeof cls) && std::strcmp(cls, "#32770") == 0 &&
          IsDialogMessageA(root, &msg)) {
        continue;
      }
    }
    TranslateMessage(&msg);
    DispatchMessageA(&msg);
  }
  return false;
}

void CTargetLink::CleanLine(std::string& text) { ::CleanLine(text); }
