#include "brennix/download/block.h"

#include <cstring>

#include "brennix/download/crc16.h"

namespace dlcore {
namespace {

bool ValidSizes(size_t count, size_t blockSize) {
  return blockSize != 0 && blockSize <= kMaxBlockSize && count <= blockSize;
}

// The padding is 00h, not the 1Ah of classic XMODEM: the loader writes it to flash as is.
void CopyPadded(const uint8_t* data, size_t count, size_t blockSize, uint8_t* out) {
  if (count) std::memcpy(out, data, count);
  std::memset(out + count, 0, blockSize - count);
}

}  // namespace

size_t BuildSerialBlock(uint8_t blockNumber, const uint8_t* data, size_t count, size_t blockSize,
                        uint8_t* out) {
  if (!ValidSizes(count, blockSize)) return 0;
  out[0] = BT_SOH;
  out[1] = blockNumber;
  out[2] = static_cast<uint8_t>(255 - blockNumber);
  CopyPadded(data, count, blockSize, out + 3);
  // Crc16 returns the byte that goes first in its high half.
  const uint16_t check = Crc16(out + 3, blockSize);
  out[3 + blockSize] = static_cast<uint8_t>(check >> 8);
  out[4 + blockSize] = static_cast<uint8_t>(check);
  return blockSize + kSerialBlockOverhead;
}

size_t BuildUsbBlock(bool firstBlock, const uint8_t* data, size_t count, size_t blockSize,
                     uint8_t* out) {
  if (!ValidSizes(count, blockSize)) return 0;
  size_t at = 0;
  if (!firstBlock) out[at++] = BT_SOH;
  CopyPadded(data, count, blockSize, out + at);
  return at + blockSize;
}

}  // namespace dlcore
