#include "brennix/link/win32/comm_port.h"

#include <process.h>

#include <cstdio>

#include "brennix/link/win32/turn_trace.h"

namespace {

constexpr DWORD kReadSize = 512;          // bytes per overlapped read
constexpr size_t kWriteChunk = 1024;      // bytes per WriteFile
constexpr DWORD kDriverQueue = 2048;      // driver queues, each way
constexpr DWORD kDrainWaitMs = 500;       // how long Write holds back a fast producer
constexpr DWORD kReaderPollMs = 500;      // reader's wait between status refreshes
constexpr DWORD kWriterPollMs = 500;
// A chunk takes at most 180 ms on the line at 57600 baud, and no flow control is configured
// that could hold it: a write still pending after this long belongs to a port that no longer
// works (a stalled or vanished adapter).
constexpr DWORD kWriteStallMs = 10000;
constexpr DWORD kDefaultEventMask = 0x1FC;  // EV_TXEMPTY|EV_CTS|EV_DSR|EV_RLSD|EV_BREAK|EV_ERR|EV_RING
// When neither a read nor a comm-event wait could be left pending, the reader must not loop at
// once or it spins: see ReaderLoop.
constexpr DWORD kReaderBackoffMs = 20;
// Windows reports an I/O ended by closing or purging the port as ERROR_OPERATION_ABORTED (995);
// Wine on a pseudo-terminal as 676 (ERROR_INVALID_HANDLE_STATE). Both mean "port closed".
constexpr DWORD kWineClosedError = 676;

bool IsPortClosedError(DWORD e) {
  return e == ERROR_OPERATION_ABORTED || e == kWineClosedError || e == ERROR_INVALID_HANDLE;
}

}  // namespace

CCommPort::CCommPort()
    : m_kind(LK_NONE),
      m_usbDevice(nullptr),
      m_notifyWindow(nullptr),
      m_notifyThread(0),
      m_portNumber(0),
      m_handle(INVALID_HANDLE_VALUE),
      m_timeoutsSaved(FALSE),
      m_savedTimeouts{},
      m_baudRate(57600),
      m_modemStatus(0),
      m_eventMask(kDefaultEventMask),
      m_comStat{},
      m_commErrors(0),
      m_isOpen(false),
      m_openGeneration(0),
      m_notifyPending(FALSE),
      m_portFailed(false),
      m_ioObserver(nullptr) {}

CCommPort::~CCommPort() {
  ClosePort();
  if (m_shutdown.Valid()) {
    SetEvent(m_shutdown.Get());
    // Idle threads wait on m_shutdown too, so signalling it reaches them.
    for (CWinHandle* t : {&m_writerThread, &m_readerThread}) {
      if (t->Valid()) WaitForSingleObject(t->Get(), INFINITE);
      t->Close();
    }
  }
  // The remaining events and the locks are released by their holders.
}

void CCommPort::RecordError(const char* call, DWORD code) {
  CLockGuard guard(m_errorLock);
  m_lastError.call = call;
  m_lastError.code = code;
}

CSysError CCommPort::LastError() const {
  CLockGuard guard(m_errorLock);
  return m_lastError;
}

CSysError CCommPort::PortFailure() const {
  CLockGuard guard(m_errorLock);
  return m_portFailure;
}

std::string CCommPort::PortName() const { return "COM" + std::to_string(m_portNumber); }

void CCommPort::MarkPortFailed(const char* call, DWORD code, uint32_t generation) {
  {
    // Under the lock OpenPort clears the mark with, so a late report of an earlier open can
    // never mark the new one.
    CLockGuard guard(m_errorLock);
    // Our own close ends pending I/O with errors too; those are no failure of the port. The
    // open generation tells an I/O of an earlier open apart even when the new handle has the
    // old value.
    const bool ours = !m_isOpen || m_openGeneration.load() != generation;
    // An abort while the port is still ours and open was no doing of ours: on Windows a
    // removed USB adapter ends its I/O that way.
    if (!ours || !IsPortClosedError(code)) {
      m_lastError.call = call;
      m_lastError.code = code;
    }
    if (ours || m_portFailed) return;
    m_portFailure.call = call;
    m_portFailure.code = code;
    m_portFailed = true;
    // Signalled exactly while the mark is set: both change under this lock.
    if (m_portFailedEvent.Valid()) SetEvent(m_portFailedEvent.Get());
  }
}

