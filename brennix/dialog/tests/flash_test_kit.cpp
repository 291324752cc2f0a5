/*
 * Builds firmware kits for the flash tests: Intel HEX files, the download image the host must
 * send, and flash descriptions. It reads what the virtual target logged (JSON image and session
 * lines) and the program's CSV production log, talks to the target over its control port, and
 * drives the program's dialogs and boxes. Paths taken from the environment are Linux paths and
 * pass through WinPath before they are opened. A case calls StartCase from its SetUp, takes a
 * LogMark before a run, and reads ImagesSince or WaitForImages from that mark. TearDown clears the
 * time scale and the settings key again and removes the folder StartCase made.
 */
#include "brennix/dialog/tests/flash_test_kit.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <random>

#include <commctrl.h>

#include "brennix/dialog/resource.h"
#include "brennix/dialog/tests/driver/test_registry.h"
#include "tools/vtarget/vt_control_client.h"

using namespace drv;

namespace flashkit {

std::string BrennixExe() {
  // Only the test build reads the time scale; a case that set one must run that build, and
  // every other case runs the program as it ships.
  char scale[16];
  // A value too long for the buffer makes the call return the size it needs, which is above zero,
  // so it still counts as set.
  const bool scaled = GetEnvironmentVariableA("BRX_LINK_SECOND_MS", scale, sizeof scale) > 0;
  return BesideTestBinary(scaled ? "..\\Brennix_timed.exe" : "..\\Brennix.exe");
}

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}
int EnvInt(const char* name) { return std::atoi(Env(name).c_str()); }

int FreeComPort() {
  // Tries COM9 down to COM2 and returns the first that fails to open, for any reason, since the
  // share mode is 0. A port that opens is closed again at once.
  for (int n = 9; n >= 2; --n) {
    HANDLE h = CreateFileA(("\\\\.\\COM" + std::to_string(n)).c_str(), GENERIC_READ | GENERIC_WRITE,
                           0, nullptr, OPEN_EXISTING, 0, nullptr);
    if (h == INVALID_HANDLE_VALUE) return n;
    CloseHandle(h);
  }
  return 0;
}

std::string WinPath(const std::string& unixPath) {
  // The path must start with a slash: "/tmp/kit/a.hex" becomes "Z:\tmp\kit\a.hex".
  std::string path = "Z:" + unixPath;
  for (char& c : path)
    if (c == '/') c = '\\';
  return path;
}

Bytes ReadWholeFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  // The extra parentheses keep this from parsing as a function declaration. A file that cannot be
  // opened yields an empty vector.
  return Bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}
std::string ReadText(const std::string& path) {
  const Bytes b = ReadWholeFile(path);
  return std::string(b.begin(), b.end());
}

void WriteFileBytes(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
  // A failing ASSERT here returns only from this helper; the calling test goes on unless it checks
  // for a fatal failure.
  ASSERT_TRUE(out.good()) << path;
}

// ---- Firmware files -------------------------------------------------------------------------

std::string Hex2(unsigned v) {
  char text[8];
  // Masked to one byte, so the text is always exactly two hex digits.
  std::snprintf(text, sizeof text, "%02X", v & 255u);
  return text;
}

Bytes Pattern(size_t n, uint32_t seed) {
  std::mt19937 random(seed);
  Bytes data(n);
  // Keeps the top 8 bits of each 32-bit output.
  for (uint8_t& b : data) b = static_cast<uint8_t>(random() >> 24);
  return data;
}

std::string HexRecord(unsigned address, unsigned type, const Bytes& data) {
  // Record header: byte count, address high and low, type. The count is cut to 8 bits, so data
  // must stay at or under 255 bytes.
  Bytes bytes = {static_cast<uint8_t>(data.size()), static_cast<uint8_t>(address >> 8),
                 static_cast<uint8_t>(address), static_cast<uint8_t>(type)};
  bytes.insert(bytes.end(), data.begin(), data.end());
  unsigned sum = 0;
  std::string line = ":";
  for (uint8_t b : bytes) {
    line += Hex2(b);
    sum += b;
  }
  // The checksum is the two's complement of the low byte of the sum. For 02 00 00 04 00 02 the sum
  // is 8, giving F8. A sum whose low byte is 0 gives 100h, which Hex2 masks to "00".
  return line + Hex2(0x100u - (sum & 255u)) + "\r\n";
}

