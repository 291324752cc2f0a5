// The port engine against a peer on the linked virtual COM port: refusals, line settings and
// baud rate, discarding what was queued while closed, read and write chunking, the single
// outstanding notification, time-outs put back at close, and the threads' idle and end.
// Notifications go to this thread's queue (no window), where the tests count them.
#include <gtest/gtest.h>
#include <windows.h>

#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

#include "brennix/link/win32/comm_port.h"
#include "brennix/link/tests/test_peer.h"

namespace {

// Lets the tests see the engine's handle and threads.
class CPortProbe : public CCommPort {
public:
  HANDLE PortHandle() const { return m_handle.load(); }
  HANDLE ReaderThread() const { return m_readerThread.Get(); }
  HANDLE WriterThread() const { return m_writerThread.Get(); }
};

class CRecordingObserver : public CCommIoObserver {
public:
  void OnRead(size_t n) override {
    std::lock_guard<std::mutex> g(m_mutex);
    m_reads.push_back(n);
  }
  void OnWriteChunk(size_t n) override {
    std::lock_guard<std::mutex> g(m_mutex);
    m_chunks.push_back(n);
  }
  std::vector<size_t> Reads() {
    std::lock_guard<std::mutex> g(m_mutex);
    return m_reads;
  }
  std::vector<size_t> Chunks() {
    std::lock_guard<std::mutex> g(m_mutex);
    return m_chunks;
  }
  size_t BytesRead() {
    size_t sum = 0;
    for (size_t n : Reads()) sum += n;
    return sum;
  }
  size_t BytesWritten() {
    size_t sum = 0;
    for (size_t n : Chunks()) sum += n;
    return sum;
  }

private:
  std::mutex m_mutex;
  std::vector<size_t> m_reads, m_chunks;
};

// Removes and counts the WM_PORT_NOTIFY messages waiting for this thread.
int TakeNotifications() {
  int n = 0;
  MSG msg;
  while (PeekMessageA(&msg, nullptr, WM_PORT_NOTIFY, WM_PORT_NOTIFY, PM_REMOVE)) {
    EXPECT_EQ(msg.wParam, WPARAM(PN_RECEIVED));
    EXPECT_EQ(msg.lParam, 0);
    ++n;
  }
  return n;
}

bool WaitFor(const std::function<bool()>& done, DWORD timeoutMs) {
  DWORD start = GetTickCount();
  while (!done()) {
    if (GetTickCount() - start > timeoutMs) return false;
    Sleep(2);
  }
  return true;
}

class CommPortTest : public ::testing::Test {
protected:
  void SetUp() override {
    auto coms = TestComs();
    ASSERT_GE(coms.size(), 4u) << "run through vcom.py (BRX_TEST_COMS unset)";
    m_port = coms[0];
    m_peerPort = coms[1];
    m_otherPort = coms[2];
    ASSERT_TRUE(DrainPair(m_port, m_peerPort));
    TakeNotifications();
    m_engine = std::make_unique<CPortProbe>();
    m_engine->SetIoObserverForTests(&m_observer);
  }
  void TearDown() override {
    m_engine.reset();
    TakeNotifications();
  }
  void StartAndOpen() {
    ASSERT_TRUE(m_engine->StartThreads(nullptr));
    ASSERT_TRUE(m_engine->SetPortNumber(m_port));
    ASSERT_TRUE(m_engine->Connect(TRUE)) << m_engine->LastError().Text();
    ASSERT_TRUE(m_peer.Open(m_peerPort)) << GetLastError();
  }