BOOL CCommPort::StartThreads(HWND window) {
  if (m_readerThread.Valid() || m_writerThread.Valid()) {
    RecordError("StartThreads", 0);  // started already: a second set of threads would race
    return FALSE;
  }
  m_notifyWindow = window;
  m_notifyThread = GetCurrentThreadId();
  m_writeRequest.Reset(CreateEventA(nullptr, FALSE, FALSE, nullptr));
  m_shutdown.Reset(CreateEventA(nullptr, TRUE, FALSE, nullptr));
  m_writeDrained.Reset(CreateEventA(nullptr, TRUE, TRUE, nullptr));
  m_portOpened.Reset(CreateEventA(nullptr, TRUE, m_isOpen ? TRUE : FALSE, nullptr));
  m_portFailedEvent.Reset(CreateEventA(nullptr, TRUE, m_portFailed ? TRUE : FALSE, nullptr));
  m_directWriteEvent.Reset(CreateEventA(nullptr, TRUE, FALSE, nullptr));
  if (!m_writeRequest.Valid() || !m_shutdown.Valid() || !m_writeDrained.Valid() ||
      !m_portOpened.Valid() || !m_portFailedEvent.Valid() || !m_directWriteEvent.Valid()) {
    RecordError("CreateEvent", GetLastError());
    return FALSE;
  }
  m_readerThread.Reset(reinterpret_cast<HANDLE>(
      _beginthreadex(nullptr, 0, &CCommPort::ReaderMain, this, 0, nullptr)));
  if (!m_readerThread.Valid()) {
    m_readerThread.Reset(nullptr);
    RecordError("_beginthreadex", GetLastError());
    return FALSE;
  }
  m_writerThread.Reset(reinterpret_cast<HANDLE>(
      _beginthreadex(nullptr, 0, &CCommPort::WriterMain, this, 0, nullptr)));
  if (!m_writerThread.Valid()) {
    m_writerThread.Reset(nullptr);
    RecordError("_beginthreadex", GetLastError());
    return FALSE;
  }
  return TRUE;
}

BOOL CCommPort::SetPortNumber(int n) {
  if (IsOpen()) return FALSE;
  m_portNumber = n;
  return TRUE;
}

BOOL CCommPort::IsOpen() const { return m_handle.load() != INVALID_HANDLE_VALUE; }

BOOL CCommPort::Connect(BOOL open) {
  if (!open) return ClosePort();
  if (IsOpen() || m_portNumber < 1) {
    RecordError("Connect", 0);
    return FALSE;
  }
  return OpenPort();
}

BOOL CCommPort::SetBaudRate(int baud) {
  if (m_kind == LK_USB) return TRUE;
  m_baudRate = baud;
  return ApplySettings(baud);
}

