// The check value of a transfer block: CRC-16/MODBUS (polynomial 8005h reflected, that is
// A001h; initial value FFFFh; input and output reflected; no final XOR; check value of the nine
// characters "123456789" is 4B37h). Platform-free and stateless; any thread.
#pragma once

#include <cstddef>
#include <cstdint>

namespace dlcore {

// CRC-16/MODBUS of `count` bytes (bytes may be null when count is 0), computed byte-wise with
// a high-byte and a low-byte table of 256 entries each. Returned with its two bytes exchanged:
// the high half is the byte that goes first on the wire (the CRC's low byte), the low half the
// byte that goes second. "123456789" gives 374Bh (the CRC 4B37h, sent as 37h then 4Bh).
uint16_t Crc16(const uint8_t* bytes, size_t count);

}  // namespace dlcore
