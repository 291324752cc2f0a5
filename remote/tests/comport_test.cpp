// The port under Wine on a virtual port pair: what OpenComPort configures, and that
// WriteComPort puts exactly the asked bytes on the line or reports failure.
#include "remote/comport.h"

#include <gtest/gtest.h>

#include "remote/tests/win32_test_support.h"

namespace {

using rt::TRecordingCalls;

// The peer reads on TestComs()[1], the other side of the port that OpenComPort(rt::kPortA) opens;
// TearDown closes the port after every test.
class ComPortTest : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_GE(rt::TestComs().size(), 4u) << "run through vcom.py (BRX_TEST_COMS unset)";
    peer = std::make_unique<rt::TPeer>(rt::TestComs()[1]);
    ASSERT_TRUE(peer->IsOpen());
  }
  void TearDown() override { CloseComPort(); }
  std::unique_ptr<rt::TPeer> peer;
};

TEST_F(ComPortTest, OpensSynchronouslyAt19200_8N1WithItsTimeOuts) {
  rt::TRecordingScope rec;
  ASSERT_TRUE(OpenComPort(rt::kPortA));
  ASSERT_NE(hComPort, INVALID_HANDLE_VALUE);
  // Read and write access (C0000000), shared read and write, open existing only, and flags 0: no
  // overlapped I/O, so writes are synchronous.
  const std::string expectedOpen = "CreateFile \\\\.\\COM" + std::to_string(rt::TestComs()[0]) +
                                   " access=C0000000 share=3 disp=3 flags=0 sa=0 tmpl=0";
  EXPECT_EQ(TRecordingCalls::Log(),
            (std::vector<std::string>{expectedOpen, "GetCommState", "SetCommState",
                                      "SetCommTimeouts"}));
  DCB dcb{};
  dcb.DCBlength = sizeof dcb;
  ASSERT_TRUE(GetCommState(hComPort, &dcb));
  EXPECT_EQ(dcb.BaudRate, 19200u);
  EXPECT_EQ(dcb.ByteSize, 8);
  EXPECT_EQ(dcb.Parity, NOPARITY);
  EXPECT_EQ(dcb.StopBits, ONESTOPBIT);
  EXPECT_TRUE(dcb.fBinary);
  COMMTIMEOUTS t{};
  ASSERT_TRUE(GetCommTimeouts(hComPort, &t));
  // Writes have no total timeout (both write fields 0); reads end after 10 ms between bytes or
  // 1000 ms in total.
  EXPECT_EQ(t.ReadIntervalTimeout, 10u);
  EXPECT_EQ(t.ReadTotalTimeoutMultiplier, 0u);
  EXPECT_EQ(t.ReadTotalTimeoutConstant, 1000u);
  EXPECT_EQ(t.WriteTotalTimeoutMultiplier, 0u);
  EXPECT_EQ(t.WriteTotalTimeoutConstant, 0u);
}

TEST_F(ComPortTest, ChangesOnlyTheLineFormatOfTheSystemsSettings) {
  rt::TRecordingScope rec;
  DCB s{};
  s.DCBlength = sizeof s;
  s.BaudRate = 1200;
  s.ByteSize = 7;
  s.Parity = EVENPARITY;
  s.StopBits = TWOSTOPBITS;
  s.fOutxCtsFlow = 1;
  s.fRtsControl = RTS_CONTROL_HANDSHAKE;
  s.fOutX = 1;
  s.XonChar = 0x11;
  s.XoffChar = 0x13;
  s.XonLim = 77;
  s.ErrorChar = 0x3F;
  s.EofChar = 0x1A;
  // The faked GetCommState returns `s`, and the DCB passed to SetCommState must equal it except
  // for baud rate, byte size, parity, stop bits and fBinary, so flow control and the special
  // characters are kept.
  TRecordingCalls::FakeConfig = true;
  TRecordingCalls::FakeState = s;
  ASSERT_TRUE(OpenComPort(rt::kPortA));
  DCB expected = s;
  expected.BaudRate = 19200;
  expected.ByteSize = 8;
  expected.Parity = NOPARITY;
  expected.StopBits = ONESTOPBIT;
  expected.fBinary = 1;
  EXPECT_EQ(0, memcmp(&TRecordingCalls::LastSetState, &expected, sizeof expected));
}