  int m_port = 0, m_peerPort = 0, m_otherPort = 0;
  CRecordingObserver m_observer;  // outlives the engine
  std::unique_ptr<CPortProbe> m_engine;
  CTestPeer m_peer;
};

// Port numbers below 1 name no device and are refused before any device is touched: the error
// names the engine's refusal, not a failed CreateFile. (A port held by another program fails on
// Windows because the engine opens without sharing; Wine does not enforce exclusive opens, so
// that case cannot be shown here.)
TEST_F(CommPortTest, RefusesPortNumbersBelowOneWithoutTouchingADevice) {
  ASSERT_TRUE(m_engine->StartThreads(nullptr));
  for (int n : {0, -1}) {
    SCOPED_TRACE(n);
    ASSERT_TRUE(m_engine->SetPortNumber(n));
    EXPECT_FALSE(m_engine->Connect(TRUE));
    EXPECT_STREQ(m_engine->LastError().call, "Connect");
    EXPECT_FALSE(m_engine->OpenPort());
    EXPECT_STREQ(m_engine->LastError().call, "OpenPort");
    EXPECT_EQ(m_engine->LastError().code, 0u);
    EXPECT_FALSE(m_engine->IsOpen());
  }
}

TEST_F(CommPortTest, FailedOpenReportsTheCallAndLeavesNothingHalfOpen) {
  ASSERT_TRUE(m_engine->StartThreads(nullptr));
  // A number beyond the mapped pairs names no device.
  ASSERT_TRUE(m_engine->SetPortNumber(m_port + 97));
  EXPECT_FALSE(m_engine->Connect(TRUE));
  CSysError e = m_engine->LastError();
  EXPECT_STREQ(e.call, "CreateFile");
  EXPECT_NE(e.code, 0u);
  EXPECT_NE(e.Text().find("CreateFile failed with error"), std::string::npos) << e.Text();
  EXPECT_FALSE(m_engine->IsOpen());
  // Nothing trips the next open.
  ASSERT_TRUE(m_engine->SetPortNumber(m_port));
  EXPECT_TRUE(m_engine->Connect(TRUE)) << m_engine->LastError().Text();
  EXPECT_FALSE(m_engine->Connect(TRUE)) << "a second open of an open port must be refused";
  EXPECT_FALSE(m_engine->SetPortNumber(m_otherPort)) << "the number is fixed while open";
  EXPECT_TRUE(m_engine->Connect(FALSE));
  EXPECT_FALSE(m_engine->IsOpen());
  EXPECT_TRUE(m_engine->Connect(FALSE)) << "closing a closed port succeeds";
}

TEST_F(CommPortTest, LineSettingsAndBaudRateClosedAndOpen) {
  ASSERT_TRUE(m_engine->StartThreads(nullptr));
  ASSERT_TRUE(m_engine->SetPortNumber(m_port));
  // Closed: FALSE, but the rate is kept for the open.
  EXPECT_FALSE(m_engine->SetBaudRate(115200));
  ASSERT_TRUE(m_engine->Connect(TRUE)) << m_engine->LastError().Text();
  HANDLE h = m_engine->PortHandle();
  DCB dcb{};
  dcb.DCBlength = sizeof dcb;
  ASSERT_TRUE(GetCommState(h, &dcb));
  EXPECT_EQ(dcb.BaudRate, 115200u);
  EXPECT_EQ(dcb.ByteSize, 8);
  EXPECT_EQ(dcb.Parity, NOPARITY);
  EXPECT_EQ(dcb.StopBits, ONESTOPBIT);
  EXPECT_FALSE(dcb.fOutxCtsFlow);
  EXPECT_FALSE(dcb.fOutX);
  EXPECT_FALSE(dcb.fInX);
  // (DTR and RTS read back as enabled under Wine whatever is set, so they are not checked.)
  COMMTIMEOUTS t{};
  ASSERT_TRUE(GetCommTimeouts(h, &t));
  EXPECT_EQ(t.ReadIntervalTimeout, 1u);
  EXPECT_EQ(t.ReadTotalTimeoutMultiplier, 0u);
  EXPECT_EQ(t.ReadTotalTimeoutConstant, 0u);
  EXPECT_EQ(t.WriteTotalTimeoutMultiplier, 0u);
  EXPECT_EQ(t.WriteTotalTimeoutConstant, 0u);
  // Open: applied at once.
  EXPECT_TRUE(m_engine->SetBaudRate(57600));
  ASSERT_TRUE(GetCommState(h, &dcb));
  EXPECT_EQ(dcb.BaudRate, 57600u);
}

TEST_F(CommPortTest, BytesQueuedWhileClosedAreDiscardedAtOpen) {
  ASSERT_TRUE(m_engine->StartThreads(nullptr));
  ASSERT_TRUE(m_engine->SetPortNumber(m_port));
  ASSERT_TRUE(m_peer.Open(m_peerPort));
  const uint8_t stale[] = "stale bytes";
  EXPECT_TRUE(m_engine->Write(stale, sizeof stale - 1));
  // More than 1024 bytes while closed: Write holds the caller at most 500 ms and returns with
  // the queue not drained.
  auto big = RandomBytes(3000, 5);
  EXPECT_TRUE(m_engine->Write(big.data(), big.size()));
  EXPECT_FALSE(m_engine->WaitWriteDrained());

  ASSERT_TRUE(m_engine->Connect(TRUE)) << m_engine->LastError().Text();
  EXPECT_TRUE(m_engine->WaitWriteDrained()) << "the emptied queue counts as drained";
  const std::vector<uint8_t> fresh = {'f', 'r', 'e', 's', 'h', 0x0D};
  EXPECT_TRUE(m_engine->Write(fresh.data(), fresh.size()));
  // Wait a little longer than the fresh bytes need, so stale ones would show up too.
  EXPECT_EQ(m_peer.Read(fresh.size() + 1, 300), fresh);
}

TEST_F(CommPortTest, BurstArrivesInReadsOfAtMost512WithOneNotification) {
  StartAndOpen();
  auto burst = RandomBytes(2000, 11);
  ASSERT_TRUE(m_peer.Write(burst));
  ASSERT_TRUE(WaitFor([&] { return m_observer.BytesRead() >= burst.size(); }, 5000))
      << m_observer.BytesRead();
  auto reads = m_observer.Reads();
  EXPECT_GE(reads.size(), 4u);
  for (size_t n : reads) EXPECT_LE(n, 512u);
  EXPECT_EQ(TakeNotifications(), 1) << "one notification until the owner takes the bytes";

  std::vector<uint8_t> got = {1, 2, 3};
  m_engine->TakeReceived(got);
  EXPECT_EQ(got, burst);
  m_engine->TakeReceived(got);
  EXPECT_TRUE(got.empty());

  // After the take, the next arrival is announced again.
  const std::vector<uint8_t> more = {0xAA, 0x00, 0x55};
  ASSERT_TRUE(m_peer.Write(more));
  ASSERT_TRUE(WaitFor([&] { return m_observer.BytesRead() >= burst.size() + 3; }, 5000));
  EXPECT_EQ(TakeNotifications(), 1);
  m_engine->TakeReceived(got);
  EXPECT_EQ(got, more);

  // FlushInput drops what waits.
  ASSERT_TRUE(m_peer.Write(more));
  ASSERT_TRUE(WaitFor([&] { return m_observer.BytesRead() >= burst.size() + 6; }, 5000));
  EXPECT_TRUE(m_engine->FlushInput());
  m_engine->TakeReceived(got);
  EXPECT_TRUE(got.empty());
}

TEST_F(CommPortTest, LargeWriteGoesOutIn1024ByteChunks) {
  StartAndOpen();
  auto data = RandomBytes(3000, 13);
  EXPECT_TRUE(m_engine->Write(data.data(), data.size()));
  EXPECT_EQ(m_peer.Read(data.size(), 5000), data);
  ASSERT_TRUE(WaitFor([&] { return m_engine->WaitWriteDrained(); }, 5000));
  EXPECT_EQ(m_observer.Chunks(), (std::vector<size_t>{1024, 1024, 952}));

  // Small writes in a row keep their order.
  std::vector<uint8_t> expect;
  for (uint8_t i = 0; i < 50; ++i) {
    uint8_t b[2] = {i, uint8_t(0xFF - i)};
    m_engine->Write(b, 2);
    expect.insert(expect.end(), b, b + 2);
  }
  EXPECT_EQ(m_peer.Read(expect.size(), 5000), expect);
}

// The time-outs found at open are put back on the port before its handle is closed. A duplicate
// of the engine's handle keeps the port object alive across the close, so the test can read what
// was put back. (Wine resets time-outs at every open, so those found are zeros there.)
TEST_F(CommPortTest, ClosePortPutsBackTheEarlierTimeouts) {
  ASSERT_TRUE(m_engine->StartThreads(nullptr));
  ASSERT_TRUE(m_engine->SetPortNumber(m_port));
  ASSERT_TRUE(m_engine->Connect(TRUE));
  HANDLE dup = nullptr;
  ASSERT_TRUE(DuplicateHandle(GetCurrentProcess(), m_engine->PortHandle(), GetCurrentProcess(),
                              &dup, 0, FALSE, DUPLICATE_SAME_ACCESS));
  COMMTIMEOUTS during{};
  ASSERT_TRUE(GetCommTimeouts(dup, &during));
  EXPECT_EQ(during.ReadIntervalTimeout, 1u);
  EXPECT_TRUE(m_engine->Connect(FALSE)) << m_engine->LastError().Text();
  COMMTIMEOUTS after{};
  ASSERT_TRUE(GetCommTimeouts(dup, &after));
  CloseHandle(dup);

  // The time-outs a fresh open of the port finds are the ones the engine found.
  HANDLE fresh = CreateFileA(("\\\\.\\COM" + std::to_string(m_port)).c_str(),
                             GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(fresh, INVALID_HANDLE_VALUE);
  COMMTIMEOUTS found{};
  ASSERT_TRUE(GetCommTimeouts(fresh, &found));
  CloseHandle(fresh);
  EXPECT_EQ(std::memcmp(&after, &found, sizeof after), 0)
      << "after close: " << after.ReadIntervalTimeout << "," << after.ReadTotalTimeoutConstant;
  EXPECT_NE(std::memcmp(&after, &during, sizeof after), 0) << "the engine's own time-outs stayed";
}

TEST_F(CommPortTest, DestroyingEndsIdleAndWorkingThreads) {
  for (bool open : {false, true}) {
    SCOPED_TRACE(open ? "open port" : "never opened");
    int before = CountThreadsOfThisProcess();
    auto engine = std::make_unique<CPortProbe>();
    ASSERT_TRUE(engine->StartThreads(nullptr));
    if (open) {
      ASSERT_TRUE(engine->SetPortNumber(m_port));
      ASSERT_TRUE(engine->Connect(TRUE));
      auto data = RandomBytes(5000, 3);
      engine->Write(data.data(), data.size());
    }
    HANDLE threads[2] = {};
    ASSERT_TRUE(DuplicateHandle(GetCurrentProcess(), engine->ReaderThread(), GetCurrentProcess(),
                                &threads[0], SYNCHRONIZE, FALSE, 0));
    ASSERT_TRUE(DuplicateHandle(GetCurrentProcess(), engine->WriterThread(), GetCurrentProcess(),
                                &threads[1], SYNCHRONIZE, FALSE, 0));
    EXPECT_EQ(WaitForMultipleObjects(2, threads, FALSE, 0), DWORD(WAIT_TIMEOUT)) << "running";
    engine.reset();  // waits for both threads without time-out
    EXPECT_EQ(WaitForMultipleObjects(2, threads, TRUE, 0), WAIT_OBJECT_0) << "both ended";
    CloseHandle(threads[0]);
    CloseHandle(threads[1]);
    // A thread that has ended may stay listed for a moment after its handle signalled.
    int now = CountThreadsOfThisProcess();
    for (int i = 0; i < 100 && now != before; ++i) {
      Sleep(20);
      now = CountThreadsOfThisProcess();
    }
    EXPECT_EQ(now, before);
  }
  TakeNotifications();
}

// Closing and opening again at once must wake the threads every time (no lost wake-up), and
// bytes must flow after each open.
TEST_F(CommPortTest, ReopenAtOnceKeepsWorking) {
  StartAndOpen();
  for (int i = 0; i < 30; ++i) {
    SCOPED_TRACE(i);
    ASSERT_TRUE(m_engine->Connect(FALSE));
    ASSERT_TRUE(m_engine->Connect(TRUE)) << m_engine->LastError().Text();
    uint8_t b[2] = {uint8_t(i), 0x0D};
    m_engine->Write(b, 2);
    ASSERT_EQ(m_peer.Read(2, 5000), std::vector<uint8_t>(b, b + 2));
    size_t before = m_observer.BytesRead();
    ASSERT_TRUE(m_peer.Write(b, 2));
    ASSERT_TRUE(WaitFor([&] { return m_observer.BytesRead() >= before + 2; }, 5000));
    std::vector<uint8_t> got;
    m_engine->TakeReceived(got);
    EXPECT_EQ(got, std::vector<uint8_t>(b, b + 2));
    TakeNotifications();
  }
}

// On a pseudo-terminal under Wine the comm-event wait is not supported; the reader must then
// sleep on its pending read instead of going round. Over an idle half second the whole process
// may use only a small part of one core.
TEST_F(CommPortTest, IdleOpenPortDoesNotSpin) {
  StartAndOpen();
  FILETIME c, e, k0, u0, k1, u1;
  ASSERT_TRUE(GetProcessTimes(GetCurrentProcess(), &c, &e, &k0, &u0));
  Sleep(600);
  ASSERT_TRUE(GetProcessTimes(GetCurrentProcess(), &c, &e, &k1, &u1));
  auto ticks = [](const FILETIME& f) {
    return (uint64_t(f.dwHighDateTime) << 32) | f.dwLowDateTime;
  };
  uint64_t usedMs = (ticks(k1) - ticks(k0) + ticks(u1) - ticks(u0)) / 10000;
  // A spinning reader would cost about half of it (Wine's server takes the rest).
  EXPECT_LT(usedMs, 120u);
}

}  // namespace
