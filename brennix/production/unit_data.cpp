/*
 * Reads a JSON layout of a per-unit data block (32-bit address, size, fill byte, typed fields at
 * byte offsets), builds that block's bytes for one unit, and turns a block into an Intel HEX image
 * carried as a kit item. ParseUnitData, helped by ParseField and CheckFormat, rejects at load time
 * every layout error it can detect, so BuildUnitData fails only on per-unit inputs: pool values,
 * the start time, or text too long. LoadUnitData reads a file and records its path.
 * AddUnitDataItem appends one item built from a fill-only block after the kit's sent items, checks
 * that no sent range overlaps it, and moves DLF_RESET onto it. Text and numeric fields share
 * FormatText, which fills fmt named arguments from CFormatArgs.
 */
#include "brennix/production/unit_data.h"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <exception>
#include <optional>
#include <fstream>
#include <iterator>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/args.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "brennix/description/description_platform.h"
#include "brennix/description/download_list.h"
#include "brennix/description/file_list.h"
#include "brennix/download/crc16.h"
#include "brennix/download/download_errors.h"
#include "brennix/download/image.h"
#include "brennix/production/iso_time.h"

namespace {

using json = nlohmann::json;

// What a type takes: its width in bytes (0: given by the file), whether it is a number written
// from a value, and the byte order of that number.
struct CTypeInfo {
  const char* name;
  size_t width;
  bool number;
  bool bigEndian;
};

// The order here is the order TypeList prints in messages. mac48 is not a number type, so it takes
// no format and needs a pool. Its bigEndian flag still matters: BuildUnitData writes its value
// through the numeric path, most significant byte first. crc16 fields are written by a separate
// second pass, so their flags here are not used for writing.
constexpr CTypeInfo kTypes[] = {
    {"text", 0, false, false},   {"u8", 1, true, false},      {"u16le", 2, true, false},
    {"u16be", 2, true, true},    {"u32le", 4, true, false},   {"u32be", 4, true, true},
    {"u64le", 8, true, false},   {"u64be", 8, true, true},    {"mac48", 6, false, true},
    {"crc16", 2, false, false},  {"bytes", 0, false, false},
};

// Exact, case-sensitive match. Both ParseField and BuildUnitData treat nullptr as an unknown type.
const CTypeInfo* FindType(const std::string& name) {
  for (const CTypeInfo& t : kTypes) {
    if (name == t.name) return &t;
  }
  return nullptr;
}

std::string TypeList() {
  std::string list;
  // Space-separated names in table order, e.g. "text u8 u16le ..." for the messages that list
  // valid types.
  for (const CTypeInfo& t : kTypes) list += std::string(list.empty() ? "" : " ") + t.name;
  return list;
}

std::string Hex8(uint64_t v) {
  char text[24];
  // Pads to at least eight upper-case digits. A value above 32 bits prints longer, e.g. the
  // exclusive end 0x100000000 of a block at the top of the address space; 24 bytes hold any 64-bit
  // value.
  std::snprintf(text, sizeof text, "%08llX", static_cast<unsigned long long>(v));
  return text;
}

std::string HexBytes(const std::vector<uint8_t>& bytes) {
  std::string text;
  char pair[3];
  // Two upper-case digits per byte with no separator: {0x0A, 0xFF} gives "0AFF".
  for (const uint8_t b : bytes) {
    std::snprintf(pair, sizeof pair, "%02X", b);
    text += pair;
  }
  return text;
}

std::string Quoted(const std::string& text) { return "\"" + Printable(text) + "\""; }

// The largest value a number of width bytes holds.
uint64_t WidthMax(size_t width) { return width >= 8 ? ~0ULL : (1ULL << (8 * width)) - 1; }

// A JSON value as a whole number up to max: an unsigned JSON number, or a string "0x..." (hex)
// or decimal digits, nothing else around them.
bool ReadNumber(const json& v, uint64_t max, uint64_t& out, std::string& why) {
  uint64_t n = 0;
  if (v.is_number_unsigned()) {
    n = v.get<uint64_t>();
  } else if (v.is_number_integer()) {
    why = std::to_string(v.get<int64_t>()) + " is negative";
    return false;
  } else if (v.is_number_float()) {
    why = v.dump() + " is not a whole number";
    return false;
  } else if (v.is_string()) {
    const std::string& s = v.get_ref<const std::string&>();
    // "0x" alone is not taken as hex, because it needs a digit after the prefix; it is then read
    // as decimal and fails at 'x'. from_chars accepts no sign or space for an unsigned value, so
    // "-1" and " 5" are refused as not a number.
    const bool hex = s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X');
    const char* first = s.data() + (hex ? 2 : 0);
    const char* last = s.data() + s.size();
    const auto [end, ec] = std::from_chars(first, last, n, hex ? 16 : 10);
    // Out-of-range digits still consume the whole string, so this test passes them on to the range
    // test below. A string with trailing junk is reported as not a number, even when its digits
    // overflow.
    if (s.empty() || ec == std::errc::invalid_argument || end != last) {
      why = Quoted(s) + " is not a number (write 0x3F000 or 258000)";
      return false;
    }
    if (ec == std::errc::result_out_of_range) {
      why = Quoted(s) + " is too large";
      return false;
    }
  } else {
    why = v.dump() + " is not a number";
    return false;
  }
  // JSON numbers and strings share this limit. For example, fill "0x100" gives "256 is over 255".
  if (n > max) {
    why = std::to_string(n) + " is over " + std::to_string(max);
    return false;
  }
  out = n;
  return true;
}

// Field and pool names end up in the records' "name=value;name=value" texts: printable ASCII
// without those separators.
bool GoodName(const std::string& name) {
  // Names are 1 to 64 bytes. The bounds below also reject space, control bytes and every byte of
  // 0x80 and above, whether char is signed or not.
  if (name.empty() || name.size() > 64) return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    return c > 0x20 && c < 0x7F && c != ';' && c != '=' && c != '"';
  });
}

