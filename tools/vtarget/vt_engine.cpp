/*
 * Simulates the receiving end of a block download loader: SetOption turns option text into
 * TargetOptions, and TargetEngine takes the host's bytes, answers them and logs each image as a
 * JSON line. The caller feeds bytes to Receive with the current time, calls Tick when NextDeadline
 * comes, and collects reply bytes with TakeOutput, log lines with TakeLog and a pending hang-up
 * with TakeHangup. HostOpened and HostClosed bracket a session, which runs on a copy of the
 * configured options with at most one fault laid over it. At the end of an image the collected
 * blocks are decoded and applied to the flash, or in XMODEM mode only logged.
 */
#include "tools/vtarget/vt_engine.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>

#include "tools/vtarget/vt_crc.h"

namespace vt {
namespace {

constexpr uint8_t kSoh = 0x01;
constexpr uint8_t kStx = 0x02;  // XMODEM-1K: a 1024-byte block
constexpr uint8_t kEot = 0x04;
constexpr uint8_t kAck = 0x06;
constexpr uint8_t kNak = 0x15;
constexpr uint8_t kCan = 0x18;
constexpr int64_t kXmodemRepeatUs = 1000000;  // an XMODEM receiver repeats its 'C' every second

// Accepts only a whole decimal number in [min, max], both ends included; errno catches overflow of
// long and *end rejects trailing text, so "12x" fails.
bool ParseLong(const std::string& text, long min, long max, long* out) {
  if (text.empty()) return false;
  char* end = nullptr;
  errno = 0;
  long v = std::strtol(text.c_str(), &end, 10);
  if (errno != 0 || *end != '\0' || v < min || v > max) return false;
  *out = v;
  return true;
}

std::string JsonString(const std::string& s) {
  std::string r = "\"";
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      r += '\\';
      r += char(c);
    } else if (c < 0x20 || c >= 0x7F) {
      char esc[8];
      std::snprintf(esc, sizeof esc, "\\u%04x", c);
      r += esc;
    } else {
      r += char(c);
    }
  }
  return r + "\"";
}

// Texts given on a command line or a control line: \r, \n, \s (space) and \\ are understood.
std::string Unescape(const std::string& s) {
  // A backslash at the very end is kept, and any other escaped character stands for itself, so \t
  // gives t.
  std::string r;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\\' && i + 1 < s.size()) {
      char c = s[++i];
      r += c == 'r' ? '\r' : c == 'n' ? '\n' : c == 's' ? ' ' : c;
    } else {
      r += s[i];
    }
  }
  return r;
}

// Chatter of a loader that talks instead of answering: lower-case letters, digits and blanks
// from a fixed generator, so never a line end (CR, LF, NUL) nor a byte of the protocol (C, D,
// ACK, NAK, CAN), and the same bytes on every run.
void AppendNoise(std::vector<uint8_t>* out, long count) {
  static const char kAlphabet[] = "abcdefghijklmnopqrstuvwxyz0123456789 ";
  uint32_t x = 0x2545F491u;
  out->reserve(out->size() + size_t(count));
  for (long i = 0; i < count; ++i) {
    x = x * 1664525u + 1013904223u;
    // The top 8 bits of the state pick one of the 37 characters; the -1 leaves out the terminating
    // NUL.
    out->push_back(uint8_t(kAlphabet[(x >> 24) % (sizeof kAlphabet - 1)]));
  }
}

// The fault plan's list, picked with equal weight. Each is a change of the options for one
// session.
constexpr const char* kPlanFaults[] = {
    "none", "nak-burst", "refuse-block", "cancel", "silent-handshake", "silent-mid", "hangup"};
// Seven entries, so a pick is the generator's number modulo 7.
constexpr uint64_t kPlanFaultCount = sizeof kPlanFaults / sizeof kPlanFaults[0];

