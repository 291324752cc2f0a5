// Check value, block framing and error texts.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "brennix/download/block.h"
#include "brennix/download/crc16.h"
#include "brennix/download/download_errors.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Bit-at-a-time CRC-16/MODBUS, the textbook definition: an independent reference for the
// table method. Returns the CRC itself (not exchanged).
uint16_t ReferenceModbus(const Bytes& data) {
  // The check value starts at FFFFh, and each bit is shifted out low bit first; when the low bit
  // is 1, the reflected polynomial A001h is folded back in.
  uint16_t crc = 0xFFFF;
  for (uint8_t b : data) {
    crc ^= b;
    for (int i = 0; i < 8; ++i) crc = (crc & 1) ? uint16_t((crc >> 1) ^ 0xA001) : uint16_t(crc >> 1);
  }
  return crc;
}

// Swaps the two bytes, so the check value 4B37h of "123456789" becomes the 374Bh that Crc16
// returns.
uint16_t Exchanged(uint16_t v) { return uint16_t(v << 8 | v >> 8); }

uint16_t Crc(const Bytes& b) { return dlcore::Crc16(b.data(), b.size()); }

TEST(Crc16, CheckStringAndReferenceOnRandomData) {
  const std::string check = "123456789";
  EXPECT_EQ(Crc(Bytes(check.begin(), check.end())), 0x374B);
  // With no bytes the loop never runs, so the start value FFFFh comes back, and swapping its bytes
  // leaves it unchanged.
  EXPECT_EQ(dlcore::Crc16(nullptr, 0), 0xFFFF);

  // A fixed seed keeps the data the same on every run. The lengths cover one byte, both block
  // sizes and lengths on either side of them.
  std::mt19937 gen(20261216);
  for (size_t n : {1u, 2u, 127u, 128u, 1024u, 4099u}) {
    Bytes data(n);
    for (uint8_t& b : data) b = uint8_t(gen());
    EXPECT_EQ(Crc(data), Exchanged(ReferenceModbus(data))) << "length " << n;
  }
}

Bytes SerialBlock(uint8_t k, const Bytes& data, size_t blockSize) {
  // The A5h fill and the 8 spare bytes show any byte the builder writes past the length it
  // returns; resize then drops them.
  Bytes out(dlcore::kMaxFramedBlock + 8, 0xA5);
  const size_t n = dlcore::BuildSerialBlock(k, data.data(), data.size(), blockSize, out.data());
  out.resize(n);
  return out;
}

TEST(SerialBlock, DocumentedFirstBlockOfABC) {
  // SOH, block number 1 and its complement FEh, then "ABC" padded with 125 zero bytes to 128, then
  // the two check bytes with the low byte first.
  Bytes expected = {0x01, 0x01, 0xFE, 0x41, 0x42, 0x43};
  expected.insert(expected.end(), 125, 0x00);
  expected.push_back(0x26);
  expected.push_back(0xE2);
  EXPECT_EQ(SerialBlock(1, {0x41, 0x42, 0x43}, 128), expected);
}

TEST(SerialBlock, NumbersPaddingAndCheckValue) {
  struct Case {
    uint8_t k;
    size_t dataBytes;
    size_t blockSize;
  };
  std::mt19937 gen(7);
  // Cases: a full block, a short one, number 255 (complement 0), number 0, no data (all padding),
  // and a block size of 1.
  for (const Case& c : std::vector<Case>{{1, 128, 128},
                                         {2, 44, 128},
                                         {255, 1024, 1024},
                                         {0, 300, 1024},
                                         {3, 0, 128},
                                         {9, 1, 1}}) {
    SCOPED_TRACE("k " + std::to_string(c.k) + ", " + std::to_string(c.dataBytes) + " of " +
                 std::to_string(c.blockSize));
    Bytes data(c.dataBytes);
    // Setting bit 0 makes every data byte non-zero, so a zero can only come from padding.
    for (uint8_t& b : data) b = uint8_t(gen() | 1);  // no zero bytes, so padding shows
    const Bytes block = SerialBlock(c.k, data, c.blockSize);
    // The length is 3 header bytes, the padded payload and 2 check bytes: 128 + 5 = 133 for a
    // 128-byte block.
    ASSERT_EQ(block.size(), c.blockSize + 5);
    EXPECT_EQ(block[0], 0x01);
    EXPECT_EQ(block[1], c.k);
    EXPECT_EQ(block[2], uint8_t(~c.k));
    Bytes payload(block.begin() + 3, block.begin() + 3 + long(c.blockSize));
    Bytes padded = data;
    padded.resize(c.blockSize, 0x00);
    EXPECT_EQ(payload, padded);
    const uint16_t crc = ReferenceModbus(payload);
    EXPECT_EQ(block[3 + c.blockSize], uint8_t(crc));       // low byte first
    EXPECT_EQ(block[4 + c.blockSize], uint8_t(crc >> 8));  // then high byte
  }
}

