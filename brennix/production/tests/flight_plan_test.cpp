// The pre-flight plan against small kits written to a scratch folder: what the run would send
// (flags, ranges, image size, CRC, time), the conflicts and missing files, and the exit code of
// each kind of kit; and the time estimate on its own.
#include "brennix/production/flight_plan.h"

#include "brennix/download/tests/hex_record.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "brennix/description/description_host.h"
#include "brennix/download/download_item.h"
#include "brennix/download/image.h"
#include "brennix/production/flash_kit.h"

namespace {

namespace fs = std::filesystem;

// A fresh folder under the system's temporary folder, removed with its files at the end.
class CKitFolder {
 public:
  CKitFolder() {
    static std::atomic<int> counter{0};
    std::random_device rd;
    for (;;) {
      const fs::path p = fs::temp_directory_path() /
                         ("brx-plan-" + std::to_string(rd() % 1000000) + "-" +
                          std::to_string(counter++));
      std::error_code ec;
      if (fs::create_directory(p, ec)) {
        m_dir = p.string() + static_cast<char>(fs::path::preferred_separator);
        break;
      }
    }
  }
  ~CKitFolder() {
    std::error_code ec;
    fs::remove_all(fs::path(m_dir), ec);
  }
  CKitFolder(const CKitFolder&) = delete;
  CKitFolder& operator=(const CKitFolder&) = delete;

  // The folder with its trailing separator, as the dialog's Directory holds it.
  const std::string& Dir() const { return m_dir; }

