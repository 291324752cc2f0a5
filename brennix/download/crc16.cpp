#include "brennix/download/crc16.h"

#include <array>

namespace dlcore {
namespace {

// The reflected table of polynomial A001h, split into the two byte tables of the byte-wise
// method: kCrcHigh feeds the byte that is sent first (the running CRC's low byte), kCrcLow the
// byte sent second. Built from the polynomial at compile time rather than typed in.
// Entries hold one byte each but are stored as 32-bit words, so a loaded entry is already an
// index-sized value (no zero-extension on the critical chain of the loop below).
struct CrcTables {
  std::array<uint32_t, 256> high{};
  std::array<uint32_t, 256> low{};
};

constexpr CrcTables kCrcTables = [] {
  CrcTables t;
  for (unsigned i = 0; i < 256; ++i) {
    unsigned crc = i;
    for (int bit = 0; bit < 8; ++bit) crc = (crc & 1) ? (crc >> 1) ^ 0xA001u : crc >> 1;
    t.high[i] = crc & 0xFF;  // combines with the old second byte
    t.low[i] = crc >> 8;     // becomes the new second byte
  }
  return t;
}();

}  // namespace

uint16_t Crc16(const uint8_t* bytes, size_t count) {
  // Per byte: index = first ^ byte; first = second ^ high[index]; second = low[index]. The
  // loop carries the next index instead of `first`, folding the next byte into `second` while
  // the table load is in flight: the same steps, one instruction less on the chain that
  // limits the speed (a table load and one XOR per byte).
  unsigned second = 0xFF;  // sent second: the CRC's high byte
  if (count == 0) return 0xFFFF;
  unsigned index = 0xFF ^ bytes[0];
  for (size_t i = 1; i < count; ++i) {
    unsigned next = second ^ bytes[i];
#if defined(__GNUC__)
    // Keeps the compiler from re-associating the XORs back onto the chain (measured: +5 %).
    __asm__("" : "+r"(next));
#endif
    second = kCrcTables.low[index];
    index = kCrcTables.high[index] ^ next;
  }
  const unsigned first = second ^ kCrcTables.high[index];  // sent first: the CRC's low byte
  second = kCrcTables.low[index];
  return static_cast<uint16_t>(first << 8 | second);
}

}  // namespace dlcore
