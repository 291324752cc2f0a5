// Everything of the remote control that reaches the wire, without the port: the 6-byte command
// frame, its check byte, the fixed frames behind the command buttons and the name of a port.
// Platform-free; the Win32 port (comport.h) and the window (SelvaneTrevoltUnit1.h) build on it.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

// One command frame in wire order, no padding. Frames are stored and passed with a sixth byte
// of no meaning: the check byte is computed into a copy at the moment of sending.
struct TRemoteFrame {
  uint8_t SL;
  uint8_t CM0;
  uint8_t CM1;
  uint8_t CM2;
  uint8_t CM3;
  uint8_t Check;
};
static_assert(sizeof(TRemoteFrame) == 6, "a command frame is six bytes on the wire");

constexpr size_t RemoteFrameSize = 6;
constexpr size_t ConnectSequenceSize = 11;

using TWireFrame = std::array<uint8_t, RemoteFrameSize>;

// Sets byte 5 of the 6-byte buffer `frame` to CM0 ^ CM1 ^ CM2 ^ CM3 (bytes 1 to 4). SL (byte 0)
// takes no part.
void ComputeCheckByte(uint8_t* frame);

// The six bytes that leave the program for `frame`: its first five bytes and the computed check
// byte. Whatever `frame.Check` holds is ignored.
TWireFrame FrameToWire(const TRemoteFrame& frame);

// A frame from the selected indexes of the five manual lists (SL, CM0 .. CM3): the low eight
// bits of each, so "no selection" (-1) gives 0xFF. Check is left 0.
TRemoteFrame FrameFromIndexes(const std::array<int, 5>& indexes);

// Byte `index` (0 SL .. 4 CM3) of a frame, read or written; the cycle test steps one of them.
uint8_t FrameByte(const TRemoteFrame& frame, int index);
void SetFrameByte(TRemoteFrame& frame, int index, uint8_t value);

// Sent through the ordinary frame path at Disconnect and at the end of the window; its five
// values are also the start values of the manual lists.
extern const TRemoteFrame DisconnectFrame;

// The command buttons of the window, in the order of the table below.
enum TRemoteCommand {
  cmdSourceAnalogRGB,
  cmdSourceDigitalRGB,
  cmdSourceSVideo,
  cmdSourceHDTV,
  cmdSourceCVBS1,
  cmdSourceCVBS2,
  cmdSourceTuner,
  cmdSourceComponent,
  cmdColor5000K,
  cmdColor6500K,
  cmdColor9300K,
  cmdPowerOn,
  cmdPowerOff,
  cmdResetNVRAM,
  cmdSaveData1,
  cmdSaveData2,
  RemoteCommandCount
};

struct TCommandRow {
  const char* button;   // the window's control name, e.g. "btnSourceTuner"
  const char* caption;  // the button's caption, exactly as the user sees it
  TRemoteFrame frame;   // Check is 0: it is computed when the frame is sent
};

// The fixed frame behind every command button, indexed by TRemoteCommand.
extern const std::array<TCommandRow, RemoteCommandCount> CommandTable;

// The device name for entry `n` of the port list: "COM" and n in decimal. Entries 1 to 9 are
// COM1 to COM9; -1 (no entry selected) gives "COM-1", which opens nothing.
std::string ComPortName(int n);
