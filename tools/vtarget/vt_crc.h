// Check values the virtual target verifies. Written bit by bit from the algorithm definitions,
// on purpose not table-driven like the host's, so that a shared mistake cannot hide.
#pragma once

#include <cstddef>
#include <cstdint>

namespace vt {

// CRC-16/MODBUS: polynomial 8005h reflected (A001h), init FFFFh, reflected in and out, no final
// XOR; "123456789" gives 4B37h. Returned in natural order: the low byte goes first on the wire.
uint16_t Crc16Modbus(const uint8_t* data, size_t count);

// CRC-16/XMODEM: polynomial 1021h, init 0000h, not reflected, no final XOR; "123456789" gives
// 31C3h. Sent high byte first. Only the XMODEM-1K comparison mode uses it.
uint16_t Crc16Xmodem(const uint8_t* data, size_t count);

}  // namespace vt
