// Fuzzes the Intel HEX reader: any bytes must give either error 4 with no image or a
// well-formed image no larger than its file allows; the record parser must consume exactly
// the input, line by line.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "brennix/download/download_errors.h"
#include "brennix/download/fuzz/image_check.h"
#include "brennix/download/image.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  CDownloadItem item;
  item.flags = size ? data[0] & 0x3F : 0;
  std::vector<uint8_t> image;
  const int r = dlcore::BuildHexImage(item, data, size, image);
  if (r == DJE_PARSE) {
    if (!image.empty()) dlfuzz::Fail("image left after a parse error");
  } else if (r == DJE_NONE) {
    size_t dataBytes = 0;
    const size_t segments = dlfuzz::CheckLayout(image, &dataBytes);
    if ((image[0] & ~DLF_LINEAR) != item.flags) dlfuzz::Fail("flags byte changed");
    // Every record takes at least 11 characters and 2 per data byte.
    if (dataBytes > size / 2 || segments > size / 11) dlfuzz::Fail("more data than the file holds");
  } else {
    dlfuzz::Fail("unexpected result");
  }

  // The parser alone: each call consumes at least one byte and never more than is left.
  const uint8_t* cursor = data;
  size_t remaining = size;
  uint8_t bytes[255];
  while (remaining > 0) {
    const size_t before = remaining;
    uint16_t address;
    uint8_t type, count;
    dlcore::ParseHexRecord(cursor, remaining, address, type, bytes, count);
    if (remaining >= before || cursor != data + (size - remaining)) dlfuzz::Fail("cursor");
  }
  return 0;
}
