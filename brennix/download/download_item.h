// One firmware file to download: the record the description's download list holds and the
// download job receives. Plain value, platform-free; shared by the description reader (which
// builds items), the image readers and the download job.
#pragma once

#include <cstdint>
#include <string>

// Download flags byte: what the target's loader does with an image. It travels unchanged as
// the first byte of the download image.
enum : uint8_t {
  DLF_BOOTROM_WRITE = 0x01,
  DLF_FLASH_WRITE = 0x02,
  DLF_WRITE = 0x04,
  DLF_RESET = 0x08,
  DLF_VERIFY = 0x10,
  DLF_ERASE = 0x20,
  // Set in the image header (never in the item) when the file placed data through a non-zero
  // extended linear base: the segment field then holds the upper 16 bits of a 32-bit address
  // rather than a 16-byte paragraph number.
  DLF_LINEAR = 0x40,
};

// Kinds of firmware file.
enum : uint32_t {
  DLK_INTEL_HEX = 1,  // Intel HEX file
  DLK_HEX_TEXT = 2,   // hex-text file (".TXT"): bytes as hex digits, no addresses
};

struct CDownloadItem {
  std::string fileName;  // as written in the description; relative names resolve against the current folder
  uint32_t kind = DLK_INTEL_HEX;
  uint16_t segment = 0;  // always 0; kept for the record's shape
  uint8_t flags = 0;     // DLF_* bits
};
