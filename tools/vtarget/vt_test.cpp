// The virtual target's boot loader, driven by an in-test host: first the engine directly (bytes
// in, bytes out, virtual time), then the real program on a pseudo-terminal.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "tools/vtarget/vt_crc.h"
#include "tools/vtarget/vt_engine.h"
#include "tools/vtarget/vt_flash.h"
#include "tools/vtarget/vt_image.h"

namespace {

using Bytes = std::vector<uint8_t>;
// The ASCII control bytes exchanged with the target: ACK and NAK answer a block, CAN cancels a
// download, and EOT ends an image.
constexpr uint8_t ACK = 0x06, NAK = 0x15, CAN = 0x18, EOT = 0x04;

// Copies the characters byte for byte, so text the target sends, such as a result line, can be
// compared with raw output.
Bytes Str(const std::string& s) { return Bytes(s.begin(), s.end()); }

// Host side of the framing, written from the wire layout: 01h, k, 255-k, B bytes padded with
// 00h, CRC-16/MODBUS low byte then high byte.
Bytes Block(uint8_t k, const Bytes& data, size_t at, size_t blockSize) {
  // Header of a block: start byte, block number k, then its ones' complement, so k=1 gives 01 01
  // FE and the target can check the number.
  Bytes b = {0x01, k, uint8_t(255 - k)};
  // The payload is always blockSize bytes. Past the image's end the bytes stay zero, so the third
  // 128-byte block of a 277-byte image carries 21 image bytes and 107 zeros.
  Bytes payload(blockSize, 0);
  for (size_t i = 0; i < blockSize && at + i < data.size(); ++i) payload[i] = data[at + i];
  // The check value covers only the padded payload, not the three header bytes.
  uint16_t crc = vt::Crc16Modbus(payload.data(), payload.size());
  b.insert(b.end(), payload.begin(), payload.end());
  // The low byte goes first; the test below expects 26h then E2h for a block holding "ABC".
  b.push_back(uint8_t(crc & 0xFF));
  b.push_back(uint8_t(crc >> 8));
  return b;
}

// A download image: header, one segment per (segment, offset, data), end record.
struct Seg {
  // In the default addressing, a segment:offset pair becomes segment*16+offset, so 1000:0100 lands
  // at 10100h; with flag 40h the segment is the upper 16 bits instead.
  uint16_t segment, offset;
  Bytes data;
};
// The header is flags, then IP and CS, each little-endian. Each record holds offset, then segment,
// then a 32-bit length, then the data. Note that the wire order puts the offset before the
// segment, unlike the order of the struct's fields.
Bytes Image(uint8_t flags, const std::vector<Seg>& segs, uint16_t ip = 0, uint16_t cs = 0) {
  Bytes b = {flags, uint8_t(ip), uint8_t(ip >> 8), uint8_t(cs), uint8_t(cs >> 8)};
  for (const Seg& s : segs) {
    // The length is written as four little-endian bytes, so records longer than 64 KiB can be
    // described.
    uint32_t n = uint32_t(s.data.size());
    Bytes rec = {uint8_t(s.offset), uint8_t(s.offset >> 8), uint8_t(s.segment), uint8_t(s.segment >> 8),
                 uint8_t(n), uint8_t(n >> 8), uint8_t(n >> 16), uint8_t(n >> 24)};
    b.insert(b.end(), rec.begin(), rec.end());
    b.insert(b.end(), s.data.begin(), s.data.end());
  }
  // The end record is eight zero bytes, the size of a record header whose fields are all zero.
  b.insert(b.end(), 8, 0);
  return b;
}

// Bytes from a seeded mt19937, so the same seed always gives the same data and a flashed or saved
// copy can be compared with it; uint8_t keeps the low eight bits of each draw.
Bytes Pattern(size_t n, unsigned seed) {
  std::mt19937 g(seed);
  Bytes b(n);
  for (auto& x : b) x = uint8_t(g());
  return b;
}

// Pins both CRC variants to their standard check values for "123456789", then checks a whole block
// built by Block.
TEST(VtCrc, CheckValuesAndTheBlockExample) {
  const uint8_t nine[] = {'1', '2', '3', '4', '5', '6', '7', '8', '9'};
  EXPECT_EQ(vt::Crc16Modbus(nine, 9), 0x4B37);
  EXPECT_EQ(vt::Crc16Xmodem(nine, 9), 0x31C3);
  // 3 header bytes, 128 payload bytes and 2 check bytes make 133.
  Bytes block = Block(1, {0x41, 0x42, 0x43}, 0, 128);
  ASSERT_EQ(block.size(), 133u);
  EXPECT_EQ(Bytes(block.begin(), block.begin() + 6), (Bytes{0x01, 0x01, 0xFE, 0x41, 0x42, 0x43}));
  EXPECT_EQ(block[131], 0x26);
  EXPECT_EQ(block[132], 0xE2);
}

// The image arrives inside blocks, so the decoder sees it padded with zeros. The second call
// builds the same layout through Image, with flag 40h, to check 32-bit addressing.
TEST(VtImage, DecodesTheWorkedExampleAndAddresses) {
  // Header 04, IP 5678h, CS 1234h; segments 1000:0100 (6 bytes) and 1000:0200 (1 byte).
  Bytes img = {0x04, 0x78, 0x56, 0x34, 0x12, 0x00, 0x01, 0x00, 0x10, 0x06, 0x00, 0x00, 0x00, 0xAA,
               0xBB, 0xCC, 0xDD, 0xEE, 0xFF, 0x00, 0x02, 0x00, 0x10, 0x01, 0x00, 0x00, 0x00, 0x11,
               0, 0, 0, 0, 0, 0, 0, 0};
  vt::DecodedImage d;
  std::string error;
  Bytes padded = img;
  // The image is padded to one 128-byte block; a maxPadding of 127 lets the decoder accept up to
  // 127 trailing zero bytes.
  padded.resize(128, 0);
  ASSERT_TRUE(vt::DecodeImage(padded, 127, &d, &error)) << error;
  // The decoded size leaves out the padding: 5 header bytes, 8+6 and 8+1 for the records, and 8
  // for the end record make 36.
  EXPECT_EQ(d.size, 36u);
  EXPECT_EQ(d.flags, 0x04);
  EXPECT_EQ(d.startIp, 0x5678);
  EXPECT_EQ(d.startCs, 0x1234);
  ASSERT_EQ(d.segments.size(), 2u);
  EXPECT_EQ(d.segments[0].address, 0x10100u);
  EXPECT_EQ(d.segments[0].length, 6u);
  // dataPos is an index into the buffer given to the decoder, so it is read from padded, not from
  // the original image.
  EXPECT_EQ(padded[d.segments[0].dataPos], 0xAA);
  EXPECT_EQ(d.segments[1].address, 0x10200u);

  // With 40h the segment field is the upper half of a 32-bit address.
  ASSERT_TRUE(vt::DecodeImage(Image(0x44, {{0x0012, 0x3456, {1}}}), 0, &d, &error)) << error;
  // Segment 0012h and offset 3456h join as 0012h<<16 | 3456h = 123456h.
  EXPECT_EQ(d.segments[0].address, 0x123456u);
}

TEST(VtImage, RejectsBrokenLayouts) {
  Bytes good = Image(0x04, {{0, 0x100, {1, 2, 3}}});
  Bytes cut = good;
  // Dropping three bytes cuts into the eight-byte end record.
  cut.resize(good.size() - 3);
  Bytes overlong = Image(0x04, {{0, 0x100, {1, 2, 3}}});
  // Byte 9 is the low byte of the record's length: 5 header bytes, then offset at 5-6, segment at
  // 7-8, and length at 9-12. The length now claims 200 bytes where only 3 follow.
  overlong[9] = 200;  // length says 200 bytes
  Bytes dirty = good;
  dirty.push_back(0x00);
  // The second extra byte is non-zero, so the tail is no longer pure zero padding.
  dirty.push_back(0x1A);
  Bytes toolong = good;
  // 128 zero bytes of padding is one more than the maxPadding of 127 allows.
  toolong.resize(good.size() + 128, 0);
  struct Case {
    const char* name;
    Bytes bytes;
    size_t maxPadding;
  } cases[] = {
      {"header only", {0x04, 0, 0, 0}, 127},
      {"end record cut", cut, 127},
      {"segment longer than the data", overlong, 127},
      {"non-zero padding", dirty, 127},
      {"more padding than a block", toolong, 127},
  };
  for (const Case& c : cases) {
    vt::DecodedImage d;
    std::string error;
    EXPECT_FALSE(vt::DecodeImage(c.bytes, c.maxPadding, &d, &error)) << c.name;
    // Every rejection is expected to carry an "Image error" message, not just a false return.
    EXPECT_NE(error.find("Image error"), std::string::npos) << c.name << ": " << error;
  }
}

// The engine with a host that speaks to it in virtual time.
class VtEngine : public ::testing::Test {
 protected:
  // Each engine test gets a 1 MiB (1<<20 byte) flash. It survives every Start call within the
  // test, so a later image can verify what an earlier one wrote.
  void SetUp() override {
    std::string error;
    ASSERT_TRUE(flash_.Open("", 1 << 20, &error)) << error;
  }
  // Splits a config on single spaces into words. Each word is either name=value or a bare name
  // with an empty value, so "block=128 no-announce" gives ("block","128") and ("no-announce","").
  // Escapes such as \s stay in the word as written, for SetOption to handle. A rejected word fails
  // the test but parsing goes on.
  static vt::TargetOptions Parse(const std::string& config) {
    vt::TargetOptions o;
    std::string error;
    size_t at = 0;
    while (at < config.size()) {
      size_t end = config.find(' ', at);
      if (end == std::string::npos) end = config.size();
      std::string w = config.substr(at, end - at);
      size_t eq = w.find('=');
      EXPECT_TRUE(vt::SetOption(&o, w.substr(0, eq), eq == std::string::npos ? "" : w.substr(eq + 1), &error)) << error;
      // Steps over the space that ended the word.
      at = end + 1;
    }
    return o;
  }
  // Builds a fresh engine on the same flash and runs virtual time past the announce delay, so the
  // announcement is already in out_ when the test goes on.
  void Start(const std::string& config = "") {
    vt::TargetOptions o = Parse(config);
    engine_ = std::make_unique<vt::TargetEngine>(o, &flash_);
    engine_->HostOpened(now_);
    // The delay is in milliseconds while virtual time is in microseconds.
    Advance(o.announceDelayMs * 1000);
  }
  // Moves virtual time on, firing timers; returns what the target sent.
  Bytes Advance(int64_t us) {
    // Deadlines are fired one at a time in order, because each Tick may set a new, earlier or
    // later deadline. The loop stops when none is pending (negative) or the next one lies beyond
    // the end.
    int64_t end = now_ + us;
    for (int64_t d; (d = engine_->NextDeadline()) >= 0 && d <= end;) {
      now_ = d;
      engine_->Tick(now_);
    }
    // Time reaches the end even when no timer fired, so the next Receive is stamped at the right
    // moment.
    now_ = end;
    return Take();
  }
  // Drains what the engine has queued. It also keeps a copy in out_, so a test can check
  // everything sent in a session, even across several Send calls.
  Bytes Take() {
    Bytes b = engine_->TakeOutput();
    out_.insert(out_.end(), b.begin(), b.end());
    return b;
  }
  Bytes Send(const Bytes& b) {
    engine_->Receive(b.data(), b.size(), now_);
    Bytes r = Take();
    // Bytes handed over immediately come first; any reply sent later by a timer is appended after
    // them.
    Bytes more = Advance(100000);  // 100 ms: past every quiet time
    r.insert(r.end(), more.begin(), more.end());
    return r;
  }
  // Sends the whole image with retries, as the host would, and gives up at the first block that
  // is never acknowledged; returns the replies to the blocks.
  Bytes SendAll(const Bytes& image, size_t blockSize, int maxTries = 10) {
    Bytes replies;
    uint8_t k = 1;
    for (size_t at = 0; at < image.size(); at += blockSize, ++k) {
      bool acked = false;
      for (int t = 0; t < maxTries && !acked; ++t) {
        Bytes r = Send(Block(k, image, at, blockSize));
        replies.insert(replies.end(), r.begin(), r.end());
        acked = r == Bytes{ACK};
        // An empty reply means the target has fallen silent, by configuration or after a hang-up.
        // Retrying would only add empty replies, so the replies so far are returned.
        if (r.empty()) return replies;
      }
      if (!acked) return replies;
    }
    return replies;
  }
  // Only the latest log line is returned; TakeLog hands over all lines, so the earlier ones are
  // dropped here.
  std::string Log() {
    auto lines = engine_->TakeLog();
    return lines.empty() ? "" : lines.back();
  }

