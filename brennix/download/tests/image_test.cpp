// The image readers against hand-made files: the documented example byte for byte, one table of
// Intel HEX cases, one of hex-text cases, and the file-level errors of BuildImage.
#include "brennix/download/image.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "brennix/download/download_errors.h"

namespace {

using Bytes = std::vector<uint8_t>;
namespace fs = std::filesystem;

// One segment record as the expected image spells it out: the load offset, then the segment field
// (for linear data, the upper address half), then the bytes themselves. Image derives the record's
// length field from the size of data.
struct Seg {
  uint16_t offset;
  uint16_t segment;
  Bytes data;
};

// The expected image, written out from the layout: header, segment records, end record.
Bytes Image(uint8_t flags, uint16_t ip, uint16_t cs, const std::vector<Seg>& segs) {
  // The header is five bytes: the flags, then IP and CS, each little-endian. For example, a start
  // segment address of 12 34 56 78 gives cs 1234h and ip 5678h, so 78 56 34 12 follow the flags
  // byte.
  Bytes b = {flags, uint8_t(ip), uint8_t(ip >> 8), uint8_t(cs), uint8_t(cs >> 8)};
  for (const Seg& s : segs) {
    // The length field is a 32-bit little-endian byte count. A 6-byte segment is written as 06 00
    // 00 00, as in kWorkedImage.
    const uint32_t n = uint32_t(s.data.size());
    Bytes rec = {uint8_t(s.offset), uint8_t(s.offset >> 8), uint8_t(s.segment),
                 uint8_t(s.segment >> 8), uint8_t(n), uint8_t(n >> 8), uint8_t(n >> 16),
                 uint8_t(n >> 24)};
    b.insert(b.end(), rec.begin(), rec.end());
    b.insert(b.end(), s.data.begin(), s.data.end());
  }
  // Eight zero bytes close every image. An image with no segments is therefore 5 + 8 = 13 bytes,
  // which is what the empty-file and end-record-only cases expect.
  b.insert(b.end(), 8, 0);
  return b;
}

// One Intel HEX record line without its line end, checksum computed.
std::string Rec(uint8_t type, uint16_t address, const Bytes& data) {
  // No line end is appended, so each case can pick CR LF, LF, CR, another byte or nothing at all
  // between records.
  std::string s = ":";
  char hex[3];
  // The sum covers count, address high, address low, type and data. For the end record that is 00
  // + 00 + 00 + 01 = 01, so the checksum is FF.
  unsigned sum = 0;
  auto put = [&](uint8_t v) {
    std::snprintf(hex, sizeof hex, "%02X", v);
    s += hex;
    sum += v;
  };
  put(uint8_t(data.size()));
  put(uint8_t(address >> 8));
  put(uint8_t(address));
  put(type);
  for (uint8_t v : data) put(v);
  // Truncating the negated sum keeps its low byte, which is 100h minus the sum's low byte, taken
  // modulo 100h. A sum of 00h therefore gives a checksum of 00h.
  put(uint8_t(-sum));
  return s;
}

// Bytes count up from first and wrap after FFh. For example, Seq(1, 255) gives 01 through FF and
// Seq(0x10, 16) gives 10 through 1F.
Bytes Seq(uint8_t first, size_t n) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = uint8_t(first + i);
  return b;
}

// Only the letters A to F are lowered, so the record keeps its checksum and differs in digit case
// alone.
std::string Lower(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'F') c = char(c - 'A' + 'a');
  return s;
}

// The in-memory readers are handed the bytes directly, so they get the item only for its flags.
// The name matters to BuildImage alone.
CDownloadItem Item(uint8_t flags, uint32_t kind = DLK_INTEL_HEX, std::string name = "") {
  CDownloadItem item;
  item.fileName = std::move(name);
  item.kind = kind;
  item.flags = flags;
  return item;
}

// The text goes to the Intel HEX reader as raw bytes. The default flags of 04h match the flags the
// tables pass to Image for their expected headers.
int BuildHex(const std::string& text, Bytes& image, uint8_t flags = 0x04) {
  return dlcore::BuildHexImage(Item(flags), reinterpret_cast<const uint8_t*>(text.data()),
                               text.size(), image);
}

