#include "brennix/production/flight_plan.h"

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "brennix/description/description_host.h"
#include "brennix/description/description_platform.h"
#include "brennix/description/file_list.h"
#include "brennix/download/crc16.h"
#include "brennix/download/download_errors.h"
#include "brennix/download/download_item.h"
#include "brennix/download/image.h"
#include "brennix/production/flash_kit.h"

namespace {

std::string Hex8(uint64_t value) {
  char text[24];
  std::snprintf(text, sizeof text, "%08llX", static_cast<unsigned long long>(value));
  return text;
}

std::string ByteText(unsigned value) {
  char text[8];
  std::snprintf(text, sizeof text, "0x%02X", value & 0xFFu);
  return text;
}

std::string SecondsText(double seconds) {
  if (seconds < 0) return "? s";
  char text[32];
  std::snprintf(text, sizeof text, "%.2f s", seconds);
  return text;
}

std::string ModeName(int mode) {
  switch (mode) {
    case MODE_FLASH:
      return "Flash";
    case MODE_VERIFY:
      return "Verify";
    case MODE_ERASE:
      return "Erase";
    default:
      return std::to_string(mode) + " (taken as Flash)";
  }
}

uint32_t Le16(const std::vector<uint8_t>& b, size_t at) {
  return static_cast<uint32_t>(b[at]) | static_cast<uint32_t>(b[at + 1]) << 8;
}

uint32_t Le32(const std::vector<uint8_t>& b, size_t at) {
  return Le16(b, at) | Le16(b, at + 2) << 16;
}

// The load ranges of an image's segment records, "start-end" with end = start + length (as the
// file list's End column), joined with ", "; "none" without a segment. The header's DLF_LINEAR
// says whether segment fields are upper address halves or paragraph numbers.
std::string ImageRanges(const std::vector<uint8_t>& image) {
  if (image.size() < dlcore::kImageHeaderSize) return "none";
  const bool linear = (image[0] & DLF_LINEAR) != 0;
  std::string ranges;
  size_t at = dlcore::kImageHeaderSize;
  while (at + dlcore::kSegmentRecordSize <= image.size()) {
    const uint32_t offset = Le16(image, at);
    const uint32_t segment = Le16(image, at + 2);
    const uint32_t length = Le32(image, at + 4);
    if (offset == 0 && segment == 0 && length == 0) break;  // the end record
    at += dlcore::kSegmentRecordSize;
    const uint64_t start = (static_cast<uint64_t>(segment) << (linear ? 16 : 4)) + offset;
    if (!ranges.empty()) ranges += ", ";
    ranges += Hex8(start) + "-" + Hex8(start + length);
    if (length > image.size() - at) break;  // never from the readers; the walk stays inside
    at += length;
  }
  return ranges.empty() ? "none" : ranges;
}

// CRC-16/MODBUS of the image as a number (Crc16 returns it with its bytes exchanged, the order
// they go on the wire).
unsigned ImageCrc(const std::vector<uint8_t>& image) {
  const uint16_t wire = dlcore::Crc16(image.data(), image.size());
  return static_cast<unsigned>(((wire >> 8) | (wire << 8)) & 0xFFFFu);
}

}  // namespace

double EstimatedSeconds(long long imageBytes, int baudRate, int blockSize) {
  if (imageBytes < 0 || baudRate <= 0 || blockSize <= 0) return -1;
  const long long blocks = imageBytes / blockSize + (imageBytes % blockSize != 0 ? 1 : 0);
  const double wireBytes = static_cast<double>(blocks) * (blockSize + 5.0) + 1.0;
  return wireBytes * 10.0 / baudRate;
}

