/*
 * Parses a received image into its header fields and a list of segments, each with its load
 * address and the position of its data within the received bytes. A broken layout is rejected with
 * a one-line reason. Le16 and Le32 read the little-endian fields, and Format builds the messages.
 */
#include "tools/vtarget/vt_image.h"

#include <cstdio>

namespace vt {
namespace {

uint16_t Le16(const std::vector<uint8_t>& b, size_t at) { return uint16_t(b[at] | (b[at + 1] << 8)); }

uint32_t Le32(const std::vector<uint8_t>& b, size_t at) {
  return uint32_t(b[at]) | (uint32_t(b[at + 1]) << 8) | (uint32_t(b[at + 2]) << 16) |
         (uint32_t(b[at + 3]) << 24);
}

std::string Format(const char* fmt, unsigned long long a, unsigned long long b = 0) {
  char text[160];
  std::snprintf(text, sizeof text, fmt, a, b);
  return text;
}

}  // namespace

bool DecodeImage(const std::vector<uint8_t>& bytes, size_t maxPadding, DecodedImage* out,
                 std::string* error) {
  *out = DecodedImage{};
  if (bytes.size() < 5) {
    *error = Format("Image error: %llu bytes, too short for a header", bytes.size());
    return false;
  }
  out->flags = bytes[0];
  out->startIp = Le16(bytes, 1);
  out->startCs = Le16(bytes, 3);
  size_t at = 5;
  for (;;) {
    // at never passes bytes.size(), because each segment's data was checked to fit before at moved
    // past it, so this subtraction cannot wrap.
    if (bytes.size() - at < 8) {
      *error = Format("Image error: no end record (record at byte %llu cut short)", at);
      return false;
    }
    ImageSegment s;
    s.offset = Le16(bytes, at);
    s.segment = Le16(bytes, at + 2);
    s.length = Le32(bytes, at + 4);
    if (s.offset == 0 && s.segment == 0 && s.length == 0) {
      at += 8;
      break;
    }
    s.dataPos = at + 8;
    if (bytes.size() - s.dataPos < s.length) {
      *error = Format("Image error: segment at byte %llu claims %llu bytes past the end", at, s.length);
      return false;
    }
    // E.g. segment 1234h with offset 0010h gives 12350h in paragraph mode and 12340010h in linear
    // mode.
    s.address = (out->flags & kFlagLinear) ? (uint64_t(s.segment) << 16) + s.offset
                                            : uint64_t(s.segment) * 16 + s.offset;
    out->segments.push_back(s);
    at = s.dataPos + s.length;
  }
  out->size = at;
  size_t padding = bytes.size() - at;
  if (padding > maxPadding) {
    *error = Format("Image error: %llu bytes after the end record (at most %llu expected)", padding,
                    maxPadding);
    return false;
  }
  // Leftover bytes must all be 00h, the padding of the last block.
  for (size_t i = at; i < bytes.size(); ++i) {
    if (bytes[i] != 0) {
      *error = Format("Image error: padding byte %llu after the end record is %02llXh", i, bytes[i]);
      return false;
    }
  }
  return true;
}

}  // namespace vt