// Traced: the type 02 record sets segment 1000h. Four bytes at 0100h and two at 0104h follow on
// into one 6-byte segment. The type 03 record sets cs 1234h and ip 5678h. The byte at 0200h does
// not follow 0106h, so it opens a second segment.
const char* const kWorkedExample =
    ":020000021000EC\r\n"
    ":04010000AABBCCDDED\r\n"
    ":02010400EEFF0C\r\n"
    ":0400000312345678E5\r\n"
    ":0102000011EC\r\n"
    ":00000001FF\r\n";

// 5 header bytes + (8 + 6) + (8 + 1) + 8 end bytes = 36, which the test checks before comparing
// the bytes.
const Bytes kWorkedImage = {
    0x04, 0x78, 0x56, 0x34, 0x12,                                            // header
    0x00, 0x01, 0x00, 0x10, 0x06, 0x00, 0x00, 0x00,                          // 0100h in 1000h, 6
    0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF,                                      //
    0x00, 0x02, 0x00, 0x10, 0x01, 0x00, 0x00, 0x00, 0x11,                    // 0200h in 1000h, 1
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};                         // end

TEST(HexImage, WorkedExampleByteForByte) {
  Bytes image;
  ASSERT_EQ(BuildHex(kWorkedExample, image), DJE_NONE);
  EXPECT_EQ(image.size(), 36u);
  EXPECT_EQ(image, kWorkedImage);
}

TEST(HexImage, WrongChecksumInAnyLineFailsAndLeavesNoImage) {
  // Each line of the example in turn gets its checksum moved: by one (last digit), and by 80h
  // (first digit), so every bit of the 8-bit sum is seen to count.
  const std::string text = kWorkedExample;
  // Digits rotate within 0 to F: bump('F', 1) gives '0' and bump('E', 8) gives '6'. Each changed
  // line still holds only valid upper-case digits, so its checksum alone is wrong.
  auto bump = [](char d, int by) {
    const char* digits = "0123456789ABCDEF";
    const int v = int(std::string(digits).find(d));
    return digits[(v + by) & 15];
  };
  size_t lineStart = 0;
  for (int line = 0; line < 6; ++line) {
    // cr is the CR of the current line; the line's two checksum digits sit just before it.
    const size_t cr = text.find('\r', lineStart);
    for (int flip = 0; flip < 2; ++flip) {
      std::string bad = text;
      // Moving the last digit changes the checksum by 1, and moving the first digit by 8 changes
      // it by 80h. Together the two flips show both the lowest and the highest bit of the sum are
      // checked.
      if (flip == 0)
        bad[cr - 1] = bump(bad[cr - 1], 1);
      else
        bad[cr - 2] = bump(bad[cr - 2], 8);
      SCOPED_TRACE("line " + std::to_string(line + 1) + ": " + bad.substr(lineStart, cr - lineStart));
      // The image starts non-empty, so the test proves the reader clears its output on failure
      // rather than leaving it as it was.
      Bytes image = {1, 2, 3};
      EXPECT_EQ(BuildHex(bad, image), DJE_PARSE);
      EXPECT_TRUE(image.empty());
    }
    // Skips the CR LF, so lineStart lands on the next line's colon.
    lineStart = cr + 2;
  }
}

struct HexCase {
  const char* name;
  std::string text;
  // The image is compared only when the result is DJE_NONE; for any other result the image must
  // come back empty.
  int result;
  Bytes image;  // expected when result is 0
};

