#include "brennix/download/image.h"

#include <array>
#include <cstdio>
#include <memory>
#include <new>
#include <stdexcept>

#include "brennix/download/download_errors.h"

namespace dlcore {
namespace {

// Lookup tables, built at compile time. The record parser is the hot loop of a download
// start (a 32 MB file is a million records), so each character costs one table load and the
// validity of a whole record is gathered in one flag instead of a branch per character.

constexpr uint16_t kBadDigit = 0x1000;  // set in a decoded pair when either character is not a digit

// Upper-case hex digit to its value shifted into the high nibble, or kBadDigit.
constexpr std::array<uint16_t, 256> kHighNibble = [] {
  std::array<uint16_t, 256> t{};
  for (int c = 0; c < 256; ++c) {
    if (c >= '0' && c <= '9')
      t[c] = static_cast<uint16_t>((c - '0') << 4);
    else if (c >= 'A' && c <= 'F')
      t[c] = static_cast<uint16_t>((c - 'A' + 10) << 4);
    else
      t[c] = kBadDigit;
  }
  return t;
}();

// Upper-case hex digit to its value, or kBadDigit.
constexpr std::array<uint16_t, 256> kLowNibble = [] {
  std::array<uint16_t, 256> t{};
  for (int c = 0; c < 256; ++c) t[c] = kHighNibble[c] == kBadDigit ? kBadDigit : kHighNibble[c] >> 4;
  return t;
}();

// Hex digit of either case to its value, or 0xFF: the hex-text reader's alphabet.
constexpr std::array<uint8_t, 256> kAnyCaseDigit = [] {
  std::array<uint8_t, 256> t{};
  for (int c = 0; c < 256; ++c) {
    if (c >= '0' && c <= '9')
      t[c] = static_cast<uint8_t>(c - '0');
    else if (c >= 'A' && c <= 'F')
      t[c] = static_cast<uint8_t>(c - 'A' + 10);
    else if (c >= 'a' && c <= 'f')
      t[c] = static_cast<uint8_t>(c - 'a' + 10);
    else
      t[c] = 0xFF;
  }
  return t;
}();

// Bytes that end a record line: 00h-0Dh (NUL, TAB, LF, CR, ...) and every non-ASCII byte.
constexpr std::array<bool, 256> kLineEnd = [] {
  std::array<bool, 256> t{};
  for (int c = 0; c < 256; ++c) t[c] = c <= 0x0D || c >= 0x80;
  return t;
}();

// Two characters to a byte in the low 8 bits, kBadDigit set if either is not a digit.
inline uint16_t DecodePair(const uint8_t* p) { return kHighNibble[p[0]] | kLowNibble[p[1]]; }

inline void PutLe16(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}

inline void PutLe32(uint8_t* p, uint32_t v) {
  PutLe16(p, v);
  PutLe16(p + 2, v >> 16);
}

void AppendHeader(std::vector<uint8_t>& image, uint8_t flags) {
  const uint8_t header[kImageHeaderSize] = {flags, 0, 0, 0, 0};
  image.insert(image.end(), header, header + kImageHeaderSize);
}

// Appends a segment record; returns the position of its length field for the caller to fill.
size_t AppendSegmentRecord(std::vector<uint8_t>& image, uint16_t offset, uint16_t segment) {
  uint8_t record[kSegmentRecordSize] = {};
  PutLe16(record, offset);
  PutLe16(record + 2, segment);
  image.insert(image.end(), record, record + kSegmentRecordSize);
  return image.size() - 4;
}

void AppendEndRecord(std::vector<uint8_t>& image) { image.insert(image.end(), kEndRecordSize, 0); }

// Empties the image and gives its memory back, as every failure must.
void DropImage(std::vector<uint8_t>& image) { std::vector<uint8_t>().swap(image); }

struct FileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};

}  // namespace

int HexDigitValue(int c) {
  if (c < 0 || c > 255) return -1;
  const uint8_t v = kAnyCaseDigit[static_cast<size_t>(c)];
  return v == 0xFF ? -1 : v;
}

bool ParseHexByte(const char* text, uint8_t& value) {
  const uint16_t v = DecodePair(reinterpret_cast<const uint8_t*>(text));
  if (v & kBadDigit) return false;
  value = static_cast<uint8_t>(v);
  return true;
}

bool ParseHexWord(const char* text, uint16_t& value) {
  const uint8_t* p = reinterpret_cast<const uint8_t*>(text);
  const uint16_t high = DecodePair(p);
  const uint16_t low = DecodePair(p + 2);
  if ((high | low) & kBadDigit) return false;
  value = static_cast<uint16_t>((high & 0xFF) << 8 | (low & 0xFF));
  return true;
}