bool PrintableAscii(const std::string& text) {
  // Unlike GoodName, this accepts space and empty text. It guards a text field's format and its
  // finished text.
  return std::all_of(text.begin(), text.end(), [](char c) { return c >= 0x20 && c < 0x7F; });
}

// The arguments of a format. value is there only for a field with a pool, so a format naming it
// in a field without one fails as an unknown argument.
struct CFormatArgs {
  // Decides whether FormatText pushes "value" at all, so that a field without a pool cannot name
  // it.
  bool hasValue = false;
  uint64_t value = 0;
  // The date parts stay empty when the unit's start time does not parse. BuildUnitData then
  // refuses any field with a format.
  std::string serial, yyyy, yy, mm, dd, station;
  int head = 0;
};

// The names a format may use, for messages.
constexpr char kFormatNames[] =
    "value (a field with a pool), serial, yyyy, yy, mm, dd, station, head";

// Sample arguments for the checks at parse time. Every argument's text differs from its
// neighbour's in the push order (the rotation below) in its first character, and every one
// differs between the two sets, so a format that takes an argument by position or depends on
// no argument at all shows itself.
CFormatArgs TypicalArgs(bool hasValue) {
  return {hasValue, 345678, "SN1", "2049", "49", "08", "17", "st-a", 6};
}
CFormatArgs ShortestArgs(bool hasValue) {
  // Empty serial and station and single-digit value and head keep the output as short as these
  // arguments allow. CheckFormat holds a text field's size against this length. A numeric format
  // that gives the same text here as with TypicalArgs is treated as a constant.
  return {hasValue, 0, "", "2001", "01", "01", "02", "", 0};
}

// Largest text any field can take (a text field is at most a block); longer results are cut
// here and told by their length.
constexpr size_t kFormatCap = kMaxUnitDataSize + 1;

// Formats with the named arguments, pushed in the usual order or rotated by one (then a format
// that reads an argument by position gets another one). out: the text (cut at kFormatCap),
// length: its whole length. False with fmt's message.
bool FormatText(const std::string& format, const CFormatArgs& a, bool rotated, std::string& out,
                size_t& length, std::string& error) {
  try {
    fmt::dynamic_format_arg_store<fmt::format_context> store;
    // 8 arguments with a value, 7 without. skip shifts the cases up by one, so case 0 (value) is
    // never reached without a pool. Without a pool and rotated: i=0 gives (0+1)%7+1 = 2, so yyyy
    // is pushed first, and i=6 gives 0+1 = 1, so serial is pushed last. A positional {0} therefore
    // reads yyyy here instead of serial.
    const int count = a.hasValue ? 8 : 7;
    const int skip = a.hasValue ? 0 : 1;
    for (int i = 0; i < count; ++i) {
      switch ((i + (rotated ? 1 : 0)) % count + skip) {
        case 0: store.push_back(fmt::arg("value", a.value)); break;
        case 1: store.push_back(fmt::arg("serial", a.serial)); break;
        case 2: store.push_back(fmt::arg("yyyy", a.yyyy)); break;
        case 3: store.push_back(fmt::arg("yy", a.yy)); break;
        case 4: store.push_back(fmt::arg("mm", a.mm)); break;
        case 5: store.push_back(fmt::arg("dd", a.dd)); break;
        case 6: store.push_back(fmt::arg("station", a.station)); break;
        default: store.push_back(fmt::arg("head", a.head)); break;
      }
    }
    // vformat_to_n writes at most kFormatCap bytes into this stack buffer but reports the full
    // size. length can therefore exceed out.size(), and callers must test length to catch a cut
    // result.
    char buffer[kFormatCap];
    const auto result = fmt::vformat_to_n(buffer, sizeof buffer, format, store);
    length = result.size;
    out.assign(buffer, std::min(result.size, sizeof buffer));
    return true;
  } catch (const fmt::format_error& e) {
    error = e.what();
  } catch (const std::exception& e) {
    error = e.what();
  }
  return false;
}

// A format's result as the number it must be: decimal digits only.
bool DecimalNumber(const std::string& text, uint64_t& value) {
  // Empty text is refused here. Base-10 from_chars refuses "+5", "0x10" and " 5", and sets ec for
  // anything over 2^64-1.
  if (text.empty()) return false;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, 10);
  return ec == std::errc() && end == text.data() + text.size();
}