  vt::FlashMemory flash_;
  std::unique_ptr<vt::TargetEngine> engine_;
  int64_t now_ = 0;
  Bytes out_;
};

// Builds the engine by hand instead of through Start, to watch the time before the host opens and
// to see the banner.
TEST_F(VtEngine, AnnouncesOnceAfterTheOpenDelayWithBanner) {
  vt::TargetOptions o;
  o.blockSize = 128;
  o.banner = "Boot v1\r\n";
  engine_ = std::make_unique<vt::TargetEngine>(o, &flash_);
  // Ten virtual seconds pass with no open; the engine must stay quiet.
  EXPECT_TRUE(Advance(10000000).empty()) << "nothing before the host opens";
  engine_->HostOpened(now_);
  // The announcement is due between 49 and 50 ms after the open: nothing at 49 ms, banner and 'C'
  // by 50 ms.
  EXPECT_TRUE(Advance(49000).empty());
  EXPECT_EQ(Advance(1000), Str("Boot v1\r\nC"));
  EXPECT_TRUE(Advance(10000000).empty()) << "announced once only";
  Start("block=1024");
  // With 1024-byte blocks the announcement ends in 'D' instead of 'C'.
  EXPECT_EQ(out_.back(), 'D');
}

TEST_F(VtEngine, ReceivesAnImageWritesFlashAndAnnouncesAgain) {
  Start("block=128");
  Bytes data = Pattern(256, 3);
  Bytes image = Image(0x04, {{0x1000, 0x0100, data}}, 0x5678, 0x1234);
  // 5 header bytes, 8 record bytes, 256 data bytes and 8 end-record bytes make 277, which spans
  // three 128-byte blocks (128, 128 and 21).
  ASSERT_EQ(image.size(), 277u);
  EXPECT_EQ(SendAll(image, 128), (Bytes{ACK, ACK, ACK}));
  Bytes end = Send({EOT});
  // The EOT is acknowledged, then the result line follows, and then a fresh 'C' invites the next
  // image.
  EXPECT_EQ(end, Str(std::string(1, char(ACK)) + "Flash success\r\nC"));
  Bytes stored(256);
  ASSERT_TRUE(flash_.Read(0x10100, stored.data(), stored.size()));
  EXPECT_EQ(stored, data);
  uint8_t before = 0;
  ASSERT_TRUE(flash_.Read(0x100FF, &before, 1));
  // The byte just below the segment still holds FFh, so the padding of the last block was not
  // written to flash.
  EXPECT_EQ(before, 0xFF) << "nothing written outside the segment";
  std::string log = Log();
  EXPECT_NE(log.find("\"flags\":\"0x04\""), std::string::npos) << log;
  EXPECT_NE(log.find("\"start\":\"1234:5678\""), std::string::npos) << log;
  EXPECT_NE(log.find("\"size\":277,\"block_size\":128,\"blocks\":3,\"retries\":0"), std::string::npos) << log;
  EXPECT_NE(log.find("\"address\":\"0x00010100\",\"length\":256"), std::string::npos) << log;
}

TEST_F(VtEngine, AnswersBrokenBlocksWithNak) {
  Start("block=128");
  Bytes image = Image(0x04, {{0, 0, Pattern(200, 5)}});
  Bytes good1 = Block(1, image, 0, 128);
  Bytes badCrc = good1;
  // Byte 40 lies inside the payload (bytes 3 to 130), so flipping one bit breaks only the CRC.
  badCrc[40] ^= 0x01;
  Bytes badComplement = good1;
  // The complement of block 1 must be FEh; FDh breaks the header check.
  badComplement[2] = 0xFD;
  struct Case {
    const char* name;
    Bytes bytes;
    Bytes reply;
  } cases[] = {
      {"block 2 before block 1", Block(2, image, 128, 128), {NAK}},
      {"check value off", badCrc, {NAK}},
      {"complement off", badComplement, {NAK}},
      {"stray byte instead of a header, purged", {0x55, 0x01, 0x02}, {NAK}},
      {"block 1", good1, {ACK}},
      {"block 1 again (the host missed the ACK)", good1, {ACK}},
      {"block 2", Block(2, image, 128, 128), {ACK}},
  };
  // Each case is sent with Send, so a reply that only comes after the quiet time is still caught.
  for (const Case& c : cases) EXPECT_EQ(Send(c.bytes), c.reply) << c.name;
  Send({EOT});
  std::string log = Log();
  // Two blocks were accepted; the four NAKed cases above count as retries, while the repeated
  // block 1 does not.
  EXPECT_NE(log.find("\"blocks\":2,\"retries\":4"), std::string::npos) << log;
  EXPECT_NE(log.find("\"ok\":true"), std::string::npos) << log;
}

TEST_F(VtEngine, EotFollowedByMoreBytesIsAPurgeNotTheEnd) {
  Start("block=128");
  Bytes image = Image(0x04, {{0, 0, Pattern(20, 1)}});
  ASSERT_EQ(SendAll(image, 128), Bytes{ACK});
  // An EOT that is really a corrupted header with the rest of a block behind it.
  Bytes fake = Block(2, image, 0, 128);
  // A lone EOT ends the image, but an EOT followed by 132 more bytes is taken as a block with a
  // damaged start byte and refused.
  fake[0] = EOT;
  EXPECT_EQ(Send(fake), Bytes{NAK});
  // A real lone EOT still ends the image normally after the refused fake.
  EXPECT_EQ(Send({EOT}), Str(std::string(1, char(ACK)) + "Flash success\r\nC"));
}

TEST_F(VtEngine, TurnaroundsOfAnImageGiveItsMedianP99AndMax) {
  // bench/station reads the largest host turnaround of an image as the longest stall a head
  // had in it: one long wait among a hundred short ones must show as the max, not vanish in
  // the median or p99, and an image must not inherit the previous image's waits.
  struct Case {
    const char* name;
    std::vector<int64_t> us;
    const char* logged;
  };
  // 100 turnarounds of 10 µs plus one 2 s stall at index 40 make 101 values. Sorted, the median
  // and the 99th percentile are both 10, while the max is 2000000.
  std::vector<int64_t> oneStall(100, 10);
  oneStall.insert(oneStall.begin() + 40, 2000000);
  const Case cases[] = {
      {"one block", {7}, "{\"median\":7,\"p99\":7,\"max\":7}"},
      {"out of order", {5, 9, 1}, "{\"median\":5,\"p99\":9,\"max\":9}"},
      {"one stall in 101", oneStall, "{\"median\":10,\"p99\":10,\"max\":2000000}"},
      {"after the stall, afresh", {4, 3}, "{\"median\":4,\"p99\":4,\"max\":4}"},
  };
  // One engine serves all four cases, so the last case shows whether the stall from the third case
  // leaks into a new image.
  Start("block=128");
  Bytes image = Image(0x04, {{0, 0, Pattern(200, 6)}});
  for (const Case& c : cases) {
    ASSERT_EQ(Send(Block(1, image, 0, 128)), Bytes{ACK}) << c.name;
    // The turnarounds are noted between block 1 and block 2, while the image is in progress; "out
    // of order" sorts to 1, 5, 9, giving median 5 and p99 9.
    for (int64_t us : c.us) engine_->NoteTurnaround(us);
    ASSERT_EQ(Send(Block(2, image, 128, 128)), Bytes{ACK}) << c.name;
    ASSERT_EQ(Send({EOT}), Str(std::string(1, char(ACK)) + "Flash success\r\nC")) << c.name;
    const std::string log = Log();
    EXPECT_NE(log.find(std::string("\"turnaround_us\":") + c.logged), std::string::npos)
        << c.name << ": " << log;
  }
}

TEST_F(VtEngine, HostCancelIsLoggedAndTheTargetAnnouncesAgain) {
  Start("block=128");
  Bytes image = Image(0x04, {{0, 0, Pattern(300, 2)}});
  EXPECT_EQ(Send(Block(1, image, 0, 128)), Bytes{ACK});
  // The cancel is answered by a new 'C' and nothing else, and the cancelled image is logged.
  EXPECT_EQ(Send({CAN}), Str("C"));
  EXPECT_NE(Log().find("\"result\":\"cancelled by the host\""), std::string::npos);
  // After the cancel the target expects block 1 again; a block 2 left over from the old image
  // would not be taken.
  EXPECT_EQ(SendAll(image, 128), (Bytes{ACK, ACK, ACK})) << "a new image starts at block 1";
}

TEST_F(VtEngine, FaultOptions) {
  Bytes image = Image(0x04, {{0, 0, Pattern(300, 9)}});
  struct Case {
    const char* config;
    Bytes expected;  // replies to the blocks, each sent up to 3 times while NAKed
  } cases[] = {
      {"block=128 nak-first=2", {NAK, NAK, ACK, NAK, NAK, ACK, NAK, NAK, ACK}},
      {"block=128 nak-block=2", {ACK, NAK, NAK, NAK}},
      {"block=128 silent-from=2", {ACK}},
  };
  for (const Case& c : cases) {
    Start(c.config);
    // Start appends the new announcement to out_, so clearing it keeps each case to its own
    // session.
    out_.clear();
    EXPECT_EQ(SendAll(image, 128, 3), c.expected) << c.config;
  }
  // Silence lasts until the host opens the port again.
  EXPECT_TRUE(Send({EOT}).empty());
  engine_->HostOpened(now_);
  EXPECT_EQ(Advance(100000), Str("C"));

  // In the config, \s stands for a space; the test expects the cancel text with real spaces. A
  // cancel at block 2 sends CAN, the text with CR LF, the banner, and then a new 'C'.
  Start("block=128 cancel-at=2 cancel-text=No\\sspace\\sleft banner=boot>");
  EXPECT_EQ(Send(Block(1, image, 0, 128)), Bytes{ACK});
  EXPECT_EQ(Send(Block(2, image, 128, 128)), Str("\x18No space left\r\nboot>C"));
  EXPECT_NE(Log().find("cancelled by the target"), std::string::npos);

  out_.clear();
  // With no-announce, the banner and 'C' appear neither at the open nor after an image, while the
  // blocks are still answered as usual.
  Start("block=128 no-announce banner=boot>");
  EXPECT_TRUE(out_.empty()) << "neither banner nor 'C' at the open";
  EXPECT_EQ(SendAll(image, 128), (Bytes{ACK, ACK, ACK}));
  EXPECT_EQ(Send({EOT}), Str(std::string(1, char(ACK)) + "Flash success\r\n")) << "nor after the image";
}

// Bytes of --result-noise's chatter that could end a line or be read as the protocol: none may
// appear.
size_t ForbiddenNoise(const Bytes& noise) {
  // Counts every byte outside a-z, 0-9 and space; zero means the noise holds no line ending and no
  // protocol byte.
  size_t bad = 0;
  for (uint8_t b : noise) {
    const bool allowed = (b >= 'a' && b <= 'z') || (b >= '0' && b <= '9') || b == ' ';
    if (!allowed) ++bad;
  }
  return bad;
}

TEST_F(VtEngine, ResultNoiseTakesThePlaceOfTheResultLine) {
  Start("block=128 result-noise=200000");
  Bytes image = Image(0x04, {{0, 0, Pattern(300, 9)}});
  ASSERT_EQ(SendAll(image, 128), (Bytes{ACK, ACK, ACK}));
  Bytes end = Send({EOT});
  // The EOT's ACK is followed by exactly the configured 200000 noise bytes, and no result line.
  ASSERT_EQ(end.size(), 1 + 200000u);
  EXPECT_EQ(end[0], ACK);
  EXPECT_EQ(ForbiddenNoise(Bytes(end.begin() + 1, end.end())), 0u)
      << "a line end or a protocol byte in the noise";
  EXPECT_NE(Log().find("\"result\":\"Flash success\""), std::string::npos)
      << "the image is applied and logged as ever";
  // After the noise the target stays quiet, even to a new block, until HostOpened starts another
  // session.
  EXPECT_TRUE(Advance(10000000).empty()) << "neither a result line nor an announcement follows";
  EXPECT_TRUE(Send(Block(1, image, 0, 128)).empty()) << "nor an answer, until the next open";
  engine_->HostOpened(now_);
  EXPECT_EQ(Advance(100000), Str("C"));
}

TEST_F(VtEngine, HangupAtTheKthBlockLeavesItUnansweredAndEndsTheSession) {
  Bytes image = Image(0x04, {{0, 0, Pattern(300, 9)}});  // 3 blocks of 128
  struct Case {
    const char* config;
    Bytes replies;  // to the blocks, each sent up to 3 times while NAKed
    int hangupMs;   // -1: no hang-up
    const char* logged;
  } cases[] = {
      {"block=128 hangup-at=2 hangup-ms=250", {ACK}, 250, "\"blocks\":1,\"retries\":0"},
      // Blocks count like --cancel-at: the K-th block hangs up on its first try.
      {"block=128 nak-first=1 hangup-at=2", {NAK, ACK}, 1000, "\"blocks\":1,\"retries\":1"},
      {"block=128 hangup-at=1 hangup-ms=0", {}, 0, "\"blocks\":0"},
      {"block=128 hangup-at=4", {ACK, ACK, ACK}, -1, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.config);
    Start(c.config);
    // TakeHangup gives -1 while no hang-up is pending, and the delay in ms once one has happened;
    // after that it gives -1 again.
    EXPECT_EQ(engine_->TakeHangup(), -1) << "not before the block";
    // The hang-up leaves the K-th block unanswered, so SendAll stops at that empty reply.
    EXPECT_EQ(SendAll(image, 128, 3), c.replies);
    EXPECT_EQ(engine_->TakeHangup(), c.hangupMs);
    EXPECT_EQ(engine_->TakeHangup(), -1) << "taken once";
    if (!c.logged) {
      EXPECT_EQ(Send({EOT}), Str(std::string(1, char(ACK)) + "Flash success\r\nC"));
      continue;
    }
    std::string log = Log();
    EXPECT_NE(log.find("\"result\":\"hung up\",\"ok\":false"), std::string::npos) << log;
    EXPECT_NE(log.find(c.logged), std::string::npos) << log;
    // Like a closed port: nothing is answered or announced until the host opens it again.
    EXPECT_TRUE(Send(Block(1, image, 0, 128)).empty());
    EXPECT_TRUE(Advance(5000000).empty());
    // Only the hung-up image's log line exists; the ignored block after it leaves none.
    EXPECT_TRUE(engine_->TakeLog().empty()) << "one line for the image";
    engine_->HostOpened(now_);
    EXPECT_EQ(Advance(100000), Str("C"));
  }
}

TEST_F(VtEngine, FaultPlanIsASeededSequenceOfEqualWeight) {
  // Builds a fresh engine for the config and records the fault picked for each session, with each
  // session opened and closed in turn.
  auto picks = [&](const std::string& config, int sessions) {
    engine_ = std::make_unique<vt::TargetEngine>(Parse(config), &flash_);
    std::vector<std::string> r;
    for (int i = 0; i < sessions; ++i) {
      engine_->HostOpened(now_);
      r.push_back(engine_->SessionFault());
      engine_->HostClosed();
    }
    EXPECT_EQ(engine_->Sessions(), sessions);
    return r;
  };
  // The same seed must give the same 7000 picks, and another seed different ones.
  std::vector<std::string> seven = picks("fault-plan=7", 7000);
  EXPECT_EQ(picks("fault-plan=7", 7000), seven);
  EXPECT_NE(picks("fault-plan=8", 7000), seven);
  std::map<std::string, int> count;
  for (const std::string& f : seven) ++count[f];
  for (const char* f : {"none", "nak-burst", "refuse-block", "cancel", "silent-handshake", "silent-mid", "hangup"}) {
    // Seven faults over 7000 sessions average 1000 each; 850 to 1150 allows for the spread of a
    // fair draw.
    EXPECT_GT(count[f], 850) << f;
    EXPECT_LT(count[f], 1150) << f;
  }
  // Exactly seven fault names ever appear.
  EXPECT_EQ(count.size(), 7u);

  // A config restarts the sequence, as a target restarted with the plan would.
  picks("fault-plan=7", 3);
  // Configure on this running engine restarts the sequence, so the next ten picks match the first
  // ten of a fresh engine.
  engine_->Configure(Parse("fault-plan=7"));
  for (int i = 0; i < 10; ++i) {
    engine_->HostOpened(now_);
    EXPECT_EQ(engine_->SessionFault(), seven[i]) << i;
    engine_->HostClosed();
  }

  // With no plan, every session gets "none" and no session lines are logged.
  EXPECT_EQ(picks("", 3), std::vector<std::string>(3, "none"));
  EXPECT_TRUE(engine_->TakeLog().empty()) << "no session lines without a plan";
}

// Each session is checked against the fault picked for it, so a fault behind the wrong name or
// one that outlives its session (the next pick's behaviour would be off) shows up.
TEST_F(VtEngine, FaultPlanAppliesEachPickToItsSessionOnly) {
  // One-character strings, used to spell out the exact bytes expected in a session.
  const std::string A(1, char(ACK)), N(1, char(NAK));
  struct Expect {
    std::string target;  // everything the target sends in the session
    int images;
    std::string result;
    int hangupMs;
  };
  // What each fault must produce for a two-block image. nak-burst NAKs each block three times
  // before the fourth try is ACKed. refuse-block NAKs block 2 on all four tries, so no image is
  // logged. cancel stops at block 2 with the cancel text. silent-handshake omits every 'C', and
  // silent-mid stops answering after block 1.
  const std::map<std::string, Expect> expect = {
      {"none", {"C" + A + A + A + "Flash success\r\nC", 1, "Flash success", -1}},
      {"nak-burst", {"C" + N + N + N + A + N + N + N + A + A + "Flash success\r\nC", 1, "Flash success", -1}},
      {"refuse-block", {"C" + A + N + N + N + N, 0, "none", -1}},
      {"cancel",
       {"C" + A + "\x18Target cancelled the download\r\nC", 1,
        "cancelled by the target: Target cancelled the download", -1}},
      {"silent-handshake", {A + A + A + "Flash success\r\n", 1, "Flash success", -1}},
      {"silent-mid", {"C" + A, 0, "none", -1}},
      {"hangup", {"C" + A, 1, "hung up", 250}},
  };
  engine_ = std::make_unique<vt::TargetEngine>(Parse("block=128 hangup-ms=250 fault-plan=11"), &flash_);
  Bytes image = Image(0x04, {{0x1000, 0, Pattern(200, 6)}});  // 2 blocks of 128
  std::map<std::string, int> seen;
  // Sessions continue until all seven faults have been seen, or 200 sessions have passed.
  for (int session = 1; session <= 200 && seen.size() < expect.size(); ++session) {
    out_.clear();
    engine_->HostOpened(now_);
    const std::string fault = engine_->SessionFault();
    SCOPED_TRACE("session " + std::to_string(session) + ": " + fault);
    // Lets the announcement, if any, reach out_ before the first block.
    Advance(100000);
    // A host that retries a NAKed block up to 4 times and gives up on anything else.
    bool acked = true;
    for (uint8_t k = 1; acked && k <= 2; ++k) {
      Bytes r;
      // A block is resent only while the last reply was exactly one NAK, up to four tries; a
      // silence, cancel or ACK ends the loop for that block.
      for (int t = 0; t < 4 && (t == 0 || r == Bytes{NAK}); ++t) r = Send(Block(k, image, (k - 1) * 128u, 128));
      acked = r == Bytes{ACK};
    }
    // EOT is sent only after both blocks were ACKed, so a refused or silent session ends with no
    // image.
    if (acked) Send({EOT});
    int hangupMs = engine_->TakeHangup();
    engine_->HostClosed();
    auto it = expect.find(fault);
    if (it == expect.end()) {
      ADD_FAILURE() << "unknown fault";
      break;
    }
    ++seen[fault];
    const Expect& e = it->second;
    EXPECT_EQ(std::string(out_.begin(), out_.end()), e.target);
    EXPECT_EQ(hangupMs, e.hangupMs);
    std::vector<std::string> log = engine_->TakeLog();
    // One line per image, then one session line; each image line ends with the session number and
    // fault name.
    ASSERT_EQ(log.size(), size_t(e.images) + 1) << "the images, then one session line";
    for (int i = 0; i < e.images; ++i)
      EXPECT_NE(log[i].find(",\"session\":" + std::to_string(session) + ",\"fault\":\"" + fault + "\"}"),
                std::string::npos)
          << log[i];
    EXPECT_EQ(log.back(), "{\"session\":" + std::to_string(session) + ",\"fault\":\"" + fault +
                              "\",\"images\":" + std::to_string(e.images) + ",\"result\":\"" + e.result + "\"}");
  }
  EXPECT_EQ(seen.size(), expect.size()) << "every fault picked within 200 sessions";
}

TEST_F(VtEngine, VerifyComparesAndEraseErases) {
  Bytes data = Pattern(100, 4);
  Bytes changed = data;
  changed[3] ^= 0xFF;
  struct Step {
    uint8_t flags;
    Bytes data;
    std::string result;
  } steps[] = {
      {0x14, data, "Verify error at 00010100h: expected"},  // 0x14 = write + verify: compare only
      {0x04, data, "Flash success"},
      {0x14, data, "Verify success"},
      {0x10, changed, "Verify error at 00010103h: expected"},
      {0x24, data, "Erase success"},
      {0x10, Bytes(100, 0xFF), "Verify success"},
  };
  Start("block=1024");
  for (const Step& s : steps) {
    Bytes image = Image(s.flags, {{0x1000, 0x0100, s.data}});
    // Each image (5+8+100+8 = 121 bytes) fits one 1024-byte block. Flash carries over from step to
    // step, so each step checks the effect of the ones before it: first a blank flash fails to
    // verify at 10100h, and later the byte flipped at index 3 fails at 10100h+3 = 10103h.
    ASSERT_EQ(SendAll(image, 1024), Bytes{ACK});
    Bytes end = Send({EOT});
    std::string text(end.begin(), end.end());
    EXPECT_NE(text.find(s.result), std::string::npos) << int(s.flags) << ": " << text;
    // "success" must appear exactly when it is expected, so a failure line reporting success would
    // be caught.
    EXPECT_EQ(text.find("success") != std::string::npos, s.result.find("success") != std::string::npos);
  }
}

TEST_F(VtEngine, BadImagesAndAddressesGiveAFailureLine) {
  Start("block=128");
  // A 5-byte header and one 8-byte record whose length byte C8h claims 200 bytes, with no data or
  // end record behind it.
  Bytes noEnd = {0x04, 0, 0, 0, 0, 0x00, 0x01, 0, 0, 0xC8, 0, 0, 0};  // claims 200 bytes, none follow
  // With flag 40h, segment 00FFh and offset FFF0h give address FFFFF0h, far beyond the 1 MiB
  // flash.
  Bytes outside = Image(0x44, {{0x00FF, 0xFFF0, Pattern(32, 1)}});  // linear FFFFF0h + 32 > 1 MiB
  for (const Bytes& image : {noEnd, outside}) {
    // The blocks themselves are sound, so they are ACKed; the image is only judged after EOT.
    ASSERT_EQ(SendAll(image, 128), Bytes{ACK});
    Bytes end = Send({EOT});
    std::string text(end.begin(), end.end());
    EXPECT_EQ(text.find("success"), std::string::npos) << text;
    EXPECT_EQ(text.back(), 'C') << "a failed image still ends with the next announcement";
  }
}

TEST_F(VtEngine, XmodemModeForTheComparisonWithSx) {
  vt::TargetOptions o;
  o.xmodem = true;
  engine_ = std::make_unique<vt::TargetEngine>(o, &flash_);
  engine_->HostOpened(now_);
  // An XMODEM receiver asks with 'C' until the first block comes.
  EXPECT_EQ(Advance(2100000), Str("CCC"));
  // Start byte 02h is used with the 1024-byte payload, and 01h with the 128-byte one. The check is
  // CRC-16/XMODEM, so the payload length is taken from the start byte and not from a configured
  // block size.
  auto xblock = [](uint8_t start, uint8_t k, const Bytes& payload) {
    Bytes b = {start, k, uint8_t(255 - k)};
    b.insert(b.end(), payload.begin(), payload.end());
    uint16_t crc = vt::Crc16Xmodem(payload.data(), payload.size());
    b.push_back(uint8_t(crc >> 8));  // high byte first, unlike the loader's own blocks
    b.push_back(uint8_t(crc & 0xFF));
    return b;
  };
  Bytes one = Pattern(1024, 1), two = Pattern(128, 2);
  EXPECT_EQ(Send(xblock(0x02, 1, one)), Bytes{ACK});
  Bytes modbus = Block(2, two, 0, 128);  // the loader's framing is refused here
  // The refused loader-style block counts as one retry in the log below.
  EXPECT_EQ(Send(modbus), Bytes{NAK});
  EXPECT_EQ(Send(xblock(0x01, 2, two)), Bytes{ACK});
  EXPECT_TRUE(Advance(3000000).empty()) << "no more 'C' once blocks flow";
  EXPECT_EQ(Send({EOT}), Bytes{ACK}) << "no result line in this mode";
  std::string log = Log();
  EXPECT_NE(log.find("\"mode\":\"xmodem\",\"result\":\"received\",\"ok\":true"), std::string::npos) << log;
  // 1024 + 128 = 1152 bytes received in two blocks.
  EXPECT_NE(log.find("\"size\":1152,\"block_size\":128,\"blocks\":2,\"retries\":1"), std::string::npos) << log;
}

// ---- The program on a pseudo-terminal ----

class VtProgram : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X's with a unique name, so parallel runs get separate directories for
    // links, saved images and logs.
    char tmpl[] = "/tmp/brx-vtarget-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    // The process is stopped before its directory is removed.
    Stop();
    std::system(("rm -rf " + dir_).c_str());
  }
  void Launch(std::vector<std::string> args) {
    // Each run puts the port link, control link, saved images and log inside its own temporary
    // directory.
    args.insert(args.begin(), {BRX_VTARGET_BIN, "--link=" + dir_ + "/port", "--control-link=" + dir_ + "/ctl",
                               "--save-dir=" + dir_, "--log=" + dir_ + "/log.jsonl"});
    pid_ = fork();
    ASSERT_GE(pid_, 0);
    if (pid_ == 0) {
      std::vector<char*> argv;
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      execv(argv[0], argv.data());
      // Reached only if execv fails; 127 marks a program that could not be run.
      _exit(127);
    }
    struct stat st;
    // Waits up to 250×20 ms = 5 s for the control link to appear, then checks that the port link
    // exists as well.
    for (int i = 0; i < 250 && lstat((dir_ + "/ctl").c_str(), &st) != 0; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_EQ(lstat((dir_ + "/port").c_str(), &st), 0) << "no link made";
  }
  // Sends SIGTERM and reaps the child, returning its raw wait status; -1 means no process was
  // running.
  int Stop() {
    if (pid_ <= 0) return -1;
    kill(pid_, SIGTERM);
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = -1;
    return status;
  }
  static int OpenRaw(const std::string& path) {
    // O_NOCTTY keeps the pseudo-terminal from becoming the test's controlling terminal.
    int fd = open(path.c_str(), O_RDWR | O_NOCTTY);
    if (fd >= 0) {
      termios t{};
      tcgetattr(fd, &t);
      // Raw mode turns off echo and CR/LF translation, so protocol bytes pass through unchanged.
      cfmakeraw(&t);
      tcsetattr(fd, TCSANOW, &t);
    }
    return fd;
  }
  // Reads up to `count` bytes (0: until CR LF) within `ms`.
  static Bytes ReadSome(int fd, size_t count, int ms) {
    Bytes r;
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    // Reads one byte at a time, so nothing past the wanted count or the CR LF is taken from the
    // line. Stops early on timeout, poll error, or a read that returns no byte.
    while ((count == 0 || r.size() < count)) {
      // The time left is recomputed on each pass, so the whole read keeps one overall deadline.
      int left = int(std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count());
      if (left <= 0) break;
      pollfd p{fd, POLLIN, 0};
      if (poll(&p, 1, left) <= 0) break;
      uint8_t b;
      if (read(fd, &b, 1) != 1) break;
      r.push_back(b);
      if (count == 0 && r.size() >= 2 && r[r.size() - 2] == '\r' && r.back() == '\n') break;
    }
    return r;
  }
  static void Write(int fd, const Bytes& b) { ASSERT_EQ(write(fd, b.data(), b.size()), ssize_t(b.size())); }
  // Each command opens the control link anew, sends one newline-ended line, and reads the reply up
  // to its CR LF within 5 s.
  std::string Control(const std::string& line) {
    int fd = OpenRaw(dir_ + "/ctl");
    Write(fd, Str(line + "\n"));
    Bytes r = ReadSome(fd, 0, 5000);
    close(fd);
    return std::string(r.begin(), r.end());
  }
  static std::string LinkTarget(const std::string& path) {
    char target[256];
    // readlink does not end the name with a zero byte, so only n bytes are used; on failure the
    // result is empty.
    ssize_t n = readlink(path.c_str(), target, sizeof target);
    return n > 0 ? std::string(target, size_t(n)) : "";
  }
  std::vector<std::string> LogLines() {
    std::ifstream f(dir_ + "/log.jsonl");
    std::vector<std::string> lines;
    for (std::string line; std::getline(f, line);) lines.push_back(line);
    return lines;
  }

  std::string dir_;
  pid_t pid_ = -1;
};