bool ParseHexRecord(const uint8_t*& cursor, size_t& remaining, uint16_t& address, uint8_t& type,
                    uint8_t* data, uint8_t& count) {
  const uint8_t* const line = cursor;
  const size_t avail = remaining;
  bool valid = false;
  // Where to look for the line end: a valid record's characters are all digits, so its end
  // lies after the checksum; otherwise look from the line's first byte.
  size_t scanFrom = 0;

  // The record (colon, count, address, type, data, checksum) takes 2 * count + 11 characters.
  // The line must be that long counting its end byte(s), and a line end inside the record
  // would fail as a non-digit anyway, so: the record lies inside the data, and each of its
  // characters is a digit. That is also what keeps every read below within `avail`.
  if (avail >= 11 && line[0] == ':') {
    const uint16_t n = DecodePair(line + 1);
    if (!(n & kBadDigit) && avail >= 2 * static_cast<size_t>(n) + 11) {
      const uint16_t addrHigh = DecodePair(line + 3);
      const uint16_t addrLow = DecodePair(line + 5);
      const uint16_t recType = DecodePair(line + 7);
      uint16_t bad = addrHigh | addrLow | recType;
      unsigned sum = n + addrHigh + addrLow + recType;
      const uint8_t* p = line + 9;
      for (unsigned i = 0; i < n; ++i, p += 2) {
        const uint16_t b = DecodePair(p);
        bad |= b;
        sum += b;
        data[i] = static_cast<uint8_t>(b);
      }
      const uint16_t checksum = DecodePair(p);
      bad |= checksum;
      sum += checksum;
      // While any character was bad the sum is meaningless; `bad` decides first.
      if (!(bad & kBadDigit) && (sum & 0xFF) == 0) {
        valid = true;
        address = static_cast<uint16_t>(addrHigh << 8 | addrLow);
        type = static_cast<uint8_t>(recType);
        count = static_cast<uint8_t>(n);
        scanFrom = 2 * static_cast<size_t>(n) + 11;
      }
    }
  }

  size_t used = scanFrom;
  while (used < avail && !kLineEnd[line[used]]) ++used;
  if (used < avail) {
    ++used;  // the end byte
    if (used < avail && line[used] == 0x0A) ++used;
  }
  cursor = line + used;
  remaining = avail - used;
  return valid;
}

int NextTextByte(const uint8_t*& cursor, const uint8_t* end) {
  while (cursor < end && kAnyCaseDigit[*cursor] == 0xFF) ++cursor;
  if (cursor == end) return -1;
  int value = kAnyCaseDigit[*cursor++];
  if (cursor < end && kAnyCaseDigit[*cursor] != 0xFF) value = value * 16 + kAnyCaseDigit[*cursor++];
  return value;
}