// Parse-time checks of a field's format against its type (see ParseUnitData).
bool CheckFormat(const CUnitDataField& f, const CTypeInfo& type, std::string& why) {
  const bool hasValue = !f.pool.empty();
  std::string typical, rotated, shortest, valueless, error;
  size_t typicalLength = 0, shortestLength = 0, unused = 0;
  // This first pass proves that the format parses and names only known arguments; the message
  // lists the allowed names.
  if (!FormatText(f.format, TypicalArgs(hasValue), false, typical, typicalLength, error)) {
    why = "format " + Quoted(f.format) + ": " + Printable(error) + " (names: " + kFormatNames + ")";
    return false;
  }
  // Named lookups ignore push order, so only a positional argument changes the text. With a pool,
  // "{0}" gives "345678" unrotated and "SN1" rotated, and is refused.
  if (!FormatText(f.format, TypicalArgs(hasValue), true, rotated, unused, error) ||
      rotated != typical) {
    why = "format " + Quoted(f.format) + " takes an argument by position ({} or {0}); name it: " +
          kFormatNames;
    return false;
  }
  // A format that gives the same text with value 345678 and with value 0 does not read the value.
  // For example, "{serial}" with a pool gives "SN1" both times. If this formatting throws, the
  // check is passed over.
  if (hasValue) {
    CFormatArgs changed = TypicalArgs(true);
    changed.value = 0;
    if (FormatText(f.format, changed, false, valueless, unused, error) && valueless == typical) {
      why = "format " + Quoted(f.format) + " does not use {value}: the value of pool " +
            Quoted(f.pool) + " would be spent and written nowhere";
      return false;
    }
  }
  if (!FormatText(f.format, ShortestArgs(hasValue), false, shortest, shortestLength, error)) {
    why = "format " + Quoted(f.format) + ": " + Printable(error);
    return false;
  }
  // The format text is checked here. Serial and station can still bring other bytes, so
  // BuildUnitData checks each finished text again.
  if (f.type == "text") {
    if (!PrintableAscii(f.format)) {
      why = "format " + Quoted(f.format) + " holds a byte that is not printable ASCII";
      return false;
    }
    // Only the shortest case can be judged now. For example, "SN-{serial}-{yyyy}" gives
    // "SN--2001", 8 characters, so a size-6 field is refused. Longer per-unit results are measured
    // in BuildUnitData.
    if (shortestLength > f.size) {
      why = "format " + Quoted(f.format) + " gives " + std::to_string(shortestLength) +
            " characters even with the shortest inputs, over the field's size " +
            std::to_string(f.size);
      return false;
    }
  } else if (type.number && shortest == typical) {
    // The same text whatever the unit: a constant, known now.
    uint64_t n = 0;
    if (!DecimalNumber(shortest, n)) {
      why = "format " + Quoted(f.format) + " gives " + Quoted(shortest) +
            ", not a decimal number";
      return false;
    }
    // For example, a constant "300" in a u8 field fails because WidthMax(1) is 255.
    if (n > WidthMax(type.width)) {
      why = "format " + Quoted(f.format) + " gives " + shortest + ", which does not fit " + f.type;
      return false;
    }
  }
  return true;
}

// Which keys each type reads beside name, at and type.
bool KeyUsed(const std::string& key, const std::string& type, const CTypeInfo& info) {
  // size is accepted for every type and checked afterwards against the fixed width or the hex
  // length. Only text and number types take format and pool, mac48 takes only pool, crc16 takes
  // over and bytes takes hex.
  if (key == "size") return true;
  if (type == "text") return key == "format" || key == "pool";
  if (info.number) return key == "format" || key == "pool";
  if (type == "mac48") return key == "pool";
  if (type == "crc16") return key == "over";
  if (type == "bytes") return key == "hex";
  return false;
}

