// Fuzzes the hex-text reader: any bytes give a well-formed one-segment image whose data is what
// a digit-by-digit reading of the input gives.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "brennix/download/download_errors.h"
#include "brennix/download/fuzz/image_check.h"
#include "brennix/download/image.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  CDownloadItem item;
  item.kind = DLK_HEX_TEXT;
  item.flags = DLF_WRITE | DLF_VERIFY;
  std::vector<uint8_t> image;
  if (dlcore::BuildTextImage(item, data, size, image) != DJE_NONE) dlfuzz::Fail("text reader failed");
  // Header, one segment at offset 0 in segment 0, its data, the end record. (Without data the
  // segment record equals the end record: the empty file's image is that, by design.)
  if (image.size() < 21) dlfuzz::Fail("too short");
  const size_t dataBytes = image.size() - 21;
  const uint8_t* seg = &image[dlcore::kImageHeaderSize];
  const uint32_t length = seg[4] | seg[5] << 8 | seg[6] << 16 | static_cast<uint32_t>(seg[7]) << 24;
  if (image[0] != item.flags || image[1] || image[2] || image[3] || image[4]) dlfuzz::Fail("header");
  if (seg[0] || seg[1] || seg[2] || seg[3] || length != dataBytes) dlfuzz::Fail("segment record");
  if (!std::all_of(image.end() - 8, image.end(), [](uint8_t b) { return b == 0; }))
    dlfuzz::Fail("end record");
  if (dataBytes > (size + 1) / 2) dlfuzz::Fail("more bytes than digits allow");

  // Reference: digits in runs, each run cut into pairs from the left.
  std::vector<uint8_t> expected;
  size_t i = 0;
  while (i < size) {
    if (dlcore::HexDigitValue(data[i]) < 0) {
      ++i;
      continue;
    }
    int v = dlcore::HexDigitValue(data[i++]);
    if (i < size && dlcore::HexDigitValue(data[i]) >= 0) v = v * 16 + dlcore::HexDigitValue(data[i++]);
    expected.push_back(static_cast<uint8_t>(v));
  }
  if (!std::equal(expected.begin(), expected.end(), image.begin() + 13) ||
      expected.size() != dataBytes)
    dlfuzz::Fail("data differs from the digits");
  return 0;
}