// Sets only the option the fault names; "none" and unknown names change nothing.
void ApplyFault(const std::string& fault, TargetOptions* o) {
  if (fault == "nak-burst") {
    o->nakFirst = 3;
  } else if (fault == "refuse-block") {
    o->nakBlock = 2;
  } else if (fault == "cancel") {
    o->cancelAt = 2;
    o->cancelText = "Target cancelled the download";
  } else if (fault == "silent-handshake") {
    o->noAnnounce = true;
  } else if (fault == "silent-mid") {
    o->silentFrom = 2;
  } else if (fault == "hangup") {
    o->hangupAt = 2;
  }
}

}  // namespace

// Returns false with *error set for an unknown name or a bad value; otherwise the value is stored
// in *o.
bool SetOption(TargetOptions* o, const std::string& name, const std::string& value,
               std::string* error) {
  long n = 0;
  // Parses into n and narrows to int; every caller's bounds fit in an int.
  auto number = [&](long min, long max, int* field) {
    if (!ParseLong(value, min, max, &n)) return false;
    *field = int(n);
    return true;
  };
  // An empty value, "1" or "on" means true, "0" or "off" false; the return says whether the value
  // was one of these.
  auto flag = [&](bool* field) {
    *field = value.empty() || value == "1" || value == "on";
    return *field || value == "0" || value == "off";
  };
  bool ok = true;
  if (name == "block") {
    // The range check comes first, then the two exact sizes, so 512 is in range but refused.
    ok = ParseLong(value, 128, 1024, &n) && (n == 128 || n == 1024);
    if (ok) o->blockSize = int(n);
  } else if (name == "banner") {
    o->banner = Unescape(value);
  } else if (name == "xmodem") {
    ok = flag(&o->xmodem);
  } else if (name == "no-announce") {
    ok = flag(&o->noAnnounce);
  } else if (name == "nak-first") {
    ok = number(0, 1000000, &o->nakFirst);
  } else if (name == "nak-block") {
    ok = number(0, 1 << 30, &o->nakBlock);
  } else if (name == "silent-from") {
    ok = number(0, 1 << 30, &o->silentFrom);
  } else if (name == "cancel-at") {
    ok = number(0, 1 << 30, &o->cancelAt);
  } else if (name == "result-noise") {
    ok = ParseLong(value, 0, 1L << 30, &n);
    if (ok) o->resultNoise = n;
  } else if (name == "cancel-text") {
    o->cancelText = Unescape(value);
  } else if (name == "hangup-at") {
    ok = number(0, 1 << 30, &o->hangupAt);
  } else if (name == "hangup-ms") {
    ok = number(0, 3600000, &o->hangupMs);
  } else if (name == "fault-plan") {
    char* end = nullptr;
    errno = 0;
    // A leading minus is refused, since strtoull would accept it and wrap it to a large number;
    // errno catches overflow.
    unsigned long long s = std::strtoull(value.c_str(), &end, 10);
    ok = !value.empty() && value[0] != '-' && *end == '\0' && errno == 0;
    if (ok) o->faultPlan = s;
  } else if (name == "corrupt") {
    char* end = nullptr;
    double p = std::strtod(value.c_str(), &end);
    // strtod also takes forms like "1e-3"; the range keeps P a probability.
    ok = !value.empty() && *end == '\0' && p >= 0 && p <= 1;
    if (ok) o->corrupt = p;
  } else if (name == "seed") {
    char* end = nullptr;
    unsigned long long s = std::strtoull(value.c_str(), &end, 10);
    ok = !value.empty() && *end == '\0';
    if (ok) o->seed = s;
  } else if (name == "baud") {
    ok = ParseLong(value, 0, 10000000, &n);
    if (ok) o->baud = n;
  } else if (name == "quiet-ms") {
    ok = number(1, 60000, &o->quietMs);
  } else if (name == "announce-delay-ms") {
    ok = number(0, 60000, &o->announceDelayMs);
  } else if (name == "rx-piece") {
    ok = number(0, 65536, &o->rxPiece);
  } else if (name == "reply-delay-us") {
    ok = number(0, 10000000, &o->replyDelayUs);
  } else if (name == "reply-write") {
    // Any value other than these two words is refused.
    ok = value == "byte" || value == "whole";
    if (ok) o->replyWhole = value == "whole";
  } else if (name == "save-dir") {
    o->saveDir = value;
  } else {
    *error = "unknown option '" + name + "'";
    return false;
  }
  if (!ok) *error = "invalid value '" + value + "' for '" + name + "'";
  return ok;
}