bool ParseField(const json& j, CUnitDataField& f, std::string& why) {
  if (!j.is_object()) {
    why = "is not an object";
    return false;
  }
  if (!j.contains("name") || !j["name"].is_string()) {
    why = "needs a \"name\" (text)";
    return false;
  }
  f.name = j["name"].get<std::string>();
  if (!GoodName(f.name)) {
    why = "name " + Quoted(f.name) +
          " must be 1 to 64 printable characters without space, ';', '=' or '\"'";
    return false;
  }
  if (!j.contains("type") || !j["type"].is_string()) {
    why = "needs a \"type\": one of " + TypeList();
    return false;
  }
  f.type = j["type"].get<std::string>();
  const CTypeInfo* info = FindType(f.type);
  if (!info) {
    why = "unknown type " + Quoted(f.type) + ": one of " + TypeList();
    return false;
  }
  // Runs once name and type are known, so KeyUsed can judge each key by type. Each key is screened
  // before any value is read, so a stray key is reported ahead of a missing one.
  for (const auto& [key, value] : j.items()) {
    if (key == "name" || key == "type" || key == "at") continue;
    const bool known = key == "size" || key == "pool" || key == "format" || key == "hex" ||
                       key == "over";
    if (!known) {
      why = "unknown key " + Quoted(key);
      return false;
    }
    if (!KeyUsed(key, f.type, *info)) {
      why = "\"" + key + "\" is not used by type " + f.type;
      return false;
    }
  }
  uint64_t n = 0;
  if (!j.contains("at")) {
    why = "needs \"at\" (its first byte in the block)";
    return false;
  }
  // Here "at" is only bounded by kMaxUnitDataSize. ParseUnitData checks it against this block's
  // size.
  if (!ReadNumber(j["at"], kMaxUnitDataSize, n, why)) {
    why = "at: " + why;
    return false;
  }
  f.at = static_cast<size_t>(n);
  if (j.contains("pool")) {
    if (!j["pool"].is_string() || !GoodName(j["pool"].get<std::string>())) {
      why = "pool must be a name of 1 to 64 printable characters without space, ';', '=' or '\"'";
      return false;
    }
    f.pool = j["pool"].get<std::string>();
  }
  if (j.contains("format")) {
    // An empty format is refused, so f.format.empty() reliably means "no format" to CheckFormat,
    // FieldNumber and BuildUnitData.
    if (!j["format"].is_string() || j["format"].get_ref<const std::string&>().empty()) {
      why = "format must be a non-empty text";
      return false;
    }
    f.format = j["format"].get<std::string>();
  }
  // given stays 0 when there is no "size" key; an explicit 0 is refused just below.
  size_t given = 0;
  if (j.contains("size")) {
    if (!ReadNumber(j["size"], kMaxUnitDataSize, n, why)) {
      why = "size: " + why;
      return false;
    }
    given = static_cast<size_t>(n);
    if (given == 0) {
      why = "size: 0 bytes";
      return false;
    }
  }

  if (f.type == "text") {
    if (given == 0) {
      why = "text needs a size (its bytes, NUL-padded)";
      return false;
    }
    if (f.format.empty()) {
      why = "text needs a format";
      return false;
    }
    f.size = given;
  } else if (f.type == "bytes") {
    if (!j.contains("hex") || !j["hex"].is_string()) {
      why = "bytes needs \"hex\" (its bytes as hex digits)";
      return false;
    }
    const std::string& hex = j["hex"].get_ref<const std::string&>();
    // The hex text must hold whole bytes: "ABC" fails, "0A" gives one byte.
    if (hex.empty() || hex.size() % 2 != 0) {
      why = "hex " + Quoted(hex) + " must be an even number of hex digits, at least two";
      return false;
    }
    // Each pair makes one byte, first digit high: "1F" gives 1*16+15 = 31. A negative
    // HexDigitValue marks a character that is not a hex digit.
    for (size_t i = 0; i < hex.size(); i += 2) {
      const int high = dlcore::HexDigitValue(static_cast<unsigned char>(hex[i]));
      const int low = dlcore::HexDigitValue(static_cast<unsigned char>(hex[i + 1]));
      if (high < 0 || low < 0) {
        why = "hex " + Quoted(hex) + " holds a character that is not a hex digit";
        return false;
      }
      f.bytes.push_back(static_cast<uint8_t>(high * 16 + low));
    }
    // For bytes the size is optional, and when given it must equal the hex length.
    if (given != 0 && given != f.bytes.size()) {
      why = "hex holds " + std::to_string(f.bytes.size()) + " bytes, size says " +
            std::to_string(given);
      return false;
    }
    f.size = f.bytes.size();
  } else {
    // This branch covers the number types, mac48 and crc16, whose widths are fixed. A given size
    // may only repeat the width.
    if (given != 0 && given != info->width) {
      why = "size " + std::to_string(given) + " does not match " + f.type + " (" +
            std::to_string(info->width) + " bytes)";
      return false;
    }
    f.size = info->width;
    // With only a pool, the pool value itself is written; with a format, the format's decimal
    // result is written.
    if (info->number && f.pool.empty() && f.format.empty()) {
      why = f.type + " needs a pool or a format";
      return false;
    }
    if (f.type == "mac48" && f.pool.empty()) {
      why = "mac48 needs a pool";
      return false;
    }
  }
  if (f.type == "crc16") {
    // A missing "over" becomes JSON null, which fails is_array and gets the same message as a
    // malformed range.
    const json& over = j.contains("over") ? j["over"] : json();
    uint64_t from = 0, to = 0;
    std::string numberWhy;
    if (!over.is_array() || over.size() != 2 ||
        !ReadNumber(over[0], kMaxUnitDataSize, from, numberWhy) ||
        !ReadNumber(over[1], kMaxUnitDataSize, to, numberWhy) || from >= to) {
      why = "crc16 needs \"over\": [from, to], block bytes from..to-1, from below to" +
            (numberWhy.empty() ? std::string() : " (" + numberWhy + ")");
      return false;
    }
    f.overFrom = static_cast<size_t>(from);
    f.overTo = static_cast<size_t>(to);
    // Half-open overlap of the CRC's bytes [at, at+2) with [from, to). For example, at 10 and over
    // [0, 11): 10 < 11 and 0 < 12, so the CRC would cover its own first byte and is refused.
    if (f.at < f.overTo && f.overFrom < f.at + f.size) {
      why = "over [" + std::to_string(from) + ", " + std::to_string(to) +
            ") holds the CRC's own bytes " + std::to_string(f.at) + "-" +
            std::to_string(f.at + 1);
      return false;
    }
  }
  // Runs last because CheckFormat needs f.size and f.pool, which are set above.
  if (!f.format.empty() && !CheckFormat(f, *info, why)) return false;
  return true;
}

std::string FieldPlace(size_t index, const CUnitDataField& f) {
  std::string place = "fields[" + std::to_string(index) + "]";
  // ParseUnitData also calls this with a field that failed part way, so an error found before the
  // name was read shows only the index.
  if (!f.name.empty()) place += " (" + Printable(f.name) + ")";
  return place;
}

std::string ByteSpan(const CUnitDataField& f) {
  // The last byte is inclusive, which relies on size being at least 1; ParseField never yields a
  // field of size 0.
  return "bytes " + std::to_string(f.at) + "-" + std::to_string(f.at + f.size - 1);
}

// The number written by a field of type info, or false with why.
bool FieldNumber(const CUnitDataField& f, const CTypeInfo& info, const CFormatArgs& args,
                 uint64_t& value, std::string& why) {
  // The pool value is the default, and a format's decimal result replaces it.
  value = args.value;
  if (!f.format.empty()) {
    std::string text, error;
    size_t length = 0;
    if (!FormatText(f.format, args, false, text, length, error)) {
      why = "format " + Quoted(f.format) + ": " + Printable(error);
      return false;
    }
    // A result cut at kFormatCap is refused rather than read from its prefix.
    if (length > text.size() || !DecimalNumber(text, value)) {
      why = "format gives " + Quoted(text) + ", not a decimal number";
      return false;
    }
  }
  // For example, a pool value of 70000 does not fit u16le, whose limit is 65535.
  const uint64_t max = f.type == "mac48" ? 0xFFFFFFFFFFFFULL : WidthMax(info.width);
  if (value > max) {
    why = std::to_string(value) + " does not fit " + f.type;
    return false;
  }
  return true;
}

std::string MacText(uint64_t value) {
  char text[24];
  const auto byte = [value](int shift) { return static_cast<unsigned>((value >> shift) & 0xFF); };
  // The low 48 bits, most significant byte first: 0x0012345678AB gives "00:12:34:56:78:AB".
  std::snprintf(text, sizeof text, "%02X:%02X:%02X:%02X:%02X:%02X", byte(40), byte(32), byte(24),
                byte(16), byte(8), byte(0));
  return text;
}

