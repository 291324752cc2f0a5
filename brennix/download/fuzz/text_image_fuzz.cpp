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
  size_t dataBytes = 0;
  if (dlfuzz::CheckLayout(image, &dataBytes) != 1) dlfuzz::Fail("not one segment");
  if (image.size() != 21 + dataBytes || dataBytes > (size + 1) / 2) dlfuzz::Fail("size");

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
