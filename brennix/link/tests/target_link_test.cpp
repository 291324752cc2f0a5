// The target link over a linked pair of virtual COM ports, with the owner window on this thread
// (as the main dialog): receiving by count and by line, cleaning, time-outs (one "second" is
// scaled down to 40 ms), the stop event, the notification path on a worker, flushing, reopening
// on another port, and the USB kind.
#include <gtest/gtest.h>
#include <windows.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "brennix/link/win32/target_link.h"
#include "brennix/link/tests/test_peer.h"
#include "brennix/link/win32/usb_device.h"

namespace {

using Bytes = std::vector<uint8_t>;
Bytes B(const std::string& s) { return Bytes(s.begin(), s.end()); }

constexpr uint32_t kSecondMs = 40;

class CLinkProbe : public CTargetLink {
public:
  size_t Buffered() {
    CLockGuard guard(m_lock);
    return m_rxBuffer.size();
  }
  HANDLE DataEvent() const { return m_dataEvent; }
  HANDLE ReaderThread() const { return m_readerThread.Get(); }
};

class CEvent {
public:
  CEvent() : m_h(CreateEventA(nullptr, TRUE, FALSE, nullptr)) {}
  ~CEvent() { CloseHandle(m_h); }
  HANDLE Get() const { return m_h; }

private:
  HANDLE m_h;
};

class TargetLinkTest : public ::testing::Test {
protected:
  void SetUp() override {
    m_coms = TestComs();
    ASSERT_GE(m_coms.size(), 4u) << "run through vcom.py (BRX_TEST_COMS unset)";
    ASSERT_TRUE(DrainPair(m_coms[0], m_coms[1]));
    ASSERT_TRUE(DrainPair(m_coms[2], m_coms[3]));
    ASSERT_NE(m_owner.Hwnd(), nullptr);
    m_link = std::make_unique<CLinkProbe>();
    m_owner.SetChannel(m_link.get());
  }
  void TearDown() override {
    m_link.reset();
    m_owner.SetChannel(nullptr);
    PumpUntil([] { return false; }, 10);  // drop notifications of the deleted link
  }
  void AttachAndOpen() {
    ASSERT_TRUE(m_link->Attach(m_owner.Hwnd()));
    EXPECT_FALSE(m_link->SetBaudRate(115200)) << "closed port";
    ASSERT_TRUE(m_link->Open(m_coms[0])) << m_link->LastError().Text();
    ASSERT_TRUE(m_peer.Open(m_coms[1]));
  }
  // Waits, pumping this thread's messages, until `n` bytes sit in the link's buffer.
  void WaitBuffered(size_t n) {
    ASSERT_TRUE(PumpUntil([&] { return m_link->Buffered() >= n; }, 5000))
        << "buffered " << m_link->Buffered() << " of " << n;
  }

