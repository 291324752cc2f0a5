// Test kit of the link tests (Win32): the virtual COM port numbers handed to the test, a peer
// that plays the far end of a linked pair, and an owner window that relays WM_PORT_NOTIFY to a
// link as the main dialog does.
#pragma once

#include <windows.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

class CCommChannel;

// The COM port numbers from BRX_TEST_COMS ("a,b,c,d": COMa<->COMb, COMc<->COMd); empty when the
// test was not started through the virtual port relay.
std::vector<int> TestComs();

// The far end of a linked pair, opened overlapped so that one thread may read while another
// writes. Reads wait for the first byte and end 1 ms after the last one of a burst.
class CTestPeer {
public:
  CTestPeer() = default;
  ~CTestPeer() { Close(); }
  CTestPeer(const CTestPeer&) = delete;
  CTestPeer& operator=(const CTestPeer&) = delete;

  bool Open(int port);
  void Close();
  // Writes everything; false if the port refused or the write failed.
  bool Write(const uint8_t* bytes, size_t count);
  bool Write(const std::vector<uint8_t>& bytes) { return Write(bytes.data(), bytes.size()); }
  // Reads until `count` bytes came or `timeoutMs` passed; returns what came (maybe less).
  std::vector<uint8_t> Read(size_t count, DWORD timeoutMs);
  // One read of up to `most` bytes, as the port engine makes them: it ends 1 ms after the last
  // byte of a burst, or empty after `timeoutMs` without any.
  std::vector<uint8_t> ReadSome(size_t most, DWORD timeoutMs);
  HANDLE Handle() const { return m_handle; }

private:
  HANDLE m_handle = INVALID_HANDLE_VALUE;
  HANDLE m_readEvent = nullptr;
  HANDLE m_writeEvent = nullptr;
};

// A message-only window on the creating thread that answers WM_PORT_NOTIFY the way the link's
// owner must: it calls OnPortNotify on the channel it is given and returns 0. Counts them.
class COwnerWindow {
public:
  COwnerWindow();
  ~COwnerWindow();
  COwnerWindow(const COwnerWindow&) = delete;
  COwnerWindow& operator=(const COwnerWindow&) = delete;

  HWND Hwnd() const { return m_hwnd; }
  void SetChannel(CCommChannel* channel) { m_channel = channel; }
  int Notifications() const { return m_notifications; }

private:
  static LRESULT CALLBACK Proc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp);
  HWND m_hwnd = nullptr;
  CCommChannel* m_channel = nullptr;
  std::atomic<int> m_notifications{0};
};

// Dispatches this thread's messages until `done` returns true or `timeoutMs` passed; returns
// the last value of `done`.
bool PumpUntil(const std::function<bool()>& done, DWORD timeoutMs);

// Empties both ends of a linked pair of what earlier tests left on the line (the relay keeps
// bytes that nobody read). Opens and closes both ports; false if either cannot be opened.
bool DrainPair(int a, int b);

// The number of threads of this process, or -1 if it cannot be counted: the leak checks compare
// it before and after engines come and go.
int CountThreadsOfThisProcess();

// Deterministic test data.
std::vector<uint8_t> RandomBytes(size_t count, unsigned seed);
