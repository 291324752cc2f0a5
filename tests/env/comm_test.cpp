// A Windows program under Wine opens a mapped COM port with FILE_FLAG_OVERLAPPED and talks,
// byte-exact, with a peer on the linked port (opened here synchronously, as a second program
// would). Proves the prefix, the relay and the overlapped serial path the port engine uses.
#include <gtest/gtest.h>
#include <windows.h>

#include <cstdint>
#include <cstdlib>
#include <random>
#include <sstream>
#include <string>
#include <vector>

namespace {

std::vector<int> TestComs() {
  std::vector<int> v;
  const char* s = std::getenv("BRX_TEST_COMS");
  if (!s) return v;
  std::stringstream in(s);
  std::string item;
  while (std::getline(in, item, ',')) v.push_back(std::atoi(item.c_str()));
  return v;
}

HANDLE OpenCom(int n, DWORD flags) {
  std::string name = "\\\\.\\COM" + std::to_string(n);
  HANDLE h = CreateFileA(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                         flags, nullptr);
  if (h != INVALID_HANDLE_VALUE) {
    DCB dcb{};
    dcb.DCBlength = sizeof dcb;
    GetCommState(h, &dcb);
    dcb.BaudRate = 115200;
    dcb.ByteSize = 8;
    dcb.Parity = NOPARITY;
    dcb.StopBits = ONESTOPBIT;
    dcb.fBinary = TRUE;
    SetCommState(h, &dcb);
  }
  return h;
}

struct Handle {
  HANDLE h;
  ~Handle() {
    if (h != INVALID_HANDLE_VALUE && h != nullptr) CloseHandle(h);
  }
};

std::vector<uint8_t> RandomBytes(size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::vector<uint8_t> v(n);
  for (auto& b : v) b = static_cast<uint8_t>(gen());
  return v;
}

TEST(WineComm, OverlappedPortTalksToPeerByteExact) {
  auto coms = TestComs();
  ASSERT_GE(coms.size(), 2u) << "run through vcom.py (BRX_TEST_COMS unset)";
  Handle port{OpenCom(coms[0], FILE_FLAG_OVERLAPPED)};
  ASSERT_NE(port.h, INVALID_HANDLE_VALUE) << "open COM" << coms[0] << ": " << GetLastError();
  Handle peer{OpenCom(coms[1], 0)};
  ASSERT_NE(peer.h, INVALID_HANDLE_VALUE) << "open COM" << coms[1] << ": " << GetLastError();

  // A pending read with these time-outs waits for data instead of returning empty.
  COMMTIMEOUTS overlappedTimeouts{1, 0, 0, 0, 0};
  ASSERT_TRUE(SetCommTimeouts(port.h, &overlappedTimeouts));
  COMMTIMEOUTS peerTimeouts{0, 0, 2000, 0, 2000};
  ASSERT_TRUE(SetCommTimeouts(peer.h, &peerTimeouts));

  Handle ev{CreateEventA(nullptr, TRUE, FALSE, nullptr)};

  // Port to peer: one overlapped write, the peer reads until it has everything.
  auto out = RandomBytes(4096, 7);
  OVERLAPPED ow{};
  ow.hEvent = ev.h;
  DWORD written = 0;
  if (!WriteFile(port.h, out.data(), DWORD(out.size()), &written, &ow)) {
    ASSERT_EQ(GetLastError(), DWORD(ERROR_IO_PENDING));
    ASSERT_TRUE(GetOverlappedResult(port.h, &ow, &written, TRUE));
  } else {
    ASSERT_TRUE(GetOverlappedResult(port.h, &ow, &written, TRUE));
  }
  EXPECT_EQ(written, out.size());
  std::vector<uint8_t> atPeer;
  while (atPeer.size() < out.size()) {
    uint8_t buf[1024];
    DWORD n = 0;
    if (!ReadFile(peer.h, buf, sizeof buf, &n, nullptr) && GetLastError() != ERROR_TIMEOUT) break;
    if (n == 0) break;
    atPeer.insert(atPeer.end(), buf, buf + n);
  }
  EXPECT_EQ(atPeer, out);

  // Peer to port: the overlapped reads collect what the peer wrote, including every byte value.
  std::vector<uint8_t> back(256);
  for (int i = 0; i < 256; ++i) back[i] = uint8_t(255 - i);
  DWORD peerWritten = 0;
  ASSERT_TRUE(WriteFile(peer.h, back.data(), DWORD(back.size()), &peerWritten, nullptr));
  EXPECT_EQ(peerWritten, back.size());
  std::vector<uint8_t> atPort;
  DWORD start = GetTickCount();
  while (atPort.size() < back.size() && GetTickCount() - start < 5000) {
    uint8_t buf[512];
    OVERLAPPED orx{};
    orx.hEvent = ev.h;
    ResetEvent(ev.h);
    DWORD n = 0;
    if (!ReadFile(port.h, buf, sizeof buf, &n, &orx)) {
      ASSERT_EQ(GetLastError(), DWORD(ERROR_IO_PENDING));
      if (WaitForSingleObject(ev.h, 5000) != WAIT_OBJECT_0) {
        CancelIo(port.h);
        break;
      }
      GetOverlappedResult(port.h, &orx, &n, FALSE);
    }
    atPort.insert(atPort.end(), buf, buf + n);
  }
  EXPECT_EQ(atPort, back);
}

}  // namespace
