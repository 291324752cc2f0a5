// What the remote control's Windows tests share: the virtual ports from BRX_TEST_COMS, a peer
// that reads what reaches the display's end of a port, a thread that answers message boxes,
// port calls that record or fail, and the settings file the window reads.
#pragma once

#include <windows.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "remote/comport.h"

namespace rt {

// The port numbers of BRX_TEST_COMS ("a,b,c,d": COMa<->COMb, COMc<->COMd).
const std::vector<int>& TestComs();

// Port-list entries the window tests map onto virtual ports: entry 3 opens COM<a> (peer COM<b>),
// entry 5 opens COM<c> (peer COM<d>); every other entry names a port that does not exist.
constexpr int kPortA = 3;
constexpr int kPortB = 5;

// The settings file the window reads in these tests: written with `text`, or removed.
void WriteIni(const std::string& text);
void RemoveIni();
const std::string& IniPath();

// A valid file: this connect sequence, no ServiceModeFrame.
extern const std::vector<uint8_t> kSequence;
std::string IniWithSequence();

std::string Hex(const std::vector<uint8_t>& bytes);

// The display's end of a virtual port, opened synchronously like a second program would.
class TPeer {
 public:
  explicit TPeer(int com);
  ~TPeer();
  bool IsOpen() const { return FHandle != INVALID_HANDLE_VALUE; }
  // Reads until at least `count` bytes arrived or `timeoutMs` passed, then whatever else arrives
  // within `settleMs`, so a test sees extra bytes too.
  std::vector<uint8_t> Read(size_t count, DWORD timeoutMs = 3000, DWORD settleMs = 80);
  // Everything that arrives within `settleMs`.
  std::vector<uint8_t> Drain(DWORD settleMs = 80) { return Read(0, 0, settleMs); }

 private:
  HANDLE FHandle = INVALID_HANDLE_VALUE;
};

// Answers every message box of this process with OK and keeps their texts.
class TBoxAnswerer {
 public:
  TBoxAnswerer();
  ~TBoxAnswerer();
  std::vector<std::string> Texts();
  size_t Count();
  void Clear();

 private:
  void Loop();
  std::atomic<bool> FStop{false};
  std::mutex FLock;
  std::vector<std::string> FTexts;  // guarded by FLock
  std::thread FThread;
};

// Port calls that forward to the system, record each call in Log() and fail on request.
struct TRecordingCalls {
  static const TComPortCalls Table;
  static std::vector<std::string>& Log();
  static void Reset();
  // What the next calls do.
  static bool FailCreate, FailConfig, FailWrite, FailFlush;
  static int ShortBy;  // WriteFile passes on and reports this many bytes fewer
  static DCB FakeState;  // with FakeConfig, what GetCommState reports
  static bool FakeConfig;  // GetCommState reports FakeState; set calls are recorded, not made
  static DCB LastSetState;
  static COMMTIMEOUTS LastTimeouts;
};

// Uses TRecordingCalls (reset) while it lives.
class TRecordingScope {
 public:
  TRecordingScope();
  ~TRecordingScope();

 private:
  const TComPortCalls* FPrevious;
};

}  // namespace rt