  CScopedLinkSecond m_second{kSecondMs};
  std::vector<int> m_coms;
  COwnerWindow m_owner;
  std::unique_ptr<CLinkProbe> m_link;
  CTestPeer m_peer;
};

TEST_F(TargetLinkTest, ReceiveByCountAndByLineLeavesTheRest) {
  AttachAndOpen();
  CEvent stop;
  Bytes out;
  ASSERT_TRUE(m_peer.Write(Bytes{1, 2, 3}));
  WaitBuffered(3);
  EXPECT_EQ(m_link->Receive(out, stop.Get(), 1, 5, FALSE), RxResult::Done);
  EXPECT_EQ(out, Bytes{1});
  EXPECT_EQ(m_link->Receive(out, stop.Get(), 2, 5, FALSE), RxResult::Done);
  EXPECT_EQ(out, (Bytes{2, 3}));

  // The request waits for the bytes; they come while Receive pumps this thread's messages.
  ASSERT_TRUE(m_peer.Write(B("OK\rX")));
  EXPECT_EQ(m_link->Receive(out, stop.Get(), 0, 5, TRUE), RxResult::Done);
  EXPECT_EQ(out, B("OK\r"));
  EXPECT_EQ(m_link->FindLineEnd(), -1);
  EXPECT_EQ(m_link->Receive(out, stop.Get(), 1, 5, FALSE), RxResult::Done);
  EXPECT_EQ(out, B("X"));

  // Count 0 without line mode returns at once with whatever is there, here nothing.
  out = {9};
  EXPECT_EQ(m_link->Receive(out, stop.Get(), 0, 5, FALSE), RxResult::Done);
  EXPECT_TRUE(out.empty());

  // A NUL ends a line too.
  ASSERT_TRUE(m_peer.Write(Bytes{'a', 0, 'b'}));
  EXPECT_EQ(m_link->Receive(out, nullptr, 0, 5, TRUE), RxResult::Done);
  EXPECT_EQ(out, (Bytes{'a', 0}));
}

TEST_F(TargetLinkTest, ReceiveLineCleansTheText) {
  AttachAndOpen();
  std::string text = "old";
  // Without line mode: everything that arrived, cleaned.
  ASSERT_TRUE(m_peer.Write(B("\nFlash\r\r\r")));
  WaitBuffered(9);
  EXPECT_EQ(m_link->ReceiveLine(text, nullptr, 5, FALSE), RxResult::Done);
  EXPECT_EQ(text, "Flash\r");
  // In line mode: one line; the text ends with its CR.
  ASSERT_TRUE(m_peer.Write(B("\r\nsuccess\r\nnext")));
  EXPECT_EQ(m_link->ReceiveLine(text, nullptr, 5, TRUE), RxResult::Done);
  EXPECT_EQ(text, "\r");
  EXPECT_EQ(m_link->ReceiveLine(text, nullptr, 5, TRUE), RxResult::Done);
  EXPECT_EQ(text, "success\r");
  // No line end follows "next": a time-out, the text empty, the bytes kept.
  EXPECT_EQ(m_link->ReceiveLine(text, nullptr, 1, TRUE), RxResult::TimedOut);
  EXPECT_TRUE(text.empty());
  EXPECT_EQ(m_link->Buffered(), 5u);  // "\nnext"
}

TEST_F(TargetLinkTest, TimeOutsCountScaledSeconds) {
  AttachAndOpen();
  CEvent stop;
  Bytes out;
  struct Case {
    int timeout;
    DWORD atLeastMs;  // the wait must not end early
  } cases[] = {{0, 0}, {1, 0}, {3, 2 * kSecondMs}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.timeout);
    DWORD start = GetTickCount();
    EXPECT_EQ(m_link->Receive(out, stop.Get(), 4, c.timeout, FALSE), RxResult::TimedOut);
    DWORD took = GetTickCount() - start;
    EXPECT_GE(took + 5, c.atLeastMs);
    EXPECT_LT(took, (c.timeout + 2) * kSecondMs * 10) << "never far past the time-out";
    EXPECT_TRUE(out.empty());
  }
  // Bytes that came before the time-out stay for the next call.
  ASSERT_TRUE(m_peer.Write(Bytes{1, 2}));
  EXPECT_EQ(m_link->Receive(out, stop.Get(), 4, 2, FALSE), RxResult::TimedOut);
  ASSERT_TRUE(m_peer.Write(Bytes{3, 4}));
  EXPECT_EQ(m_link->Receive(out, stop.Get(), 4, 5, FALSE), RxResult::Done);
  EXPECT_EQ(out, (Bytes{1, 2, 3, 4}));
}

TEST_F(TargetLinkTest, NoTimeOutEndsOnlyByDataOrStop) {
  AttachAndOpen();
  CEvent stop;
  Bytes out;
  // Data five "seconds" late still ends a wait of -1 with success.
  std::thread late([&] {
    Sleep(5 * kSecondMs);
    m_peer.Write(Bytes{0x43});
  });
  EXPECT_EQ(m_link->Receive(out, stop.Get(), 1, -1, FALSE), RxResult::Done);
  late.join();
  EXPECT_EQ(out, Bytes{0x43});

  std::thread stopper([&] {
    Sleep(5 * kSecondMs);
    SetEvent(stop.Get());
  });
  EXPECT_EQ(m_link->Receive(out, stop.Get(), 1, -1, FALSE), RxResult::Stopped);
  stopper.join();
  EXPECT_TRUE(out.empty());
  // A signalled stop ends the next wait at once, but a request already met wins.
  EXPECT_EQ(m_link->Receive(out, stop.Get(), 1, 5, TRUE), RxResult::Stopped);
  ASSERT_TRUE(m_peer.Write(Bytes{7}));
  WaitBuffered(1);
  EXPECT_EQ(m_link->Receive(out, stop.Get(), 1, 5, FALSE), RxResult::Done);
}