  void Write(const std::string& name, const std::string& bytes) const {
    std::ofstream out(m_dir + name, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    ASSERT_TRUE(out.good()) << m_dir << name;
  }

 private:
  std::string m_dir;
};

const std::string kEndOfFile = ":00000001FF\r\n";

std::vector<uint8_t> Sixteen(uint8_t first) {
  std::vector<uint8_t> data;
  for (int i = 0; i < 16; ++i) data.push_back(static_cast<uint8_t>(first + i));
  return data;
}

// A valid one-segment HEX file: 16 bytes at paragraph `segment`, offset 0.
std::string SegmentHex(uint16_t segment, uint8_t first) {
  return HexRecord(0x02, 0, {static_cast<uint8_t>(segment >> 8), static_cast<uint8_t>(segment)}) +
         HexRecord(0x00, 0, Sixteen(first)) + kEndOfFile;
}

// CRC-16/MODBUS bit by bit (reflected polynomial A001h, initial FFFFh, no final XOR), apart
// from the project's table method.
unsigned Crc16Modbus(const std::vector<uint8_t>& bytes) {
  unsigned crc = 0xFFFF;
  for (uint8_t b : bytes) {
    crc ^= b;
    for (int bit = 0; bit < 8; ++bit) crc = (crc & 1) ? (crc >> 1) ^ 0xA001 : crc >> 1;
  }
  return crc;
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  for (size_t lf; (lf = text.find('\n', start)) != std::string::npos; start = lf + 1) {
    lines.push_back(text.substr(start, lf - start));
  }
  if (start < text.size()) lines.push_back(text.substr(start));  // an unterminated line
  return lines;
}

std::vector<std::string> LinesStarting(const std::string& text, const std::string& prefix) {
  std::vector<std::string> found;
  for (const std::string& line : Lines(text)) {
    if (line.compare(0, prefix.size(), prefix) == 0) found.push_back(line);
  }
  return found;
}

bool HasLine(const std::string& text, const std::string& wanted) {
  for (const std::string& line : Lines(text)) {
    if (line == wanted) return true;
  }
  return false;
}

// Every byte printable ASCII or a line end, and the text ends with one.
bool IsPlainAsciiLines(const std::string& text) {
  if (text.empty() || text.back() != '\n') return false;
  for (const char c : text) {
    const unsigned char b = static_cast<unsigned char>(c);
    if (c != '\n' && (b < 0x20 || b > 0x7E)) return false;
  }
  return true;
}

std::string ReplaceAll(std::string text, const std::string& from, const std::string& to) {
  for (size_t at = 0; (at = text.find(from, at)) != std::string::npos; at += to.size()) {
    text.replace(at, from.size(), to);
  }
  return text;
}

std::string Seconds2(double seconds) {
  char text[32];
  std::snprintf(text, sizeof text, "%.2f s", seconds);
  return text;
}

// Runs the plan and checks what every plan must keep: plain ASCII lines, the caller's current
// folder unchanged, the first line naming the description.
CPlanResult Plan(const CPlanRequest& request) {
  const fs::path before = fs::current_path();
  CPlanResult result = BuildFlightPlan(request);
  EXPECT_EQ(fs::current_path(), before);
  EXPECT_TRUE(IsPlainAsciiLines(result.text)) << result.text;
  EXPECT_EQ(result.text.rfind("flight plan: ", 0), 0u) << result.text;
  return result;
}

CPlanRequest Request(const std::string& folder, const std::string& name = "kit.inf") {
  CPlanRequest request;
  request.folder = folder;
  request.name = name;
  request.port = "COM3:";
  return request;
}

TEST(FlightPlan, ConflictAndMissingFileStopTheRunAtTheQuestion) {
  CKitFolder kit;
  // a.hex holds 10000h-10010h and b.hex starts where it ends: touching ranges conflict.
  kit.Write("a.hex", SegmentHex(0x1000, 0x00));
  kit.Write("b.hex", SegmentHex(0x1001, 0x40));
  kit.Write("kit.inf",
            "[Version]\r\nClass=Firmware\r\n[DownloadFiles]\r\n"
            "File=a.hex\r\nFile=b.hex\r\nFile=gone.hex\r\n");

  const CPlanResult plan = Plan(Request(kit.Dir()));
  const std::string& text = plan.text;
  EXPECT_EQ(plan.exitCode, 3) << text;

  // Both images are 5 + 8 + 16 + 8 bytes; the missing file is listed with what is wrong.
  EXPECT_EQ(LinesStarting(text, "item 1: flags 0x04  file a.hex  ranges 00010000-00010010  "
                                "image 37 bytes  crc 0x").size(), 1u) << text;
  EXPECT_EQ(LinesStarting(text, "item 2: flags 0x04  file b.hex  ranges 00010010-00010020  "
                                "image 37 bytes  crc 0x").size(), 1u) << text;
  EXPECT_TRUE(HasLine(text, "item 3: flags 0x04  file gone.hex  file check fails: "
                            "Unable to open gone.hex.")) << text;
  EXPECT_EQ(LinesStarting(text, "conflict: "),
            (std::vector<std::string>{
                "conflict: a.hex 0x10000-0x10010 overlaps or touches b.hex 0x10010-0x10020",
                "conflict: b.hex 0x10010-0x10020 overlaps or touches a.hex 0x10000-0x10010"}))
      << text;
  EXPECT_EQ(LinesStarting(text, "missing: "),
            (std::vector<std::string>{
                "missing: gone.hex: This file is missing or can't be opened."}))
      << text;
  EXPECT_EQ(LinesStarting(text, "total: 2 of 3 items, 74 image bytes, ").size(), 1u) << text;
  EXPECT_EQ(Lines(text).back(),
            "Not ready: the file list has conflicts, and an unattended run answers the "
            "conflicts question No (exit code 3)");
}

// One item of the ready kit: its file, its image built by hand from the image layout, and its
// address ranges.
struct CReadyItem {
  const char* file;
  const char* key;
  std::vector<uint8_t> image;  // flags byte left 0: the case fills it in
  uint8_t headerExtra;         // bits the reader adds to the header (DLF_LINEAR)
  const char* ranges;
};

TEST(FlightPlan, ReadyKitShowsRangesImagesCrcAndTimeInEveryMode) {
  CKitFolder kit;
  // The segment-addressed example of the image format: two runs at 1000h:0100h and 1000h:0200h,
  // a start address, an end record.
  kit.Write("seg.hex",
            ":020000021000EC\r\n:04010000AABBCCDDED\r\n:02010400EEFF0C\r\n"
            ":0400000312345678E5\r\n:0102000011EC\r\n:00000001FF\r\n");
  // Linear base 2: 16 bytes at 20000h.
  kit.Write("lin.hex", HexRecord(0x04, 0, {0x00, 0x02}) + HexRecord(0x00, 0, Sixteen(0x80)) +
                           kEndOfFile);
  kit.Write("panel.txt", "12 34 AB\r\n");
  kit.Write("kit.inf",
            "[Version]\r\nClass=Firmware\r\nBootROMWrite=Enable\r\nReset=Enable\r\n"
            "[DownloadFiles]\r\nFile=seg.hex\r\nVerifyFile=lin.hex\r\nFile=panel.txt\r\n");

  const std::vector<uint8_t> end(8, 0);
  std::vector<CReadyItem> items = {
      {"seg.hex", "File",
       {0, 0x78, 0x56, 0x34, 0x12,                                                   // header
        0x00, 0x01, 0x00, 0x10, 6, 0, 0, 0, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF,      // 1000:0100
        0x00, 0x02, 0x00, 0x10, 1, 0, 0, 0, 0x11},                                   // 1000:0200
       0, "00010100-00010106, 00010200-00010201"},
      {"lin.hex", "VerifyFile", {0, 0, 0, 0, 0, 0x00, 0x00, 0x02, 0x00, 16, 0, 0, 0}, DLF_LINEAR,
       "00020000-00020010"},
      {"panel.txt", "File", {0, 0, 0, 0, 0, 0, 0, 0, 0, 3, 0, 0, 0, 0x12, 0x34, 0xAB}, 0,
       "00000000-00000003"},
  };
  const std::vector<uint8_t> linData = Sixteen(0x80);
  items[1].image.insert(items[1].image.end(), linData.begin(), linData.end());
  for (CReadyItem& item : items) item.image.insert(item.image.end(), end.begin(), end.end());

  // BootROMWrite gives 01h to every item; the description's Reset line gives the last 08h.
  struct Case {
    int mode;
    const char* modeName;
    int baud;
    int block;
    uint8_t flags[3];
  } const cases[] = {
      {MODE_FLASH, "Flash", 115200, 1024, {0x05, 0x15, 0x0D}},
      {MODE_VERIFY, "Verify", 57600, 128, {0x15, 0x15, 0x1D}},
      {MODE_ERASE, "Erase", 115200, 128, {0x25, 0x25, 0x2D}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.modeName);
    CPlanRequest request = Request(kit.Dir());
    request.mode = c.mode;
    request.baudRate = c.baud;
    request.blockSize = c.block;
    const CPlanResult plan = Plan(request);
    const std::string& text = plan.text;
    EXPECT_EQ(plan.exitCode, 0) << text;

    const std::vector<std::string> lines = Lines(text);
    ASSERT_EQ(lines.size(), 7u) << text;  // header, legend, 3 items, total, verdict
    EXPECT_EQ(lines[0], "flight plan: " + kit.Dir() + "kit.inf  port COM3: (not opened)  " +
                            std::to_string(c.baud) + " baud  " + std::to_string(c.block) +
                            "-byte blocks assumed (the target chooses 128 or 1024)  mode " +
                            c.modeName);
    long long totalBytes = 0;
    double totalSeconds = 0;
    for (size_t i = 0; i < items.size(); ++i) {
      std::vector<uint8_t> expected = items[i].image;
      expected[0] = c.flags[i] | items[i].headerExtra;
      // The plan's CRC must be that of the very image a run builds and sends.
      CDownloadItem built;
      built.fileName = kit.Dir() + items[i].file;
      built.kind = i == 2 ? DLK_HEX_TEXT : DLK_INTEL_HEX;
      built.flags = c.flags[i];
      std::vector<uint8_t> image;
      ASSERT_EQ(dlcore::BuildImage(built, image), 0);
      ASSERT_EQ(image, expected) << items[i].file;

      const long long blocks =
          (static_cast<long long>(expected.size()) + c.block - 1) / c.block;
      const double seconds = (blocks * (c.block + 5) + 1) * 10.0 / c.baud;
      char flags[40];
      if (items[i].headerExtra != 0) {
        std::snprintf(flags, sizeof flags, "0x%02X (image 0x%02X, linear addresses)", c.flags[i],
                      static_cast<unsigned>(expected[0]));
      } else {
        std::snprintf(flags, sizeof flags, "0x%02X", c.flags[i]);
      }
      char crc[8];
      std::snprintf(crc, sizeof crc, "0x%04X", Crc16Modbus(expected));
      EXPECT_EQ(lines[2 + i], "item " + std::to_string(i + 1) + ": flags " + flags + "  file " +
                                  items[i].file + "  ranges " + items[i].ranges + "  image " +
                                  std::to_string(expected.size()) + " bytes  crc " + crc + "  " +
                                  Seconds2(seconds));
      totalBytes += static_cast<long long>(expected.size());
      totalSeconds += seconds;
    }
    EXPECT_EQ(totalBytes, 36 + 37 + 24);
    EXPECT_EQ(lines[5], "total: 3 items, " + std::to_string(totalBytes) + " image bytes, " +
                            Seconds2(totalSeconds) + " at " + std::to_string(c.baud) + " baud");
    EXPECT_EQ(lines[6], "Ready to flash.");
  }
}

TEST(FlightPlan, KitsThatAreNotReady) {
  const std::string version = "[Version]\r\nClass=Firmware\r\n";
  const std::string good = SegmentHex(0x1000, 0x00);
  const std::string missingText = "This file is missing or can't be opened.";
  // %DIR% stands for the kit's folder (with its separator), %SEP% for the separator.
  struct Case {
    const char* label;
    std::string description;
    std::vector<std::pair<std::string, std::string>> files;
    int exitCode;
    std::string lastLine;
    std::string keyLine;  // another line the plan must hold; empty for a plan of two lines
    std::string name;       // the description's name in the request
    std::string subfolder;  // appended to the kit's folder in the request
  } const cases[] = {
      {"a file the run downloads is missing: the run stops at INF File Invalid",
       version + "[DownloadFiles]\r\nFile=a.hex\r\nFile=gone.hex\r\n",
       {{"a.hex", good}},
       3,
       "Not ready: the run would show \"Unable to open gone.hex.\" and then \"INF File "
       "Invalid\" (exit code 3)",
       "item 2: flags 0x04  file gone.hex  file check fails: Unable to open gone.hex.",
       "kit.inf", ""},
      {"an empty firmware file",
       version + "[DownloadFiles]\r\nFile=empty.hex\r\nFile=a.hex\r\n",
       {{"a.hex", good}, {"empty.hex", ""}},
       3,
       "Not ready: the run would show \"File empty.hex is empty.\" and then \"INF File "
       "Invalid\" (exit code 3)",
       "missing: empty.hex: File empty.hex is empty.", "kit.inf", ""},
      {"a listed file is missing that only the list reads",
       version + "[DownloadFiles]\r\nFile=a.hex\r\n[Spare]\r\nFile=spare.hex\r\n",
       {{"a.hex", good}},
       5,
       "Not ready: 1 file(s) missing (exit code 5)",
       "missing: spare.hex: " + missingText, "kit.inf", ""},
      {"the list cannot open a file the run can: the run would pass it over",
       version + "[DownloadFiles]\r\nFile=%DIR%a.hex\r\n",
       {{"a.hex", good}},
       5,
       "Not ready: 1 file(s) missing (exit code 5)",
       "item 1: flags 0x04  file %DIR%a.hex  passed over: the file list says \"" + missingText +
           "\"",
       "kit.inf", ""},
      {"a HEX file that does not parse",
       version + "[DownloadFiles]\r\nFile=a.hex\r\nFile=bad.hex\r\n",
       {{"a.hex", good}, {"bad.hex", ":10000000aabbccdd\r\n" + kEndOfFile}},
       5,
       "Not ready: 1 image(s) cannot be built (exit code 5)",
       "item 2: flags 0x04  file bad.hex  image cannot be built (error 4: \"Error occured while "
       "parsing the file\")",
       "kit.inf", ""},
      {"names outside printable ASCII are escaped",
       version + "[DownloadFiles]\r\nFile=a.hex\r\n[Spare]\r\nFile=f\xE9\x01.hex\r\n",
       {{"a.hex", good}},
       5,
       "Not ready: 1 file(s) missing (exit code 5)",
       "missing: f\\xE9\\x01.hex: " + missingText, "kit.inf", ""},
      {"Class is not Firmware",
       "[Version]\r\nClass=Software\r\n[DownloadFiles]\r\nFile=a.hex\r\n",
       {{"a.hex", good}},
       3,
       "Not ready: INF File Invalid: [Version] Class is \"Software\", not \"Firmware\" "
       "(exit code 3)",
       "", "kit.inf", ""},
      {"no Class", "[Version]\r\n[DownloadFiles]\r\nFile=a.hex\r\n", {{"a.hex", good}}, 3,
       "Not ready: INF File Invalid: [Version] has no Class (exit code 3)", "", "kit.inf", ""},
      {"no DownloadFiles section", version + "File=a.hex\r\n", {{"a.hex", good}}, 3,
       "Not ready: INF File Invalid: there is no [DownloadFiles] section (exit code 3)", "",
       "kit.inf", ""},
      {"DownloadFiles starts with a line that is not an entry line",
       version + "[DownloadFiles]\r\nfiles follow\r\nFile=a.hex\r\n",
       {{"a.hex", good}},
       3,
       "Not ready: INF File Invalid: the [DownloadFiles] section is empty or its first line is "
       "not an entry line (exit code 3)",
       "", "kit.inf", ""},
      {"the description does not exist", version, {}, 3,
       "Not ready: INF File Invalid: %DIR%absent.inf cannot be opened (exit code 3)", "",
       "absent.inf", ""},
      {"the folder does not exist", version, {}, 3,
       "Not ready: INF File Invalid: the folder %DIR%nowhere%SEP% cannot be made the current "
       "folder (exit code 3)",
       "", "kit.inf", "nowhere%SEP%"},
  };
  const std::string separator(1, static_cast<char>(fs::path::preferred_separator));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    CKitFolder kit;
    auto fill = [&](const std::string& text) {
      return ReplaceAll(ReplaceAll(text, "%DIR%", kit.Dir()), "%SEP%", separator);
    };
    kit.Write("kit.inf", fill(c.description));
    for (const auto& file : c.files) kit.Write(file.first, file.second);

    const CPlanResult plan = Plan(Request(kit.Dir() + fill(c.subfolder), c.name));
    const std::string& text = plan.text;
    EXPECT_EQ(plan.exitCode, c.exitCode) << text;
    const std::vector<std::string> lines = Lines(text);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), fill(c.lastLine)) << text;
    if (c.keyLine.empty()) {
      // Rejected before any firmware file was looked at: nothing else to list.
      EXPECT_EQ(lines.size(), 2u) << text;
    } else {
      EXPECT_TRUE(HasLine(text, fill(c.keyLine))) << text;
    }
  }
}