const char* OptionHelp() {
  return
      "Target options (also accepted by the control port's \"config\" command as name=value):\n"
      "  --block=128|1024        block size the target asks for: 'C' (128) or 'D' (1024)\n"
      "                          [1024]\n"
      "  --banner=TEXT           text sent before every 'C'/'D' (like boot messages); \\r, \\n,\n"
      "                          \\s (space) and \\\\ are understood, here and in --cancel-text\n"
      "  --xmodem                speak XMODEM-1K with CRC-16/XMODEM instead (SOH/STX blocks,\n"
      "                          'C' repeated every second until the first block); for\n"
      "                          comparisons with sx -k; images are stored, not decoded\n"
      "  --nak-first=N           NAK the first N tries of every block\n"
      "  --nak-block=K           NAK the K-th block of every image on every try\n"
      "  --silent-from=K         from the K-th block on, answer nothing until the next open\n"
      "  --cancel-at=K           answer the K-th block with CAN, then the cancel text, CR, LF\n"
      "  --cancel-text=TEXT      [Target cancelled the download]\n"
      "  --hangup-at=K           at the K-th block of an image, pull the cable: the pty is\n"
      "                          closed (the host's open port hangs up), the image is logged\n"
      "                          as \"hung up\", the --link mapping goes meanwhile, and after\n"
      "                          --hangup-ms a new pty takes over the --link/--com mappings\n"
      "                          [0: off]\n"
      "  --hangup-ms=MS          how long the port stays gone after a hang-up [1000]\n"
      "  --no-announce           never send the banner and 'C'/'D'\n"
      "  --result-noise=N        after the ACK of EOT, send N bytes of noise (lower-case\n"
      "                          letters, digits, blanks: no line end, no protocol byte)\n"
      "                          instead of the result line, then nothing until the next\n"
      "                          open; the image is still applied and logged [0: off]\n"
      "  --fault-plan=SEED       at every open of the port, pick one fault for that session from\n"
      "                          none, nak-burst (nak-first=3), refuse-block (nak-block=2),\n"
      "                          cancel (cancel-at=2), silent-handshake (no-announce),\n"
      "                          silent-mid (silent-from=2), hangup (hangup-at=2), with equal\n"
      "                          weight from a generator seeded with SEED, on top of the other\n"
      "                          options; one JSON line per session [0: off]\n"
      "  --corrupt=P             corrupt each host-to-target byte with probability P (0..1)\n"
      "  --seed=S                seed of the corruption generator [1]\n"
      "  --baud=N                pace both directions as an 8N1 line of N baud would\n"
      "                          (10 bit times per byte); 0 leaves the pty unpaced [0]\n"
      "  --quiet-ms=MS           quiet line that confirms an EOT or CAN from the host and ends\n"
      "                          the purge after a broken block, before the NAK [20]\n"
      "  --announce-delay-ms=MS  from the host's open of the port to the 'C'/'D' [50]\n"
      "  --save-dir=DIR          write every received image to DIR/image-<n>.bin\n"
      "Far-end styles (how the loader reads and answers; defaults as before):\n"
      "  --rx-piece=N            hand the host's bytes to the loader N at a time, each piece\n"
      "                          when its last byte would have arrived (a UART FIFO of N\n"
      "                          bytes); 0: each read of the pty whole [0]\n"
      "  --reply-delay-us=US     answer US microseconds after the bytes that caused the\n"
      "                          answer arrived (a loader that programs before it answers) [0]\n"
      "  --reply-write=byte|whole  byte: each reply byte reaches the pty when it would have\n"
      "                          reached the host; whole: a reply (ACK alone, or ACK with the\n"
      "                          result line and the next announcement) reaches it in one\n"
      "                          write when its last byte would have [byte]\n";
}

// configured_ keeps the options as given, options_ those of the current session; the plan
// generator starts from the fault-plan seed, so one seed always gives the same sequence of faults.
TargetEngine::TargetEngine(const TargetOptions& options, FlashMemory* flash)
    : configured_(options), options_(options), flash_(flash), planRng_(options.faultPlan) {}

