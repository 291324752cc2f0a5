// The list-time scan of a HEX file as it was first written, kept as the reference that the
// streaming scan (CHexRangeScan, AddFileEntry) must match byte for byte: the whole file split
// into line strings, every field read with the C library's "%x". Shared by description_test
// and description_fuzz.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

#include "brennix/description/file_list.h"

// ReadHexField by the letter: the field copied out and handed to sscanf.
inline int ReferenceReadHexField(const std::string& line, int first, int count) {
  if (first < 0 || count <= 0 || static_cast<size_t>(first) >= line.size()) return -1;
  const std::string field = line.substr(static_cast<size_t>(first), static_cast<size_t>(count));
  unsigned value = 0;
  if (std::sscanf(field.c_str(), "%x", &value) != 1) return -1;
  return static_cast<int>(value);
}

// What the scan of a HEX file's bytes finds.
struct CReferenceRange {
  bool hasRange = false;
  int32_t start = 0;
  int32_t length = 0;
  bool operator==(const CReferenceRange&) const = default;
};

// The range of a HEX file whose bytes are all in memory, line by line.
inline CReferenceRange ReferenceScan(std::string_view bytes) {
  CReferenceRange r;
  for (const std::string& line : SplitListLines(bytes)) {
    const int type = ReferenceReadHexField(line, 7, 2);
    const int count = ReferenceReadHexField(line, 1, 2);
    if (type == 0) {
      if (!r.hasRange) r = CReferenceRange{true, 0, 0};
      r.length = static_cast<int32_t>(static_cast<uint32_t>(r.length) + static_cast<uint32_t>(count));
    } else if ((type == 2 || type == 4) && !r.hasRange) {
      const uint32_t address = static_cast<uint32_t>(ReferenceReadHexField(line, 9, 4));
      r = CReferenceRange{true, static_cast<int32_t>(address << (type == 2 ? 4 : 16)), 0};
    }
  }
  return r;
}

// The streaming scan's findings in the same shape.
inline CReferenceRange RangeOf(const CHexRangeScan& scan) {
  return CReferenceRange{scan.m_hasRange, scan.m_hasRange ? scan.m_start : 0,
                         scan.m_hasRange ? scan.m_length : 0};
}
