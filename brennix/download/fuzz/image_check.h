// Shared by the reader fuzzers: walks a built image and stops the fuzzer (abort) when its
// layout is broken, so a malformed image is a finding just like a sanitizer report.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "brennix/download/image.h"

namespace dlfuzz {

[[noreturn]] inline void Fail(const char* what) {
  std::fprintf(stderr, "image check failed: %s\n", what);
  std::abort();
}

// Returns the number of segments; aborts unless the image is a header, segment records that
// each hold exactly their length of data, and one end record that ends the image.
inline size_t CheckLayout(const std::vector<uint8_t>& image, size_t* dataBytes) {
  if (image.size() < dlcore::kImageHeaderSize + dlcore::kEndRecordSize) Fail("too short");
  size_t pos = dlcore::kImageHeaderSize;
  size_t segments = 0;
  *dataBytes = 0;
  for (;;) {
    if (image.size() - pos < dlcore::kSegmentRecordSize) Fail("record cut off");
    const uint8_t* r = &image[pos];
    const uint32_t length = r[4] | r[5] << 8 | r[6] << 16 | static_cast<uint32_t>(r[7]) << 24;
    pos += dlcore::kSegmentRecordSize;
    if (r[0] == 0 && r[1] == 0 && r[2] == 0 && r[3] == 0 && length == 0) break;
    if (image.size() - pos < length) Fail("segment longer than the image");
    pos += length;
    *dataBytes += length;
    ++segments;
  }
  if (pos != image.size()) Fail("end record before the end of the image");
  return segments;
}

}  // namespace dlfuzz