// One Intel HEX record line, upper-case digits, CR LF.
std::string HexLine(uint8_t type, uint16_t address, const uint8_t* data, size_t count) {
  // A record holds the count, the address high and low bytes, the type, the data and a checksum.
  // The count is one byte, and callers pass at most 16.
  std::vector<uint8_t> bytes = {static_cast<uint8_t>(count), static_cast<uint8_t>(address >> 8),
                                static_cast<uint8_t>(address), type};
  bytes.insert(bytes.end(), data, data + count);
  unsigned sum = 0;
  for (const uint8_t b : bytes) sum += b;
  // The checksum is the two's complement of the byte sum modulo 256. For the end-of-file record,
  // 00 00 00 01 sums to 1, giving FF and the line ":00000001FF". A sum of 0 wraps 0x100 to 0.
  bytes.push_back(static_cast<uint8_t>(0x100 - (sum & 0xFF)));
  return ":" + HexBytes(bytes) + "\r\n";
}

bool CrossesPage(uint64_t address, size_t size) {
  // The first and last byte must lie in the same 64 KiB page; size must be at least 1. For
  // example, 0x3FFF0 with 32 bytes ends at 0x4000F, so page 3 differs from page 4.
  return (address >> 16) != ((address + size - 1) >> 16);
}

uint32_t Le16(const std::vector<uint8_t>& b, size_t at) {
  return static_cast<uint32_t>(b[at]) | static_cast<uint32_t>(b[at + 1]) << 8;
}

struct CRange {
  uint64_t start = 0, end = 0;  // end exclusive
};

// The load ranges of an image's segment records, as the plan reads them (DLF_LINEAR: segment
// fields are upper address halves, else paragraph numbers).
std::vector<CRange> ImageRanges(const std::vector<uint8_t>& image) {
  std::vector<CRange> ranges;
  if (image.size() < dlcore::kImageHeaderSize) return ranges;
  const bool linear = (image[0] & DLF_LINEAR) != 0;
  size_t at = dlcore::kImageHeaderSize;
  // Each segment record holds offset, segment and a 32-bit length at byte offsets 0, 2 and 4 to 6,
  // and its data follows. An all-zero record ends the list.
  while (at + dlcore::kSegmentRecordSize <= image.size()) {
    const uint32_t offset = Le16(image, at);
    const uint32_t segment = Le16(image, at + 2);
    const uint32_t length = Le16(image, at + 4) | Le16(image, at + 6) << 16;
    if (offset == 0 && segment == 0 && length == 0) break;
    at += dlcore::kSegmentRecordSize;
    // For example, segment 0x0003 and offset 0xF000 give 0x3F000 when linear and 0x30 + 0xF000 =
    // 0xF030 otherwise.
    const uint64_t start = (static_cast<uint64_t>(segment) << (linear ? 16 : 4)) + offset;
    ranges.push_back({start, start + length});
    // A length that runs past the image still yields its range, but the walk stops because no
    // further record can be located.
    if (length > image.size() - at) break;
    at += length;
  }
  return ranges;
}

// The range the file list reads from a HEX file for its conflict test (CHexRangeScan), or
// nothing for another file. False when the file cannot be read.
bool ListRange(const CKitItem& item, std::vector<CRange>& ranges) {
  const std::string& name = item.item.fileName;
  // Only names ending in HEX, in any letter case, are scanned. Other files add no range and still
  // succeed.
  if (name.size() < 3 || !TextEqualNoCase(name.substr(name.size() - 3), "HEX")) return true;
  std::ifstream in(item.diskPath, std::ios::binary);
  if (!in) return false;
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return false;
  CHexRangeScan scan;
  scan.Feed(bytes.data(), bytes.size());
  scan.Finish();
  if (scan.m_hasRange) {
    // Start and length are taken as 32-bit values before the end is formed in 64 bits, so the end
    // cannot wrap.
    const uint64_t start = static_cast<uint32_t>(scan.m_start);
    ranges.push_back({start, start + static_cast<uint32_t>(scan.m_length)});
  }
  return true;
}

}  // namespace

std::vector<std::string> CUnitDataLayout::Pools() const {
  std::vector<std::string> pools;
  for (const CUnitDataField& f : fields) {
    // Pools keep first-appearance order and appear once each. ParseUnitData already forbids two
    // fields from sharing a pool.
    if (!f.pool.empty() && std::find(pools.begin(), pools.end(), f.pool) == pools.end()) {
      pools.push_back(f.pool);
    }
  }
  return pools;
}

