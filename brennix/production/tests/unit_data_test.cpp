// The unit data file: a table of good files and the block each gives for its inputs, byte for
// byte (the CRCs worked out apart from the project's code); a table of bad files and the place
// and words of each refusal; a table of inputs a unit's block cannot be built from; the block's
// item added to a small kit in a scratch folder (flags, the reset bit moved, overlaps refused);
// and the block's image against the image of the same bytes written by hand as a .hex file.
#include "brennix/production/unit_data.h"

#include "brennix/download/tests/hex_record.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "brennix/description/description_host.h"
#include "brennix/download/download_errors.h"
#include "brennix/download/download_item.h"
#include "brennix/download/image.h"
#include "brennix/production/flash_kit.h"

namespace {

namespace fs = std::filesystem;

// "4B 56 ..." to bytes.
std::vector<uint8_t> Bytes(const std::string& hex) {
  std::vector<uint8_t> bytes;
  // Spaces are skipped and each following pair of characters is read as one hex byte, so "FF BB"
  // gives 0xFF, 0xBB; a single character left at the end is ignored.
  for (size_t i = 0; i + 1 < hex.size();) {
    if (hex[i] == ' ') {
      ++i;
      continue;
    }
    bytes.push_back(static_cast<uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    i += 2;
  }
  return bytes;
}

// The layout of the shared design's example, for the kit tests.
const char kDesignExample[] = R"({ "address": "0x0003F000", "size": 32, "fill": "0xFF",
  "fields": [
    {"name": "serial", "at": 0,  "type": "text",  "size": 12, "pool": "sn",
     "format": "KVT{value:06d}"},
    {"name": "mac",    "at": 12, "type": "mac48", "pool": "mac"},
    {"name": "head",   "at": 18, "type": "u8",    "format": "{head}"},
    {"name": "made",   "at": 19, "type": "text",  "size": 8, "format": "{yyyy}{mm}{dd}"},
    {"name": "crc",    "at": 30, "type": "crc16", "over": [0, 30]} ] })";

struct CGoodCase {
  const char* what;
  std::string json;
  CUnitDataInputs inputs;
  const char* block;                           // the whole block, hex
  std::map<std::string, std::string> shown;    // every field's shown text
};