// The real arrangement: the worker waits in Receive while the owner's thread only dispatches
// messages; bytes reach the worker through WM_PORT_NOTIFY on the owner's thread.
TEST_F(TargetLinkTest, WorkerReceivesWhileOwnerDispatches) {
  AttachAndOpen();
  CEvent stop;
  auto request = RandomBytes(700, 21);
  Bytes got;
  std::atomic<int> result{-1};
  std::thread worker([&] {
    m_link->SendBytes(request.data(), request.size());
    result = static_cast<int>(m_link->Receive(got, stop.Get(), 1500, 50, FALSE));
  });
  EXPECT_EQ(m_peer.Read(request.size(), 5000), request);
  auto reply = RandomBytes(1500, 22);
  ASSERT_TRUE(m_peer.Write(reply));
  EXPECT_TRUE(PumpUntil([&] { return result != -1; }, 5000));
  worker.join();
  EXPECT_EQ(result, static_cast<int>(RxResult::Done));
  EXPECT_EQ(got, reply);
  EXPECT_GE(m_owner.Notifications(), 1);
}

TEST_F(TargetLinkTest, OnPortNotifyWithEmptyQueueStillSetsTheDataEvent) {
  ASSERT_TRUE(m_link->Attach(m_owner.Hwnd()));
  ASSERT_NE(m_link->DataEvent(), INVALID_HANDLE_VALUE);
  m_link->OnPortNotify(1, 0);  // not PN_RECEIVED: ignored
  EXPECT_EQ(WaitForSingleObject(m_link->DataEvent(), 0), DWORD(WAIT_TIMEOUT));
  m_link->OnPortNotify(PN_RECEIVED, 0);
  EXPECT_EQ(m_link->Buffered(), 0u);
  EXPECT_EQ(WaitForSingleObject(m_link->DataEvent(), 0), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(m_link->DataEvent(), 0), DWORD(WAIT_TIMEOUT)) << "auto-reset";
}

TEST_F(TargetLinkTest, FlushInputDropsBufferedAndQueuedBytes) {
  AttachAndOpen();
  ASSERT_TRUE(m_peer.Write(B("junk\r")));
  WaitBuffered(5);
  EXPECT_TRUE(m_link->FlushInput());
  EXPECT_EQ(m_link->Buffered(), 0u);
  EXPECT_EQ(WaitForSingleObject(m_link->DataEvent(), 0), DWORD(WAIT_TIMEOUT));
  Bytes out;
  EXPECT_EQ(m_link->Receive(out, nullptr, 1, 1, FALSE), RxResult::TimedOut);
  ASSERT_TRUE(m_peer.Write(B("C")));
  EXPECT_EQ(m_link->Receive(out, nullptr, 1, 5, FALSE), RxResult::Done);
  EXPECT_EQ(out, B("C"));
}

TEST_F(TargetLinkTest, SendBytesReachThePeerInOrder) {
  AttachAndOpen();
  Bytes expect;
  for (int i = 0; i < 300; ++i) {
    uint8_t b = uint8_t(i * 7);
    if (i % 3 == 0) {
      EXPECT_TRUE(m_link->SendByte(b));
      expect.push_back(b);
    } else {
      uint8_t two[2] = {b, uint8_t(~b)};
      EXPECT_TRUE(m_link->SendBytes(two, 2));
      expect.insert(expect.end(), two, two + 2);
    }
  }
  EXPECT_EQ(m_peer.Read(expect.size(), 5000), expect);
}

TEST_F(TargetLinkTest, OpenOnAnOpenLinkMovesToTheNewPort) {
  AttachAndOpen();
  CTestPeer second;
  ASSERT_TRUE(second.Open(m_coms[3]));
  ASSERT_TRUE(m_link->Open(m_coms[2])) << m_link->LastError().Text();
  EXPECT_TRUE(m_link->IsOpen());
  EXPECT_EQ(m_link->m_kind, LK_SERIAL);
  EXPECT_TRUE(m_link->SetBaudRate(57600)) << "open port";
  // The first port is no longer read: its bytes stay on the line, the new port's arrive.
  ASSERT_TRUE(m_peer.Write(B("old")));
  ASSERT_TRUE(second.Write(B("new\r")));
  Bytes out;
  EXPECT_EQ(m_link->Receive(out, nullptr, 0, 5, TRUE), RxResult::Done);
  EXPECT_EQ(out, B("new\r"));
  m_link->SendBytes(out.data(), out.size());
  EXPECT_EQ(second.Read(4, 5000), B("new\r"));
  EXPECT_TRUE(m_link->Close());
  EXPECT_FALSE(m_link->IsOpen());
  EXPECT_TRUE(m_link->Close());
}