CPlanResult BuildFlightPlan(const CPlanRequest& request) {
  CKitRequest kitRequest;
  kitRequest.folder = request.folder;
  kitRequest.name = request.name;
  kitRequest.mode = request.mode;
  kitRequest.resetAfterDownload = request.resetAfterDownload;
  const CFlashKit kit = LoadKit(kitRequest);

  CPlanResult result;
  std::string& out = result.text;
  const bool targetSize = request.blockSize == 128 || request.blockSize == 1024;
  out += "flight plan: " + Printable(kit.path) + "  port " + Printable(request.port) +
         " (not opened)  " + std::to_string(request.baudRate) + " baud  " +
         std::to_string(request.blockSize) + "-byte blocks" +
         (targetSize ? " assumed (the target chooses 128 or 1024)"
                     : " (the target only chooses 128 or 1024)") +
         "  mode " + ModeName(request.mode) + "\n";

  if (!kit.valid) {
    out += "Not ready: INF File Invalid: " + kit.invalidReason + " (exit code " +
           std::to_string(EXIT_RUN_NOT_STARTED) + ")\n";
    result.exitCode = EXIT_RUN_NOT_STARTED;
    return result;
  }

  out += "each item: flags, file, image address ranges (hex start-end, end exclusive), image "
         "bytes, CRC-16/MODBUS of the whole image, seconds on the line (" +
         std::to_string(request.blockSize) + "+5 bytes a block, then EOT, 10 bits a byte)\n";

  // Times are unknown (shown "?") for a baud rate or block size that is not positive.
  const bool timesKnown = EstimatedSeconds(0, request.baudRate, request.blockSize) >= 0;
  long long totalBytes = 0;
  double totalSeconds = 0;
  size_t itemsSent = 0;
  for (size_t i = 0; i < kit.items.size(); ++i) {
    const CKitItem& entry = kit.items[i];
    const CDownloadItem& item = entry.item;
    std::string flags = ByteText(item.flags);
    std::string rest;
    if (!entry.check.empty()) {
      rest = "file check fails: " + Printable(entry.check);
    } else if (entry.passedOver) {
      // The run passes over such an item without a word; the plan must not.
      rest = "passed over: the file list says \"" + entry.listStatus + "\"";
    } else if (entry.buildError != DJE_NONE) {
      rest = "image cannot be built (error " + std::to_string(entry.buildError) + ": \"" +
             dlcore::DownloadErrorText(entry.buildError, std::string()) + "\")";
    } else {
      const std::vector<uint8_t>& image = entry.image;
      const long long bytes = static_cast<long long>(image.size());
      const double seconds = EstimatedSeconds(bytes, request.baudRate, request.blockSize);
      if (image[0] != item.flags) {
        flags += " (image " + ByteText(image[0]) +
                 ((image[0] & DLF_LINEAR) ? ", linear addresses)" : ")");
      }
      char crc[16];
      std::snprintf(crc, sizeof crc, "0x%04X", ImageCrc(image));
      rest = "ranges " + ImageRanges(image) + "  image " + std::to_string(bytes) + " bytes  crc " +
             crc + "  " + SecondsText(seconds);
      ++itemsSent;
      totalBytes += bytes;
      totalSeconds += timesKnown ? seconds : 0;
    }
    // Where the disk spells the name otherwise (a kit made on Windows), the plan says which
    // file it took.
    std::string file = Printable(item.fileName);
    if (!entry.diskName.empty()) file += " (on disk " + Printable(entry.diskName) + ")";
    out += "item " + std::to_string(i + 1) + ": flags " + flags + "  file " + file + "  " + rest +
           "\n";
  }

  for (const std::string& conflict : kit.conflicts) out += "conflict: " + conflict + "\n";

  // Missing files as the list shows them, then those only the flash-time check finds (names the
  // list reads differently, ResetFile lines, empty files), each name once.
  std::vector<std::string> missingNames;
  auto noteMissing = [&](const std::string& name, const std::string& why) {
    for (const std::string& seen : missingNames) {
      if (TextEqualNoCase(seen, name)) return;
    }
    missingNames.push_back(name);
    out += "missing: " + Printable(name) + ": " + Printable(why) + "\n";
  };
  for (const CFlashKit::CMissing& missing : kit.listMissing) {
    noteMissing(missing.name, missing.why.empty() ? std::string(FileStatusText(FS_MISSING))
                                                  : missing.why);
  }
  for (const CKitItem& entry : kit.items) {
    if (!entry.check.empty()) noteMissing(entry.item.fileName, entry.check);
  }

  out += "total: ";
  if (itemsSent != kit.items.size()) out += std::to_string(itemsSent) + " of ";
  out += std::to_string(kit.items.size()) + " items, " + std::to_string(totalBytes) +
         " image bytes, " + SecondsText(timesKnown ? totalSeconds : -1) + " at " +
         std::to_string(request.baudRate) + " baud\n";

  // The run's own order: the conflicts question comes before the download list is built, and
  // the file checks of that list before any item starts.
  std::string reason;
  if (kit.hasConflicts) {
    result.exitCode = EXIT_RUN_NOT_STARTED;
    reason = "the file list has conflicts, and an unattended run answers the conflicts "
             "question No";
  } else if (!kit.firstCheckProblem.empty()) {
    result.exitCode = EXIT_RUN_NOT_STARTED;
    reason = "the run would show \"" + Printable(kit.firstCheckProblem) +
             "\" and then \"INF File Invalid\"";
  } else if (!missingNames.empty() || kit.buildFailures > 0) {
    result.exitCode = EXIT_FILE_FAILED;
    if (!missingNames.empty()) reason = std::to_string(missingNames.size()) + " file(s) missing";
    if (kit.buildFailures > 0) {
      if (!reason.empty()) reason += ", ";
      reason += std::to_string(kit.buildFailures) + " image(s) cannot be built";
    }
  }
  if (result.exitCode == EXIT_OK) {
    out += "Ready to flash.\n";
  } else {
    out += "Not ready: " + reason + " (exit code " + std::to_string(result.exitCode) + ")\n";
  }
  return result;
}