std::string Firmware::HexFile() const {
  // For base 20000h the first record is ":020000040002F8". For base A000h it is a type 02 record
  // holding A00h.
  const Bytes segment = {static_cast<uint8_t>(Segment() >> 8), static_cast<uint8_t>(Segment())};
  std::string text = HexRecord(0, Linear() ? 4 : 2, segment);
  // 16-byte data records with a shorter last one: 500 bytes give 31 full records and one of 4.
  // MakeFirmware expects one segment, so the masked address does not wrap.
  for (size_t at = 0; at < data.size(); at += 16) {
    const size_t n = data.size() - at < 16 ? data.size() - at : 16;
    text += HexRecord((Offset() + at) & 0xFFFF, 0, Bytes(data.begin() + at, data.begin() + at + n));
  }
  // The end record, type 01 with no data: ":00000001FF".
  return text + HexRecord(0, 1, {});
}

Bytes Firmware::Image(uint8_t flags) const {
  // Layout: the flags byte, four zero bytes, offset and segment as 16-bit little-endian, the
  // 32-bit little-endian length, the data, then 8 zero bytes. That is 21 bytes more than the data,
  // so 500 bytes of data give a 521-byte image.
  Bytes image = {static_cast<uint8_t>(flags | (Linear() ? kLinear : 0)), 0, 0, 0, 0};
  const uint32_t length = static_cast<uint32_t>(data.size());
  for (uint32_t v : {Offset(), Segment()}) {
    image.push_back(static_cast<uint8_t>(v));
    image.push_back(static_cast<uint8_t>(v >> 8));
  }
  for (int i = 0; i < 4; ++i) image.push_back(static_cast<uint8_t>(length >> (8 * i)));
  image.insert(image.end(), data.begin(), data.end());
  image.insert(image.end(), 8, 0);
  return image;
}

std::string Firmware::VerifyErrorOnErased() const {
  size_t i = 0;
  while (i < data.size() && data[i] == 0xFF) ++i;
  char text[100];
  std::snprintf(text, sizeof text, "Verify error at %08Xh: expected %02Xh, read FFh",
                static_cast<unsigned>(base + i), data[i]);
  return text;
}

void Firmware::Write(const std::string& folder) const { WriteFileBytes(folder + name, HexFile()); }

Firmware MakeFirmware(const std::string& name, uint32_t base, size_t size, uint32_t seed) {
  const Firmware fw{name, base, Pattern(size, seed)};
  // The offset is zero only when the base is a multiple of 64 KiB (linear) or of 16 (segment). For
  // example, A000h gives segment A00h and offset 0.
  EXPECT_EQ(fw.Offset(), 0u) << name << ": its start must be what the file list reads";
  EXPECT_LE(fw.Offset() + size, 0x10000u) << name << " must fit one segment";
  return fw;
}

std::string Description(const std::vector<std::string>& files, const std::vector<std::string>& version,
                        const std::string& classLine) {
  // Every line ends in CR LF. The class line opens [Version], and file lines such as "File=a.hex"
  // are written as given.
  std::string text = "; written by the flash run test\r\n[Version]\r\n" + classLine + "\r\n";
  for (const std::string& line : version) text += line + "\r\n";
  text += "[DownloadFiles]\r\n";
  for (const std::string& line : files) text += line + "\r\n";
  return text;
}

// ---- What a target logged -------------------------------------------------------------------