int BuildHexImage(const CDownloadItem& item, const uint8_t* data, size_t count,
                  std::vector<uint8_t>& image) {
  DropImage(image);
  try {
    // Data bytes take two characters each, so half the file (plus the fixed records) holds
    // every ordinary file's image without a copy; a file of many tiny records grows past it.
    // Pages reserved but never written cost no memory.
    image.reserve(kImageHeaderSize + count / 2 + kSegmentRecordSize + kEndRecordSize);
    AppendHeader(image, item.flags);

    uint32_t base = 0;
    unsigned shift = 4;        // 4: base is a paragraph number; 16: upper half of the address
    bool segmentOpen = false;
    size_t lengthField = 0;    // position of the open segment's length field in the image
    uint32_t segmentLength = 0;
    uint32_t expected = 0;     // absolute address that would continue the open segment
    bool linearPlaced = false; // data placed through a non-zero linear base

    const uint8_t* cursor = data;
    size_t remaining = count;
    uint8_t bytes[255];
    auto closeSegment = [&] {
      if (segmentOpen) PutLe32(image.data() + lengthField, segmentLength);
      segmentOpen = false;
    };

    while (remaining > 0) {
      uint16_t address;
      uint8_t type;
      uint8_t n;
      if (!ParseHexRecord(cursor, remaining, address, type, bytes, n)) {
        DropImage(image);
        return DJE_PARSE;
      }
      if (type == HEX_DATA) {
        const uint32_t absolute = (base << shift) + address;
        if (!segmentOpen || absolute != expected) {
          closeSegment();
          // An empty segment at offset 0 in segment 0 would be eight zero bytes: the end
          // record. The loader would stop there and drop everything after it, so a data
          // record without data at that address opens nothing (it carries nothing either).
          if (n == 0 && address == 0 && base == 0) continue;
          lengthField = AppendSegmentRecord(image, address, static_cast<uint16_t>(base));
          segmentOpen = true;
          segmentLength = 0;
          expected = absolute;
          if (shift == 16 && base != 0) linearPlaced = true;
        }
        image.insert(image.end(), bytes, bytes + n);
        segmentLength += n;
        expected += n;
      } else if (type == HEX_END_OF_FILE) {
        break;
      } else if (type == HEX_EXT_SEGMENT || type == HEX_EXT_LINEAR) {
        if (n != 2) {
          DropImage(image);
          return DJE_PARSE;
        }
        base = static_cast<uint32_t>(bytes[0]) << 8 | bytes[1];
        shift = type == HEX_EXT_SEGMENT ? 4 : 16;
        closeSegment();
      } else if (type == HEX_START_SEGMENT) {
        if (n != 4) {
          DropImage(image);
          return DJE_PARSE;
        }
        // CS is data bytes 0 and 1, IP bytes 2 and 3, each written high byte first; the
        // header holds IP then CS, each low byte first.
        image[1] = bytes[3];
        image[2] = bytes[2];
        image[3] = bytes[1];
        image[4] = bytes[0];
      }
    }
    closeSegment();
    AppendEndRecord(image);
    if (linearPlaced) image[0] |= DLF_LINEAR;
  } catch (const std::bad_alloc&) {
    DropImage(image);
    return DJE_FILE_READ;
  } catch (const std::length_error&) {
    DropImage(image);
    return DJE_FILE_READ;
  }
  return DJE_NONE;
}

int BuildTextImage(const CDownloadItem& item, const uint8_t* data, size_t count,
                   std::vector<uint8_t>& image) {
  DropImage(image);
  try {
    // Every byte needs at least one digit and, unless it is the last, one more character
    // (a second digit or a separator): (count + 1) / 2 bytes at most, so no growth ever.
    image.reserve(kImageHeaderSize + kSegmentRecordSize + (count + 1) / 2 + kEndRecordSize);
    AppendHeader(image, item.flags);
    const size_t lengthField = AppendSegmentRecord(image, 0, 0);
    const uint8_t* cursor = data;
    const uint8_t* const end = data + count;
    int value;
    while ((value = NextTextByte(cursor, end)) >= 0) image.push_back(static_cast<uint8_t>(value));
    const size_t length = image.size() - lengthField - 4;
    PutLe32(image.data() + lengthField, static_cast<uint32_t>(length));
    AppendEndRecord(image);
  } catch (const std::bad_alloc&) {
    DropImage(image);
    return DJE_FILE_READ;
  } catch (const std::length_error&) {
    DropImage(image);
    return DJE_FILE_READ;
  }
  return DJE_NONE;
}

int BuildImage(const CDownloadItem& item, std::vector<uint8_t>& image) {
  return BuildImage(item, item.fileName, image);
}

int BuildImage(const CDownloadItem& item, const std::string& path, std::vector<uint8_t>& image) {
  DropImage(image);
  std::unique_ptr<std::FILE, FileCloser> file(std::fopen(path.c_str(), "rb"));
  if (!file) return DJE_FILE_NOT_FOUND;

  if (std::fseek(file.get(), 0, SEEK_END) != 0) return DJE_FILE_READ;
  const long length = std::ftell(file.get());  // -1 for a file of 2 GiB or more on Windows
  if (length < 0 || static_cast<uint64_t>(length) > kMaxFileSize) return DJE_FILE_READ;
  if (std::fseek(file.get(), 0, SEEK_SET) != 0) return DJE_FILE_READ;

  const size_t size = static_cast<size_t>(length);
  std::unique_ptr<uint8_t[]> bytes(new (std::nothrow) uint8_t[size ? size : 1]);
  if (!bytes) return DJE_FILE_READ;
  if (size && std::fread(bytes.get(), 1, size, file.get()) != size) return DJE_FILE_READ;
  // A read error right at the end (a folder opened as a file reports length 0 on some
  // systems) must not pass for an empty firmware file.
  if (std::fgetc(file.get()) == EOF && std::ferror(file.get())) return DJE_FILE_READ;
  file.reset();

  if (item.kind == DLK_HEX_TEXT) return BuildTextImage(item, bytes.get(), size, image);
  return BuildHexImage(item, bytes.get(), size, image);
}

}  // namespace dlcore