bool ParseUnitData(const std::string& text, CUnitDataLayout& layout, std::string& why) {
  // On failure, layout keeps whatever was read before the failing key, such as address and size.
  layout = CUnitDataLayout();
  why.clear();
  // JSON lets an object name a key twice and nlohmann keeps the last: a second "at" would
  // silently move a field, so the keys of every object are noted as they are read.
  std::vector<std::set<std::string>> objects;
  std::string twice;
  const json::parser_callback_t noteKeys = [&objects, &twice](int, json::parse_event_t event,
                                                              json& parsed) {
    // The callback keeps a stack of key sets, one per open object, so the same key in a parent and
    // a child object is allowed. Only the first repeat is kept, and returning true keeps every
    // value.
    if (event == json::parse_event_t::object_start) {
      objects.emplace_back();
    } else if (event == json::parse_event_t::object_end && !objects.empty()) {
      objects.pop_back();
    } else if (event == json::parse_event_t::key && !objects.empty() && parsed.is_string() &&
               !objects.back().insert(parsed.get<std::string>()).second && twice.empty()) {
      twice = parsed.get<std::string>();
    }
    return true;
  };
  json j;
  try {
    j = json::parse(text, noteKeys);
  } catch (const json::parse_error& e) {
    why = std::string("not JSON: ") + e.what();
    return false;
  }
  // Checked before any content, because a repeated key has already been overwritten in j.
  if (!twice.empty()) {
    why = "the key " + Quoted(twice) + " appears twice in one object";
    return false;
  }
  if (!j.is_object()) {
    why = "not a JSON object ({\"address\": ..., \"size\": ..., \"fill\": ..., \"fields\": [...]})";
    return false;
  }
  for (const auto& [key, value] : j.items()) {
    if (key != "address" && key != "size" && key != "fill" && key != "fields") {
      why = "unknown key " + Quoted(key) + " (address, size, fill, fields)";
      return false;
    }
  }
  uint64_t n = 0;
  if (!j.contains("address")) {
    why = "address: missing (the block's first address, e.g. \"0x0003F000\")";
    return false;
  }
  // The address must fit 32 bits, since layout.address and the HEX extended linear record hold no
  // more.
  if (!ReadNumber(j["address"], 0xFFFFFFFFULL, n, why)) {
    why = "address: " + why;
    return false;
  }
  layout.address = static_cast<uint32_t>(n);
  if (!j.contains("size")) {
    why = "size: missing (the block's bytes, 1 to " + std::to_string(kMaxUnitDataSize) + ")";
    return false;
  }
  if (!ReadNumber(j["size"], kMaxUnitDataSize, n, why)) {
    why = "size: " + why + " (1 to " + std::to_string(kMaxUnitDataSize) + " bytes)";
    return false;
  }
  if (n == 0) {
    why = "size: 0 bytes (1 to " + std::to_string(kMaxUnitDataSize) + " bytes)";
    return false;
  }
  layout.size = static_cast<size_t>(n);
  // UnitDataImage writes one extended linear address record and 16-bit record addresses, so the
  // block must stay inside one 64 KiB page.
  if (CrossesPage(layout.address, layout.size)) {
    why = "the block " + Hex8(layout.address) + "-" + Hex8(layout.address + layout.size - 1) +
          " crosses a 64 KiB boundary; move or shorten it";
    return false;
  }
  if (!j.contains("fill")) {
    why = "fill: missing (the byte every unwritten byte gets, e.g. \"0xFF\")";
    return false;
  }
  if (!ReadNumber(j["fill"], 0xFF, n, why)) {
    why = "fill: " + why;
    return false;
  }
  layout.fill = static_cast<uint8_t>(n);
  if (!j.contains("fields") || !j["fields"].is_array()) {
    why = "fields: missing or not a list";
    return false;
  }
  const json& fields = j["fields"];
  // Each field is checked against the block and against every earlier field, so each pair is
  // compared once and an error names the later field.
  for (size_t i = 0; i < fields.size(); ++i) {
    CUnitDataField f;
    std::string fieldWhy;
    if (!ParseField(fields[i], f, fieldWhy)) {
      why = FieldPlace(i, f) + ": " + fieldWhy;
      return false;
    }
    const std::string place = FieldPlace(i, f);
    // at and size are each at most kMaxUnitDataSize, so their sum cannot overflow.
    if (f.at + f.size > layout.size) {
      why = place + ": " + ByteSpan(f) + " lie outside the block (bytes 0-" +
            std::to_string(layout.size - 1) + ")";
      return false;
    }
    if (f.type == "crc16" && f.overTo > layout.size) {
      why = place + ": over [" + std::to_string(f.overFrom) + ", " + std::to_string(f.overTo) +
            ") reaches outside the block (" + std::to_string(layout.size) + " bytes)";
      return false;
    }
    for (size_t k = 0; k < layout.fields.size(); ++k) {
      const CUnitDataField& other = layout.fields[k];
      if (f.name == other.name) {
        why = place + ": " + FieldPlace(k, other) + " has the same name";
        return false;
      }
      // Half-open overlap test: [at, at+size) ranges that merely touch pass.
      if (f.at < other.at + other.size && other.at < f.at + f.size) {
        why = place + ": " + ByteSpan(f) + " overlap " + FieldPlace(k, other) + ", " +
              ByteSpan(other);
        return false;
      }
      // A field without a pool is skipped here; a named pool may feed only one field.
      if (!f.pool.empty() && f.pool == other.pool) {
        why = place + ": pool " + Quoted(f.pool) + " feeds " + FieldPlace(k, other) +
              " already; a unit takes one value from a pool";
        return false;
      }
    }
    layout.fields.push_back(std::move(f));
  }
  return true;
}

bool LoadUnitData(const std::string& path, CUnitDataLayout& layout, std::string& why) {
  const std::string prefix = "unit data file " + Printable(path) + ": ";
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  if (in) text << in.rdbuf();
  // `!in` catches a file that failed to open. An empty file reaches ParseUnitData and fails there
  // as not JSON.
  if (!in || in.bad()) {
    why = prefix + "cannot be read";
    return false;
  }
  if (!ParseUnitData(text.str(), layout, why)) {
    why = prefix + why;
    return false;
  }
  // path is set only on success; UnitDataPlanLines shows "(text)" when it is empty.
  layout.path = path;
  return true;
}