std::string JsonText(const std::string& json, const std::string& key) {
  // Matches only a string value written as "key":"..." with no space after the colon. A missing
  // key gives "".
  const std::string tag = "\"" + key + "\":\"";
  size_t at = json.find(tag);
  if (at == std::string::npos) return "";
  at += tag.size();
  // With no closing quote, find returns npos and the rest of the text is taken.
  return json.substr(at, json.find('"', at) - at);
}

long long JsonNumber(const std::string& json, const std::string& key, size_t from) {
  const std::string tag = "\"" + key + "\":";
  // A missing key gives -1. `from` lets a caller find the first key after a position, and atoll
  // stops at the first non-digit.
  size_t at = json.find(tag, from);
  return at == std::string::npos ? -1 : std::atoll(json.c_str() + at + tag.size());
}

TargetImage ParseImage(const std::string& json) {
  TargetImage image;
  image.json = json;
  image.number = static_cast<int>(JsonNumber(json, "image"));
  image.result = JsonText(json, "result");
  image.flags = JsonText(json, "flags");
  image.blocks = static_cast<int>(JsonNumber(json, "blocks"));
  const std::string file = JsonText(json, "file");
  if (!file.empty()) image.file = WinPath(file);
  // Pairs each address with the first "length" found after it, so segments keep their logged
  // order.
  for (size_t at = json.find("\"address\":\""); at != std::string::npos;
       at = json.find("\"address\":\"", at + 1)) {
    // 11 skips the tag "address":" and the address is read as hex.
    const uint32_t address = std::strtoul(json.c_str() + at + 11, nullptr, 16);
    image.segments.push_back({address, static_cast<uint32_t>(JsonNumber(json, "length", at))});
  }
  return image;
}

namespace {
// The whole lines of `logPath` from byte `mark` on.
std::vector<std::string> LinesSince(const std::string& logPath, size_t mark) {
  const Bytes log = ReadWholeFile(WinPath(logPath));
  std::vector<std::string> lines;
  std::string line;
  // A last line without '\n' is dropped, so a line the target is still writing is not read
  // half-way. `mark` should sit at a line start, as LogMark's byte size does.
  for (size_t i = mark; i < log.size(); ++i) {
    if (log[i] != '\n') {
      line += static_cast<char>(log[i]);
      continue;
    }
    lines.push_back(line);
    line.clear();
  }
  return lines;
}

// rfind from position 0 only tests whether the line starts with the tag.
bool IsSessionLine(const std::string& line) { return line.rfind("{\"session\":", 0) == 0; }
}  // namespace

Log ReadLog(const std::string& path) {
  Log log;
  const std::string text = ReadText(path);
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find("\r\n", at);
    // A final piece without CR LF marks the log as not whole but is still parsed. Moving `at` past
    // the text then ends the loop.
    if (end == std::string::npos) {
      log.whole = false;
      end = text.size();
    }
    const std::string line = text.substr(at, end - at);
    at = end + 2;
    // The first line is kept as the header and is not split.
    if (log.header.empty()) {
      log.header = line;
      continue;
    }
    // Fields start with one empty entry, so an empty line gives one empty field.
    std::vector<std::string> fields(1);
    bool quoted = false;
    for (size_t i = 0; i < line.size(); ++i) {
      const char c = line[i];
      if (c == '"') {
        // Inside quotes a doubled quote is a literal one: "a""b",c gives the fields a"b and c.
        if (quoted && i + 1 < line.size() && line[i + 1] == '"') {
          fields.back() += '"';
          ++i;
        } else {
          quoted = !quoted;
        }
      } else if (c == ',' && !quoted) {
        fields.emplace_back();
      } else {
        fields.back() += c;
      }
    }
    if (quoted) log.whole = false;
    log.rows.push_back(fields);
    log.lines.push_back(line);
  }
  return log;
}

// The rows of `log` whose column equals value.
std::vector<std::vector<std::string>> Rows(const Log& log, Column column, const std::string& value) {
  std::vector<std::vector<std::string>> found;
  for (const auto& row : log.rows)
    if (row.size() > static_cast<size_t>(column) && row[column] == value) found.push_back(row);
  return found;
}