// The run makes the Directory current and then opens Directory + name, so a relative Directory
// leads it astray; the plan says so, and names the file, not the folder, as what failed.
TEST(FlightPlan, RelativeFolderFailsAsTheRunWould) {
  CKitFolder kit;
  kit.Write("kit.inf", "[Version]\r\nClass=Firmware\r\n[DownloadFiles]\r\nFile=a.hex\r\n");
  kit.Write("a.hex", SegmentHex(0x1000, 0x00));
  const fs::path start = fs::current_path();
  const fs::path kitPath = fs::path(kit.Dir()).parent_path();
  fs::current_path(kitPath.parent_path());
  const std::string relative =
      kitPath.filename().string() + static_cast<char>(fs::path::preferred_separator);

  const CPlanResult plan = Plan(Request(relative));
  fs::current_path(start);
  EXPECT_EQ(plan.exitCode, 3) << plan.text;
  EXPECT_EQ(Lines(plan.text).back(),
            "Not ready: INF File Invalid: " + relative + "kit.inf cannot be opened (exit code 3)");
}

// Kits are read by absolute names, never through the current folder: several threads read
// different kits with the same relative file names at once (as the ports of a station may),
// and each gets its own files; the current folder is left alone.
TEST(FlightPlan, KitsAreReadFromSeveralThreadsAtOnce) {
  CKitFolder first, second;
  for (CKitFolder* kit : {&first, &second}) {
    kit->Write("kit.inf", "[Version]\r\nClass=Firmware\r\n[DownloadFiles]\r\nFile=a.hex\r\n");
  }
  first.Write("a.hex", SegmentHex(0x1000, 0x10));
  second.Write("a.hex", SegmentHex(0x2000, 0x20));
  std::vector<uint8_t> images[2];
  for (int k = 0; k < 2; ++k) {
    CDownloadItem item;
    item.fileName = (k == 0 ? first : second).Dir() + "a.hex";
    item.flags = DLF_WRITE;
    ASSERT_EQ(dlcore::BuildImage(item, images[k]), 0);
  }
  const fs::path start = fs::current_path();
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      const int k = t % 2;
      CKitRequest request;
      request.folder = (k == 0 ? first : second).Dir();
      request.name = "kit.inf";
      for (int i = 0; i < 25; ++i) {
        const CFlashKit kit = LoadKit(request);
        if (!kit.valid || kit.items.size() != 1 || kit.items[0].image != images[k]) ++wrong;
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_EQ(fs::current_path(), start);
}

TEST(FlightPlan, EstimatedSecondsCountsWholeBlocksAndTheEot) {
  struct Case {
    long long bytes;
    int baud;
    int block;
    double seconds;
  } const cases[] = {
      {0, 115200, 1024, 10.0 / 115200},                      // no block, the EOT alone
      {1, 115200, 128, (133 + 1) * 10.0 / 115200},           // one padded block
      {128, 115200, 128, (133 + 1) * 10.0 / 115200},
      {129, 115200, 128, (2 * 133 + 1) * 10.0 / 115200},     // a byte over: a second block
      {300, 57600, 128, (3 * 133 + 1) * 10.0 / 57600},
      {300, 57600, 1024, (1029 + 1) * 10.0 / 57600},
      {1024, 115200, 1024, (1029 + 1) * 10.0 / 115200},
      {1025, 115200, 1024, (2 * 1029 + 1) * 10.0 / 115200},
      {1048576, 115200, 1024, (1024 * 1029 + 1) * 10.0 / 115200},
      {1048576, 115200, 128, (8192 * 133 + 1) * 10.0 / 115200},
      {-1, 115200, 1024, -1},
      {10, 0, 1024, -1},
      {10, 115200, 0, -1},
  };
  for (const Case& c : cases) {
    EXPECT_DOUBLE_EQ(EstimatedSeconds(c.bytes, c.baud, c.block), c.seconds)
        << c.bytes << " bytes, " << c.baud << " baud, " << c.block << "-byte blocks";
  }
}

}  // namespace