void TargetEngine::Configure(const TargetOptions& options) {
  configured_ = options;
  options_ = options;
  // Inside an open session its fault is laid over the new options again, so reconfiguring does not
  // lift it.
  if (sessionOpen_) ApplyFault(sessionFault_, &options_);
  // Like a target restarted with these options: a test that sets a plan gets its sequence from
  // the first pick on.
  planRng_.seed(options.faultPlan);
  // Clears silence and any pending announcement and drops a half-received image; no announcement
  // follows until the next open.
  silent_ = false;
  announceAt_ = -1;
  ResetImage();
}

// Back to waiting for a block header with nothing collected; expected_ restarts at 1, so each
// image's first block must carry number 1.
void TargetEngine::ResetImage() {
  state_ = State::kIdle;
  quietAt_ = -1;
  block_.clear();
  data_.clear();
  expected_ = 1;
  blocksAccepted_ = 0;
  triesThisBlock_ = 0;
  retries_ = 0;
  firstByteUs_ = -1;
  blockSizeSeen_ = 0;
  turnarounds_.clear();
}

void TargetEngine::HostOpened(int64_t nowUs) {
  // A second open without a close still ends the earlier session, so its JSON line is written.
  if (sessionOpen_) EndSession();
  ++sessionCount_;
  sessionOpen_ = true;
  sessionPlanned_ = configured_.faultPlan != 0;
  // With a plan each open takes the generator's next number; without one the fault is "none" and
  // EndSession writes no line.
  sessionFault_ = sessionPlanned_ ? kPlanFaults[planRng_() % kPlanFaultCount] : "none";
  sessionImages_ = 0;
  sessionResult_ = "none";
  // Every session starts again from configured_, so a fault never carries over.
  options_ = configured_;
  ApplyFault(sessionFault_, &options_);
  hostOpen_ = true;
  silent_ = false;
  ResetImage();
  // The announcement is due announceDelayMs after the open, e.g. 50 ms gives nowUs + 50000; Tick
  // sends it.
  announceAt_ = nowUs + int64_t(options_.announceDelayMs) * 1000;
}

// silent_ is left as it is here; HostOpened clears it.
void TargetEngine::HostClosed() {
  if (sessionOpen_) EndSession();
  hostOpen_ = false;
  announceAt_ = -1;
  ResetImage();
}

void TargetEngine::EndSession() {
  sessionOpen_ = false;
  // The next session starts from the options as configured; a fault lasts one session.
  options_ = configured_;
  // Only planned sessions get a line, with the number of images and the last image's result.
  if (!sessionPlanned_) return;
  log_.push_back("{\"session\":" + std::to_string(sessionCount_) + ",\"fault\":" +
                 JsonString(sessionFault_) + ",\"images\":" + std::to_string(sessionImages_) +
                 ",\"result\":" + JsonString(sessionResult_) + "}");
}

// Hands over the pending hang-up time once, then -1, so the caller acts on each hang-up a single
// time.
int TargetEngine::TakeHangup() {
  int ms = hangupMs_;
  hangupMs_ = -1;
  return ms;
}

void TargetEngine::Emit(const std::string& text) { out_.insert(out_.end(), text.begin(), text.end()); }

// Banner first, then one request byte: 'C' for XMODEM or 128-byte blocks, 'D' for 1024.
void TargetEngine::Announce() {
  if (options_.noAnnounce) return;
  Emit(options_.banner);
  Emit(options_.xmodem ? uint8_t('C') : uint8_t(options_.blockSize == 128 ? 'C' : 'D'));
}

// Every NAK counts as a retry in the image's log line.
void TargetEngine::Nak() {
  ++retries_;
  Emit(kNak);
}

