// Small Win32 holders used by the port engine and the link: a re-entrant lock over a critical
// section with its scope guard, and an owned kernel handle. Win32 only.
#pragma once

#include <windows.h>

// Re-entrant: the thread that holds it may take it again (the link's FindLineEnd relies on it).
class CLock {
public:
  CLock() { InitializeCriticalSection(&m_cs); }
  ~CLock() { DeleteCriticalSection(&m_cs); }
  CLock(const CLock&) = delete;
  CLock& operator=(const CLock&) = delete;
  void Lock() { EnterCriticalSection(&m_cs); }
  void Unlock() { LeaveCriticalSection(&m_cs); }
  bool TryLock() { return TryEnterCriticalSection(&m_cs) != 0; }

private:
  CRITICAL_SECTION m_cs;
};

class CLockGuard {
public:
  explicit CLockGuard(CLock& lock) : m_lock(lock) { m_lock.Lock(); }
  ~CLockGuard() { m_lock.Unlock(); }
  CLockGuard(const CLockGuard&) = delete;
  CLockGuard& operator=(const CLockGuard&) = delete;

private:
  CLock& m_lock;
};

// Owns one kernel handle (event, thread); null and INVALID_HANDLE_VALUE both mean none.
class CWinHandle {
public:
  CWinHandle() = default;
  explicit CWinHandle(HANDLE h) : m_h(h) {}
  ~CWinHandle() { Close(); }
  CWinHandle(const CWinHandle&) = delete;
  CWinHandle& operator=(const CWinHandle&) = delete;

  HANDLE Get() const { return m_h; }
  bool Valid() const { return m_h != nullptr && m_h != INVALID_HANDLE_VALUE; }
  void Reset(HANDLE h) {
    Close();
    m_h = h;
  }
  void Close() {
    if (Valid()) CloseHandle(m_h);
    m_h = nullptr;
  }

private:
  HANDLE m_h = nullptr;
};
