// The virtual target's boot loader: a byte-in, byte-out state machine with timers, free of any
// I/O so that tests can drive it directly. The program around it (vt_main.cpp) feeds it the
// bytes of the pseudo-terminal, tells it when the host opens or closes the port, calls Tick at
// NextDeadline and writes TakeOutput to the line. Single-threaded: all calls from one thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "tools/vtarget/vt_flash.h"
#include "tools/vtarget/vt_image.h"

namespace vt {

struct TargetOptions {
  int blockSize = 1024;            // 128 announces 'C', 1024 announces 'D'
  std::string banner;              // text sent before every announcement (e.g. boot messages)
  bool xmodem = false;             // speak plain XMODEM-1K/CRC instead (for comparisons with sx)
  int nakFirst = 0;                // NAK the first N tries of every block
  int nakBlock = 0;                // NAK the K-th block of an image on every try (0: off)
  int silentFrom = 0;              // from the K-th block on, answer nothing until the next open
  int cancelAt = 0;                // answer the K-th block with CAN and cancelText (0: off)
  std::string cancelText = "Target cancelled the download";
  int hangupAt = 0;                // at the K-th block, pull the cable: see TakeHangup (0: off)
  int hangupMs = 1000;             // how long the port stays gone after a hang-up
  bool noAnnounce = false;         // never send the banner and 'C'/'D'
  long resultNoise = 0;            // bytes of noise in place of the result line (0: off)
  uint64_t faultPlan = 0;          // seed of the per-session fault picks (0: no plan)
  double corrupt = 0;              // probability that a host-to-target byte is corrupted
  uint64_t seed = 1;               // seed of the corruption generator
  long baud = 0;                   // pace both directions as a line of this rate (0: unpaced)
  int quietMs = 20;                // quiet line that confirms an EOT or CAN, or ends a purge
  int announceDelayMs = 50;        // from the host's open to the announcement
  // How the far end reads and answers, for measuring the host's turnaround against loaders
  // that differ there (applied by the program around the engine, vt_main.cpp):
  int rxPiece = 0;                 // hand host bytes over N at a time (0: each read whole)
  int replyDelayUs = 0;            // answer this long after the bytes that caused the answer
  bool replyWhole = false;         // a reply goes out in one write, not byte by byte
  std::string saveDir;             // where each received image is written (empty: nowhere)
};

// Sets one option by its command-line name (without "--"), e.g. ("nak-block", "3"). Returns
// false with *error when the name is unknown or the value is invalid.
bool SetOption(TargetOptions* options, const std::string& name, const std::string& value,
               std::string* error);

// The option names, their values and meanings, for --help.
const char* OptionHelp();

class TargetEngine {
 public:
  // `flash` stays owned by the caller and must outlive the engine.
  TargetEngine(const TargetOptions& options, FlashMemory* flash);

  // Replaces the options and forgets any transfer in progress (counters of images and sessions
  // stay). Restarts the fault plan's sequence; a session already open keeps its fault.
  void Configure(const TargetOptions& options);
  // The options as configured, and as they apply to the current session (with its fault).
  const TargetOptions& Options() const { return configured_; }
  const TargetOptions& SessionOptions() const { return options_; }

  // The host opened the port: a new session; announce after announceDelayMs. Under a fault
  // plan, this is where the session's fault is picked.
  void HostOpened(int64_t nowUs);
  // The host closed the port: drop any half-received image; stay quiet.
  void HostClosed();
  // Bytes from the host, in order, as the line delivers them.
  void Receive(const uint8_t* data, size_t count, int64_t nowUs);
  // Runs whatever timer is due at nowUs.
  void Tick(int64_t nowUs);
  // Time of the next timer in microseconds, or -1 when none is armed.
  int64_t NextDeadline() const;
  // Bytes for the host since the last call, in order.
  std::vector<uint8_t> TakeOutput();
  // One JSON object per image (received, failed or cancelled) since the last call, no newline.
  std::vector<std::string> TakeLog();

  int ImagesReceived() const { return imageCount_; }
  // Blocks of the image in progress taken so far (0 between images): a host that sent block k
  // has read the announcement, whether or not the (delayed) answer has left yet.
  int BlocksOfImage() const { return blocksAccepted_; }
  // Host opens so far, and the fault of the current (or last) one: "none" without a plan.
  int Sessions() const { return sessionCount_; }
  const std::string& SessionFault() const { return sessionFault_; }

  // Once per hang-up (--hangup-at): the milliseconds the program must keep the port gone, or
  // -1. By then the engine has logged the image and behaves as if the host had closed the port;
  // cutting the line and bringing it back is the program's part.
  int TakeHangup();

  // The program measured one host turnaround (from our ACK leaving for the line to the next
  // bytes from the host, in us); the image's log line reports their median, p99 and maximum.
  void NoteTurnaround(int64_t us) { turnarounds_.push_back(us); }

 private:
  enum class State { kIdle, kBlock, kPurge, kEotWait, kCanWait };

  void ResetImage();
  void Announce();
  void Emit(const std::string& text);
  void Emit(uint8_t byte) { out_.push_back(byte); }
  void Nak();
  void OnBlock(int64_t nowUs);
  void FinishImage(int64_t nowUs);
  void LogImage(const std::string& result, bool ok, const DecodedImage* image, size_t imageSize,
                int64_t nowUs);
  void EndSession();

  TargetOptions configured_;
  TargetOptions options_;  // configured_ plus the session's fault
  FlashMemory* flash_;
  std::vector<uint8_t> out_;
  std::vector<std::string> log_;

  State state_ = State::kIdle;
  bool hostOpen_ = false;
  bool silent_ = false;
  int64_t announceAt_ = -1;
  int64_t quietAt_ = -1;     // kPurge, kEotWait, kCanWait: when the line counts as quiet
  int64_t lastByteUs_ = 0;

  // Block being collected: number, complement, data, check value.
  std::vector<uint8_t> block_;
  size_t blockNeed_ = 0;
  size_t blockData_ = 0;

  // Image being received.
  std::vector<uint8_t> data_;
  uint8_t expected_ = 1;
  int blocksAccepted_ = 0;
  int triesThisBlock_ = 0;
  int retries_ = 0;
  int64_t firstByteUs_ = -1;
  int blockSizeSeen_ = 0;
  std::vector<int64_t> turnarounds_;  // of the current image, see NoteTurnaround
  int imageCount_ = 0;
  int hangupMs_ = -1;  // a hang-up the program has not taken yet

  // Sessions: one per host open. The plan's line at the end of each needs its images and the
  // last result.
  std::mt19937_64 planRng_;
  int sessionCount_ = 0;
  bool sessionOpen_ = false;
  bool sessionPlanned_ = false;  // picked from a plan, so it gets a session line
  std::string sessionFault_ = "none";
  int sessionImages_ = 0;
  std::string sessionResult_;
};

}  // namespace vt
