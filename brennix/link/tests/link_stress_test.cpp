// Stress: a mebibyte of random bytes each way at once through the link and a peer, byte-exact;
// and 200 create, attach, open, close, delete cycles that must give back every handle and
// thread. A failing transfer prints its seed.
#include <gtest/gtest.h>
#include <windows.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "brennix/link/win32/target_link.h"
#include "brennix/link/tests/test_peer.h"

namespace {

using Bytes = std::vector<uint8_t>;

class CStressLink : public CTargetLink {
public:
  size_t Buffered() {
    CLockGuard guard(m_lock);
    return m_rxBuffer.size();
  }
};

// Handles this process holds. GetProcessHandleCount answers 0 under Wine, so fall back to the
// system's handle table, counting the entries of this process.
DWORD HandleCount() {
  DWORD n = 0;
  if (GetProcessHandleCount(GetCurrentProcess(), &n) && n > 0) return n;
  using QueryFn = LONG(WINAPI*)(ULONG, PVOID, ULONG, PULONG);
  auto query = reinterpret_cast<QueryFn>(
      reinterpret_cast<void*>(GetProcAddress(GetModuleHandleA("ntdll.dll"), "NtQuerySystemInformation")));
  if (!query) return 0;
  struct Entry {  // one row of the table (class 16), 16 bytes on 32-bit
    USHORT pid;
    USHORT backTrace;
    UCHAR type;
    UCHAR flags;
    USHORT value;
    PVOID object;
    ULONG access;
  };
  std::vector<uint8_t> buf(1 << 20);
  for (int tries = 0; tries < 6; ++tries) {
    ULONG needed = 0;
    LONG status = query(16, buf.data(), ULONG(buf.size()), &needed);
    if (status == 0) {
      ULONG count = *reinterpret_cast<ULONG*>(buf.data());
      auto* rows = reinterpret_cast<Entry*>(buf.data() + sizeof(ULONG_PTR));
      DWORD mine = 0;
      for (ULONG i = 0; i < count; ++i) {
        if (rows[i].pid == USHORT(GetCurrentProcessId())) ++mine;
      }
      return mine;
    }
    buf.resize(buf.size() * 2);
  }
  return 0;
}

class LinkStressTest : public ::testing::Test {
protected:
  void SetUp() override {
    m_coms = TestComs();
    ASSERT_GE(m_coms.size(), 2u) << "run through vcom.py (BRX_TEST_COMS unset)";
    ASSERT_TRUE(DrainPair(m_coms[0], m_coms[1]));
  }
  std::vector<int> m_coms;
  COwnerWindow m_owner;
};

TEST_F(LinkStressTest, MebibyteEachWayAtOnceArrivesByteExact) {
  const unsigned seed = GetTickCount();
  SCOPED_TRACE("seed " + std::to_string(seed));
  const size_t kSize = 1 << 20;
  const Bytes toTarget = RandomBytes(kSize, seed);
  const Bytes toHost = RandomBytes(kSize, seed + 1);

  CStressLink link;
  m_owner.SetChannel(&link);
  ASSERT_TRUE(link.Attach(m_owner.Hwnd()));
  link.SetBaudRate(115200);
  ASSERT_TRUE(link.Open(m_coms[0])) << link.LastError().Text();
  CTestPeer peer;
  ASSERT_TRUE(peer.Open(m_coms[1]));

  Bytes atPeer;
  std::thread peerReader([&] { atPeer = peer.Read(kSize, 120000); });
  std::thread peerWriter([&] {
    for (size_t at = 0; at < kSize; at += 4096) peer.Write(toHost.data() + at, 4096);
  });
  // The worker sends in uneven pieces, so chunks and queue sizes vary.
  std::thread sender([&] {
    size_t at = 0, piece = 1;
    while (at < kSize) {
      size_t n = std::min(piece, kSize - at);
      link.SendBytes(toTarget.data() + at, n);
      at += n;
      piece = piece * 3 % 2999 + 1;
    }
  });

  // This thread is the owner and the receiver at once: Receive dispatches the notifications.
  Bytes atHost;
  atHost.reserve(kSize);
  size_t piece = 1;
  RxResult result = RxResult::Done;
  while (atHost.size() < kSize) {
    size_t n = std::min(piece, kSize - atHost.size());
    Bytes out;
    result = link.Receive(out, nullptr, n, 30, FALSE);
    if (result != RxResult::Done) break;
    ASSERT_EQ(out.size(), n);
    atHost.insert(atHost.end(), out.begin(), out.end());
    piece = piece * 7 % 4093 + 1;
  }
  sender.join();
  peerWriter.join();
  peerReader.join();
  EXPECT_EQ(result, RxResult::Done) << "after " << atHost.size() << " bytes";
  ASSERT_EQ(atHost.size(), kSize);
  EXPECT_TRUE(atHost == toHost) << "host side differs";
  ASSERT_EQ(atPeer.size(), kSize);
  EXPECT_TRUE(atPeer == toTarget) << "target side differs";
  EXPECT_EQ(link.Buffered(), 0u) << "nothing extra arrived";
  EXPECT_TRUE(link.Close());
  m_owner.SetChannel(nullptr);
}

TEST_F(LinkStressTest, TwoHundredLinkLifetimesGiveBackHandlesAndThreads) {
  CTestPeer peer;
  ASSERT_TRUE(peer.Open(m_coms[1]));
  auto cycle = [&](int i) {
    auto link = std::make_unique<CTargetLink>();
    m_owner.SetChannel(link.get());
    ASSERT_TRUE(link->Attach(m_owner.Hwnd()));
    link->SetBaudRate(i % 2 ? 115200 : 57600);
    ASSERT_TRUE(link->Open(m_coms[0])) << "cycle " << i << ": " << link->LastError().Text();
    if (i % 10 == 0) {  // now and then, prove the link of this cycle carries bytes
      uint8_t b = uint8_t(i);
      ASSERT_TRUE(peer.Write(&b, 1));
      Bytes out;
      ASSERT_EQ(link->Receive(out, nullptr, 1, 10, FALSE), RxResult::Done) << "cycle " << i;
      ASSERT_EQ(out, Bytes{b});
      link->SendByte(b);
      ASSERT_EQ(peer.Read(1, 5000), Bytes{b});
    }
    EXPECT_TRUE(link->Close());
    // The owner forgets the link before deleting it; a late WM_PORT_NOTIFY then goes nowhere.
    m_owner.SetChannel(nullptr);
    link.reset();
    PumpUntil([] { return false; }, 0);
  };
  cycle(0);  // first use makes the process's lasting objects (thread pool, window classes)
  const DWORD handles = HandleCount();
  const int threads = CountThreadsOfThisProcess();
  ASSERT_GT(handles, 0u);
  ASSERT_GT(threads, 0);
  for (int i = 1; i <= 200; ++i) {
    cycle(i);
    if (HasFatalFailure()) return;
  }
  EXPECT_EQ(HandleCount(), handles);
  // A thread that has ended may stay listed for a moment after its handle signalled.
  int now = CountThreadsOfThisProcess();
  for (int i = 0; i < 100 && now != threads; ++i) {
    Sleep(20);
    now = CountThreadsOfThisProcess();
  }
  EXPECT_EQ(now, threads);
}

}  // namespace