TEST(HexImage, EdgeCases) {
  // The end-of-file record: type 01 with no data. Later cases append it with or without a line
  // end.
  const std::string eof = ":00000001FF";
  const Bytes d16a = Seq(0x00, 16), d16b = Seq(0x10, 16), d4 = {0xDE, 0xAD, 0xBE, 0xEF};
  const Bytes d32 = Seq(0x00, 32);
  // Traced examples: 16 bytes at 0000h end at 0010h, so a record at 0010h follows on and makes one
  // 32-byte segment, while a record at 0020h leaves a gap and starts a second segment. A linear
  // base of 0001h goes into the segment field, and the header flags go from 04h to 44h.
  const std::vector<HexCase> cases = {
      {"empty file", "", 0, Image(0x04, 0, 0, {})},
      {"end-of-file record only: 13 bytes", eof + "\r\n", 0, Image(0x04, 0, 0, {})},
      {"records at 0000h and 0010h follow on: one segment",
       Rec(0, 0x0000, d16a) + "\r\n" + Rec(0, 0x0010, d16b) + "\r\n" + eof + "\r\n", 0,
       Image(0x04, 0, 0, {{0x0000, 0, d32}})},
      {"records at 0000h and 0020h: two segments",
       Rec(0, 0x0000, d16a) + "\r\n" + Rec(0, 0x0020, d16b) + "\r\n" + eof, 0,
       Image(0x04, 0, 0, {{0x0000, 0, d16a}, {0x0020, 0, d16b}})},
      {"records out of address order: a segment per break",
       Rec(0, 0x0010, d16b) + "\n" + Rec(0, 0x0000, d16a) + "\n", 0,
       Image(0x04, 0, 0, {{0x0010, 0, d16b}, {0x0000, 0, d16a}})},
      {"extended segment record between following-on data starts a new segment",
       Rec(0, 0xFFF0, d16a) + "\r\n" + Rec(2, 0, {0x10, 0x00}) + "\r\n" + Rec(0, 0x0000, d16b) +
           "\r\n" + eof + "\r\n",
       0, Image(0x04, 0, 0, {{0xFFF0, 0, d16a}, {0x0000, 0x1000, d16b}})},
      {"segment base: data continuing across records in a non-zero segment",
       Rec(2, 0, {0x12, 0x34}) + "\n" + Rec(0, 0x0100, d16a) + "\n" + Rec(0, 0x0110, d16b) + "\n",
       0, Image(0x04, 0, 0, {{0x0100, 0x1234, d32}})},
      {"start segment address 12 34 56 78 fills header bytes 1 to 4",
       Rec(3, 0, {0x12, 0x34, 0x56, 0x78}) + "\r\n" + eof + "\r\n", 0,
       Image(0x04, 0x5678, 0x1234, {})},
      {"a later start segment address overwrites the earlier; the open segment stays open",
       Rec(0, 0, d16a) + "\n" + Rec(3, 0, {1, 2, 3, 4}) + "\n" + Rec(0, 0x10, d16b) + "\n" +
           Rec(3, 0, {0x12, 0x34, 0x56, 0x78}) + "\n",
       0, Image(0x04, 0x5678, 0x1234, {{0, 0, d32}})},
      {"lower-case digits are invalid", Lower(Rec(0, 0x00AB, {0xCD, 0xEF})) + "\r\n", DJE_PARSE, {}},
      {"the same record in upper case is accepted", Rec(0, 0x00AB, {0xCD, 0xEF}) + "\r\n", 0,
       Image(0x04, 0, 0, {{0x00AB, 0, {0xCD, 0xEF}}})},
      {"characters after the checksum are ignored", eof + "xyz\r\n", 0, Image(0x04, 0, 0, {})},
      {"empty line (CR LF CR LF) before the end record", Rec(0, 0, d4) + "\r\n\r\n" + eof + "\r\n",
       DJE_PARSE, {}},
      {"LF LF between two records is one line end",
       Rec(0, 0, d4) + "\n\n" + Rec(0, 4, d4) + "\n" + eof + "\n", 0,
       Image(0x04, 0, 0, {{0, 0, Bytes{0xDE, 0xAD, 0xBE, 0xEF, 0xDE, 0xAD, 0xBE, 0xEF}}})},
      {"LF then CR: the CR is an empty line", Rec(0, 0, d4) + "\n\r" + eof, DJE_PARSE, {}},
      {"an empty first line", "\r\n" + eof, DJE_PARSE, {}},
      {"lines after the end-of-file record are not looked at",
       Rec(0, 0, d4) + "\r\n" + eof + "\r\nthis is not a record\r\n\r\n:zz", 0,
       Image(0x04, 0, 0, {{0, 0, d4}})},
      {"no end-of-file record, line end after the last record", Rec(0, 0, d4) + "\r\n", 0,
       Image(0x04, 0, 0, {{0, 0, d4}})},
      {"no end-of-file record and no final line end", Rec(0, 0, d4), 0,
       Image(0x04, 0, 0, {{0, 0, d4}})},
      {"CR alone as line end", Rec(0, 0, d4) + "\r" + Rec(0, 8, d4) + "\r" + eof + "\r", 0,
       Image(0x04, 0, 0, {{0, 0, d4}, {8, 0, d4}})},
      {"NUL, TAB and non-ASCII bytes end a line too",
       Rec(0, 0, d4) + std::string(1, '\0') + Rec(0, 4, d4) + "\t" + Rec(0, 8, d4) + "\xB0" + eof,
       0,
       Image(0x04, 0, 0,
             {{0, 0, Bytes{0xDE, 0xAD, 0xBE, 0xEF, 0xDE, 0xAD, 0xBE, 0xEF, 0xDE, 0xAD, 0xBE, 0xEF}}})},
      {"leading space", " " + eof, DJE_PARSE, {}},
      {"line too short for its count (checksum cut off by the line end)", ":0100000011E\r\n",
       DJE_PARSE, {}},
      {"count larger than the rest of the file", ":10000000AABB", DJE_PARSE, {}},
      {"line shorter than 11 characters", ":000000\r\n", DJE_PARSE, {}},
      {"a missing colon", "00000001FF\r\n", DJE_PARSE, {}},
      {"extended segment record with 1 data byte", Rec(2, 0, {0x10}) + "\n", DJE_PARSE, {}},
      {"extended linear record with 3 data bytes", Rec(4, 0, {0, 1, 2}) + "\n", DJE_PARSE, {}},
      {"start segment record with 2 data bytes", Rec(3, 0, {0x12, 0x34}) + "\n", DJE_PARSE, {}},
      {"types 05 and above are ignored",
       Rec(5, 0, {1, 2, 3, 4}) + "\n" + Rec(0x7F, 0x1234, d4) + "\n" + Rec(0, 0, d4) + "\n", 0,
       Image(0x04, 0, 0, {{0, 0, d4}})},
      {"a data record without data still opens a segment",
       Rec(0, 0x0100, {}) + "\n" + Rec(0, 0x0200, d4) + "\n", 0,
       Image(0x04, 0, 0, {{0x0100, 0, {}}, {0x0200, 0, d4}})},
      {"a record without data at 0000h in base 0 opens no segment (it would read as the end)",
       Rec(0, 0x0000, {}) + "\n" + Rec(0, 0x0200, d4) + "\n" + Rec(0, 0x0000, {}) + "\n" +
           Rec(0, 0x0000, d4) + "\n",
       0, Image(0x04, 0, 0, {{0x0200, 0, d4}, {0x0000, 0, d4}})},
      {"linear base 0: the image is as given, no linear bit",
       Rec(4, 0, {0, 0}) + "\n" + Rec(0, 0x8000, d4) + "\n" + eof, 0,
       Image(0x04, 0, 0, {{0x8000, 0, d4}})},
      {"linear base 0001h: segment field holds it and the header gets 40h",
       Rec(4, 0, {0x00, 0x01}) + "\n" + Rec(0, 0x8000, d4) + "\n" + eof, 0,
       Image(0x44, 0, 0, {{0x8000, 0x0001, d4}})},
      {"a linear record that places no data sets no bit",
       Rec(4, 0, {0x00, 0x01}) + "\n" + Rec(2, 0, {0x10, 0x00}) + "\n" + Rec(0, 0, d4) + "\n", 0,
       Image(0x04, 0, 0, {{0, 0x1000, d4}})},
      {"linear data across 64 KiB: two segments, upper halves 0 and 1",
       Rec(4, 0, {0, 0}) + "\n" + Rec(0, 0xFFF0, d16a) + "\n" + Rec(4, 0, {0, 1}) + "\n" +
           Rec(0, 0x0000, d16b) + "\n",
       0, Image(0x44, 0, 0, {{0xFFF0, 0, d16a}, {0x0000, 1, d16b}})},
      {"255 data bytes in one record", Rec(0, 0x1000, Seq(1, 255)) + "\n", 0,
       Image(0x04, 0, 0, {{0x1000, 0, Seq(1, 255)}})},
  };
  // The first case that fails stops the loop through ASSERT_EQ, and SCOPED_TRACE names that case
  // in the failure.
  for (const HexCase& c : cases) {
    SCOPED_TRACE(c.name);
    // The image is pre-filled with 0CCh, so success must replace it completely and failure must
    // leave it empty.
    Bytes image = {0xCC};
    ASSERT_EQ(BuildHex(c.text, image), c.result);
    if (c.result == DJE_NONE)
      EXPECT_EQ(image, c.image);
    else
      EXPECT_TRUE(image.empty());
  }
}