TEST(UnitData, GoodFilesGiveTheirBlockByteForByte) {
  // The inputs hold, in order, the pool values, the serial, the start time, the station and the
  // head, as the formats' {serial}, {station} and {head} show. In the first case "KVT" plus 000042
  // gives 9 characters padded with NULs to 12 (bytes 0-11). The MAC fills bytes 12-17, head 3 sits
  // at byte 18, the date fills bytes 19-26, bytes 27-29 keep the 0xFF fill, and the CRC 0x35BB is
  // stored as BB 35 at bytes 30-31.
  const std::vector<CGoodCase> cases = {
      {"the design's example: text from a pool's value, mac48, u8 from {head}, the date, "
       "fill 0xFF left in the gap, the CRC over the rest stored low byte first",
       kDesignExample,
       {{{"sn", 42}, {"mac", 0x0050C210002AULL}}, "", "2026-12-17T11:43:00.123Z", "st1", 3},
       "4B 56 54 30 30 30 30 34 32 00 00 00 00 50 C2 10 00 2A 03 32 30 32 36 31 32 31 37 FF FF "
       "FF BB 35",
       {{"serial", "KVT000042"}, {"mac", "00:50:C2:10:00:2A"}, {"head", "3"},
        {"made", "20261217"}, {"crc", "0x35BB"}}},
      {"every number type in both byte orders, from a pool, a pool through a format, and "
       "formats alone; fill 0 after them",
       R"({"address": 4096, "size": "32", "fill": 0, "fields": [
          {"name": "a", "at": 0, "type": "u16le", "pool": "p1"},
          {"name": "b", "at": 2, "type": "u16be", "pool": "p2", "size": 2},
          {"name": "c", "at": 4, "type": "u32le", "pool": "p3"},
          {"name": "d", "at": 8, "type": "u32be", "pool": "p4", "format": "{value}"},
          {"name": "e", "at": 12, "type": "u64le", "pool": "p5"},
          {"name": "f", "at": 20, "type": "u64be", "format": "{head}"},
          {"name": "g", "at": 28, "type": "u8", "format": "{dd}"}]})",
       {{{"p1", 0x1234}, {"p2", 0x1234}, {"p3", 0x01020304}, {"p4", 2712847316ULL},
         {"p5", 0x0102030405060708ULL}},
        "", "2026-12-17T11:43:00.123Z", "st1", 7},
       "34 12 12 34 04 03 02 01 A1 B2 C3 D4 08 07 06 05 04 03 02 01 00 00 00 00 00 00 00 07 11 "
       "00 00 00",
       {{"a", "4660"}, {"b", "4660"}, {"c", "16909060"}, {"d", "2712847316"},
        {"e", "72623859790382856"}, {"f", "7"}, {"g", "17"}}},
      {"texts padded with NULs or filling their size, {serial}, {station}-{head}, the UTC date "
       "of a start given with an offset, {value:06d}, the largest MAC",
       R"({"address": "0x00010000", "size": 48, "fill": "0xff", "fields": [
          {"name": "sn", "at": 0, "type": "text", "size": 10, "format": "{serial}"},
          {"name": "st", "at": 10, "type": "text", "size": 8, "format": "{station}-{head}"},
          {"name": "ymd", "at": 18, "type": "text", "size": 6, "format": "{yy}{mm}{dd}"},
          {"name": "mac", "at": 24, "type": "mac48", "pool": "mac"},
          {"name": "num", "at": 30, "type": "text", "size": 8, "pool": "n",
           "format": "{value:06d}"}]})",
       {{{"mac", 0xFFFFFFFFFFFFULL}, {"n", 7}}, "AB-123", "2026-12-18T00:30:00+01:00", "st1", 3},
       "41 42 2D 31 32 33 00 00 00 00 73 74 31 2D 33 00 00 00 32 36 31 32 31 37 FF FF FF FF FF "
       "FF 30 30 30 30 30 37 00 00 FF FF FF FF FF FF FF FF FF FF",
       {{"sn", "AB-123"}, {"st", "st1-3"}, {"ymd", "261217"}, {"mac", "FF:FF:FF:FF:FF:FF"},
        {"num", "000007"}}},
      {"a CRC listed first still covers the fields after it; a later CRC covers the earlier "
       "one's final bytes; constant bytes; numbers as decimal strings; fill 0x5A",
       R"({"address": 61440, "size": "16", "fill": "90", "fields": [
          {"name": "c1", "at": 0, "type": "crc16", "over": [2, 12]},
          {"name": "magic", "at": 2, "type": "bytes", "hex": "DEADbeef", "size": 4},
          {"name": "t", "at": "6", "type": "text", "size": 4, "format": "{head}"},
          {"name": "c2", "at": 12, "type": "crc16", "over": ["0", "0xC"]}]})",
       {{}, "", "2026-12-17T11:43:00.123Z", "st1", 3},
       "9E A2 DE AD BE EF 33 00 00 00 5A 5A A9 4B 5A 5A",
       {{"c1", "0xA29E"}, {"magic", "DEADBEEF"}, {"t", "3"}, {"c2", "0x4BA9"}}},
  };
  // For the second case, p4's 2712847316 is 0xA1B2C3D4, written big-endian as A1 B2 C3 D4 at bytes
  // 8-11. For the third case, the start 00:30 at +01:00 is 23:30 on 17 December UTC, so
  // {yy}{mm}{dd} gives 261217. For the last case, fill "90" is decimal 90, that is 0x5A. c2 covers
  // bytes 0-11, which hold c1, so c1 has to be computed before c2 even though it is listed first.
  for (const CGoodCase& c : cases) {
    SCOPED_TRACE(c.what);
    CUnitDataLayout layout;
    std::string why;
    ASSERT_TRUE(ParseUnitData(c.json, layout, why)) << why;
    CUnitDataBlock block;
    ASSERT_TRUE(BuildUnitData(layout, c.inputs, block, why)) << why;
    EXPECT_EQ(block.bytes, Bytes(c.block));
    EXPECT_EQ(block.shown, c.shown);
  }
}

// Sizes come from the types (mac48 gives 6 bytes), and pools are listed in field order. A layout
// parsed from a string has no path, so its plan line shows "(text)" where a loaded file's path
// would be.
TEST(UnitData, LayoutKeepsWhatTheFileSays) {
  CUnitDataLayout layout;
  std::string why;
  ASSERT_TRUE(ParseUnitData(kDesignExample, layout, why)) << why;
  EXPECT_EQ(layout.address, 0x0003F000u);
  EXPECT_EQ(layout.size, 32u);
  EXPECT_EQ(layout.fill, 0xFF);
  EXPECT_EQ(layout.Pools(), (std::vector<std::string>{"sn", "mac"}));
  ASSERT_EQ(layout.fields.size(), 5u);
  EXPECT_EQ(layout.fields[1].size, 6u);
  EXPECT_EQ(layout.fields[4].overFrom, 0u);
  EXPECT_EQ(layout.fields[4].overTo, 30u);
  EXPECT_EQ(UnitDataPlanLines(layout),
            (std::vector<std::string>{
                "unit data: (text)  block 0003F000-0003F020 (end exclusive)  32 bytes  fill 0xFF",
                "unit data field serial: at 0  12 bytes  text  pool sn  format \"KVT{value:06d}\"",
                "unit data field mac: at 12  6 bytes  mac48  pool mac",
                "unit data field head: at 18  1 bytes  u8  format \"{head}\"",
                "unit data field made: at 19  8 bytes  text  format \"{yyyy}{mm}{dd}\"",
                "unit data field crc: at 30  2 bytes  crc16  over 0-30 (end exclusive)"}));
}