BOOL CCommPort::OpenPort() {
  if (m_kind == LK_USB) return TRUE;
  if (IsOpen()) return FALSE;
  // Port numbers below 1 name no device (COM0, and -1 of a USB reopen): refuse them before any
  // device is touched.
  if (m_portNumber < 1) {
    RecordError("OpenPort", 0);
    return FALSE;
  }
  {
    CLockGuard guard(m_readLock);
    m_readQueue.clear();
  }
  {
    CLockGuard guard(m_writeLock);
    m_writeQueue.clear();
    // The queue is empty now, so a producer waiting for the drain must not wait on.
    if (m_writeDrained.Valid()) SetEvent(m_writeDrained.Get());
  }
  char name[32];
  std::snprintf(name, sizeof name, "\\\\.\\COM%d", m_portNumber);
  HANDLE h = CreateFileA(name, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                         FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OVERLAPPED, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    RecordError("CreateFile", GetLastError());
    return FALSE;
  }
  m_handle = h;
  if (!GetCommTimeouts(h, &m_savedTimeouts)) {
    RecordError("GetCommTimeouts", GetLastError());
    AbandonOpen();
    return FALSE;
  }
  m_timeoutsSaved = TRUE;
  if (!ApplySettings(m_baudRate)) {
    AbandonOpen();
    return FALSE;
  }
  if (!SetupComm(h, kDriverQueue, kDriverQueue)) {
    RecordError("SetupComm", GetLastError());
    AbandonOpen();
    return FALSE;
  }
  {
    CLockGuard guard(m_errorLock);
    m_portFailed = false;
    m_portFailure = CSysError{};
    if (m_portFailedEvent.Valid()) ResetEvent(m_portFailedEvent.Get());
    ++m_openGeneration;
    m_isOpen = true;
  }
  if (m_portOpened.Valid()) SetEvent(m_portOpened.Get());
  return TRUE;
}

void CCommPort::AbandonOpen() {
  // A half-open port would make every later open fail ("already open") although nothing
  // works; close it completely instead. The error of the step that failed stays recorded.
  HANDLE h = m_handle.exchange(INVALID_HANDLE_VALUE);
  if (m_timeoutsSaved) {
    SetCommTimeouts(h, &m_savedTimeouts);
    m_timeoutsSaved = FALSE;
  }
  CloseHandle(h);
}

BOOL CCommPort::ClosePort() {
  if (m_kind == LK_USB || !IsOpen()) return TRUE;
  m_isOpen = false;
  if (m_portOpened.Valid()) ResetEvent(m_portOpened.Get());
  HANDLE h = m_handle.load();
  BOOL ok = TRUE;
  if (m_timeoutsSaved) {
    if (!SetCommTimeouts(h, &m_savedTimeouts)) {
      RecordError("SetCommTimeouts", GetLastError());
      ok = FALSE;
    }
    m_timeoutsSaved = FALSE;
  }
  if (!PurgeComm(h, PURGE_TXABORT | PURGE_RXABORT | PURGE_TXCLEAR | PURGE_RXCLEAR)) {
    RecordError("PurgeComm", GetLastError());
    ok = FALSE;
  }
  m_handle = INVALID_HANDLE_VALUE;
  // Closing ends the threads' pending I/O; they then find m_isOpen cleared and go idle.
  CloseHandle(h);
  return ok;
}

BOOL CCommPort::ApplySettings(int baud) {
  HANDLE h = m_handle.load();
  if (h == INVALID_HANDLE_VALUE) {
    RecordError("ApplySettings", 0);  // port closed
    return FALSE;
  }
  DCB dcb{};
  dcb.DCBlength = sizeof dcb;
  if (!GetCommState(h, &dcb)) {
    RecordError("GetCommState", GetLastError());
    return FALSE;
  }
  dcb.BaudRate = static_cast<DWORD>(baud);
  dcb.ByteSize = 8;
  dcb.Parity = NOPARITY;
  dcb.fParity = FALSE;
  dcb.StopBits = ONESTOPBIT;
  dcb.fOutxCtsFlow = FALSE;
  dcb.fOutxDsrFlow = FALSE;
  dcb.fDtrControl = DTR_CONTROL_DISABLE;
  dcb.fRtsControl = RTS_CONTROL_DISABLE;
  dcb.fOutX = FALSE;
  dcb.fInX = FALSE;
  if (!SetCommState(h, &dcb)) {
    RecordError("SetCommState", GetLastError());
    return FALSE;
  }
  // A read waits without limit for its first byte and completes 1 ms after the last byte of a
  // burst, or once it has all it asked for: the reader asks for what the driver already holds,
  // or for one byte, so its reads end at once (ReaderLoop). Writes have no time-out.
  COMMTIMEOUTS timeouts{1, 0, 0, 0, 0};
  if (!SetCommTimeouts(h, &timeouts)) {
    RecordError("SetCommTimeouts", GetLastError());
    return FALSE;
  }
  return TRUE;
}

