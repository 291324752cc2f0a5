/*
 * Pins the remote's frame encoding. Every CommandTable entry's button name, caption and wire bytes
 * are compared against a documented table. Other tests cover the check byte rule, how five list
 * indexes become frame bytes, and COM port naming. Wire frames are compared as text through Hex,
 * so a mismatch prints the bytes readably.
 */
#include "remote/frames.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Each byte becomes two upper-case hex digits and a blank, and the last blank is dropped. buf's
// four chars hold the two digits, the blank and the terminator.
std::string Hex(const TWireFrame& w) {
  std::string s;
  char buf[4];
  for (uint8_t b : w) {
    snprintf(buf, sizeof buf, "%02X ", b);
    s += buf;
  }
  s.pop_back();
  return s;
}

// The command table as the display documents it: button, caption and the frame on the wire.
struct ExpectedRow {
  const char* button;
  const char* caption;
  const char* wire;
};
// Rows are in CommandTable's order, one per command, so row i is checked against entry i.
const ExpectedRow kExpected[RemoteCommandCount] = {
    {"btnSourceAnalogRGB", "RGB (analog)", "C0 53 16 02 00 47"},
    {"btnSourceDigitalRGB", "RGB (digital)", "C0 53 16 03 00 46"},
    {"btnSourceSVideo", "S-Video", "C0 53 16 04 00 41"},
    {"btnSourceHDTV", "HDTV / SCART 1", "C0 53 16 05 00 40"},
    {"btnSourceCVBS1", "CVBS 1 / Video", "C0 53 16 06 00 43"},
    {"btnSourceCVBS2", "CVBS / SCART 2", "C0 53 16 07 00 42"},
    {"btnSourceTuner", "Tuner", "C0 53 16 08 00 4D"},
    {"btnSourceComponent", "Component", "C0 53 16 09 00 4C"},
    {"btnColor5000K", "5000K / Warm", "C0 53 18 03 00 48"},
    {"btnColor6500K", "6500K / Normal", "C0 53 18 01 00 4A"},
    {"btnColor9300K", "9300K / Cool", "C0 53 18 00 00 4B"},
    {"btnPowerOn", "ON", "C0 53 23 00 00 70"},
    {"btnPowerOff", "OFF", "C0 53 24 00 00 77"},
    {"btnResetNVRAM", "Reset NVRAM", "C0 53 16 01 00 44"},
    {"btnSaveData1", "Save Data 1", "C0 53 17 00 00 44"},
    {"btnSaveData2", "Save Data 2", "C0 53 18 17 00 5C"},
};

TEST(RemoteFrames, EveryCommandLeavesAsDocumented) {
  for (int i = 0; i < RemoteCommandCount; ++i) {
    SCOPED_TRACE(kExpected[i].button);
    EXPECT_STREQ(CommandTable[i].button, kExpected[i].button);
    EXPECT_STREQ(CommandTable[i].caption, kExpected[i].caption);
    EXPECT_EQ(Hex(FrameToWire(CommandTable[i].frame)), kExpected[i].wire);
  }
  EXPECT_EQ(Hex(FrameToWire(DisconnectFrame)), "C0 53 5A 00 00 09");
}

// The expected values are the XOR of bytes 1 to 4, e.g. 53^16^02^00 = 47 and 53^23^00^00 = 70;
// byte 0 and the incoming check byte play no part.
TEST(RemoteFrames, CheckByteCoversCm0ToCm3Only) {
  EXPECT_EQ(FrameToWire({0x00, 0x53, 0x16, 0x02, 0x00, 0})[5], 0x47);
  EXPECT_EQ(FrameToWire({0xC0, 0x53, 0x16, 0x02, 0x00, 0})[5], 0x47);
  // With all four command bytes zero, the check byte is 00 whatever the first byte and the
  // passed-in check value are.
  for (int sl = 0; sl < 256; ++sl) {
    EXPECT_EQ(FrameToWire({uint8_t(sl), 0, 0, 0, 0, 0x33})[5], 0x00) << "SL " << sl;
  }
  // Each of CM0..CM3 flips the check byte on its own.
  for (int pos = 1; pos <= 4; ++pos) {
    uint8_t buf[6] = {0xC0, 0, 0, 0, 0, 0};
    buf[pos] = 0xA5;
    ComputeCheckByte(buf);
    EXPECT_EQ(buf[5], 0xA5) << "byte " << pos;
  }
}

TEST(RemoteFrames, CallersCheckByteIsIgnoredAndKept) {
  const TRemoteFrame on{0xC0, 0x53, 0x23, 0x00, 0x00, 0xFF};
  EXPECT_EQ(Hex(FrameToWire(on)), "C0 53 23 00 00 70");
  EXPECT_EQ(on.Check, 0xFF);
}

// -1 keeps its low eight bits as FF, and the check byte is 00^FF^5A^12 = B7.
TEST(RemoteFrames, FrameFromListIndexesTakesLowEightBits) {
  TRemoteFrame f = FrameFromIndexes({-1, 0, 255, 0x5A, 0x12});
  EXPECT_EQ(Hex(FrameToWire(f)), "FF 00 FF 5A 12 B7");
  for (int i = 0; i < 5; ++i) {
    TRemoteFrame g{};
    SetFrameByte(g, i, uint8_t(0x10 + i));
    EXPECT_EQ(FrameByte(g, i), 0x10 + i);
    EXPECT_EQ(FrameToWire(g)[i], 0x10 + i) << "byte " << i << " lands in wire position " << i;
  }
}

TEST(RemoteFrames, PortNames) {
  EXPECT_EQ(ComPortName(1), "COM1");
  EXPECT_EQ(ComPortName(9), "COM9");
  // ComPortName does not validate the number, so -1 becomes "COM-1".
  EXPECT_EQ(ComPortName(-1), "COM-1");
}

}  // namespace