// A bare key list without braces, a 32-byte block at 0x3F000 with fill 255, for OneField to wrap.
const char kBlock[] = R"("address": "0x3F000", "size": 32, "fill": 255)";

// A file of a 32-byte block with the given fields.
std::string OneField(const std::string& fields, const std::string& block = kBlock) {
  // The fields text is pasted in unchanged, so one argument can hold several comma-separated field
  // objects.
  return "{" + block + R"(, "fields": [)" + fields + "]}";
}

// A refusal only has to contain the wanted text, so some cases give just its start. The 17 bytes
// from 0x1FFF0 run through byte 0x20000, the first byte of the next 64 KiB. A u32le at byte 29
// needs bytes 29-32 of a block whose last byte is 31. Formats are tried at parse time with the
// shortest inputs, so "ABCDE" (5 characters) fails against size 4. "300" fails because it can be
// evaluated before any unit exists. An over range of [4, 4) is empty and is refused like a missing
// one.
TEST(UnitData, BadFilesAreRefusedWithTheirPlace) {
  const std::vector<std::pair<std::string, const char*>> cases = {
      {"{\"address\": 1,", "not JSON: "},
      {"[1, 2]", "not a JSON object"},
      {OneField(R"({"name": "x", "at": 0, "type": "u8", "format": "1", "at": 40})"),
       "the key \"at\" appears twice in one object"},
      {R"({"address": 0, "size": 4, "fill": 0, "fields": [], "colour": 1})",
       "unknown key \"colour\""},
      {R"({"size": 4, "fill": 0, "fields": []})", "address: missing"},
      {R"({"address": "0xZZ", "size": 4, "fill": 0, "fields": []})",
       "address: \"0xZZ\" is not a number"},
      {R"({"address": -16, "size": 4, "fill": 0, "fields": []})", "address: -16 is negative"},
      {R"({"address": 1.5, "size": 4, "fill": 0, "fields": []})",
       "address: 1.5 is not a whole number"},
      {R"({"address": "0x100000000", "size": 4, "fill": 0, "fields": []})",
       "address: 4294967296 is over 4294967295"},
      {R"({"address": "12 ", "size": 4, "fill": 0, "fields": []})",
       "address: \"12 \" is not a number"},
      {R"({"address": 0, "fill": 0, "fields": []})", "size: missing"},
      {R"({"address": 0, "size": 0, "fill": 0, "fields": []})", "size: 0 bytes"},
      {R"({"address": 0, "size": 4097, "fill": 0, "fields": []})", "size: 4097 is over 4096"},
      {R"({"address": 0, "size": 4, "fields": []})", "fill: missing"},
      {R"({"address": 0, "size": 4, "fill": "0x100", "fields": []})", "fill: 256 is over 255"},
      {R"({"address": 0, "size": 4, "fill": 0})", "fields: missing or not a list"},
      {R"({"address": "0x1FFF0", "size": 17, "fill": 0, "fields": []})",
       "the block 0001FFF0-00020000 crosses a 64 KiB boundary"},
      {OneField(R"({"name": "x", "at": 0, "type": "u24"})"),
       "fields[0] (x): unknown type \"u24\""},
      {OneField(R"({"at": 0, "type": "u8", "format": "1"})"), "fields[0]: needs a \"name\""},
      {OneField(R"({"name": "a;b", "at": 0, "type": "u8", "format": "1"})"),
       "fields[0] (a;b): name \"a;b\" must be"},
      {OneField(R"({"name": "x", "at": 0, "type": "u8", "fromat": "1"})"),
       "fields[0] (x): unknown key \"fromat\""},
      {OneField(R"({"name": "x", "at": 0, "type": "u8", "hex": "01"})"),
       "fields[0] (x): \"hex\" is not used by type u8"},
      {OneField(R"({"name": "x", "type": "u8", "format": "1"})"), "fields[0] (x): needs \"at\""},
      {OneField(R"({"name": "x", "at": 29, "type": "u32le", "pool": "p"})"),
       "fields[0] (x): bytes 29-32 lie outside the block (bytes 0-31)"},
      {OneField(R"({"name": "x", "at": 0, "type": "u8", "format": "1"},
                   {"name": "y", "at": 4, "type": "u8", "format": "1"},
                   {"name": "z", "at": 3, "type": "u16be", "pool": "p"})"),
       "fields[2] (z): bytes 3-4 overlap fields[1] (y), bytes 4-4"},
      {OneField(R"({"name": "x", "at": 0, "type": "u8", "format": "1"},
                   {"name": "x", "at": 1, "type": "u8", "format": "1"})"),
       "fields[1] (x): fields[0] (x) has the same name"},
      {OneField(R"({"name": "s", "at": 0, "type": "text", "format": "{serial}"})"),
       "fields[0] (s): text needs a size"},
      {OneField(R"({"name": "s", "at": 0, "type": "text", "size": 4})"),
       "fields[0] (s): text needs a format"},
      {OneField(R"({"name": "s", "at": 0, "type": "text", "size": 4, "format": "ABCDE"})"),
       "fields[0] (s): format \"ABCDE\" gives 5 characters even with the shortest inputs, over "
       "the field's size 4"},
      {OneField(R"({"name": "d", "at": 0, "type": "text", "size": 6, "format": "{yyyy}{mm}{dd}"})"),
       "fields[0] (d): format \"{yyyy}{mm}{dd}\" gives 8 characters"},
      {OneField("{\"name\": \"s\", \"at\": 0, \"type\": \"text\", \"size\": 9, \"format\": "
                "\"N\xC2\xB0{head}\"}"),
       "fields[0] (s): format \"N\\xC2\\xB0{head}\" holds a byte that is not printable ASCII"},
      {OneField(R"({"name": "c", "at": 30, "type": "crc16"})"),
       "fields[0] (c): crc16 needs \"over\""},
      {OneField(R"({"name": "c", "at": 30, "type": "crc16", "over": [4, 4]})"),
       "fields[0] (c): crc16 needs \"over\""},
      {OneField(R"({"name": "c", "at": 30, "type": "crc16", "over": [0, "x"]})"),
       "fields[0] (c): crc16 needs \"over\": [from, to], block bytes from..to-1, from below to "
       "(\"x\" is not a number"},
      {OneField(R"({"name": "c", "at": 0, "type": "crc16", "over": [2, 33]})"),
       "fields[0] (c): over [2, 33) reaches outside the block (32 bytes)"},
      {OneField(R"({"name": "c", "at": 10, "type": "crc16", "over": [0, 11]})"),
       "fields[0] (c): over [0, 11) holds the CRC's own bytes 10-11"},
      {OneField(R"({"name": "c", "at": 10, "type": "crc16", "over": [0, 12], "pool": "p"})"),
       "fields[0] (c): \"pool\" is not used by type crc16"},
      {OneField(R"({"name": "b", "at": 0, "type": "bytes", "hex": "0G"})"),
       "fields[0] (b): hex \"0G\" holds a character that is not a hex digit"},
      {OneField(R"({"name": "b", "at": 0, "type": "bytes", "hex": "ABC"})"),
       "fields[0] (b): hex \"ABC\" must be an even number of hex digits"},
      {OneField(R"({"name": "b", "at": 0, "type": "bytes", "hex": "ABCD", "size": 3})"),
       "fields[0] (b): hex holds 2 bytes, size says 3"},
      {OneField(R"({"name": "b", "at": 0, "type": "bytes"})"),
       "fields[0] (b): bytes needs \"hex\""},
      {OneField(R"({"name": "n", "at": 0, "type": "u16le"})"),
       "fields[0] (n): u16le needs a pool or a format"},
      {OneField(R"({"name": "n", "at": 0, "type": "u16le", "size": 3, "pool": "p"})"),
       "fields[0] (n): size 3 does not match u16le (2 bytes)"},
      {OneField(R"({"name": "m", "at": 0, "type": "mac48"})"), "fields[0] (m): mac48 needs a pool"},
      {OneField(R"({"name": "m", "at": 0, "type": "mac48", "pool": "mac", "format": "{value}"})"),
       "fields[0] (m): \"format\" is not used by type mac48"},
      {OneField(R"({"name": "n", "at": 0, "type": "u8", "pool": "a b"})"),
       "fields[0] (n): pool must be a name"},
      {OneField(R"({"name": "t", "at": 0, "type": "text", "size": 8, "format": "{colour}"})"),
       "fields[0] (t): format \"{colour}\": argument not found"},
      {OneField(R"({"name": "t", "at": 0, "type": "text", "size": 8, "format": "{value}"})"),
       "fields[0] (t): format \"{value}\": argument not found"},
      {OneField(R"({"name": "t", "at": 0, "type": "text", "size": 8, "format": "{head:06"})"),
       "fields[0] (t): format \"{head:06\": "},
      {OneField(R"({"name": "t", "at": 0, "type": "text", "size": 8, "format": "{serial:06d}"})"),
       "fields[0] (t): format \"{serial:06d}\": "},
      {OneField(R"({"name": "t", "at": 0, "type": "text", "size": 8, "format": "SN{}"})"),
       "fields[0] (t): format \"SN{}\" takes an argument by position"},
      {OneField(R"({"name": "t", "at": 0, "type": "text", "size": 8, "format": "{3}"})"),
       "fields[0] (t): format \"{3}\" takes an argument by position"},
      {OneField(R"({"name": "n", "at": 0, "type": "u32le", "pool": "sn", "format": "{head}"})"),
       "fields[0] (n): format \"{head}\" does not use {value}: the value of pool \"sn\" would be "
       "spent and written nowhere"},
      {OneField(R"({"name": "n", "at": 0, "type": "u8", "format": "300"})"),
       "fields[0] (n): format \"300\" gives 300, which does not fit u8"},
      {OneField(R"({"name": "n", "at": 0, "type": "u8", "format": "0x12"})"),
       "fields[0] (n): format \"0x12\" gives \"0x12\", not a decimal number"},
      {OneField(R"({"name": "a", "at": 0, "type": "u8", "pool": "sn"},
                   {"name": "b", "at": 1, "type": "text", "size": 8, "pool": "sn",
                    "format": "{value}"})"),
       "fields[1] (b): pool \"sn\" feeds fields[0] (a) already"},
  };
  for (const auto& [json, wanted] : cases) {
    SCOPED_TRACE(json);
    CUnitDataLayout layout;
    std::string why;
    // Every case must fail to parse, and the reason must contain the wanted words.
    EXPECT_FALSE(ParseUnitData(json, layout, why));
    EXPECT_NE(why.find(wanted), std::string::npos) << why;
  }
}

TEST(UnitData, LoadNamesTheFile) {
  // A random name under the temporary folder, so runs of this test do not share one file.
  const fs::path path = fs::temp_directory_path() /
                        ("brx-unit-data-" + std::to_string(std::random_device()()) + ".json");
  {
    std::ofstream out(path, std::ios::binary);
    out << OneField(R"({"name": "m", "at": 0, "type": "mac48"})", kBlock);
  }
  CUnitDataLayout layout;
  std::string why;
  EXPECT_FALSE(LoadUnitData(path.string(), layout, why));
  // Load errors are prefixed with "unit data file", the path and ": " before the parser's own
  // reason.
  EXPECT_EQ(why, "unit data file " + path.string() + ": fields[0] (m): mac48 needs a pool");
  {
    // Truncating replaces the refused file's content with the design example.
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << kDesignExample;
  }
  ASSERT_TRUE(LoadUnitData(path.string(), layout, why)) << why;
  EXPECT_EQ(layout.path, path.string());
  EXPECT_EQ(UnitDataPlanLines(layout)[0].rfind("unit data: " + path.string() + "  block ", 0), 0u);
  fs::remove(path);
  // Once the file is removed, loading fails with the read error instead of a parse error.
  EXPECT_FALSE(LoadUnitData(path.string(), layout, why));
  EXPECT_EQ(why, "unit data file " + path.string() + ": cannot be read");
}

// Each layout parses, but building its block from the given inputs fails, and the reason must
// match exactly. A 7-character serial overflows a 6-byte text. 65536 is one past the u16 maximum.
// 2^64 cannot be read as a decimal number at all, so it is refused as not a number rather than as
// too large. 281474976710656 is 2^48, one past the largest 48-bit MAC.
TEST(UnitData, BlocksThatCannotBeBuiltNameTheirField) {
  struct CCase {
    const char* field;
    CUnitDataInputs inputs;
    const char* wanted;
  };
  const std::vector<CCase> cases = {
      {R"({"name": "sn", "at": 0, "type": "text", "size": 6, "format": "{serial}"})",
       {{}, "ABCDEFG", "2026-12-17T11:43:00.123Z", "st1", 1},
       "field sn: text \"ABCDEFG\" is 7 characters, over its 6"},
      {R"({"name": "sn", "at": 0, "type": "text", "size": 6, "format": "{serial}"})",
       {{}, "A\xC3\xA9", "2026-12-17T11:43:00.123Z", "st1", 1},
       "field sn: text \"A\\xC3\\xA9\" is not printable ASCII"},
      {R"({"name": "sn", "at": 0, "type": "text", "size": 6, "format": "{serial}"})",
       {{}, "A", "yesterday", "st1", 1},
       "field sn: the unit's start \"yesterday\" is not an ISO 8601 time"},
      {R"({"name": "n", "at": 0, "type": "u8", "pool": "p"})",
       {{{"p", 256}}, "", "2026-12-17T11:43:00.123Z", "st1", 1}, "field n: 256 does not fit u8"},
      {R"({"name": "n", "at": 0, "type": "u16be", "pool": "p"})",
       {{{"q", 1}}, "", "2026-12-17T11:43:00.123Z", "st1", 1}, "field n: no value from pool \"p\""},
      {R"({"name": "n", "at": 0, "type": "u16le", "format": "{serial}"})",
       {{}, "12a", "2026-12-17T11:43:00.123Z", "st1", 1},
       "field n: format gives \"12a\", not a decimal number"},
      {R"({"name": "n", "at": 0, "type": "u16le", "format": "{serial}"})",
       {{}, "65536", "2026-12-17T11:43:00.123Z", "st1", 1}, "field n: 65536 does not fit u16le"},
      {R"({"name": "n", "at": 0, "type": "u64be", "format": "{serial}"})",
       {{}, "18446744073709551616", "2026-12-17T11:43:00.123Z", "st1", 1},
       "field n: format gives \"18446744073709551616\", not a decimal number"},
      {R"({"name": "m", "at": 0, "type": "mac48", "pool": "mac"})",
       {{{"mac", 0x1000000000000ULL}}, "", "2026-12-17T11:43:00.123Z", "st1", 1},
       "field m: 281474976710656 does not fit mac48"},
  };
  for (const CCase& c : cases) {
    SCOPED_TRACE(c.field);
    CUnitDataLayout layout;
    std::string why;
    ASSERT_TRUE(ParseUnitData(OneField(c.field, kBlock), layout, why)) << why;
    CUnitDataBlock block;
    EXPECT_FALSE(BuildUnitData(layout, c.inputs, block, why));
    EXPECT_EQ(why, c.wanted);
  }
  // A layout made by hand is checked too: nothing is written outside the block.
  CUnitDataLayout layout;
  layout.size = 4;
  layout.fields.push_back({"n", 2, "u32le", 4, "", "1", {}, 0, 0});
  CUnitDataBlock block;
  std::string why;
  EXPECT_FALSE(BuildUnitData(layout, {}, block, why));
  EXPECT_EQ(why, "field n: not a field of this 4-byte block");
  // This CRC's own two bytes fit, but its range, given by the last two values as 2 to 5, runs past
  // byte 3, so the field is refused the same way.
  layout.fields[0] = {"c", 0, "crc16", 2, "", "", {}, 2, 5};
  EXPECT_FALSE(BuildUnitData(layout, {}, block, why));
  EXPECT_EQ(why, "field c: not a field of this 4-byte block");
}

// A fresh folder under the system's temporary folder, removed with its files at the end.
class CKitFolder {
 public:
  CKitFolder() {
    // create_directory fails when the folder already exists, so the loop keeps trying new names.
    // The random part and the process-wide counter keep names apart within one run and across
    // runs. m_dir ends with a separator so that Write can append a file name directly.
    static std::atomic<int> counter{0};
    std::random_device rd;
    for (;;) {
      const fs::path p = fs::temp_directory_path() / ("brx-unit-" + std::to_string(rd() % 1000000) +
                                                      "-" + std::to_string(counter++));
      std::error_code ec;
      if (fs::create_directory(p, ec)) {
        m_dir = p.string() + static_cast<char>(fs::path::preferred_separator);
        break;
      }
    }
  }
  ~CKitFolder() {
    std::error_code ec;
    // The error_code overload is used so the destructor never throws.
    fs::remove_all(fs::path(m_dir), ec);
  }
  // A copy would remove the same folder a second time when it is destroyed.
  CKitFolder(const CKitFolder&) = delete;
  CKitFolder& operator=(const CKitFolder&) = delete;

  const std::string& Dir() const { return m_dir; }

  // An ASSERT inside a void helper returns only from this function, so a failed write is reported
  // but the calling test goes on.
  void Write(const std::string& name, const std::string& bytes) const {
    std::ofstream out(m_dir + name, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    ASSERT_TRUE(out.good()) << m_dir << name;
  }

 private:
  std::string m_dir;
};

// The Intel HEX end-of-file record, appended after each file's data.
const std::string kEndOfFile = ":00000001FF\r\n";

std::vector<uint8_t> Sixteen(uint8_t first) {
  std::vector<uint8_t> data;
  // 16 consecutive bytes from first; a start above 240 wraps past 255.
  for (int i = 0; i < 16; ++i) data.push_back(static_cast<uint8_t>(first + i));
  return data;
}

// 16 bytes at (upper << 16) + offset through a linear base.
std::string LinearHex(uint16_t upper, uint16_t offset, uint8_t first) {
  // An extended linear address record carries the upper 16 address bits big-endian, then one
  // 16-byte data record at the low offset: upper 0x0004 with offset 0x8000 puts the data at
  // 00048000.
  return HexRecord(0x04, 0, {static_cast<uint8_t>(upper >> 8), static_cast<uint8_t>(upper)}) +
         HexRecord(0x00, offset, Sixteen(first)) + kEndOfFile;
}

// A kit of three HEX files: a.hex 00020000-00020010; c.hex, whose data lie at 00048000-00048010
// while the file list reads its range as 00040000-00040010 (from its linear base, the count of
// its data bytes); b.hex 0003E000-0003E010, last (its list range 00030000-00030010).
void WriteKit(const CKitFolder& kit) {
  kit.Write("a.hex", LinearHex(0x0002, 0x0000, 0x10));
  kit.Write("c.hex", LinearHex(0x0004, 0x8000, 0x30));
  kit.Write("b.hex", LinearHex(0x0003, 0xE000, 0x20));
  // Listed in the order a, c, b, so b.hex is the last item and the one that takes the reset bit.
  kit.Write("kit.inf",
            "[Version]\r\nClass=Firmware\r\nFlashWrite=Enable\r\n"
            "[DownloadFiles]\r\nFile=a.hex\r\nFile=c.hex\r\nFile=b.hex\r\n");
}

// A layout with no fields at all, only a place, a size and 0xFF fill, which is enough for the
// overlap and image checks.
CUnitDataLayout BlockAt(uint32_t address, size_t size) {
  CUnitDataLayout layout;
  layout.address = address;
  layout.size = size;
  layout.fill = 0xFF;
  return layout;
}

TEST(UnitData, KitGainsTheBlockWithTheLastItemsResetBit) {
  CKitFolder folder;
  WriteKit(folder);
  CKitRequest request;
  request.folder = folder.Dir();
  request.name = "kit.inf";
  request.resetAfterDownload = true;
  CFlashKit kit = LoadKit(request);
  ASSERT_TRUE(kit.valid) << kit.invalidReason;
  ASSERT_EQ(kit.items.size(), 3u);
  ASSERT_TRUE(kit.items[2].Sent());
  ASSERT_EQ(kit.items[2].item.flags, DLF_FLASH_WRITE | DLF_WRITE | DLF_RESET);
  // The first image byte repeats the item's flags and adds DLF_LINEAR, since b.hex was given a
  // non-zero linear base.
  ASSERT_EQ(kit.items[2].image[0], DLF_FLASH_WRITE | DLF_WRITE | DLF_RESET | DLF_LINEAR);

  CUnitDataLayout layout;
  std::string why;
  ASSERT_TRUE(ParseUnitData(kDesignExample, layout, why)) << why;
  // Adding the block moves the reset bit off the old last item (index 2), in both its flags and
  // its image's first byte, onto the added item (index 3).
  ASSERT_TRUE(AddUnitDataItem(kit, layout, why)) << why;
  ASSERT_EQ(kit.items.size(), 4u);
  const CKitItem& last = kit.items[2];
  EXPECT_EQ(last.item.flags, DLF_FLASH_WRITE | DLF_WRITE);
  EXPECT_EQ(last.image[0], DLF_FLASH_WRITE | DLF_WRITE | DLF_LINEAR);
  const CKitItem& added = kit.items[3];
  EXPECT_TRUE(added.unitData);
  EXPECT_TRUE(added.Sent());
  EXPECT_EQ(added.item.fileName, "unit data");
  EXPECT_EQ(added.item.kind, DLK_INTEL_HEX);
  EXPECT_EQ(added.item.flags, DLF_FLASH_WRITE | DLF_WRITE | DLF_RESET);
  std::vector<uint8_t> image;
  // The added item's image matches one built from 32 bytes of the layout's 0xFF fill.
  ASSERT_TRUE(UnitDataImage(layout, added, std::vector<uint8_t>(32, 0xFF), image, why)) << why;
  EXPECT_EQ(added.image, image);
  // A second unit data item is refused.
  EXPECT_FALSE(AddUnitDataItem(kit, layout, why));
  EXPECT_EQ(why, "the kit holds a unit data item already");

  // Without the reset bit nothing moves; Verify mode gives the block a File= line's Verify flags.
  request.resetAfterDownload = false;
  request.mode = MODE_VERIFY;
  // The kit is reloaded, because the earlier add changed the kit held in this variable.
  kit = LoadKit(request);
  ASSERT_TRUE(kit.valid) << kit.invalidReason;
  ASSERT_TRUE(AddUnitDataItem(kit, layout, why)) << why;
  ASSERT_EQ(kit.items.size(), 4u);
  EXPECT_EQ(kit.items[2].item.flags, DLF_FLASH_WRITE | DLF_WRITE | DLF_VERIFY);
  EXPECT_EQ(kit.items[3].item.flags, DLF_FLASH_WRITE | DLF_WRITE | DLF_VERIFY);
}

TEST(UnitData, BlockOverlappingASentItemIsRefusedAndTheKitKept) {
  CKitFolder folder;
  WriteKit(folder);
  CKitRequest request;
  request.folder = folder.Dir();
  request.name = "kit.inf";
  request.resetAfterDownload = true;
  // Each case loads a fresh kit, so a refused or accepted block does not carry over to the next
  // case.
  const struct {
    uint32_t address;
    size_t size;
    const char* wanted;  // empty: added
  } cases[] = {
      {0x0003E00F, 1,
       "the unit data block 0003E00F-0003E010 overlaps b.hex 0003E000-0003E010 (a load range of "
       "its image)"},
      {0x0003DFF0, 17, "overlaps b.hex 0003E000-0003E010 (a load range of its image)"},
      {0x00048008, 4, "overlaps c.hex 00048000-00048010 (a load range of its image)"},
      {0x00040000, 16, "overlaps c.hex 00040000-00040010 (its range in the file list)"},
      {0x00020008, 4, "overlaps a.hex 00020000-00020010 (a load range of its image)"},
      {0x0003E010, 16, ""},  // touching is not overlapping
      {0x0003DFF0, 16, ""},
      {0x0003FFF0, 32, "crosses a 64 KiB boundary"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address);
    CFlashKit kit = LoadKit(request);
    ASSERT_TRUE(kit.valid) << kit.invalidReason;
    std::string why;
    const bool added = AddUnitDataItem(kit, BlockAt(c.address, c.size), why);
    if (*c.wanted == '\0') {
      EXPECT_TRUE(added) << why;
      continue;
    }
    EXPECT_FALSE(added);
    EXPECT_NE(why.find(c.wanted), std::string::npos) << why;
    // After a refusal the kit keeps its three items, and b.hex keeps its reset bit in both its
    // flags and its image.
    EXPECT_EQ(kit.items.size(), 3u);
    EXPECT_EQ(kit.items[2].item.flags & DLF_RESET, DLF_RESET);
    EXPECT_EQ(kit.items[2].image[0] & DLF_RESET, DLF_RESET);
  }
  CFlashKit invalid;
  std::string why;
  // A default-constructed kit is not valid and is refused before any range is checked.
  EXPECT_FALSE(AddUnitDataItem(invalid, BlockAt(0x3F000, 16), why));
  EXPECT_EQ(why.rfind("the kit is not valid", 0), 0u) << why;
}

TEST(UnitData, ImageIsTheImageOfTheSameBytesAsAHexFile) {
  CKitFolder folder;
  std::vector<uint8_t> block;
  // 40 bytes from 0xA0 in steps of 3, wrapping at 256, split into records of 16, 16 and 8 bytes.
  for (int i = 0; i < 40; ++i) block.push_back(static_cast<uint8_t>(0xA0 + i * 3));
  const std::vector<uint8_t> first(block.begin(), block.begin() + 16);
  const std::vector<uint8_t> second(block.begin() + 16, block.begin() + 32);
  const std::vector<uint8_t> rest(block.begin() + 32, block.end());
  // Above and below 64 KiB: a non-zero linear base sets DLF_LINEAR, base 0 leaves it out.
  for (const uint32_t address : {0x0003F010u, 0x0000F000u}) {
    SCOPED_TRACE(address);
    const uint16_t low = static_cast<uint16_t>(address);
    // The linear record takes address bits 16-31, and each data record takes the low 16 bits plus
    // its offset in the block.
    folder.Write("block.hex",
                 HexRecord(0x04, 0, {static_cast<uint8_t>(address >> 24),
                                     static_cast<uint8_t>(address >> 16)}) +
                     HexRecord(0x00, low, first) + HexRecord(0x00, low + 16, second) +
                     HexRecord(0x00, low + 32, rest) + kEndOfFile);
    CKitItem item;
    item.item.fileName = kUnitDataItemName;
    // The item's flags are set before both images are built, so both carry the same first byte.
    item.item.flags = DLF_FLASH_WRITE | DLF_WRITE | DLF_RESET;
    std::vector<uint8_t> byHand;
    ASSERT_EQ(dlcore::BuildImage(item.item, folder.Dir() + "block.hex", byHand), DJE_NONE);
    std::vector<uint8_t> image;
    std::string why;
    ASSERT_TRUE(UnitDataImage(BlockAt(address, 40), item, block, image, why)) << why;
    EXPECT_EQ(image, byHand);
    EXPECT_EQ(image[0] & DLF_LINEAR, address >= 0x10000 ? DLF_LINEAR : 0);
    // A layout one byte longer than the data it is given is refused.
    EXPECT_FALSE(UnitDataImage(BlockAt(address, 41), item, block, image, why));
    EXPECT_EQ(why, "the unit data block is 40 bytes, the layout's 41");
  }
}

}  // namespace