TEST(HexImage, FlagsCopiedUnchangedAndItemUntouched) {
  // Linear base 0002h followed by data is the condition that makes the reader set the linear bit
  // in the header.
  const std::string text = Rec(4, 0, {0x00, 0x02}) + "\n" + Rec(0, 0, {0x55}) + "\n";
  const CDownloadItem item = Item(DLF_FLASH_WRITE | DLF_VERIFY | DLF_RESET, DLK_INTEL_HEX, "f.hex");
  // The item is const and is compared with a copy taken before the call, which shows the added bit
  // appears only in image[0] and never in the item.
  const CDownloadItem before = item;
  Bytes image;
  ASSERT_EQ(dlcore::BuildHexImage(item, reinterpret_cast<const uint8_t*>(text.data()), text.size(),
                                  image),
            DJE_NONE);
  EXPECT_EQ(image[0], DLF_FLASH_WRITE | DLF_VERIFY | DLF_RESET | DLF_LINEAR);
  EXPECT_EQ(item.flags, before.flags);
  EXPECT_EQ(item.fileName, before.fileName);
}

// ParseHexRecord moves cursor forward and lowers remaining. Each Step gives whether one call
// accepts the line and how many bytes it consumes, line end included.
TEST(HexRecord, CursorStopsExactlyAtEachLineEnd) {
  struct Step {
    bool valid;
    size_t consumed;
  };
  struct Case {
    const char* name;
    std::string text;
    std::vector<Step> steps;
  };
  // Traced: ":00000001FF" is 11 characters, so with CR LF a call consumes 13. In "CR CR" the first
  // call takes 12, and the remaining CR LF is an empty line: 2 bytes, not valid. In "junk", 11 + 4
  // + 2 = 17.
  const std::vector<Case> cases = {
      {"CR LF", ":00000001FF\r\n:00000001FF\r\n", {{true, 13}, {true, 13}}},
      {"LF LF counts as one end", ":00000001FF\n\n:00000001FF", {{true, 13}, {true, 11}}},
      {"CR CR is an end and an empty line", ":00000001FF\r\r\n", {{true, 12}, {false, 2}}},
      {"junk after the checksum", ":00000001FFjunk\r\n", {{true, 17}}},
      {"invalid line still consumed whole", ":0000000GFF\r\n:00000001FF", {{false, 13}, {true, 11}}},
      {"no colon", "hello\n", {{false, 6}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const uint8_t* cursor = reinterpret_cast<const uint8_t*>(c.text.data());
    size_t remaining = c.text.size();
    for (const Step& s : c.steps) {
      ASSERT_GT(remaining, 0u);
      const uint8_t* before = cursor;
      uint16_t address = 0;
      // The data buffer holds 255 bytes because the count is a single byte, so no record can carry
      // more.
      uint8_t type = 0, count = 0, data[255];
      EXPECT_EQ(dlcore::ParseHexRecord(cursor, remaining, address, type, data, count), s.valid);
      EXPECT_EQ(size_t(cursor - before), s.consumed);
    }
    // Once the last step is done, remaining must be zero: the listed steps account for every byte
    // of the text.
    EXPECT_EQ(remaining, 0u);
  }
}

TEST(HexRecord, DecodesFields) {
  // The address BEEFh is written big-endian in the text, and the test checks that it decodes back
  // unchanged.
  const std::string line = Rec(0x00, 0xBEEF, {0x01, 0x80, 0xFF}) + "\r\n";
  const uint8_t* cursor = reinterpret_cast<const uint8_t*>(line.data());
  size_t remaining = line.size();
  uint16_t address = 0;
  uint8_t type = 0xEE, count = 0, data[255] = {};
  ASSERT_TRUE(dlcore::ParseHexRecord(cursor, remaining, address, type, data, count));
  EXPECT_EQ(address, 0xBEEF);
  EXPECT_EQ(type, 0x00);
  ASSERT_EQ(count, 3);
  EXPECT_EQ(Bytes(data, data + 3), (Bytes{0x01, 0x80, 0xFF}));
}

TEST(HexDigits, ByteWordAndDigitValue) {
  struct ByteCase {
    const char* text;
    bool ok;
    uint8_t value;
  };
  for (const ByteCase& c : std::vector<ByteCase>{{"00", true, 0x00},
                                                 {"9F", true, 0x9F},
                                                 {"A0", true, 0xA0},
                                                 {"FF", true, 0xFF},
                                                 {"fF", false, 0},
                                                 {"G0", false, 0},
                                                 {"0:", false, 0},
                                                 {" 1", false, 0}}) {
    SCOPED_TRACE(c.text);
    // The 5Ah sentinel shows ParseHexByte leaves its output untouched when it rejects the text.
    // The rejected inputs include lower case, a character past '9', and a leading space.
    uint8_t v = 0x5A;
    EXPECT_EQ(dlcore::ParseHexByte(c.text, v), c.ok);
    EXPECT_EQ(v, c.ok ? c.value : 0x5A);
  }
  uint16_t w = 0;
  EXPECT_TRUE(dlcore::ParseHexWord("12AB", w));
  EXPECT_EQ(w, 0x12AB);
  // ParseHexWord is as strict as ParseHexByte. Both failing calls leave w at 12ABh, the value from
  // the last success.
  EXPECT_FALSE(dlcore::ParseHexWord("12aB", w));
  EXPECT_FALSE(dlcore::ParseHexWord("12A/", w));
  EXPECT_EQ(w, 0x12AB);

  // The range runs from -1 to 299, so negative input and values above 255 are checked too.
  // HexDigitValue accepts both letter cases and returns -1 for every other input.
  for (int c = -1; c < 300; ++c) {
    int expected = -1;
    if (c >= '0' && c <= '9') expected = c - '0';
    if (c >= 'A' && c <= 'F') expected = c - 'A' + 10;
    if (c >= 'a' && c <= 'f') expected = c - 'a' + 10;
    EXPECT_EQ(dlcore::HexDigitValue(c), expected) << c;
  }
}

struct TextCase {
  const char* name;
  std::string text;
  Bytes data;
};

TEST(TextImage, Cases) {
  // Traced: "ABCDE" is cut into AB, CD, and then E alone, which gives 0E. In "0x1F" the 0 is a
  // digit and x is skipped, so the bytes are 00 and 1F.
  const std::vector<TextCase> cases = {
      {"empty file", "", {}},
      {"12 34", "12 34", {0x12, 0x34}},
      {"0x1F: the 0 is a digit", "0x1F", {0x00, 0x1F}},
      {"five digits are cut into pairs from the left", "ABCDE", {0xAB, 0xCD, 0x0E}},
      {"both cases, any separators", "ab,Cd;\r\n\tf", {0xAB, 0xCD, 0x0F}},
      {"single digits", "1 2 3", {0x01, 0x02, 0x03}},
      {"non-digit letters and bytes are skipped", std::string("zz9\0g8\xFF" "7", 8), {0x09, 0x08, 0x07}},
      {"only separators", " \r\n-,xyz", {}},
  };
  for (const TextCase& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes image = {0xCC};
    ASSERT_EQ(dlcore::BuildTextImage(Item(0x21, DLK_HEX_TEXT),
                                     reinterpret_cast<const uint8_t*>(c.text.data()), c.text.size(),
                                     image),
              DJE_NONE);
    // The text reader always writes one segment at offset 0 and segment 0, with a start address of
    // zero. The header's flags are the item's flags, 21h here.
    EXPECT_EQ(image, Image(0x21, 0, 0, {{0, 0, c.data}}));
    // The size is 21 + data: 5 header bytes, an 8-byte segment record and 8 end bytes. Even an
    // empty file yields one empty segment.
    EXPECT_EQ(image.size(), 21 + c.data.size());
  }
}

TEST(TextImage, NextTextByteEndsWithMinusOne) {
  const std::string text = "x7";
  const uint8_t* cursor = reinterpret_cast<const uint8_t*>(text.data());
  const uint8_t* end = cursor + text.size();
  // 'x' is skipped and the lone 7 becomes 07h. The next call finds no digit, returns -1 and leaves
  // cursor at end, and further calls keep returning -1.
  EXPECT_EQ(dlcore::NextTextByte(cursor, end), 7);
  EXPECT_EQ(dlcore::NextTextByte(cursor, end), -1);
  EXPECT_EQ(cursor, end);
  EXPECT_EQ(dlcore::NextTextByte(cursor, end), -1);
}

// BuildImage on real files in a scratch folder of its own.
class ImageFile : public ::testing::Test {
 protected:
  void SetUp() override {
    // The folder name carries the run's random seed and the test's name, so tests get separate
    // folders. remove_all first clears anything left over from an earlier run.
    dir_ = fs::temp_directory_path() /
           ("dl_image_test_" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) +
            "_" + ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override {
    std::error_code ec;
    // The error_code overload keeps a failed cleanup from throwing out of TearDown.
    fs::remove_all(dir_, ec);
  }
  std::string Write(const std::string& name, const std::string& content) {
    const fs::path p = dir_ / name;
    // Binary mode writes CR LF exactly as given. The temporary stream flushes and closes at the
    // end of this statement, before the path is returned.
    std::ofstream(p, std::ios::binary) << content;
    return p.string();
  }
  fs::path dir_;
};

TEST_F(ImageFile, ReadsWholeFileAndPicksReaderByKind) {
  const std::string path = Write("example.hex", kWorkedExample);
  Bytes image;
  ASSERT_EQ(dlcore::BuildImage(Item(0x04, DLK_INTEL_HEX, path), image), DJE_NONE);
  EXPECT_EQ(image, kWorkedImage);

  // The same bytes read as hex text: every digit pair in the file becomes data.
  const std::string text = Write("data.TXT", "0A 0B\r\n0C");
  // The same image vector is reused, so the second build must replace the first result whole. The
  // file is read as hex text by its kind, whatever its extension.
  ASSERT_EQ(dlcore::BuildImage(Item(0x02, DLK_HEX_TEXT, text), image), DJE_NONE);
  EXPECT_EQ(image, Image(0x02, 0, 0, {{0, 0, {0x0A, 0x0B, 0x0C}}}));
}

TEST_F(ImageFile, ErrorsLeaveNoImage) {
  struct Case {
    const char* name;
    CDownloadItem item;
    int result;
  };
  // The file opens but fails to parse: its checksum has a lower-case f, which ParseHexByte
  // rejects.
  const std::string bad = Write("bad.hex", ":00000001fF\r\n");
  const std::vector<Case> cases = {
      {"missing file", Item(0x04, DLK_INTEL_HEX, (dir_ / "missing.hex").string()), DJE_FILE_NOT_FOUND},
      {"empty name", Item(0x04, DLK_INTEL_HEX, ""), DJE_FILE_NOT_FOUND},
      {"invalid record", Item(0x04, DLK_INTEL_HEX, bad), DJE_PARSE},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes image = {1, 2, 3};
    EXPECT_EQ(dlcore::BuildImage(c.item, image), c.result);
    EXPECT_TRUE(image.empty());
  }
}

TEST_F(ImageFile, FolderIsNeverAnEmptyFirmwareFile) {
  // Windows refuses to open a folder (2); Linux opens it and fails the read (3). Either way
  // it must not pass for a 13-byte image of an empty file.
  Bytes image = {1};
  // dir_ exists but is a folder, not a regular file.
  const int r = dlcore::BuildImage(Item(0x04, DLK_INTEL_HEX, dir_.string()), image);
  EXPECT_TRUE(r == DJE_FILE_NOT_FOUND || r == DJE_FILE_READ) << r;
  EXPECT_TRUE(image.empty());
}

#ifndef _WIN32
// A sparse file natively; under Wine sizing a file may write it out, so this stays native.
TEST_F(ImageFile, FileTooLargeForAnImageIsAReadError) {
  const std::string path = Write("huge.hex", "");
  // resize_file makes a file one byte over kMaxFileSize without writing any data. BuildImage must
  // refuse it as DJE_FILE_READ and leave no image.
  fs::resize_file(path, dlcore::kMaxFileSize + 1);
  Bytes image = {1};
  EXPECT_EQ(dlcore::BuildImage(Item(0x04, DLK_INTEL_HEX, path), image), DJE_FILE_READ);
  EXPECT_TRUE(image.empty());
}
#endif

}  // namespace