// A quit request stops the pumping and is still there for the thread's own loop afterwards;
// Receive neither loses it nor spins on it.
TEST_F(TargetLinkTest, QuitRequestSurvivesPumping) {
  AttachAndOpen();
  auto cpuMs = [] {
    FILETIME c, e, k, u;
    GetProcessTimes(GetCurrentProcess(), &c, &e, &k, &u);
    auto t = [](const FILETIME& f) { return (uint64_t(f.dwHighDateTime) << 32) | f.dwLowDateTime; };
    return (t(k) + t(u)) / 10000;
  };
  PostQuitMessage(7);
  Bytes out;
  DWORD start = GetTickCount();
  uint64_t cpuBefore = cpuMs();
  EXPECT_EQ(m_link->Receive(out, nullptr, 1, 8, FALSE), RxResult::TimedOut);
  DWORD took = GetTickCount() - start;
  EXPECT_GE(took + 5, 7 * kSecondMs) << "waited out its time-out";
  // Spinning costs this process about half of the wait (Wine's server takes the rest).
  EXPECT_LT(cpuMs() - cpuBefore, took / 5) << "the wait must sleep, not spin on the quit request";
  MSG msg;
  ASSERT_TRUE(PeekMessageA(&msg, nullptr, WM_QUIT, WM_QUIT, PM_REMOVE));
  EXPECT_EQ(msg.wParam, WPARAM(7));

  PostQuitMessage(3);
  m_link->PumpMessages();
  ASSERT_TRUE(PeekMessageA(&msg, nullptr, WM_QUIT, WM_QUIT, PM_REMOVE));
  EXPECT_EQ(msg.wParam, WPARAM(3));
}

TEST_F(TargetLinkTest, UnattachedLinkNeverHangs) {
  Bytes out;
  EXPECT_EQ(m_link->Receive(out, nullptr, 1, -1, FALSE), RxResult::TimedOut) << "no data event";
  EXPECT_TRUE(m_link->SendBytes(reinterpret_cast<const uint8_t*>("abc"), 3));
}

class CFakeUsbDevice : public CUsbDevice {
public:
  explicit CFakeUsbDevice(int* deleted) : m_deleted(deleted) {}
  ~CFakeUsbDevice() override { ++*m_deleted; }

private:
  int* m_deleted;
};

TEST_F(TargetLinkTest, UsbLinkLeavesTheComPortAloneAndOwnsItsDevice) {
  int deleted = 0;
  {
    CTargetLink link;
    link.m_kind = LK_USB;
    link.m_usbDevice = new CFakeUsbDevice(&deleted);
    EXPECT_TRUE(link.Attach(m_owner.Hwnd()));
    EXPECT_TRUE(link.SetBaudRate(115200));
    EXPECT_TRUE(link.OpenPort());
    EXPECT_FALSE(link.IsOpen());
    EXPECT_TRUE(link.ClosePort());
    EXPECT_TRUE(link.Close());
    EXPECT_EQ(deleted, 1);
    EXPECT_EQ(link.m_usbDevice, nullptr);
    EXPECT_TRUE(link.Close());
    EXPECT_EQ(deleted, 1);
    // The destructor deletes a device that was never closed.
    link.m_usbDevice = new CFakeUsbDevice(&deleted);
  }
  EXPECT_EQ(deleted, 2);

  // Reopening a USB link with -1 fails without touching any device; the device stays owned.
  {
    CTargetLink link;
    link.m_kind = LK_USB;
    link.m_usbDevice = new CFakeUsbDevice(&deleted);
    ASSERT_TRUE(link.Attach(m_owner.Hwnd()));
    EXPECT_FALSE(link.Open(-1));
    EXPECT_FALSE(link.IsOpen());
    EXPECT_EQ(deleted, 2);
  }
  EXPECT_EQ(deleted, 3);
}

}  // namespace