void TargetEngine::Receive(const uint8_t* data, size_t count, int64_t nowUs) {
  // While silent every byte is dropped, until HostOpened or Configure clears silent_.
  if (silent_) return;
  for (size_t i = 0; i < count; ++i) {
    uint8_t b = data[i];
    lastByteUs_ = nowUs;
    switch (state_) {
      case State::kIdle:
        // SOH opens a block; STX does so only in XMODEM mode, where it means 1024 bytes.
        if (b == kSoh || (options_.xmodem && b == kStx)) {
          if (firstByteUs_ < 0) firstByteUs_ = nowUs;
          // A block header stops the XMODEM receiver's repeated 'C'.
          if (options_.xmodem) announceAt_ = -1;
          // blockNeed_ counts the bytes after the header: number, complement, payload and two CRC
          // bytes, e.g. 128 + 4 = 132.
          blockData_ = options_.xmodem ? (b == kStx ? 1024 : 128) : size_t(options_.blockSize);
          blockNeed_ = blockData_ + 4;
          block_.clear();
          state_ = State::kBlock;
        } else if (b == kEot) {
          state_ = State::kEotWait;
          quietAt_ = nowUs + int64_t(options_.quietMs) * 1000;
        } else if (b == kCan) {
          state_ = State::kCanWait;
          quietAt_ = nowUs + int64_t(options_.quietMs) * 1000;
        } else {
          // Any other byte between blocks starts a purge that ends in a NAK once the line has been
          // quiet for quietMs.
          state_ = State::kPurge;
          quietAt_ = nowUs + int64_t(options_.quietMs) * 1000;
        }
        break;
      case State::kBlock:
        block_.push_back(b);
        if (block_.size() == blockNeed_) {
          state_ = State::kIdle;
          OnBlock(nowUs);
          // After a hang-up or silent-from the rest of this read is dropped.
          if (silent_) return;
        }
        break;
      case State::kPurge:
      case State::kEotWait:
      case State::kCanWait:
        // More bytes right after an EOT or CAN mean it was a corrupted block header: purge.
        state_ = State::kPurge;
        // Each further byte moves the quiet deadline on, so a purge lasts until the host stops
        // sending.
        quietAt_ = nowUs + int64_t(options_.quietMs) * 1000;
        break;
    }
  }
}

void TargetEngine::OnBlock(int64_t nowUs) {
  // ordinal is the position of the next block to accept, so the fault options count positions, not
  // tries; hang-up and silent-from act before the block is even checked.
  int ordinal = blocksAccepted_ + 1;
  if (options_.hangupAt == ordinal) {
    // The cable comes out as the block arrives: no answer, and nothing more from this session.
    LogImage("hung up", false, nullptr, data_.size(), nowUs);
    // hangupMs_ waits for TakeHangup; HostClosed writes the session's line before silent_ is set.
    hangupMs_ = options_.hangupMs;
    HostClosed();
    silent_ = true;
    return;
  }
  if (options_.silentFrom > 0 && ordinal >= options_.silentFrom) {
    silent_ = true;
    announceAt_ = -1;
    return;
  }
  // block_[0] is the block number, block_[1] its complement, then payload and CRC.
  uint8_t k = block_[0];
  const uint8_t* payload = block_.data() + 2;
  bool crcOk;
  if (options_.xmodem) {
    uint16_t crc = Crc16Xmodem(payload, blockData_);
    crcOk = block_[2 + blockData_] == (crc >> 8) && block_[3 + blockData_] == (crc & 0xFF);
  } else {
    uint16_t crc = Crc16Modbus(payload, blockData_);
    crcOk = block_[2 + blockData_] == (crc & 0xFF) && block_[3 + blockData_] == (crc >> 8);
  }
  // Number and complement must add to FFh, e.g. 3 and FCh; a bad block is NAKed and counts as a
  // try only when it carries the expected number.
  if (uint8_t(k + block_[1]) != 0xFF || !crcOk) {
    if (k == expected_) ++triesThisBlock_;
    Nak();
    return;
  }
  if (k == expected_) {
    ++triesThisBlock_;
    // cancel-at answers a valid expected block with CAN and the text, logs the image and announces
    // again on the same port.
    if (options_.cancelAt == ordinal) {
      Emit(kCan);
      Emit(options_.cancelText + "\r\n");
      LogImage("cancelled by the target: " + options_.cancelText, false, nullptr, data_.size(), nowUs);
      ResetImage();
      Announce();
      return;
    }
    // nak-first N refuses tries 1 to N of each block, e.g. N=3 accepts the fourth; nak-block
    // refuses that position on every try, so the image never gets past it.
    if (options_.nakBlock == ordinal || triesThisBlock_ <= options_.nakFirst) {
      Nak();
      return;
    }
    // Only a valid expected block that no fault refuses is kept; the try count restarts for the
    // next block.
    data_.insert(data_.end(), payload, payload + blockData_);
    blockSizeSeen_ = int(blockData_);
    ++expected_;
    ++blocksAccepted_;
    triesThisBlock_ = 0;
    Emit(kAck);
  } else if (blocksAccepted_ > 0 && uint8_t(k + 1) == expected_) {
    // The host missed our ACK and sent the block again: acknowledge, keep the first copy.
    Emit(kAck);
  } else {
    // Any other number, including a repeat before anything was accepted, is NAKed.
    Nak();
  }
}