bool BuildUnitData(const CUnitDataLayout& layout, const CUnitDataInputs& inputs,
                   CUnitDataBlock& block, std::string& why) {
  // Bytes that no field writes keep the fill value. shown is rebuilt from scratch for each unit.
  block.bytes.assign(layout.size, layout.fill);
  block.shown.clear();
  CFormatArgs args;
  args.serial = inputs.serial;
  args.station = inputs.station;
  args.head = inputs.head;
  // The start time is parsed once for all fields. When it fails, the date arguments stay empty and
  // any field with a format is refused below.
  const std::optional<CUtcMs> started = ParseIsoTime(inputs.started, IsoZones::kAny);
  if (started) {
    const std::string utc = UtcText(*started);  // "2026-12-17T11:43:00.123Z"
    // Fixed positions in the UTC text: yyyy is characters 0-3, yy characters 2-3, mm characters
    // 5-6 and dd characters 8-9.
    args.yyyy = utc.substr(0, 4);
    args.yy = utc.substr(2, 2);
    args.mm = utc.substr(5, 2);
    args.dd = utc.substr(8, 2);
  }
  for (const CUnitDataField& f : layout.fields) {
    const std::string place = "field " + Printable(f.name) + ": ";
    // A layout is ParseUnitData's, but nothing here may write outside the block whoever made it.
    const CTypeInfo* type = FindType(f.type);
    const bool crc = f.type == "crc16";
    // Types of width 0 (text, bytes) accept any size; every other type's size must equal its
    // width.
    if (!type || f.at + f.size > layout.size || f.size != (type->width ? type->width : f.size) ||
        (f.type == "bytes" && f.bytes.size() != f.size) ||
        (crc && (f.overFrom >= f.overTo || f.overTo > layout.size))) {
      why = place + "not a field of this " + std::to_string(layout.size) + "-byte block";
      return false;
    }
    // CRC fields are filled only in the second loop, once every other field is written.
    if (crc) continue;
    const CTypeInfo& info = *type;
    // args is reused across fields, so hasValue and value are reset for each field; a pool value
    // never carries over to the next field.
    args.hasValue = !f.pool.empty();
    args.value = 0;
    if (args.hasValue) {
      const auto found = inputs.values.find(f.pool);
      if (found == inputs.values.end()) {
        why = place + "no value from pool " + Quoted(f.pool);
        return false;
      }
      args.value = found->second;
    }
    // A format that names no date still needs a valid start time.
    if (!f.format.empty() && !started) {
      why = place + "the unit's start " + Quoted(inputs.started) + " is not an ISO 8601 time";
      return false;
    }
    uint8_t* out = block.bytes.data() + f.at;
    if (f.type == "text") {
      std::string text, error;
      size_t length = 0;
      if (!FormatText(f.format, args, false, text, length, error)) {
        why = place + "format " + Quoted(f.format) + ": " + Printable(error);
        return false;
      }
      // Checked on the output because serial and station come from the unit's inputs.
      if (!PrintableAscii(text)) {
        why = place + "text " + Quoted(text) + " is not printable ASCII";
        return false;
      }
      // length is tested, not text.size(), because text is cut at kFormatCap.
      if (length > f.size) {
        why = place + "text " + Quoted(text) + " is " + std::to_string(length) +
              " characters, over its " + std::to_string(f.size);
        return false;
      }
      std::copy(text.begin(), text.end(), out);
      // The rest of the field is NUL-padded. A text of exactly f.size characters gets no
      // terminator.
      std::fill(out + text.size(), out + f.size, uint8_t{0});
      block.shown[f.name] = text;
    } else if (f.type == "bytes") {
      std::copy(f.bytes.begin(), f.bytes.end(), out);
      block.shown[f.name] = HexBytes(f.bytes);
    } else {
      uint64_t value = 0;
      std::string numberWhy;
      if (!FieldNumber(f, info, args, value, numberWhy)) {
        why = place + numberWhy;
        return false;
      }
      for (size_t i = 0; i < f.size; ++i) {
        // Little-endian byte i takes bits 8i and up, and big-endian reverses this: u16be 0x1234
        // writes 0x12 then 0x34.
        const size_t shift = 8 * (info.bigEndian ? f.size - 1 - i : i);
        out[i] = static_cast<uint8_t>(value >> shift);
      }
      block.shown[f.name] = f.type == "mac48" ? MacText(value) : std::to_string(value);
    }
  }
  // Last, so that each covers the bytes as they go out (a later CRC also covers an earlier one).
  for (const CUnitDataField& f : layout.fields) {
    if (f.type != "crc16") continue;
    // Crc16 gives the CRC with its bytes exchanged: high half the CRC's low byte.
    const uint16_t wire =
        dlcore::Crc16(block.bytes.data() + f.overFrom, f.overTo - f.overFrom);
    // Example: wire 0x3412 writes 0x34 then 0x12 and is shown as "0x1234".
    block.bytes[f.at] = static_cast<uint8_t>(wire >> 8);
    block.bytes[f.at + 1] = static_cast<uint8_t>(wire);
    char text[8];
    std::snprintf(text, sizeof text, "0x%02X%02X", wire & 0xFFu, wire >> 8);
    block.shown[f.name] = text;
  }
  return true;
}

