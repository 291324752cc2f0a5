// What the flash run tests share (flash_run_test, flash_reliability_test): the firmware kits
// they write, the virtual target they run inside (its control port, its JSON log, its flash
// file), and the program's boxes and dialogs as they read them.
//
// Both binaries run inside `vtarget --com=A --control-com=B --save-dir=... --log=L --flash=F
// -- wine <test>.exe`: BRX_VTARGET_COM is the port Brennix opens (-pA), BRX_VTARGET_CTL the
// control port, BRX_VTARGET_LOG and BRX_VTARGET_FLASH the target's log and flash file (Linux
// paths, read through drive Z:).
#pragma once

#include <gtest/gtest.h>
#include <windows.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "brennix/dialog/tests/driver/gui_driver.h"

namespace flashkit {

using Bytes = std::vector<uint8_t>;

constexpr DWORD kWaitMs = 10000;
constexpr DWORD kRunMs = 30000;  // a whole run with its boxes
// Cancel (and closing the window) must bring the dialog back within about a second; the
// deadline leaves room for a loaded machine without hiding a dialog that waits out a time-out.
constexpr DWORD kCancelMs = 2500;
constexpr char kTitle[] = "Quorvel Vistrel SDK Brennix";

// Exit codes of Brennix.exe.
constexpr int kExitOk = 0, kExitResultLine = -1, kExitNotStarted = 3, kExitPort = 4,
              kExitFile = 5, kExitTransfer = 6, kExitCancelled = 7, kExitNoAnswer = 8,
              kExitPortLost = 9;

// Download flags on the wire; 40h is the image builder's mark of extended linear addressing.
constexpr uint8_t kFlashWrite = 0x02, kWrite = 0x04, kReset = 0x08,
                  kVerify = 0x10, kErase = 0x20, kLinear = 0x40;

std::string BrennixExe();

std::string Env(const char* name);  // empty when unset
int EnvInt(const char* name);       // 0 when unset

// A COM port number below the test range (2 to 9) that nothing answers to in this prefix;
// 0 when every one of them opens.
int FreeComPort();

// A Linux path as this Windows program reaches it (drive Z: is the Linux root).
std::string WinPath(const std::string& unixPath);

Bytes ReadWholeFile(const std::string& path);
std::string ReadText(const std::string& path);
void WriteFileBytes(const std::string& path, const std::string& bytes);

std::string Hex2(unsigned v);
// Bytes of a seeded generator, so that no two blocks or files look alike.
Bytes Pattern(size_t n, uint32_t seed);
std::string HexRecord(unsigned address, unsigned type, const Bytes& data);

// One firmware file of a kit: contiguous data at `base`. Every file opens with an extended
// address record, since the file list takes a file's start from its first such record: a
// linear one (04) for a file at 64 KiB or above, which must then begin on a 64 KiB boundary, a
// segment one (02) below, which must begin on a paragraph (16 bytes).
struct Firmware {
  std::string name;  // as the description writes it
  uint32_t base;
  Bytes data;

  bool Linear() const { return base >= 0x10000; }
  // The base value of the extended address record and the offset of the first data byte.
  uint32_t Segment() const { return Linear() ? base >> 16 : base >> 4; }
  uint32_t Offset() const { return Linear() ? base & 0xFFFF : base & 0xF; }

  // An Intel HEX file in records of 16 bytes.
  std::string HexFile() const;
  // The download image the host must send for this file with the description's `flags`: the
  // header, one segment record with its data, the end record (little-endian fields).
  Bytes Image(uint8_t flags) const;
  // The target's line for a Verify of this file against erased flash.
  std::string VerifyErrorOnErased() const;

  void Write(const std::string& folder) const;
};

Firmware MakeFirmware(const std::string& name, uint32_t base, size_t size, uint32_t seed);

// A flash description: [Version] with Class=Firmware and `version` lines, then [DownloadFiles].
std::string Description(const std::vector<std::string>& files,
                        const std::vector<std::string>& version = {},
                        const std::string& classLine = "Class=Firmware");

// ---- What a target logged -------------------------------------------------------------------

// One image as the target logged it.
struct TargetImage {
  int number = 0;
  std::string result;
  std::string flags;  // "0x14"; empty when the image was not decoded (cancelled)
  std::vector<std::pair<uint32_t, uint32_t>> segments;  // load address, length
  int blocks = 0;
  std::string file;  // the saved image, Windows path
  std::string json;
};

std::string JsonText(const std::string& json, const std::string& key);
long long JsonNumber(const std::string& json, const std::string& key, size_t from = 0);
TargetImage ParseImage(const std::string& json);
// The image lines of `logPath` (Linux path) from byte `mark` on.
std::vector<TargetImage> ImagesSince(const std::string& logPath, size_t mark);
// One session (from a host's open to its close, or to a hang-up) of a target under a fault plan.
struct TargetSession {
  int number = 0;
  std::string fault;   // "none", "nak-burst", "refuse-block", "cancel", "silent-handshake", ...
  int images = 0;      // image lines the session logged
  std::string result;  // the last image's result, or "none"
  std::string json;
};
// The session lines of `logPath` from byte `mark` on.
std::vector<TargetSession> SessionsSince(const std::string& logPath, size_t mark);

std::string FlagsText(uint8_t flags);

// The target this binary runs in, configured through its control port.
class CVirtualTarget {
 public:
  int Com() const { return EnvInt("BRX_VTARGET_COM"); }
  std::string Log() const { return Env("BRX_VTARGET_LOG"); }