void TargetEngine::FinishImage(int64_t nowUs) {
  // The EOT is acknowledged before the image is judged.
  Emit(kAck);
  if (options_.xmodem) {
    LogImage("received", true, nullptr, data_.size(), nowUs);
    ResetImage();
    // The XMODEM receiver asks again a second later while the host's port is open.
    if (hostOpen_) announceAt_ = nowUs + kXmodemRepeatUs;
    return;
  }
  DecodedImage image;
  std::string error;
  // One less than the block size seen, e.g. 1023 for 1024-byte blocks, or 0 when no block was
  // accepted.
  size_t maxPadding = blockSizeSeen_ > 0 ? size_t(blockSizeSeen_ - 1) : 0;
  std::string result;
  bool decoded = DecodeImage(data_, maxPadding, &image, &error);
  if (decoded) {
    result = ApplyImage(*flash_, image, data_);
  } else {
    result = error;
  }
  // ok only when the text contains "success", whether it came from ApplyImage or from a decoding
  // error.
  bool ok = result.find("success") != std::string::npos;
  LogImage(result, ok, decoded ? &image : nullptr, decoded ? image.size : data_.size(), nowUs);
  if (options_.resultNoise > 0) {
    // Where the host waits for the result line, a loader that chatters and never ends a line.
    AppendNoise(&out_, options_.resultNoise);
    ResetImage();
    silent_ = true;
    announceAt_ = -1;
    return;
  }
  // ACK, result line and the next announcement are queued in that order.
  Emit(result + "\r\n");
  ResetImage();
  Announce();
}