TEST_F(VtProgram, CorruptedLineStillDeliversTheExactImageAndLinksAreRemoved) {
  // One byte in a hundred is corrupted, so three blocks in four need a retry; this host is
  // patient (30 tries) because the target's checks are under test here, not a host's limits.
  Launch({"--block=128", "--corrupt=0.01", "--seed=42", "--quiet-ms=5"});
  SCOPED_TRACE("corruption seed 42");
  int fd = OpenRaw(dir_ + "/port");
  ASSERT_GE(fd, 0);
  ASSERT_EQ(ReadSome(fd, 1, 3000), Str("C")) << "announced at open";
  // The image is 5 + (8+20000) + (8+700) + 8 = 20729 bytes: 161 full blocks and one of 121 bytes,
  // 162 in all.
  Bytes image = Image(0x04, {{0x2000, 0, Pattern(20000, 8)}, {0x3000, 0x10, Pattern(700, 9)}});
  int naks = 0;
  uint8_t k = 1;
  for (size_t at = 0; at < image.size(); at += 128, ++k) {
    Bytes reply;
    for (int t = 0; t < 30; ++t) {
      Write(fd, Block(k, image, at, 128));
      // Any reply but a single ACK within 2 s, including none at all, is counted as a NAK and the
      // block is resent.
      reply = ReadSome(fd, 1, 2000);
      if (reply == Bytes{ACK}) break;
      ++naks;
    }
    ASSERT_EQ(reply, Bytes{ACK}) << "block " << int(k);
  }
  Bytes reply;
  // The EOT byte itself may be corrupted, so it is retried like a block.
  for (int t = 0; t < 30 && reply != Bytes{ACK}; ++t) {
    Write(fd, {EOT});
    reply = ReadSome(fd, 1, 2000);
    if (reply != Bytes{ACK}) ++naks;
  }
  ASSERT_EQ(reply, Bytes{ACK});
  Bytes line = ReadSome(fd, 0, 3000);
  EXPECT_EQ(std::string(line.begin(), line.end()), "Flash success\r\n");
  EXPECT_GT(naks, 0) << "1 % of 21 KB corrupted should have cost some retries";
  close(fd);

  // The target saves the received image, without padding, as image-1.bin, and it must match the
  // sent bytes exactly.
  std::ifstream saved(dir_ + "/image-1.bin", std::ios::binary);
  Bytes got((std::istreambuf_iterator<char>(saved)), std::istreambuf_iterator<char>());
  EXPECT_EQ(got, image);
  std::string last = Control("last");
  EXPECT_NE(last.find("\"image\":1"), std::string::npos) << last;
  // The retries the target reports must equal every non-ACK reply this host counted, EOT retries
  // included.
  EXPECT_NE(last.find("\"retries\":" + std::to_string(naks)), std::string::npos) << last;
  EXPECT_NE(last.find("\"turnaround_us\":{\"median\":"), std::string::npos) << last;

  int status = Stop();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  struct stat st;
  // On SIGTERM the program must exit 0 and remove both links.
  EXPECT_NE(lstat((dir_ + "/port").c_str(), &st), 0) << "port link left behind";
  EXPECT_NE(lstat((dir_ + "/ctl").c_str(), &st), 0) << "control link left behind";
}