std::vector<TargetImage> ImagesSince(const std::string& logPath, size_t mark) {
  std::vector<TargetImage> images;
  for (const std::string& line : LinesSince(logPath, mark)) {
    // Every line that is not a session line is taken as an image line.
    if (!IsSessionLine(line)) images.push_back(ParseImage(line));
  }
  return images;
}

std::vector<TargetSession> SessionsSince(const std::string& logPath, size_t mark) {
  std::vector<TargetSession> sessions;
  for (const std::string& line : LinesSince(logPath, mark)) {
    if (!IsSessionLine(line)) continue;
    TargetSession s;
    s.number = static_cast<int>(JsonNumber(line, "session"));
    s.fault = JsonText(line, "fault");
    s.images = static_cast<int>(JsonNumber(line, "images"));
    s.result = JsonText(line, "result");
    s.json = line;
    sessions.push_back(s);
  }
  return sessions;
}

std::string FlagsText(uint8_t flags) {
  char text[8];
  std::snprintf(text, sizeof text, "0x%02X", flags);
  return text;
}

// ---- The virtual target -------------------------------------------------------------------

std::string CVirtualTarget::Command(const std::string& command) const {
  return VtControlCommand(EnvInt("BRX_VTARGET_CTL"), command);
}

testing::AssertionResult CVirtualTarget::Configure(const std::string& options) const {
  // quiet-ms=5 always comes first, and the caller's options follow it on the same line.
  const std::string reply = Command("config quiet-ms=5 " + options);
  if (reply == "ok") return testing::AssertionSuccess();
  return testing::AssertionFailure() << "config " << options << ": " << reply;
}

int CVirtualTarget::ImageCount() const {
  const std::string s = Command("status");
  const size_t at = s.find("images=");
  // 7 is the length of "images="; the result is -1 when the status lacks that field.
  return at == std::string::npos ? -1 : std::atoi(s.c_str() + at + 7);
}

bool CVirtualTarget::PortOpen() const { return Command("status").find("open=1") != std::string::npos; }

size_t CVirtualTarget::LogMark() const { return ReadWholeFile(WinPath(Log())).size(); }

std::vector<TargetImage> CVirtualTarget::ImagesSince(size_t mark) const { return flashkit::ImagesSince(Log(), mark); }

std::vector<TargetImage> CVirtualTarget::WaitForImages(size_t mark, size_t count) const {
  std::vector<TargetImage> images;
  // Re-reads the log on each poll and keeps the last read. On a timeout it returns what was there,
  // possibly fewer than `count`, for the caller to compare.
  WaitUntil([&] { return (images = ImagesSince(mark)).size() >= count; }, kWaitMs);
  return images;
}

Bytes CVirtualTarget::Flash(uint32_t address, size_t count) const {
  // Opens the flash file on every call. A seek or read that falls short returns an empty vector
  // instead of partial data.
  std::ifstream f(WinPath(Env("BRX_VTARGET_FLASH")), std::ios::binary);
  f.seekg(address);
  Bytes bytes(count);
  f.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(count));
  if (!f) bytes.clear();
  return bytes;
}

// ---- Message boxes and dialogs ----------------------------------------------------------------

std::string DescribeBox(const std::string& caption, BoxIcon icon, const std::vector<int>& buttons,
                        const std::string& text) {
  std::string d = caption + " [" + BoxIconName(icon) + "] buttons";
  for (int b : buttons) d += " " + std::to_string(b);
  return d + ": " + text;
}
std::string DescribeBox(const CMessageBoxInfo& box) { return DescribeBox(box.caption, box.icon, box.buttons, box.text); }

std::vector<HWND> OtherDialogs(const CTestProcess& process) {
  std::vector<HWND> found;
  for (HWND w : TopLevelWindows(process.Id()))
    if (w != process.MainDialog() && ClassName(w) == kDialogClass) found.push_back(w);
  return found;
}