void TargetEngine::LogImage(const std::string& result, bool ok, const DecodedImage* image,
                            size_t imageSize, int64_t nowUs) {
  // Every logged image takes the next number, hung-up and cancelled ones too, so the third line's
  // file is image-3.bin.
  ++imageCount_;
  std::string savedAs;
  if (!options_.saveDir.empty()) {
    savedAs = options_.saveDir + "/image-" + std::to_string(imageCount_) + ".bin";
    std::ofstream f(savedAs, std::ios::binary | std::ios::trunc);
    // Writes imageSize bytes from data_.
    f.write(reinterpret_cast<const char*>(data_.data()), std::streamsize(imageSize));
    // A failed write puts "(cannot write …)" in the file field instead of the path.
    if (!f) savedAs = "(cannot write " + savedAs + ")";
  }
  char num[64];
  std::string j = "{\"image\":" + std::to_string(imageCount_);
  j += ",\"mode\":";
  j += options_.xmodem ? "\"xmodem\"" : "\"serial\"";
  j += ",\"result\":" + JsonString(result);
  j += ",\"ok\":";
  j += ok ? "true" : "false";
  if (image) {
    std::snprintf(num, sizeof num, "\"0x%02X\"", image->flags);
    j += ",\"flags\":" + std::string(num);
    j += ",\"linear\":";
    j += (image->flags & kFlagLinear) ? "true" : "false";
    std::snprintf(num, sizeof num, "\"%04X:%04X\"", image->startCs, image->startIp);
    j += ",\"start\":" + std::string(num);
    j += ",\"segments\":[";
    for (size_t i = 0; i < image->segments.size(); ++i) {
      const ImageSegment& s = image->segments[i];
      std::snprintf(num, sizeof num, "\"%04X:%04X\"", s.segment, s.offset);
      j += (i ? ",{" : "{") + std::string("\"at\":") + num;
      std::snprintf(num, sizeof num, "\"0x%08llX\"", (unsigned long long)s.address);
      j += ",\"address\":" + std::string(num) + ",\"length\":" + std::to_string(s.length) + "}";
    }
    j += "]";
  }
  j += ",\"size\":" + std::to_string(imageSize);
  j += ",\"block_size\":" + std::to_string(blockSizeSeen_);
  j += ",\"blocks\":" + std::to_string(blocksAccepted_);
  j += ",\"retries\":" + std::to_string(retries_);
  // From the image's first block header to now; 0 when none came.
  double seconds = firstByteUs_ < 0 ? 0.0 : double(nowUs - firstByteUs_) / 1e6;
  std::snprintf(num, sizeof num, "%.3f", seconds);
  j += ",\"seconds\":" + std::string(num);
  if (!turnarounds_.empty()) {
    std::vector<int64_t> t = turnarounds_;
    std::sort(t.begin(), t.end());
    // Sorted, the median is element size/2 and p99 element size*99/100 capped at the last, e.g. 10
    // values give indexes 5 and 9, 200 give 100 and 198.
    j += ",\"turnaround_us\":{\"median\":" + std::to_string(t[t.size() / 2]) +
         ",\"p99\":" + std::to_string(t[std::min(t.size() - 1, t.size() * 99 / 100)]) +
         ",\"max\":" + std::to_string(t.back()) + "}";
  }
  if (!savedAs.empty()) j += ",\"file\":" + JsonString(savedAs);
  if (sessionOpen_ && sessionPlanned_)
    j += ",\"session\":" + std::to_string(sessionCount_) + ",\"fault\":" + JsonString(sessionFault_);
  j += "}";
  // Each image in a session updates that session's count and last result.
  if (sessionOpen_) {
    ++sessionImages_;
    sessionResult_ = result;
  }
  log_.push_back(j);
}

void TargetEngine::Tick(int64_t nowUs) {
  // No announcement while silent, matching NextDeadline.
  if (announceAt_ >= 0 && nowUs >= announceAt_ && !silent_) {
    Announce();
    // The XMODEM receiver repeats its request until a block arrives; ours announces once.
    announceAt_ = options_.xmodem ? nowUs + kXmodemRepeatUs : -1;
  }
  if (quietAt_ >= 0 && nowUs >= quietAt_) {
    quietAt_ = -1;
    // The state goes back to idle before acting, so each branch leaves the engine ready for a new
    // block header.
    State s = state_;
    state_ = State::kIdle;
    if (s == State::kPurge) {
      // The purged bytes were a try of the expected block.
      ++triesThisBlock_;
      Nak();
    } else if (s == State::kEotWait) {
      FinishImage(nowUs);
    } else if (s == State::kCanWait) {
      LogImage("cancelled by the host", false, nullptr, data_.size(), nowUs);
      // Like a loader that restarts: ready for the next image on the same open port.
      ResetImage();
      Announce();
    }
  }
}

// The earlier of the announcement and quiet deadlines, or -1 when neither is pending; the
// announcement is left out while silent, as in Tick.
int64_t TargetEngine::NextDeadline() const {
  int64_t d = -1;
  if (announceAt_ >= 0 && !silent_) d = announceAt_;
  if (quietAt_ >= 0 && (d < 0 || quietAt_ < d)) d = quietAt_;
  return d;
}

// The swap hands over the queued bytes and leaves the queue empty.
std::vector<uint8_t> TargetEngine::TakeOutput() {
  std::vector<uint8_t> r;
  r.swap(out_);
  return r;
}

// The same for log lines.
std::vector<std::string> TargetEngine::TakeLog() {
  std::vector<std::string> r;
  r.swap(log_);
  return r;
}

}  // namespace vt