BOOL CCommPort::Write(const uint8_t* bytes, size_t count) {
  size_t queued;
  {
    CLockGuard guard(m_writeLock);
    if (count > 0) m_writeQueue.insert(m_writeQueue.end(), bytes, bytes + count);
    queued = m_writeQueue.size();
  }
  // A thread other than the owner's (the download worker) writes its bytes itself when no
  // write is under way: waking the writer thread first would put one more thread's wake-up
  // between the target's reply and the next block on the line. The owner's thread never
  // does, so a stalled port can never hold its window.
  if (count > 0 && m_isOpen && m_directWriteEvent.Valid() && GetCurrentThreadId() != m_notifyThread &&
      m_chunkLock.TryLock()) {
    OVERLAPPED ov{};
    ov.hEvent = m_directWriteEvent.Get();
    bool more = true;
    while (more && m_isOpen && !m_portFailed) {
      WriteChunk(ov, false);
      CLockGuard guard(m_writeLock);
      more = !m_writeQueue.empty();
    }
    m_chunkLock.Unlock();
    if (!more) return TRUE;
  }
  if (m_writeDrained.Valid()) ResetEvent(m_writeDrained.Get());
  if (m_writeRequest.Valid()) SetEvent(m_writeRequest.Get());
  if (queued > kWriteChunk) WaitWriteDrained();
  return TRUE;
}

BOOL CCommPort::WaitWriteDrained() {
  if (!m_writeDrained.Valid() || !m_shutdown.Valid()) return FALSE;
  HANDLE waits[2] = {m_writeDrained.Get(), m_shutdown.Get()};
  return WaitForMultipleObjects(2, waits, FALSE, kDrainWaitMs) == WAIT_OBJECT_0;
}

void CCommPort::TakeReceived(std::vector<uint8_t>& out) {
  CLockGuard guard(m_readLock);
  m_notifyPending = FALSE;
  out.clear();
  out.swap(m_readQueue);
}

BOOL CCommPort::FlushInput() {
  CLockGuard guard(m_readLock);
  m_readQueue.clear();
  return TRUE;
}

BOOL CCommPort::Notify(UINT message, WPARAM wParam, LPARAM lParam) {
  if (m_notifyWindow) return PostMessageA(m_notifyWindow, message, wParam, lParam);
  return PostThreadMessageA(m_notifyThread, message, wParam, lParam);
}

void CCommPort::OnBytesReceived(const uint8_t* bytes, size_t count) {
  TURN_TRACE(kReadDone, count);
  DWORD postError = 0;
  {
    CLockGuard guard(m_readLock);
    m_readQueue.insert(m_readQueue.end(), bytes, bytes + count);
    if (!m_notifyPending) {
      if (Notify(WM_PORT_NOTIFY, PN_RECEIVED, 0)) {
        m_notifyPending = TRUE;
      } else {
        // Not marked pending, so the next arrival tries again; the bytes stay queued.
        postError = GetLastError();
        if (postError == 0) postError = ERROR_INVALID_WINDOW_HANDLE;
      }
    }
  }
  if (postError != 0) RecordError(m_notifyWindow ? "PostMessage" : "PostThreadMessage", postError);
}

bool CCommPort::WaitWhileClosed() {
  HANDLE waits[2] = {m_shutdown.Get(), m_portOpened.Get()};
  for (;;) {
    if (WaitForSingleObject(m_shutdown.Get(), 0) == WAIT_OBJECT_0) return false;
    if (m_isOpen) return true;
    DWORD r = WaitForMultipleObjects(2, waits, FALSE, INFINITE);
    if (r == WAIT_OBJECT_0) return false;
    if (r != WAIT_OBJECT_0 + 1) {
      RecordError("WaitForMultipleObjects", GetLastError());
      Sleep(kReaderBackoffMs);
    }
  }
}