bool SettledWithoutBox(const CTestProcess& process) {
  DWORD_PTR result = 0;
  // SendMessageTimeout returns nonzero only once the dialog's thread has taken the message from a
  // loop, and zero when kSendTimeoutMs passes first.
  if (!SendMessageTimeoutA(process.MainDialog(), WM_NULL, 0, 0, SMTO_NORMAL, kSendTimeoutMs, &result))
    return false;
  return OtherDialogs(process).empty();
}

bool Idle(HWND dialog, const std::string& caption) {
  return IsWindowEnabled(dialog) && Text(Item(dialog, IDC_FLASH_BUTTON)) == caption &&
         IsEnabled(Item(dialog, IDC_CLOSE));
}

void ExpectIdleControls(HWND dialog) {
  EXPECT_EQ(Text(Item(dialog, IDC_STATUS_TEXT)), "");
  EXPECT_EQ(Text(Item(dialog, IDC_BYTES)), "");
  EXPECT_EQ(Text(Item(dialog, IDC_PERCENT)), "");
  EXPECT_EQ(SendChecked(Item(dialog, IDC_PROGRESS), PBM_GETPOS, 0, 0, "PBM_GETPOS"), 0);
}

std::vector<std::string> AnswerEachBox(CTestProcess& process, const std::function<bool(size_t seen)>& done,
                                       const std::function<int(const CMessageBoxInfo& box, size_t index)>& answer,
                                       DWORD timeoutMs) {
  std::vector<std::string> seen;
  // One deadline covers all the boxes of the run, not each box.
  const ULONGLONG deadline = GetTickCount64() + timeoutMs;
  for (;;) {
    HWND box = nullptr;
    bool finished = false;
    const ULONGLONG now = GetTickCount64();
    WaitUntil(
        [&] {
          const std::vector<HWND> boxes = process.MessageBoxes();
          if (!boxes.empty()) {
            box = boxes.front();
            return true;
          }
          // `done` is checked only while no box is open, so it never ends the loop with a box
          // still waiting.
          finished = !process.IsRunning() || done(seen.size());
          return finished;
        },
        now < deadline ? static_cast<DWORD>(deadline - now) : 0);
    if (finished) break;
    // No box and no finish means the wait ran out at the deadline.
    if (!box) {
      ADD_FAILURE() << "the run did not end within " << timeoutMs << " ms; windows:\n"
                    << DescribeWindows(process.Id());
      break;
    }
    const CMessageBoxInfo info = ReadMessageBox(box);
    seen.push_back(DescribeBox(info));
    // The index given to `answer` is the number of boxes seen before this one.
    if (!AnswerMessageBox(box, answer(info, seen.size() - 1))) {
      ADD_FAILURE() << "box did not close: " << seen.back();
      break;
    }
  }
  return seen;
}

void ExpectExit(CTestProcess& process, int exitCode, DWORD timeoutMs) {
  DWORD code = 99;
  ASSERT_TRUE(process.WaitForExit(timeoutMs, &code)) << DescribeWindows(process.Id());
  EXPECT_EQ(static_cast<int>(code), exitCode);
}

void CloseAndExpect(CTestProcess& process, int exitCode) {
  Click(Item(process.MainDialog(), IDC_CLOSE));
  ExpectExit(process, exitCode);
}

void CFlashTest::StartCase(const char* folderPrefix) {
  // Clears the time scale so BrennixExe picks the shipped program unless the case sets the
  // variable again.
  SetEnvironmentVariableA("BRX_LINK_SECOND_MS", nullptr);
  DeleteRegKey(kBrennixKey);
  work = MakeTempFolder(folderPrefix);
  ASSERT_TRUE(target.Configure());
}

void CFlashTest::TearDown() {
  // Repeats StartCase's clearing, so a case that stopped part-way leaves no time scale or settings
  // for the next case.
  SetEnvironmentVariableA("BRX_LINK_SECOND_MS", nullptr);
  DeleteRegKey(kBrennixKey);
  RemoveFolderTree(work);
}

}  // namespace flashkit
