// Decoding of a received download image, from the byte layout alone: a 5-byte header (flags,
// start IP, start CS), segment records of 8 bytes (offset, segment, 32-bit length, all
// little-endian) each followed by its data, and an end record of 8 zero bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace vt {

// Header bit that says the segment fields are the upper 16 bits of 32-bit addresses rather
// than 16-byte paragraph numbers.
constexpr uint8_t kFlagLinear = 0x40;
constexpr uint8_t kFlagBootromWrite = 0x01;
constexpr uint8_t kFlagFlashWrite = 0x02;
constexpr uint8_t kFlagWrite = 0x04;
constexpr uint8_t kFlagReset = 0x08;
constexpr uint8_t kFlagVerify = 0x10;
constexpr uint8_t kFlagErase = 0x20;

struct ImageSegment {
  uint16_t offset = 0;
  uint16_t segment = 0;
  uint64_t address = 0;  // load address of the first byte (64-bit so an overflow shows)
  uint32_t length = 0;   // data bytes
  size_t dataPos = 0;    // index of the first data byte in the received bytes
};

struct DecodedImage {
  uint8_t flags = 0;
  uint16_t startIp = 0;
  uint16_t startCs = 0;
  std::vector<ImageSegment> segments;
  size_t size = 0;  // bytes from the header to the end record inclusive
};

// Decodes `bytes` (an image followed by at most maxPadding bytes of 00h, the padding of its
// last block). Returns false with a one-line reason in *error when the layout is broken: a
// record or data past the end, no end record, or non-zero bytes after it.
bool DecodeImage(const std::vector<uint8_t>& bytes, size_t maxPadding, DecodedImage* out,
                 std::string* error);

}  // namespace vt