unsigned __stdcall CCommPort::ReaderMain(void* self) {
  static_cast<CCommPort*>(self)->ReaderLoop();
  return 0;
}

unsigned __stdcall CCommPort::WriterMain(void* self) {
  static_cast<CCommPort*>(self)->WriterLoop();
  return 0;
}

// The reader keeps a read pending, and beside it a comm-event wait. On Windows either one keeps
// the thread asleep between bytes. Wine on a pseudo-terminal fails the comm-event wait at once
// (ERROR_NOT_SUPPORTED) and the modem status likewise, so there the pending read alone must keep
// the thread waiting: an unsupported event wait is not retried until the next open, and when
// neither could be left pending (the read failed at once, e.g. the peer hung up) the thread
// backs off for kReaderBackoffMs instead of going round at once, which would spin.
void CCommPort::ReaderLoop() {
  CWinHandle readEvent(CreateEventA(nullptr, TRUE, FALSE, nullptr));
  CWinHandle waitEvent(CreateEventA(nullptr, TRUE, FALSE, nullptr));
  if (!readEvent.Valid() || !waitEvent.Valid()) {
    RecordError("CreateEvent", GetLastError());
    return;
  }
  // Both buffers live as long as the thread, so an I/O still in flight can never write into
  // freed memory.
  uint8_t buffer[kReadSize];
  OVERLAPPED readOv{};
  OVERLAPPED waitOv{};
  DWORD commEvent = 0;
  bool readPending = false;
  bool waitPending = false;
  HANDLE readHandle = INVALID_HANDLE_VALUE;  // handles the pending operations were started on
  HANDLE waitHandle = INVALID_HANDLE_VALUE;
  uint32_t readGeneration = 0;  // the open the pending read belongs to
  // Open generation for which the mask was set and the event wait found unsupported; 0: none.
  uint32_t maskGeneration = 0;
  DWORD maskSet = 0;
  uint32_t unsupportedGeneration = 0;

  {
    HANDLE h = m_handle.load();
    if (h != INVALID_HANDLE_VALUE) {
      GetCommModemStatus(h, &m_modemStatus);
      ClearCommError(h, &m_commErrors, &m_comStat);
    }
  }

  auto finishPending = [&](bool& pending, HANDLE h, OVERLAPPED& ov, HANDLE ev) {
    if (!pending) return;
    // Closing or purging the port aborts it; wait for that so the OVERLAPPED may be reused.
    CancelIo(h);
    WaitForSingleObject(ev, 1000);
    DWORD n = 0;
    GetOverlappedResult(h, &ov, &n, FALSE);
    pending = false;
  };

  for (;;) {
    if (!m_isOpen) {
      finishPending(readPending, readHandle, readOv, readEvent.Get());
      finishPending(waitPending, waitHandle, waitOv, waitEvent.Get());
      maskGeneration = 0;
      if (!WaitWhileClosed()) break;
      continue;
    }
    if (m_portFailed) {
      // A failed port answers every read at once with its error: wait for the owner to close
      // or reopen it instead of going round.
      finishPending(waitPending, waitHandle, waitOv, waitEvent.Get());
      if (WaitForSingleObject(m_shutdown.Get(), kReaderPollMs) == WAIT_OBJECT_0) break;
      continue;
    }
    // The generation first: a handle read after it belongs to that open or a later one.
    uint32_t generation = m_openGeneration.load();
    HANDLE h = m_handle.load();
    bool delivered = false;

    if (!readPending) {
      readOv = OVERLAPPED{};
      readOv.hEvent = readEvent.Get();
      ResetEvent(readEvent.Get());
      // Ask for exactly what the driver holds, or for one byte when it holds none: a read
      // that asks for more waits out the interval time-out after the last byte (1 ms, which
      // Windows rounds up to its timer tick and Wine's pty reads turn into about 2 ms), and
      // the loader's reply byte, the one a waiting block depends on, would wait with it.
      DWORD want = 1;
      if (ClearCommError(h, &m_commErrors, &m_comStat) && m_comStat.cbInQue > 0)
        want = m_comStat.cbInQue < kReadSize ? m_comStat.cbInQue : kReadSize;
      DWORD n = 0;
      if (ReadFile(h, buffer, want, &n, &readOv)) {
        if (n > 0) {
          OnBytesReceived(buffer, n);
          if (m_ioObserver) m_ioObserver->OnRead(n);
          delivered = true;
        }
      } else {
        DWORD e = GetLastError();
        if (e == ERROR_IO_PENDING) {
          readPending = true;
          readHandle = h;
          readGeneration = generation;
        } else if (e != ERROR_TIMEOUT) {
          MarkPortFailed("ReadFile", e, generation);
        }
      }
    }

    if (maskGeneration != generation || maskSet != m_eventMask) {
      if (!SetCommMask(h, m_eventMask) && GetLastError() != ERROR_NOT_SUPPORTED)
        RecordError("SetCommMask", GetLastError());
      maskSet = m_eventMask;
      maskGeneration = generation;
    }

    // Bytes taken at once: read again before waiting, or on Windows (where the comm-event wait
    // stays pending) the next bytes would wait for a comm event with no read pending.
    if (delivered) {
      if (WaitForSingleObject(m_shutdown.Get(), 0) == WAIT_OBJECT_0) break;
      continue;
    }

    if (!waitPending && unsupportedGeneration != generation) {
      waitOv = OVERLAPPED{};
      waitOv.hEvent = waitEvent.Get();
      ResetEvent(waitEvent.Get());
      commEvent = 0;
      if (!WaitCommEvent(h, &commEvent, &waitOv)) {
        DWORD e = GetLastError();
        if (e == ERROR_IO_PENDING) {
          waitPending = true;
          waitHandle = h;
        } else if (e == ERROR_NOT_SUPPORTED || e == ERROR_INVALID_FUNCTION) {
          unsupportedGeneration = generation;
        }
      }
    }

    if (!readPending && !waitPending) {
      if (WaitForSingleObject(m_shutdown.Get(), kReaderBackoffMs) == WAIT_OBJECT_0) break;
      continue;
    }

    HANDLE waits[3];
    DWORD count = 0;
    waits[count++] = m_shutdown.Get();
    DWORD readIndex = MAXDWORD, waitIndex = MAXDWORD;
    if (readPending) {
      readIndex = count;
      waits[count++] = readEvent.Get();
    }
    if (waitPending) {
      waitIndex = count;
      waits[count++] = waitEvent.Get();
    }
    DWORD r = WaitForMultipleObjects(count, waits, FALSE, kReaderPollMs);
    if (r == WAIT_OBJECT_0) break;
    if (r == WAIT_OBJECT_0 + readIndex) {
      DWORD n = 0;
      if (GetOverlappedResult(readHandle, &readOv, &n, FALSE)) {
        if (n > 0) {
          OnBytesReceived(buffer, n);
          if (m_ioObserver) m_ioObserver->OnRead(n);
        }
      } else {
        DWORD e = GetLastError();
        if (e != ERROR_TIMEOUT) MarkPortFailed("ReadFile", e, readGeneration);
      }
      readPending = false;
    } else if (r == WAIT_OBJECT_0 + waitIndex) {
      DWORD n = 0;
      GetOverlappedResult(waitHandle, &waitOv, &n, FALSE);  // the event itself is not acted on
      waitPending = false;
    } else if (r == WAIT_TIMEOUT) {
      // Quiet line: refresh the status; ClearCommError also clears a line-error condition.
      GetCommModemStatus(h, &m_modemStatus);
      ClearCommError(h, &m_commErrors, &m_comStat);
    } else {
      RecordError("WaitForMultipleObjects", GetLastError());
      Sleep(kReaderBackoffMs);
    }
  }

  // Ending: nothing may still write into buffer or the OVERLAPPEDs once the thread is gone.
  finishPending(readPending, readHandle, readOv, readEvent.Get());
  finishPending(waitPending, waitHandle, waitOv, waitEvent.Get());
}

