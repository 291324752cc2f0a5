/*
 * These functions build the bytes that leave the program. Frames are kept with an unused check
 * byte, and FrameToWire copies the first five bytes into a TWireFrame and fills byte 5 through
 * ComputeCheckByte. FrameByte and SetFrameByte map an index from 0 to 4 onto the named fields, so
 * FrameFromIndexes and the cycle test can step bytes by number.
 */
#include "remote/frames.h"

void ComputeCheckByte(uint8_t* frame) {
  uint8_t check = 0;
  // Starting at 1 skips SL: for Power On (C0 53 23 00 00) the check byte is 0x53 ^ 0x23 = 0x70.
  for (int i = 1; i <= 4; ++i) check ^= frame[i];
  frame[5] = check;
}

TWireFrame FrameToWire(const TRemoteFrame& frame) {
  TWireFrame wire{frame.SL, frame.CM0, frame.CM1, frame.CM2, frame.CM3, 0};
  ComputeCheckByte(wire.data());
  return wire;
}

TRemoteFrame FrameFromIndexes(const std::array<int, 5>& indexes) {
  TRemoteFrame frame{};
  // Masking keeps only the low byte, so -1 becomes 0xFF and 256 becomes 0x00.
  for (int i = 0; i < 5; ++i) SetFrameByte(frame, i, static_cast<uint8_t>(indexes[i] & 0xFF));
  return frame;
}

uint8_t FrameByte(const TRemoteFrame& frame, int index) {
  switch (index) {
    case 0: return frame.SL;
    case 1: return frame.CM0;
    case 2: return frame.CM1;
    case 3: return frame.CM2;
    // Any index outside 0 to 3, negatives included, lands on CM3, and the setter below does the
    // same.
    default: return frame.CM3;
  }
}

void SetFrameByte(TRemoteFrame& frame, int index, uint8_t value) {
  switch (index) {
    case 0: frame.SL = value; break;
    case 1: frame.CM0 = value; break;
    case 2: frame.CM1 = value; break;
    case 3: frame.CM2 = value; break;
    default: frame.CM3 = value; break;
  }
}

// Check stays 0 here; when the frame is sent, FrameToWire computes 0x53 ^ 0x5A = 0x09.
const TRemoteFrame DisconnectFrame{0xC0, 0x53, 0x5A, 0x00, 0x00, 0};

// Two rows break their group's pattern on purpose (the display's firmware defines them so):
// Reset NVRAM uses the sources' CM1 0x16, Save Data 2 the colour temperatures' CM1 0x18.
const std::array<TCommandRow, RemoteCommandCount> CommandTable{{
    {"btnSourceAnalogRGB", "RGB (analog)", {0xC0, 0x53, 0x16, 0x02, 0x00, 0}},
    {"btnSourceDigitalRGB", "RGB (digital)", {0xC0, 0x53, 0x16, 0x03, 0x00, 0}},
    {"btnSourceSVideo", "S-Video", {0xC0, 0x53, 0x16, 0x04, 0x00, 0}},
    {"btnSourceHDTV", "HDTV / SCART 1", {0xC0, 0x53, 0x16, 0x05, 0x00, 0}},
    {"btnSourceCVBS1", "CVBS 1 / Video", {0xC0, 0x53, 0x16, 0x06, 0x00, 0}},
    {"btnSourceCVBS2", "CVBS / SCART 2", {0xC0, 0x53, 0x16, 0x07, 0x00, 0}},
    {"btnSourceTuner", "Tuner", {0xC0, 0x53, 0x16, 0x08, 0x00, 0}},
    {"btnSourceComponent", "Component", {0xC0, 0x53, 0x16, 0x09, 0x00, 0}},
    {"btnColor5000K", "5000K / Warm", {0xC0, 0x53, 0x18, 0x03, 0x00, 0}},
    {"btnColor6500K", "6500K / Normal", {0xC0, 0x53, 0x18, 0x01, 0x00, 0}},
    {"btnColor9300K", "9300K / Cool", {0xC0, 0x53, 0x18, 0x00, 0x00, 0}},
    {"btnPowerOn", "ON", {0xC0, 0x53, 0x23, 0x00, 0x00, 0}},
    {"btnPowerOff", "OFF", {0xC0, 0x53, 0x24, 0x00, 0x00, 0}},
    {"btnResetNVRAM", "Reset NVRAM", {0xC0, 0x53, 0x16, 0x01, 0x00, 0}},
    {"btnSaveData1", "Save Data 1", {0xC0, 0x53, 0x17, 0x00, 0x00, 0}},
    {"btnSaveData2", "Save Data 2", {0xC0, 0x53, 0x18, 0x17, 0x00, 0}},
}};

std::string ComPortName(int n) { return "COM" + std::to_string(n); }