TEST_F(ComPortTest, RefusedSettingsStillLeaveThePortOpenAndAFailedOpenLeavesNone) {
  rt::TRecordingScope rec;
  TRecordingCalls::FailConfig = true;
  // Settings that are refused still leave the port open and report success.
  EXPECT_TRUE(OpenComPort(rt::kPortA));
  EXPECT_NE(hComPort, INVALID_HANDLE_VALUE);
  CloseComPort();
  TRecordingCalls::FailConfig = false;
  TRecordingCalls::FailCreate = true;
  EXPECT_FALSE(OpenComPort(rt::kPortA));
  EXPECT_EQ(hComPort, INVALID_HANDLE_VALUE);
  TRecordingCalls::FailCreate = false;
  // Entries without a port, and "no entry selected".
  EXPECT_FALSE(OpenComPort(9));
  EXPECT_FALSE(OpenComPort(-1));
  EXPECT_EQ(hComPort, INVALID_HANDLE_VALUE);
}

TEST_F(ComPortTest, WritesAreWholeOrReportedAsFailed) {
  struct Case {
    const char* name;
    bool failWrite, failFlush;
    int shortBy;
    bool result;
    std::vector<std::string> calls;
    size_t onWire;
  };
  const Case cases[] = {
      {"all written and flushed", false, false, 0, true, {"WriteFile 6", "FlushFileBuffers"}, 6},
      {"short write, no remainder", false, false, 1, false, {"WriteFile 6"}, 5},
      {"write fails", true, false, 0, false, {"WriteFile 6"}, 0},
      {"flush fails", false, true, 0, false, {"WriteFile 6", "FlushFileBuffers"}, 6},
  };
  ASSERT_TRUE(OpenComPort(rt::kPortA));
  // The caller's check byte 0xFF is ignored: WriteFrame puts the computed one on the line
  // (53^23^00^00 = 70).
  const TRemoteFrame on{0xC0, 0x53, 0x23, 0x00, 0x00, 0xFF};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    rt::TRecordingScope rec;
    TRecordingCalls::FailWrite = c.failWrite;
    TRecordingCalls::FailFlush = c.failFlush;
    TRecordingCalls::ShortBy = c.shortBy;
    EXPECT_EQ(WriteFrame(on), c.result);
    EXPECT_EQ(TRecordingCalls::Log(), c.calls);
    std::vector<uint8_t> wire = peer->Read(c.onWire);
    std::vector<uint8_t> expected{0xC0, 0x53, 0x23, 0x00, 0x00, 0x70};
    expected.resize(c.onWire);
    EXPECT_EQ(rt::Hex(wire), rt::Hex(expected));
    EXPECT_NE(hComPort, INVALID_HANDLE_VALUE) << "a failed write leaves the port open";
  }
  EXPECT_EQ(on.Check, 0xFF) << "the caller's frame is not changed";
}

TEST_F(ComPortTest, NoPortMeansNoSystemCallAndCloseIsIdempotent) {
  rt::TRecordingScope rec;
  // With no port open, neither a write nor a close makes any system call.
  const uint8_t bytes[11] = {};
  EXPECT_FALSE(WriteComPort(bytes, 11));
  EXPECT_FALSE(WriteFrame(DisconnectFrame));
  CloseComPort();
  EXPECT_TRUE(TRecordingCalls::Log().empty());
  ASSERT_TRUE(OpenComPort(rt::kPortA));
  CloseComPort();
  CloseComPort();
  EXPECT_EQ(TRecordingCalls::Log().back(), "CloseHandle");
  // Closing twice closes the handle once, and the handle stays invalid.
  EXPECT_EQ(std::count(TRecordingCalls::Log().begin(), TRecordingCalls::Log().end(), "CloseHandle"), 1);
  EXPECT_EQ(hComPort, INVALID_HANDLE_VALUE);
  EXPECT_TRUE(peer->Drain().empty());
}

}  // namespace
