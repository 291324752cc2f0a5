// Framing of one transfer block, serial and USB, into a caller's buffer, and the bytes of the
// block transfer. Platform-free and stateless; the download job's worker thread calls these
// and hands the framed bytes to the link unchanged.
#pragma once

#include <cstddef>
#include <cstdint>

namespace dlcore {

// Bytes of the block transfer, in both directions.
enum : uint8_t {
  BT_SOH = 0x01,         // starts a block; also the USB wake-up byte
  BT_EOT = 0x04,         // host: end of transfer
  BT_ACK = 0x06,         // target: block or end of transfer accepted
  BT_NAK = 0x15,         // target: block refused (the host simply retries it)
  BT_CAN = 0x18,         // target: transfer aborted; host: the user cancelled
  BT_BLOCK_128 = 0x43,   // 'C': target asks for 128-byte blocks
  BT_BLOCK_1024 = 0x44,  // 'D': target asks for 1024-byte blocks; host on USB: start of handshake
  BT_CR = 0x0D,          // ends the target's result line (as does 00h)
};

// Largest block size B in bytes: 1024 on a serial link, at most 255 on USB.
constexpr size_t kMaxBlockSize = 1024;
// Bytes a serial block adds to its B data bytes: 01h, k, 255 - k, then two check bytes.
constexpr size_t kSerialBlockOverhead = 5;
// Room for any framed block.
constexpr size_t kMaxFramedBlock = kMaxBlockSize + kSerialBlockOverhead;

// Frames serial block number `blockNumber` (k, 8 bits: 1 for an image's first block, 0 after
// 255): 01h, k, 255 - k, the `count` data bytes padded with 00h up to `blockSize` bytes, then
// the CRC-16/MODBUS of those blockSize bytes, low byte first. Writes blockSize + 5 bytes to
// `out`, which must have that room, and returns that number. Returns 0 and writes nothing when
// blockSize is 0 or above kMaxBlockSize or count exceeds blockSize (a caller bug). `data` may
// be null when count is 0.
size_t BuildSerialBlock(uint8_t blockNumber, const uint8_t* data, size_t count, size_t blockSize,
                        uint8_t* out);

// Frames one USB block: the `count` data bytes padded with 00h up to `blockSize` bytes,
// preceded by 01h unless this is the first block of the image (`firstBlock`; every retry of
// that block is also sent without it). No number, complement or check value. Writes
// blockSize (first block) or blockSize + 1 bytes to `out` and returns that number; returns 0
// and writes nothing on the same caller bugs as BuildSerialBlock.
size_t BuildUsbBlock(bool firstBlock, const uint8_t* data, size_t count, size_t blockSize,
                     uint8_t* out);

}  // namespace dlcore