TEST(Blocks, CallerBugsWriteNothing) {
  struct Case {
    const char* name;
    size_t count;
    size_t blockSize;
  };
  const Bytes data(2048, 0x11);
  // Data longer than the block, a zero block size and one above the 1024 maximum make both
  // builders return 0.
  for (const Case& c : std::vector<Case>{{"more data than the block", 129, 128},
                                         {"block size 0", 0, 0},
                                         {"block size above 1024", 10, 1025}}) {
    SCOPED_TRACE(c.name);
    Bytes out(2048, 0xA5);
    EXPECT_EQ(dlcore::BuildSerialBlock(1, data.data(), c.count, c.blockSize, out.data()), 0u);
    EXPECT_EQ(dlcore::BuildUsbBlock(false, data.data(), c.count, c.blockSize, out.data()), 0u);
    // The buffer still holds only A5h, so neither builder wrote a byte before refusing.
    EXPECT_EQ(out, Bytes(2048, 0xA5));
  }
}

TEST(UsbBlock, FirstBlockHasNoStartByte) {
  const Bytes data = {0x41, 0x42, 0x43};
  Bytes out(300, 0xA5);

  // The first USB block is only the data padded to the block size, with no start byte in front, so
  // 64 bytes.
  ASSERT_EQ(dlcore::BuildUsbBlock(true, data.data(), data.size(), 64, out.data()), 64u);
  Bytes first(out.begin(), out.begin() + 64);
  Bytes expected = data;
  expected.resize(64, 0x00);
  EXPECT_EQ(first, expected);
  // The byte just past the block is still A5h, so nothing was written beyond it.
  EXPECT_EQ(out[64], 0xA5);

  // A later block puts start byte 01h before the 255 padded bytes, so 256 bytes are written.
  ASSERT_EQ(dlcore::BuildUsbBlock(false, data.data(), data.size(), 255, out.data()), 256u);
  Bytes later(out.begin(), out.begin() + 256);
  expected = {0x01, 0x41, 0x42, 0x43};
  expected.resize(256, 0x00);
  EXPECT_EQ(later, expected);
}

TEST(DownloadErrorText, EveryCode) {
  struct Case {
    int code;
    std::string target;
    std::string text;
  };
  // Only DJE_TARGET uses the target's text, and only when it is not empty. Unknown codes,
  // including the lowest int, are printed as their number.
  for (const Case& c : std::vector<Case>{
           {DJE_NONE, "", ""},
           {DJE_START, "", "Unknown error occured: 1"},
           {DJE_FILE_NOT_FOUND, "", "Unable to find the file"},
           {DJE_FILE_READ, "", "Unknown error occured: 3"},
           {DJE_PARSE, "", "Error occured while parsing the file"},
           {DJE_FORMAT, "", "The file must be in Intel80 format"},
           {DJE_TARGET, "", "Unknown error occured in target system"},
           {DJE_TARGET, "Flash failed at 1000h", "Flash failed at 1000h"},
           {DJE_DOWNLOAD, "ignored", "Error occured while downloading firmware to target"},
           {DJE_PORT_FAILED, "ignored",
            "The port stopped working; check the cable or the USB adapter, then start again"},
           {DJE_NO_ANSWER, "", "The target did not answer in time"},
           {10, "", "Unknown error occured: 10"},
           {-2147483647 - 1, "", "Unknown error occured: -2147483648"},
       }) {
    EXPECT_EQ(dlcore::DownloadErrorText(c.code, c.target), c.text) << c.code;
  }
  // The texts the job records when it knows the port and the limit.
  EXPECT_EQ(dlcore::PortFailedText("COM3"),
            "COM3: the port stopped working; check the cable or the USB adapter, then start again");
  EXPECT_EQ(dlcore::NoAnswerText(5), "The target did not answer within 5 s");
}

TEST(DownloadErrorText, EveryCodeHasAMeaningOfItsOwn) {
  // This loop assumes the codes from DJE_START to DJE_NO_ANSWER are numbered without gaps.
  for (int code = DJE_START; code <= DJE_NO_ANSWER; ++code) {
    const std::string meaning = dlcore::DownloadErrorMeaning(code);
    EXPECT_FALSE(meaning.empty()) << code;
    EXPECT_EQ(meaning.find("Unknown"), std::string::npos) << code << ": " << meaning;
  }
  EXPECT_EQ(dlcore::DownloadErrorMeaning(DJE_NONE), "");
  EXPECT_EQ(dlcore::DownloadErrorMeaning(DJE_PARSE), dlcore::DownloadErrorText(DJE_PARSE, ""));
  // A code outside the known ones gets a plain "Error n" meaning, not the "Unknown error" text.
  EXPECT_EQ(dlcore::DownloadErrorMeaning(42), "Error 42");
}

}  // namespace