void CCommPort::WriterLoop() {
  CWinHandle writeEvent(CreateEventA(nullptr, TRUE, FALSE, nullptr));
  if (!writeEvent.Valid()) {
    RecordError("CreateEvent", GetLastError());
    return;
  }
  OVERLAPPED ov{};
  ov.hEvent = writeEvent.Get();
  for (;;) {
    if (!m_isOpen) {
      if (!WaitWhileClosed()) break;
      continue;
    }
    HANDLE waits[2] = {m_writeRequest.Get(), m_shutdown.Get()};
    DWORD r = WaitForMultipleObjects(2, waits, FALSE, kWriterPollMs);
    if (r == WAIT_OBJECT_0) {
      CLockGuard guard(m_chunkLock);
      WriteChunk(ov);
    } else if (r == WAIT_OBJECT_0 + 1) {
      break;
    } else if (r != WAIT_TIMEOUT) {
      RecordError("WaitForMultipleObjects", GetLastError());
      Sleep(kReaderBackoffMs);
    }
  }
}

void CCommPort::WriteChunk(OVERLAPPED& ov, bool callWriter) {
  // Bytes queued while the port is closed stay for OpenPort to discard.
  if (!m_isOpen) return;
  std::vector<uint8_t> chunk;
  {
    CLockGuard guard(m_writeLock);
    if (m_writeQueue.empty()) {
      SetEvent(m_writeDrained.Get());
      return;
    }
    if (m_writeQueue.size() > kWriteChunk) {
      chunk.assign(m_writeQueue.begin(), m_writeQueue.begin() + kWriteChunk);
      m_writeQueue.erase(m_writeQueue.begin(), m_writeQueue.begin() + kWriteChunk);
      if (callWriter) SetEvent(m_writeRequest.Get());  // come back for the rest
    } else {
      chunk.swap(m_writeQueue);
    }
  }
  if (m_ioObserver) m_ioObserver->OnWriteChunk(chunk.size());

  const uint32_t generation = m_openGeneration.load();
  HANDLE h = m_handle.load();
  size_t done = 0;
  while (done < chunk.size()) {
    HANDLE ev = ov.hEvent;
    ov = OVERLAPPED{};
    ov.hEvent = ev;  // WriteFile resets it as it starts
    DWORD n = 0;
    DWORD want = static_cast<DWORD>(chunk.size() - done);
    TURN_TRACE(kWriteIssued, want);
    if (!WriteFile(h, chunk.data() + done, want, &n, &ov)) {
      DWORD e = GetLastError();
      if (e != ERROR_IO_PENDING) {
        MarkPortFailed("WriteFile", e, generation);
        break;
      }
      HANDLE waits[2] = {m_shutdown.Get(), ev};
      DWORD r = WaitForMultipleObjects(2, waits, FALSE, kWriteStallMs);
      if (r != WAIT_OBJECT_0 + 1) {
        // Ending, stalled (or the wait failed): the OVERLAPPED must not outlive its write.
        CancelIo(h);
        GetOverlappedResult(h, &ov, &n, TRUE);
        if (r == WAIT_TIMEOUT) MarkPortFailed("WriteFile", ERROR_TIMEOUT, generation);
        break;
      }
      if (!GetOverlappedResult(h, &ov, &n, FALSE)) {
        e = GetLastError();
        MarkPortFailed("WriteFile", e, generation);
        break;
      }
      if (!m_isOpen) break;
    }
    // A write that moved nothing would otherwise be retried for ever.
    if (n == 0) {
      RecordError("WriteFile", ERROR_WRITE_FAULT);
      break;
    }
    done += n;
  }

  CLockGuard guard(m_writeLock);
  if (m_writeQueue.empty()) {
    TURN_TRACE(kWriteDone, done);
    SetEvent(m_writeDrained.Get());
  }
}