bool UnitDataImage(const CUnitDataLayout& layout, const CKitItem& item,
                   const std::vector<uint8_t>& block, std::vector<uint8_t>& image,
                   std::string& why) {
  // The block must be exactly the layout's size; zero is refused even when both sizes agree.
  if (block.size() != layout.size || layout.size == 0) {
    why = "the unit data block is " + std::to_string(block.size()) + " bytes, the layout's " +
          std::to_string(layout.size);
    return false;
  }
  // The upper 16 address bits go in one extended linear record. Each data record carries only the
  // low 16 bits plus the offset, which relies on the block staying in one page.
  const uint8_t upper[2] = {static_cast<uint8_t>(layout.address >> 24),
                            static_cast<uint8_t>(layout.address >> 16)};
  std::string hex = HexLine(dlcore::HEX_EXT_LINEAR, 0, upper, 2);
  for (size_t at = 0; at < block.size(); at += 16) {
    // 16 bytes per data record, the last one shorter: a 40-byte block gives records of 16, 16 and
    // 8 bytes.
    const size_t count = std::min<size_t>(16, block.size() - at);
    hex += HexLine(dlcore::HEX_DATA, static_cast<uint16_t>((layout.address & 0xFFFFu) + at),
                   block.data() + at, count);
  }
  hex += HexLine(dlcore::HEX_END_OF_FILE, 0, nullptr, 0);
  const int code = dlcore::BuildHexImage(item.item, reinterpret_cast<const uint8_t*>(hex.data()),
                                         hex.size(), image);
  // Any code other than DJE_NONE is reported with its meaning and number.
  if (code != DJE_NONE) {
    why = "the unit data image: " + dlcore::DownloadErrorMeaning(code) + " (error " +
          std::to_string(code) + ")";
    return false;
  }
  return true;
}

bool AddUnitDataItem(CFlashKit& kit, const CUnitDataLayout& layout, std::string& why) {
  if (!kit.valid) {
    why = "the kit is not valid: " + kit.invalidReason;
    return false;
  }
  // Checked again here because the layout need not come from ParseUnitData.
  if (layout.size == 0 || CrossesPage(layout.address, layout.size)) {
    why = "the unit data block " + Hex8(layout.address) + " (" + std::to_string(layout.size) +
          " bytes) is empty or crosses a 64 KiB boundary";
    return false;
  }
  const uint64_t first = layout.address;
  const uint64_t end = first + layout.size;
  const std::string blockText = "the unit data block " + Hex8(first) + "-" + Hex8(end);
  int lastSent = -1;
  for (size_t i = 0; i < kit.items.size(); ++i) {
    const CKitItem& item = kit.items[i];
    // This test comes before the Sent test, so an unsent unit data item also blocks adding
    // another.
    if (item.unitData) {
      why = "the kit holds a unit data item already";
      return false;
    }
    if (!item.Sent()) continue;
    lastSent = static_cast<int>(i);
    std::vector<CRange> listRanges;
    if (!ListRange(item, listRanges)) {
      why = Printable(item.item.fileName) + " cannot be read again to check its range";
      return false;
    }
    // Reading 0 takes the load ranges of the item's built image, and reading 1 takes the range the
    // file list scans from its HEX file. An overlap in either one rejects the block.
    for (int reading = 0; reading < 2; ++reading) {
      for (const CRange& r : reading == 0 ? ImageRanges(item.image) : listRanges) {
        if (first < r.end && r.start < end) {
          why = blockText + " overlaps " + Printable(item.item.fileName) + " " + Hex8(r.start) +
                "-" + Hex8(r.end) +
                (reading == 0 ? " (a load range of its image)" : " (its range in the file list)") +
                " (ranges end exclusive)";
          return false;
        }
      }
    }
  }

  CKitItem added;
  added.item.fileName = kUnitDataItemName;
  added.item.kind = DLK_INTEL_HEX;
  added.item.flags = DownloadItemFlags("File", kit.baseFlags, kit.mode == MODE_VERIFY,
                                       kit.mode == MODE_ERASE);
  // The new item goes after every sent item, so DLF_RESET moves from the last sent item to it. If
  // that item had no reset, the new one gets none.
  const bool moveReset = lastSent >= 0 && (kit.items[lastSent].item.flags & DLF_RESET) != 0;
  if (moveReset) added.item.flags |= DLF_RESET;
  added.unitData = true;
  // The image is made from a fill-only block. The kit is still untouched here, so a failure leaves
  // it unchanged.
  if (!UnitDataImage(layout, added, std::vector<uint8_t>(layout.size, layout.fill), added.image,
                     why)) {
    return false;
  }
  if (moveReset) {
    CKitItem& last = kit.items[lastSent];
    // The flag is cleared in both places, since the image carries its own copy of the flags in its
    // first byte.
    last.item.flags &= static_cast<uint8_t>(~DLF_RESET);
    // The image's first byte is the item's flags (DLF_LINEAR aside), as the loader reads them.
    if (!last.image.empty()) last.image[0] &= static_cast<uint8_t>(~DLF_RESET);
  }
  kit.items.push_back(std::move(added));
  return true;
}

std::vector<std::string> UnitDataPlanLines(const CUnitDataLayout& layout) {
  std::vector<std::string> lines;
  char fill[8];
  std::snprintf(fill, sizeof fill, "0x%02X", layout.fill);
  const std::string from = layout.path.empty() ? std::string("(text)") : Printable(layout.path);
  // The end address is exclusive and can print as nine digits for a block that ends at the top of
  // the 32-bit space.
  lines.push_back("unit data: " + from + "  block " + Hex8(layout.address) + "-" +
                  Hex8(layout.address + layout.size) + " (end exclusive)  " +
                  std::to_string(layout.size) + " bytes  fill " + fill);
  for (const CUnitDataField& f : layout.fields) {
    // One line per field in layout order. Pool, format, over and hex are added only when the field
    // has them.
    std::string line = "unit data field " + Printable(f.name) + ": at " + std::to_string(f.at) +
                       "  " + std::to_string(f.size) + " bytes  " + f.type;
    if (!f.pool.empty()) line += "  pool " + Printable(f.pool);
    if (!f.format.empty()) line += "  format " + Quoted(f.format);
    if (f.type == "crc16") {
      line += "  over " + std::to_string(f.overFrom) + "-" + std::to_string(f.overTo) +
              " (end exclusive)";
    }
    if (f.type == "bytes") line += "  hex " + HexBytes(f.bytes);
    lines.push_back(std::move(line));
  }
  return lines;
}
