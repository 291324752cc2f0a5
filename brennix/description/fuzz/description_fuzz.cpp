// Fuzzes the flash-time reader (kept lines, fields, lookups, the download list in every mode)
// and the list-time line rules over the same bytes, checking the invariants that hold for any
// description, not only for well-formed ones; and the list-time scan of a HEX file over the same
// bytes, which must find exactly what the whole-file reference finds, however the bytes arrive.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <utility>

#include "brennix/description/download_list.h"
#include "brennix/description/file_list.h"
#include "brennix/description/tests/list_scan_reference.h"

namespace {

void Check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  CDownloadListBuilder builder;
  builder.m_description.LoadText(bytes);

  // Kept lines are trimmed, non-empty, no comments, no line ends or NULs.
  std::string line;
  for (int i = 0; builder.m_description.GetLine(i, line); ++i) {
    Check(!line.empty() && line.front() != ';');
    Check(line == TrimDescriptionSpace(line));
    Check(line.find_first_of(std::string("\r\n\0", 3)) == std::string::npos);
  }

  // GetValue is the join of the fields GetField gives.
  std::string value;
  if (builder.m_description.GetValue("DownloadFiles", "File", value)) {
    DescriptionPos pos;
    Check(builder.m_description.FindSection("DownloadFiles", "File", pos));
    std::string joined;
    std::string field;
    int n = 1;
    for (; n < 64 && builder.m_description.GetField(pos, n, field); ++n) {
      if (!joined.empty()) joined += ',';
      joined += field;
    }
    if (n < 64) Check(joined == value);
  }

  if (builder.ReadVersion()) {
    Check((builder.m_baseFlags & ~(DLF_BOOTROM_WRITE | DLF_FLASH_WRITE)) == 0);
    for (int mode = 0; mode < 3; ++mode) {
      for (bool reset : {false, true}) {
        builder.m_downloadItems.clear();
        const CDownloadOptions options{mode == 1, mode == 2, reset};
        // Refuse some names so that the failure path is walked too.
        const bool ok = builder.ReadDownloadFiles(options, [](const std::string& name) {
          return name.size() % 7 != 3;
        });
        const auto& items = builder.m_downloadItems;
        for (size_t i = 0; i < items.size(); ++i) {
          const CDownloadItem& item = items[i];
          Check((item.flags & 0xC0) == 0);
          Check((item.flags & builder.m_baseFlags) == builder.m_baseFlags);
          Check(item.segment == 0);
          Check(item.kind == DownloadItemKind(item.fileName));
          Check(item.fileName.size() % 7 != 3);
          const bool last = ok && i + 1 == items.size();
          if (last && reset) Check((item.flags & DLF_RESET) != 0);
          if (mode == 2) Check((item.flags & DLF_VERIFY) == 0);
        }
        if (ok) Check(!items.empty());
      }
    }
  }

  // The list-time reader over the same bytes.
  for (const std::string& l : SplitListLines(bytes)) {
    const CListLine read = ReadListLine(l);
    if (!read.name.empty()) {
      Check(read.name.front() != '"' && read.name.back() != '=');
    }
    for (const auto& [first, count] : {std::pair{1, 2}, std::pair{7, 2}, std::pair{9, 4},
                                       std::pair{0, 9}, std::pair{1, 20}}) {
      Check(ReadHexField(l, first, count) == ReferenceReadHexField(l, first, count));
    }
  }

  // The streaming scan, whole and in pieces of a size the input picks.
  const CReferenceRange want = ReferenceScan(bytes);
  const size_t piece = size > 0 ? data[size - 1] % 19 + 1 : 1;
  for (size_t step : {size, piece}) {
    CHexRangeScan scan;
    for (size_t at = 0; at < size; at += step) {
      scan.Feed(bytes.data() + at, std::min(step, size - at));
    }
    scan.Finish();
    Check(RangeOf(scan) == want);
  }
  return 0;
}