  // One command line on the control port, one reply line.
  std::string Command(const std::string& command) const;

  // The target's options for the next open of its port: 1024-byte blocks unless `options`
  // says otherwise; a short quiet time, so an EOT or CAN counts at once.
  testing::AssertionResult Configure(const std::string& options = "") const;

  // From "ok images=<n> open=<0|1>".
  int ImageCount() const;
  bool PortOpen() const;

  // Where the log ends now: the images of a run are the lines written after it.
  size_t LogMark() const;
  std::vector<TargetImage> ImagesSince(size_t mark) const;
  // Waits until `count` images were logged after `mark` and returns them (all that were).
  std::vector<TargetImage> WaitForImages(size_t mark, size_t count) const;

  Bytes Flash(uint32_t address, size_t count) const;
};

// ---- The production log ----------------------------------------------------------------------
constexpr int kLogColumns = 16;
// Columns of the production log.
enum Column { kTime, kRecord, kPort, kBaud, kDescription, kFile, kMode, kBytes, kBlocks, kRetries,
              kSeconds, kRate, kResult, kTargetLine, kExitCode, kMessage };
// The log's lines split into fields (quotes honoured). `whole` is false when a line lacks its
// CR LF or has a quote left open.
struct Log {
  std::string header;
  std::vector<std::vector<std::string>> rows;
  std::vector<std::string> lines;
  bool whole = true;
};
Log ReadLog(const std::string& path);
// The rows of `log` whose column equals value.
std::vector<std::vector<std::string>> Rows(const Log& log, Column column, const std::string& value);
// ---- Message boxes and dialogs ----------------------------------------------------------------

// "caption [icon] buttons 1 2: text"
std::string DescribeBox(const std::string& caption, drv::BoxIcon icon, const std::vector<int>& buttons,
                        const std::string& text);
std::string DescribeBox(const drv::CMessageBoxInfo& box);

// The program's dialogs other than its main dialog, shown or not.
std::vector<HWND> OtherDialogs(const drv::CTestProcess& process);

// True when the dialog's thread has come back to a message loop and no other dialog exists:
// a message sent now is answered only from a loop, either the main one (the handler that ended
// the run has returned) or a box's (which exists before its loop runs).
bool SettledWithoutBox(const drv::CTestProcess& process);

// The dialog is idle: enabled, the push button reads `caption`, Close is enabled.
bool Idle(HWND dialog, const std::string& caption);

// Idle with the texts of the run gone and the progress bar at its start.
void ExpectIdleControls(HWND dialog);

// Answers the program's boxes, each with the button `answer` picks for it (given how many
// boxes came before it), until `done` holds (given how many boxes were seen) with no box open,
// or the program ended; a run that goes on past `timeoutMs` fails. Returns the boxes seen,
// described as DescribeBox does.
std::vector<std::string> AnswerEachBox(drv::CTestProcess& process, const std::function<bool(size_t seen)>& done,
                                       const std::function<int(const drv::CMessageBoxInfo& box, size_t index)>& answer,
                                       DWORD timeoutMs);

// Waits for the program to end and expects `exitCode`.
void ExpectExit(drv::CTestProcess& process, int exitCode, DWORD timeoutMs = kWaitMs);
// Clicks Close and expects the program to end with `exitCode`.
void CloseAndExpect(drv::CTestProcess& process, int exitCode);

// A case against the virtual target, in a kit folder of its own: its SetUp checks what it
// needs and then calls StartCase.
class CFlashTest : public testing::Test {
 protected:
  // No shortened link waits, no saved settings, an empty kit folder named with `folderPrefix`,
  // the target configured with its defaults.
  void StartCase(const char* folderPrefix);
  void TearDown() override;

  CVirtualTarget target;
  std::string work;
};

}  // namespace flashkit