TEST_F(VtProgram, ControlReconfiguresAndEachOpenAnnounces) {
  Launch({"--block=1024"});
  // The banner's \r\n escapes are given as text; the announcement below shows them as a real CR
  // LF.
  EXPECT_EQ(Control("config block=128 banner=hello\\r\\n"), "ok\r\n");
  // rfind(..., 0) == 0 checks that the reply starts with the error prefix.
  EXPECT_EQ(Control("config nak-block=x").rfind("error: invalid value", 0), 0u);
  EXPECT_EQ(Control("config block=128 banner=hello\\r\\n"), "ok\r\n");
  for (int session = 0; session < 2; ++session) {
    int fd = OpenRaw(dir_ + "/port");
    // "hello" plus CR LF plus 'C' is 8 bytes.
    EXPECT_EQ(ReadSome(fd, 8, 3000), Str("hello\r\nC")) << "session " << session;
    EXPECT_TRUE(ReadSome(fd, 1, 200).empty()) << "one announcement per open";
    close(fd);
    // The pause lets the target see the close before the next open.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_EQ(Control("status"), "ok images=0 open=0\r\n");
}

// Megabytes of --result-noise to a host that stops reading: the target still answers its
// control port and sees the host close, and the next open gets its announcement, no stale noise.
TEST_F(VtProgram, ResultNoiseNeverHoldsTheTargetUpAndEndsWithTheSession) {
  // 4000000 noise bytes are far more than the pseudo-terminal can buffer, so the target's writes
  // must block or wait.
  Launch({"--block=128", "--quiet-ms=5", "--result-noise=4000000"});
  int fd = OpenRaw(dir_ + "/port");
  ASSERT_GE(fd, 0);
  ASSERT_EQ(ReadSome(fd, 1, 3000), Str("C"));
  Bytes image = Image(0x04, {{0, 0, Pattern(100, 4)}});
  Write(fd, Block(1, image, 0, 128));
  ASSERT_EQ(ReadSome(fd, 1, 3000), Bytes{ACK});
  Write(fd, {EOT});
  ASSERT_EQ(ReadSome(fd, 1, 3000), Bytes{ACK});
  // Only the first 1000 noise bytes are read and checked; the rest is left unread on purpose.
  Bytes noise = ReadSome(fd, 1000, 3000);
  ASSERT_EQ(noise.size(), 1000u);
  EXPECT_EQ(ForbiddenNoise(noise), 0u);
  // This host reads no more: far more is left than the pty holds.
  EXPECT_EQ(Control("status"), "ok images=1 open=1\r\n");
  close(fd);
  std::string status;
  // Polls status for up to 5 s until the close is seen.
  for (int i = 0; i < 250 && (status = Control("status")) != "ok images=1 open=0\r\n"; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(status, "ok images=1 open=0\r\n") << "the close went unseen";
  fd = OpenRaw(dir_ + "/port");
  ASSERT_GE(fd, 0);
  // The next session starts with a fresh 'C', not with noise left over from the last one.
  EXPECT_EQ(ReadSome(fd, 1, 3000), Str("C")) << "the next session begins with its announcement";
  close(fd);
}

// status counts the blocks of the image in progress, and says nothing of them between images.
TEST_F(VtProgram, StatusCountsTheBlocksOfTheImageInProgress) {
  Launch({"--block=128", "--quiet-ms=5"});
  int fd = OpenRaw(dir_ + "/port");
  ASSERT_GE(fd, 0);
  ASSERT_EQ(ReadSome(fd, 1, 3000), Str("C"));
  EXPECT_EQ(Control("status"), "ok images=0 open=1\r\n");
  Bytes image = Image(0x04, {{0, 0, Pattern(200, 5)}});
  uint8_t k = 1;
  for (size_t at = 0; at < image.size(); at += 128, ++k) {
    Write(fd, Block(k, image, at, 128));
    ASSERT_EQ(ReadSome(fd, 1, 3000), Bytes{ACK}) << "block " << int(k);
    // After each ACK, status reports how many blocks the image in progress has.
    EXPECT_EQ(Control("status"), "ok images=0 open=1 blocks=" + std::to_string(k) + "\r\n");
  }
  Write(fd, {EOT});
  // 1 ACK byte, 15 bytes of "Flash success\r\n" and 1 'C' make the 17 bytes.
  ASSERT_EQ(ReadSome(fd, 17, 3000), Str("\x06" "Flash success\r\nC"));
  // The blocks field disappears once the image is finished.
  EXPECT_EQ(Control("status"), "ok images=1 open=1\r\n");
  close(fd);
}

TEST_F(VtProgram, PacedLineTakesAtLeastTheWireTime) {
  // 9600 baud: a 133-byte block and its ACK take 134 byte times of 1.04 ms each.
  Launch({"--block=128", "--baud=9600"});
  int fd = OpenRaw(dir_ + "/port");
  ASSERT_EQ(ReadSome(fd, 1, 3000), Str("C"));
  Bytes image = Image(0x04, {{0, 0, Pattern(50, 2)}});
  auto t0 = std::chrono::steady_clock::now();
  Write(fd, Block(1, image, 0, 128));
  EXPECT_EQ(ReadSome(fd, 1, 3000), Bytes{ACK});
  double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
  // 134 bytes of ten bit times each at 9600 baud take 139.6 ms; 1 ms is allowed for timer slack.
  EXPECT_GE(ms, 134 * 10 * 1000.0 / 9600 - 1);
  close(fd);
}

TEST_F(VtProgram, FarEndStylesStillTakeTheExactImageAndAWholeReplyComesInOneWrite) {
  // A loader that takes its bytes 16 at a time, answers 2 ms late and writes each reply whole.
  Launch({"--block=128", "--baud=115200", "--rx-piece=16", "--reply-delay-us=2000",
          "--reply-write=whole"});
  int fd = OpenRaw(dir_ + "/port");
  ASSERT_GE(fd, 0);
  ASSERT_EQ(ReadSome(fd, 1, 3000), Str("C"));
  Bytes image = Image(0x04, {{0x100, 0, Pattern(600, 3)}});
  uint8_t k = 1;
  for (size_t at = 0; at < image.size(); at += 128, ++k) {
    Write(fd, Block(k, image, at, 128));
    ASSERT_EQ(ReadSome(fd, 1, 3000), Bytes{ACK}) << "block " << int(k);
  }
  Write(fd, {EOT});
  // ACK, result line and the next announcement leave in one write, so one read after the
  // first byte is readable holds them all.
  pollfd p{fd, POLLIN, 0};
  ASSERT_EQ(poll(&p, 1, 3000), 1);
  uint8_t buf[64];
  ssize_t n = read(fd, buf, sizeof buf);
  ASSERT_GT(n, 0);
  EXPECT_EQ(Bytes(buf, buf + n), Str("\x06" "Flash success\r\nC"));
  close(fd);
  std::ifstream saved(dir_ + "/image-1.bin", std::ios::binary);
  Bytes got((std::istreambuf_iterator<char>(saved)), std::istreambuf_iterator<char>());
  EXPECT_EQ(got, image);
  // Unknown or malformed values for these options are refused over the control link as well.
  EXPECT_EQ(Control("config reply-write=bytewise").rfind("error: invalid value", 0), 0u);
  EXPECT_EQ(Control("config rx-piece=-1").rfind("error: invalid value", 0), 0u);
  EXPECT_EQ(Control("config reply-delay-us=x").rfind("error: invalid value", 0), 0u);
}

TEST_F(VtProgram, HangupClosesThePortAndANewPtyTakesOverTheMappings) {
  // --prefix with --com=9 makes dosdevices/com9 under the prefix, pointing where the port link
  // does.
  ASSERT_EQ(mkdir((dir_ + "/dosdevices").c_str(), 0755), 0);
  const std::string port = dir_ + "/port", com = dir_ + "/dosdevices/com9";
  Launch({"--block=128", "--prefix=" + dir_, "--com=9"});
  // Before any hang-up is configured, status has no hangups or line fields.
  EXPECT_EQ(Control("status"), "ok images=0 open=0\r\n") << "no hang-up fields while it cannot happen";
  EXPECT_EQ(Control("config block=128 hangup-at=2 hangup-ms=300"), "ok\r\n");
  const std::string before = LinkTarget(port);
  ASSERT_EQ(LinkTarget(com), before);

  int fd = OpenRaw(port);
  ASSERT_EQ(ReadSome(fd, 1, 3000), Str("C"));
  Bytes image = Image(0x04, {{0, 0, Pattern(300, 3)}});
  Write(fd, Block(1, image, 0, 128));
  ASSERT_EQ(ReadSome(fd, 1, 2000), Bytes{ACK});
  // Time is measured from just before block 2, the block that triggers the hang-up.
  auto cut = std::chrono::steady_clock::now();
  Write(fd, Block(2, image, 128, 128));
  pollfd p{fd, POLLIN, 0};
  ASSERT_EQ(poll(&p, 1, 3000), 1);
  EXPECT_TRUE(p.revents & POLLHUP) << "the host's open port hangs up";
  uint8_t b;
  EXPECT_LE(read(fd, &b, 1), 0) << "and answers nothing";
  // The hung-up image counts in images=1 while the line is down.
  EXPECT_EQ(Control("status"), "ok images=1 open=0 hangups=1 line=down\r\n");
  int gap = OpenRaw(port);
  // While the line is down the port link must not open.
  EXPECT_LT(gap, 0) << "the name leads nowhere while the cable is out";
  if (gap >= 0) close(gap);

  std::string status;
  // Polls status every 10 ms, for up to 2.5 s, until the line is up again.
  for (int i = 0; i < 250 && (status = Control("status")).find("line=up") == std::string::npos; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // hangup-ms=300 with 10 ms allowed for timing.
  EXPECT_GE(std::chrono::steady_clock::now() - cut, std::chrono::milliseconds(290));
  EXPECT_EQ(status, "ok images=1 open=0 hangups=1 line=up\r\n");
  // Our old descriptor still holds the old pty's number, so the new one has another name.
  const std::string after = LinkTarget(port);
  EXPECT_NE(after, before);
  EXPECT_EQ(LinkTarget(com), after);

  int fd2 = OpenRaw(port);
  ASSERT_GE(fd2, 0);
  EXPECT_EQ(ReadSome(fd2, 1, 3000), Str("C")) << "the next open is a new session";
  // A one-block image finishes before hangup-at=2 applies. ReadSome with count 0 stops at CR LF,
  // so a 'C' after the result line would not be read.
  Bytes small = Image(0x04, {{0, 0, Pattern(40, 4)}});  // one block: ends before the hang-up
  Write(fd2, Block(1, small, 0, 128));
  EXPECT_EQ(ReadSome(fd2, 1, 2000), Bytes{ACK});
  Write(fd2, {EOT});
  Bytes end = ReadSome(fd2, 0, 3000);
  EXPECT_EQ(std::string(end.begin(), end.end()), std::string(1, char(ACK)) + "Flash success\r\n");
  close(fd2);
  close(fd);

  // "last" reports image 2, and the log file holds both images.
  EXPECT_NE(Control("last").find("\"image\":2,"), std::string::npos) << "and the log file is written";
  std::vector<std::string> log = LogLines();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_NE(log[0].find("\"result\":\"hung up\",\"ok\":false"), std::string::npos) << log[0];
  EXPECT_NE(log[0].find("\"blocks\":1,"), std::string::npos) << log[0];
  EXPECT_NE(log[1].find("\"image\":2,"), std::string::npos) << log[1];
  int rc = Stop();
  EXPECT_TRUE(WIFEXITED(rc) && WEXITSTATUS(rc) == 0) << rc;
  struct stat st;
  // Links pointed at the new pseudo-terminal must still be removed when the program exits.
  EXPECT_NE(lstat(port.c_str(), &st), 0) << "re-pointed link left behind";
  EXPECT_NE(lstat(com.c_str(), &st), 0) << "re-pointed com mapping left behind";
}

TEST_F(VtProgram, FaultPlanReportsEachSessionInStatusAndLog) {
  Launch({"--block=128", "--fault-plan=6"});
  std::vector<std::string> faults;
  for (int session = 1; session <= 4; ++session) {
    int fd = OpenRaw(dir_ + "/port");
    // With 400 ms to wait, an announcement is missing only when the session's fault is
    // silent-handshake.
    Bytes announcement = ReadSome(fd, 1, 400);
    std::string status = Control("status");
    // Status carries " session=N fault=NAME"; the name is read up to the next space.
    std::string key = " session=" + std::to_string(session) + " fault=";
    size_t at = status.find(key);
    ASSERT_NE(at, std::string::npos) << status;
    at += key.size();
    std::string fault = status.substr(at, status.find(' ', at) - at);
    EXPECT_EQ(announcement.empty(), fault == "silent-handshake") << fault;
    faults.push_back(fault);
    close(fd);
    // The pause lets the target see the close before the next session opens.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  // The generator is fully defined by the standard, so seed 6 picks these on every build; tests
  // that need a given fault can rely on it.
  EXPECT_EQ(faults, (std::vector<std::string>{"none", "cancel", "silent-handshake", "silent-handshake"}));
  // "last" reports only images, and session lines do not count as images.
  EXPECT_EQ(Control("last"), "none\r\n") << "session lines are not images";
  std::vector<std::string> log = LogLines();
  // No image was sent, so there is exactly one session line per session, each with images 0 and
  // result none.
  ASSERT_EQ(log.size(), faults.size());
  for (size_t i = 0; i < log.size(); ++i)
    EXPECT_EQ(log[i], "{\"session\":" + std::to_string(i + 1) + ",\"fault\":\"" + faults[i] +
                          "\",\"images\":0,\"result\":\"none\"}");
}

TEST(VtCommandLine, RejectsBadArgumentsWithoutLeavingLinks) {
  std::string help = std::string(BRX_VTARGET_BIN) + " --help > /dev/null";
  // --help must succeed with status 0.
  EXPECT_EQ(std::system(help.c_str()), 0);
  // An unsupported block size, a bad number, a negative seed, an unknown option and an empty
  // command line must all exit with status 2.
  for (const char* args : {"--link=/tmp/brx-vt-bad --block=100", "--link=/tmp/brx-vt-bad --hangup-ms=x",
                           "--link=/tmp/brx-vt-bad --fault-plan=-1", "--bogus=1", ""}) {
    std::string cmd = std::string(BRX_VTARGET_BIN) + " " + args + " 2>/dev/null";
    int rc = std::system(cmd.c_str());
    EXPECT_TRUE(WIFEXITED(rc) && WEXITSTATUS(rc) == 2) << args;
  }
  struct stat st;
  // No link is left at the path named by the rejected runs.
  EXPECT_NE(lstat("/tmp/brx-vt-bad", &st), 0);
}

TEST(VtCommandLine, RunsACommandAndRemovesTheComMapping) {
  char tmpl[] = "/tmp/brx-vtprefix-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  std::string prefix = tmpl;
  ASSERT_EQ(mkdir((prefix + "/dosdevices").c_str(), 0755), 0);
  // The command sees the mapping and its own environment; its status comes back.
  std::string cmd = std::string(BRX_VTARGET_BIN) + " --prefix=" + prefix +
                    " --com=7 --env BRX_X=5 -- sh -c 'test -L " + prefix +
                    "/dosdevices/com7 && exit $BRX_X' 2>/dev/null";
  int rc = std::system(cmd.c_str());
  // The command's exit status, 5 here, becomes the program's own.
  EXPECT_TRUE(WIFEXITED(rc) && WEXITSTATUS(rc) == 5) << rc;
  struct stat st;
  // The mapping is removed once the command has exited.
  EXPECT_NE(lstat((prefix + "/dosdevices/com7").c_str(), &st), 0) << "com7 left behind";
  std::system(("rm -rf " + prefix).c_str());
}

}  // namespace
