#include "brennix/download/crc16.h"

#include <array>

namespace dlcore {
namespace {

// The reflected table of polynomial A001h, split into the two byte tables of the byte-wise
// method: kCrcHigh feeds the byte that is sent first (the running CRC's low byte), kCrcLow the
// byte sent second. Built from the polynomial at compile time rather than typed in.
struct CrcTables {
  std::array<uint8_t, 256> high{};
  std::array<uint8_t, 256> low{};
};

constexpr CrcTables kCrcTables = [] {
  CrcTables t;
  for (unsigned i = 0; i < 256; ++i) {
    unsigned crc = i;
    for (int bit = 0; bit < 8; ++bit) crc = (crc & 1) ? (crc >> 1) ^ 0xA001u : crc >> 1;
    t.high[i] = static_cast<uint8_t>(crc);       // combines with the old second byte
    t.low[i] = static_cast<uint8_t>(crc >> 8);   // becomes the new second byte
  }
  return t;
}();

}  // namespace

uint16_t Crc16(const uint8_t* bytes, size_t count) {
  uint8_t first = 0xFF;   // sent first: the CRC's low byte
  uint8_t second = 0xFF;  // sent second: the CRC's high byte
  for (size_t i = 0; i < count; ++i) {
    const uint8_t index = first ^ bytes[i];
    first = second ^ kCrcTables.high[index];
    second = kCrcTables.low[index];
  }
  return static_cast<uint16_t>(first << 8 | second);
}

}  // namespace dlcore
