// Serial path benchmark, run under Wine against a linked pair of virtual COM ports.
//
// 1. Round trip of one byte through the whole receive and send path: the peer writes a byte;
//    the engine's reader thread queues it and posts WM_PORT_NOTIFY; this (owner) thread's
//    message loop dispatches it to OnPortNotify, which fills the receive buffer and sets the data
//    event; Receive returns on the worker thread, which answers with SendByte; the writer thread
//    puts the answer on the line and the peer reads it. Median, 90th and 99th percentile.
// 2. The same round trip with a bare overlapped echo on the port instead of the link, reading as
//    the engine reads: Wine's and the relay's share of the figure above.
// 3. Throughput of SendBytes to a peer that only reads.
//
//   link_bench.exe [trips] [megabytes]     ports from BRX_TEST_COMS ("a,b": COMa <-> COMb)
#include <windows.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

#include "brennix/link/win32/target_link.h"
#include "brennix/link/tests/test_peer.h"

namespace {

double NowMs() {
  static LARGE_INTEGER freq = [] {
    LARGE_INTEGER f;
    QueryPerformanceFrequency(&f);
    return f;
  }();
  LARGE_INTEGER t;
  QueryPerformanceCounter(&t);
  return double(t.QuadPart) * 1000.0 / double(freq.QuadPart);
}

void Report(const char* what, std::vector<double> ms) {
  if (ms.empty()) {
    std::printf("%-34s no samples\n", what);
    return;
  }
  std::sort(ms.begin(), ms.end());
  auto pct = [&](double p) { return ms[std::min(ms.size() - 1, size_t(p * double(ms.size())))]; };
  std::printf("%-34s n=%zu  median %.3f ms  p90 %.3f ms  p99 %.3f ms  max %.3f ms\n", what,
              ms.size(), pct(0.5), pct(0.9), pct(0.99), ms.back());
}

// Peer side of a round trip: write one byte, wait for the answer. Empty on a lost answer.
std::vector<double> PeerTrips(CTestPeer& peer, int trips) {
  std::vector<double> samples;
  samples.reserve(size_t(trips));
  for (int i = 0; i < trips; ++i) {
    uint8_t b = uint8_t(i);
    double t0 = NowMs();
    if (!peer.Write(&b, 1)) break;
    auto got = peer.Read(1, 5000);
    double t1 = NowMs();
    if (got.size() != 1 || got[0] != uint8_t(~b)) {
      std::printf("trip %d: wrong or missing answer\n", i);
      break;
    }
    samples.push_back(t1 - t0);
  }
  return samples;
}

// Runs the owner's message loop until the worker posts WM_QUIT.
void RunMessageLoop() {
  MSG msg;
  while (GetMessageA(&msg, nullptr, 0, 0) > 0) {
    TranslateMessage(&msg);
    DispatchMessageA(&msg);
  }
}

std::vector<double> LinkRoundTrips(int port, int peerPort, int trips) {
  COwnerWindow owner;
  CTargetLink link;
  owner.SetChannel(&link);
  if (!link.Attach(owner.Hwnd())) return {};
  link.SetBaudRate(115200);
  if (!link.Open(port)) {
    std::printf("open COM%d: %s\n", port, link.LastError().Text().c_str());
    return {};
  }
  CTestPeer peer;
  if (!peer.Open(peerPort)) return {};
  DWORD ownerThread = GetCurrentThreadId();
  std::thread worker([&] {
    std::vector<uint8_t> out;
    for (int i = 0; i < trips; ++i) {
      if (link.Receive(out, nullptr, 1, 5, FALSE) != RxResult::Done) break;
      link.SendByte(uint8_t(~out[0]));
    }
  });
  std::vector<double> samples;
  std::thread peerThread([&] {
    samples = PeerTrips(peer, trips);
    PostThreadMessageA(ownerThread, WM_QUIT, 0, 0);
  });
  RunMessageLoop();
  peerThread.join();
  worker.join();
  link.Close();
  owner.SetChannel(nullptr);
  return samples;
}

std::vector<double> BareRoundTrips(int port, int peerPort, int trips) {
  CTestPeer echo, peer;
  if (!echo.Open(port) || !peer.Open(peerPort)) return {};
  std::atomic<bool> done{false};
  std::thread echoThread([&] {
    for (int i = 0; i < trips && !done; ++i) {
      // Reads as the engine does (up to 512 bytes, ending 1 ms after the last byte).
      auto b = echo.ReadSome(512, 5000);
      if (b.size() != 1) break;
      uint8_t a = uint8_t(~b[0]);
      echo.Write(&a, 1);
    }
  });
  auto samples = PeerTrips(peer, trips);
  done = true;
  echoThread.join();
  return samples;
}

void Throughput(int port, int peerPort, size_t bytes) {
  COwnerWindow owner;
  CTargetLink link;
  owner.SetChannel(&link);
  if (!link.Attach(owner.Hwnd()) || !link.Open(port)) return;
  CTestPeer peer;
  if (!peer.Open(peerPort)) return;
  auto data = RandomBytes(bytes, 1);
  size_t received = 0;
  double t0 = NowMs();
  std::thread reader([&] { received = peer.Read(bytes, 60000).size(); });
  for (size_t at = 0; at < bytes; at += 1024) link.SendBytes(data.data() + at, std::min<size_t>(1024, bytes - at));
  reader.join();
  double ms = NowMs() - t0;
  std::printf("%-34s %zu of %zu bytes in %.1f ms: %.2f MB/s\n", "SendBytes to a reading peer",
              received, bytes, ms, double(received) / 1e6 / (ms / 1000.0));
  link.Close();
  owner.SetChannel(nullptr);
}

}  // namespace

int main(int argc, char** argv) {
  auto coms = TestComs();
  if (coms.size() < 2) {
    std::printf("link_bench: BRX_TEST_COMS must name a linked pair (run it through vcom.py)\n");
    return 2;
  }
  int trips = argc > 1 ? std::atoi(argv[1]) : 2000;
  size_t mb = argc > 2 ? size_t(std::atoi(argv[2])) : 4;
  DrainPair(coms[0], coms[1]);
  Report("link round trip (1 byte)", LinkRoundTrips(coms[0], coms[1], trips));
  DrainPair(coms[0], coms[1]);
  Report("bare overlapped echo (1 byte)", BareRoundTrips(coms[0], coms[1], trips));
  DrainPair(coms[0], coms[1]);
  Throughput(coms[0], coms[1], mb << 20);
  return 0;
}
