// The download job against the virtual target (tools/vtarget) on a mapped COM port, under Wine,
// and against an in-process USB peer that sees the exact bytes handed to the link.
//
// The test runs inside `vtarget --com=A --control-com=B --save-dir=D -- wine job_test.exe`:
// BRX_VTARGET_COM is the target's port, BRX_VTARGET_CTL its control port (each case configures
// the target there before it opens the link, since the open is what makes the target announce).
// The target writes every image it received to D; its JSON line names the file.
#include <gtest/gtest.h>
#include <windows.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "brennix/download/job.h"
#include "brennix/link/link_time.h"
#include "brennix/link/rx_buffer.h"
#include "brennix/link/win32/target_link.h"
#include "brennix/link/tests/test_peer.h"
#include "tools/vtarget/vt_control_client.h"

namespace {

using Bytes = std::vector<uint8_t>;
using Calls = std::vector<std::pair<int, int>>;

// DownloadCallback is a plain function, so its record is process-wide; one job at a time.
struct CallbackLog {
  std::mutex lock;
  Calls calls;
  std::atomic<bool> ended{false};
} g_log;

size_t CallCount() {
  std::lock_guard<std::mutex> guard(g_log.lock);
  return g_log.calls.size();
}

void RecordCallback(void*, int code, int value) {
  std::lock_guard<std::mutex> guard(g_log.lock);
  g_log.calls.push_back({code, value});
  if (code != DJ_BLOCK_DONE) g_log.ended = true;
}

Calls TakeCalls() {
  std::lock_guard<std::mutex> guard(g_log.lock);
  Calls c;
  c.swap(g_log.calls);
  g_log.ended = false;
  return c;
}

int EnvInt(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::atoi(v) : 0;
}

std::string TempDir() {
  char dir[MAX_PATH];
  GetTempPathA(MAX_PATH, dir);
  std::string d = std::string(dir) + "brx_job_test\\";
  CreateDirectoryA(d.c_str(), nullptr);
  return d;
}

// An Intel HEX file holding `data` from `address` on (below 64 KiB: no extended records).
std::string WriteHex(const std::string& name, uint16_t address, const Bytes& data) {
  std::string path = TempDir() + name;
  std::string text;
  char line[80];
  for (size_t at = 0; at < data.size(); at += 16) {
    size_t n = data.size() - at < 16 ? data.size() - at : 16;
    uint16_t a = uint16_t(address + at);
    unsigned sum = unsigned(n) + (a >> 8) + (a & 0xFF);
    int len = std::snprintf(line, sizeof line, ":%02X%04X00", unsigned(n), a);
    for (size_t i = 0; i < n; ++i) {
      len += std::snprintf(line + len, sizeof line - len, "%02X", data[at + i]);
      sum += data[at + i];
    }
    std::snprintf(line + len, sizeof line - len, "%02X\r\n", (0x100 - (sum & 0xFF)) & 0xFF);
    text += line;
  }
  text += ":00000001FF\r\n";
  std::ofstream(path, std::ios::binary) << text;
  return path;
}

CDownloadItem Item(const std::string& path, uint8_t flags = DLF_WRITE) {
  CDownloadItem item;
  item.fileName = path;
  item.kind = DLK_INTEL_HEX;
  item.flags = flags;
  return item;
}

// The virtual target's control port: one command line, one reply line.
std::string Control(const std::string& command) {
  return VtControlCommand(EnvInt("BRX_VTARGET_CTL"), command);
}

// The image the virtual target received last, from the file its JSON line names.
Bytes TargetImage(const std::string& json) {
  size_t at = json.find("\"file\":\"");
  if (at == std::string::npos) return {};
  at += 8;
  std::string path = "Z:" + json.substr(at, json.find('"', at) - at);
  for (char& c : path)
    if (c == '/') c = '\\';
  std::ifstream f(path, std::ios::binary);
  return Bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

Bytes Pattern(size_t n, unsigned seed) { return RandomBytes(n, seed); }

// Answers message boxes titled "Brennix" from another thread and keeps their texts.
class CBoxAnswerer {
public:
  CBoxAnswerer() : m_thread([this] { Loop(); }) {}
  ~CBoxAnswerer() {
    m_done = true;
    m_thread.join();
  }
  std::vector<std::string> Texts() {
    std::lock_guard<std::mutex> g(m_lock);
    return m_texts;
  }

private:
  // A box of this process only: the window tests that run beside this one under the same Wine
  // desktop show boxes with the same caption, which are theirs to answer.
  static HWND FindOwnBox() {
    HWND found = nullptr;
    EnumWindows(&CBoxAnswerer::TakeOwnBox, reinterpret_cast<LPARAM>(&found));
    return found;
  }
  static BOOL CALLBACK TakeOwnBox(HWND window, LPARAM result) {
    DWORD process = 0;
    GetWindowThreadProcessId(window, &process);
    char className[16] = "", title[16] = "";
    GetClassNameA(window, className, sizeof className);
    GetWindowTextA(window, title, sizeof title);
    if (process != GetCurrentProcessId() || std::string(className) != "#32770" ||
        std::string(title) != "Brennix") {
      return TRUE;
    }
    *reinterpret_cast<HWND*>(result) = window;
    return FALSE;
  }

  void Loop() {
    HWND answered = nullptr;
    while (!m_done) {
      // A box is answered once it is visible with its text; each box is counted once, however
      // long it takes to close.
      HWND box = FindOwnBox();
      char text[256] = "";
      if (box && box != answered && IsWindowVisible(box) && GetDlgItemTextA(box, 0xFFFF, text, sizeof text) > 0) {
        {
          std::lock_guard<std::mutex> g(m_lock);
          m_texts.push_back(text);
        }
        answered = box;
        PostMessageA(GetDlgItem(box, IDOK), BM_CLICK, 0, 0);
      }
      Sleep(10);
    }
  }
  std::atomic<bool> m_done{false};
  std::mutex m_lock;
  std::vector<std::string> m_texts;
  std::thread m_thread;
};

// The link as the job uses it, plus what its receive buffer went through: the bytes that
// reached it and the most it ever held. Owner's thread, like OnDataReceived.
class CLinkProbe : public CTargetLink {
public:
  void OnDataReceived(const std::vector<uint8_t>& bytes) override {
    CTargetLink::OnDataReceived(bytes);
    CLockGuard guard(m_lock);
    m_received += bytes.size();
    m_largest = std::max(m_largest, m_rxBuffer.size());
  }
  uint64_t Received() {
    CLockGuard guard(m_lock);
    return m_received;
  }
  size_t Largest() {
    CLockGuard guard(m_lock);
    return m_largest;
  }
  size_t Buffered() {
    CLockGuard guard(m_lock);
    return m_rxBuffer.size();
  }

private:
  uint64_t m_received = 0;
  size_t m_largest = 0;
};

class JobTest : public ::testing::Test {
protected:
  void SetUp() override {
    ASSERT_GT(EnvInt("BRX_VTARGET_COM"), 0) << "run inside vtarget (BRX_VTARGET_COM unset)";
    TakeCalls();
    m_job = std::make_unique<CDownloadJob>();
  }
  void TearDown() override {
    m_job.reset();  // stops the worker before the link goes
    CloseLink();
  }
  // Configures the target, then opens a fresh link to it (the open makes it announce).
  void Connect(const std::string& config) {
    CloseLink();
    ASSERT_EQ(Control("config quiet-ms=5 " + config), "ok");
    m_link = std::make_unique<CLinkProbe>();
    m_owner.SetChannel(m_link.get());
    ASSERT_TRUE(m_link->Attach(m_owner.Hwnd()));
    m_link->SetBaudRate(115200);
    ASSERT_TRUE(m_link->Open(EnvInt("BRX_VTARGET_COM")));
  }
  void CloseLink() {
    if (!m_link) return;
    m_link->Close();
    m_link.reset();
    m_owner.SetChannel(nullptr);
  }
  // Starts a download and dispatches messages, as the dialog does, until it ends.
  Calls Download(const CDownloadItem& item, int* imageSize = nullptr, DWORD timeoutMs = 20000) {
    int size = 0;
    int r = m_job->Start(RecordCallback, nullptr, m_link.get(), item, &size, FALSE);
    EXPECT_EQ(r, 0) << m_job->GetErrorText();
    if (r != 0) return {};
    if (imageSize) *imageSize = size;
    EXPECT_TRUE(PumpUntil([] { return g_log.ended.load(); }, timeoutMs)) << "no final callback";
    PumpUntil([this] { return !m_job->IsRunning(); }, 5000);
    return TakeCalls();
  }
  static int Sum(const Calls& calls) {
    int sum = 0;
    for (auto& c : calls)
      if (c.first == DJ_BLOCK_DONE) sum += c.second;
    return sum;
  }

  COwnerWindow m_owner;
  std::unique_ptr<CLinkProbe> m_link;
  std::unique_ptr<CDownloadJob> m_job;
};

TEST_F(JobTest, ImageGoesOutInTheBlockSizeTheTargetChose) {
  std::string file = WriteHex("img300.hex", 0x0000, Pattern(279, 1));  // 5 + 8 + 279 + 8 = 300
  struct Case {
    const char* config;
    Calls calls;
    const char* blockSize;
  } cases[] = {
      {"block=128", {{2, 128}, {2, 128}, {2, 44}, {3, 0}}, "\"block_size\":128,\"blocks\":3,"},
      {"block=1024", {{2, 300}, {3, 0}}, "\"block_size\":1024,\"blocks\":1,"},
      // Boot messages before the choice are skipped (they hold no 'C' or 'D').
      {"block=128 banner=boot\\sv2.1\\r\\nloader\\sready\\r\\n", {{2, 128}, {2, 128}, {2, 44}, {3, 0}},
       "\"block_size\":128,"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.config);
    Connect(c.config);
    int size = 0;
    EXPECT_EQ(Download(Item(file), &size), c.calls);
    EXPECT_EQ(size, 300);
    EXPECT_EQ(m_job->GetTargetText(), "Flash success") << "the result line without CR or LF";
    EXPECT_EQ(m_job->GetErrorCode(), DJE_NONE);
    std::string last = Control("last");
    EXPECT_NE(last.find(c.blockSize), std::string::npos) << last;
    EXPECT_EQ(TargetImage(last), m_job->GetImage()) << "the target got the host's image byte for byte";
  }
}

TEST_F(JobTest, LongImageWrapsBlockNumbersAndReportsEveryByte) {
  // 33000 image bytes: 258 blocks of 128, so block 256 goes out numbered 0 (complement FFh); the
  // target refuses any block whose number is not the next one.
  std::string file = WriteHex("img33000.hex", 0x0000, Pattern(33000 - 21, 2));
  Connect("block=128");
  int size = 0;
  Calls calls = Download(Item(file), &size);
  EXPECT_EQ(size, 33000);
  ASSERT_EQ(calls.size(), 259u);
  EXPECT_EQ(calls.back(), std::make_pair(int(DJ_FINISHED), 0));
  EXPECT_EQ(Sum(calls), size);
  std::string last = Control("last");
  EXPECT_NE(last.find("\"blocks\":258,\"retries\":0"), std::string::npos) << last;
  EXPECT_EQ(TargetImage(last), m_job->GetImage());
}

TEST_F(JobTest, CorruptedLineStillGivesTheExactImage) {
  // One host-to-target byte in a hundred is changed (seeded, so the run repeats exactly): the
  // target NAKs what fails its checks and the host's retries deliver the rest.
  std::string file = WriteHex("img2000.hex", 0x0100, Pattern(2000, 3));
  Connect("block=128 corrupt=0.01 seed=7");
  SCOPED_TRACE("corruption seed 7");
  int size = 0;
  Calls calls = Download(Item(file), &size);
  ASSERT_FALSE(calls.empty());
  EXPECT_EQ(calls.back(), std::make_pair(int(DJ_FINISHED), 0));
  EXPECT_EQ(Sum(calls), size);
  std::string last = Control("last");
  EXPECT_EQ(last.find("\"retries\":0"), std::string::npos) << "corruption caused no retry: " << last;
  EXPECT_EQ(TargetImage(last), m_job->GetImage());
  EXPECT_EQ(m_job->GetTargetText(), "Flash success");
}

TEST_F(JobTest, TransferFailures) {
  std::string file = WriteHex("img600.hex", 0x0000, Pattern(600, 4));
  struct Case {
    const char* config;
    bool shortSeconds;  // a case that waits out time-outs runs on 10 ms seconds
    int blocksDone;
    int code;
    const char* text;
  } cases[] = {
      // A block refused ten times is not on the target: failed, not delivered.
      {"block=128 nak-block=2", false, 1, DJE_DOWNLOAD, "Error occured while downloading firmware to target"},
      // Silence from the first block: ten tries of 10 s (100 ms here). No block needs an answer
      // within the short seconds, so a slow machine cannot turn this into another failure.
      {"block=128 silent-from=1", true, 0, DJE_DOWNLOAD, "Error occured while downloading firmware to target"},
      {"block=128 cancel-at=2 cancel-text=Flash\\sis\\swrite\\sprotected", false, 1, DJE_TARGET,
       "Flash is write protected"},
      // CAN followed by an empty line: no text, so the generic failure.
      {"block=128 cancel-at=1 cancel-text=", false, 0, DJE_DOWNLOAD,
       "Error occured while downloading firmware to target"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.config);
    std::unique_ptr<CScopedLinkSecond> second;
    if (c.shortSeconds) second = std::make_unique<CScopedLinkSecond>(10);
    Connect(c.config);
    Calls calls = Download(Item(file));
    ASSERT_FALSE(calls.empty());
    EXPECT_EQ(calls.size(), size_t(c.blocksDone + 1));
    EXPECT_EQ(calls.back(), std::make_pair(int(DJ_FAILED), 0));
    EXPECT_EQ(m_job->GetErrorCode(), c.code);
    EXPECT_EQ(m_job->GetErrorText(), c.text);
  }
  EXPECT_EQ(m_job->GetTargetText(), "");
}

TEST_F(JobTest, VerifyRunReportsTheTargetsJudgement) {
  std::string good = WriteHex("v_good.hex", 0x2000, Pattern(500, 5));
  Bytes other = Pattern(500, 5);
  other[17] ^= 0x5A;
  std::string bad = WriteHex("v_bad.hex", 0x2000, other);
  Connect("block=1024");
  struct Step {
    std::string file;
    uint8_t flags;
    std::string text;
  } steps[] = {
      {good, DLF_WRITE, "Flash success"},
      {good, DLF_WRITE | DLF_VERIFY, "Verify success"},
      {bad, DLF_WRITE | DLF_VERIFY, "Verify error at 00002011h: expected"},
  };
  // One link for the whole run: the target announces again after each image.
  for (const Step& s : steps) {
    Calls calls = Download(Item(s.file, s.flags));
    ASSERT_FALSE(calls.empty());
    EXPECT_EQ(calls.back().first, DJ_FINISHED) << "the host does not judge the result line";
    EXPECT_EQ(m_job->GetTargetText().rfind(s.text, 0), 0u) << m_job->GetTargetText();
  }
}

TEST_F(JobTest, StopMidTransferSendsCanAndTheNextStartDoesNotWait) {
  CBoxAnswerer boxes;
  // A paced line: 100 KB at 115200 baud take about 9 s, so Stop meets the transfer running.
  std::string file = WriteHex("img100k.hex", 0x0000, Pattern(100000, 6));
  Connect("block=1024 baud=115200");
  int size = 0;
  ASSERT_EQ(m_job->Start(RecordCallback, nullptr, m_link.get(), Item(file), &size, FALSE), 0);
  ASSERT_TRUE(PumpUntil([] { return CallCount() > 0; }, 5000));
  EXPECT_TRUE(m_job->Stop());
  EXPECT_FALSE(m_job->IsRunning());
  PumpUntil([] { return false; }, 300);  // time for a final callback that must not come
  Calls calls = TakeCalls();
  for (auto& c : calls) EXPECT_EQ(c.first, DJ_BLOCK_DONE);
  // The CAN reaches the target behind the rest of the paced block.
  EXPECT_TRUE(PumpUntil([] { return Control("last").find("\"result\":\"cancelled by the host\"") != std::string::npos; }, 3000));

  // The target announced again after the cancel; the next download starts at once.
  std::string small = WriteHex("img_small.hex", 0x0000, Pattern(100, 7));
  Calls next = Download(Item(small));
  ASSERT_FALSE(next.empty());
  EXPECT_EQ(next.back().first, DJ_FINISHED);
  EXPECT_TRUE(boxes.Texts().empty()) << "Start waited for a worker and showed a box";
}

TEST_F(JobTest, StartErrorsAndStopWhenIdle) {
  Connect("block=128");
  EXPECT_TRUE(m_job->Stop()) << "Stop on an idle job";
  CDownloadItem missing = Item(TempDir() + "no_such_file.hex");
  int size = -5;
  EXPECT_EQ(m_job->Start(RecordCallback, nullptr, m_link.get(), missing, &size, FALSE), DJE_FILE_NOT_FOUND);
  EXPECT_EQ(m_job->GetErrorText(), "Unable to find the file");
  EXPECT_EQ(size, -5) << "no size for a failed start";
  EXPECT_FALSE(m_job->IsRunning());

  std::string badPath = TempDir() + "bad.hex";
  std::ofstream(badPath, std::ios::binary) << ":10000000zz\r\n";
  EXPECT_EQ(m_job->Start(RecordCallback, nullptr, m_link.get(), Item(badPath), &size, FALSE), DJE_PARSE);
  EXPECT_EQ(m_job->GetErrorText(), "Error occured while parsing the file");
  EXPECT_TRUE(m_job->GetImage().empty());
  PumpUntil([] { return false; }, 100);
  EXPECT_TRUE(TakeCalls().empty()) << "no callback after a failed start";
}

// The boxes its owner hands in, kept instead of shown.
class CKeptBoxes : public IJobBoxes {
public:
  int ShowJobBox(const std::string& text, const std::string& caption, UINT) override {
    texts.push_back(caption + ": " + text);
    return IDOK;
  }
  std::vector<std::string> texts;
};

// "box 1" goes to the screen, or where the owner says (an unattended run's console) and then
// never to the screen.
TEST_F(JobTest, StartWhileAWorkerRunsShowsBoxOneAndReturnsOne) {
  CScopedLinkSecond second(20);  // the 4.5 s of checks take 90 ms here
  std::string file = WriteHex("img_b1.hex", 0x0000, Pattern(300, 8));
  for (bool handedIn : {false, true}) {
    SCOPED_TRACE(handedIn ? "boxes handed in" : "the screen");
    CBoxAnswerer boxes;
    CKeptBoxes kept;
    m_job = std::make_unique<CDownloadJob>();
    if (handedIn) m_job->SetBoxes(&kept);
    Connect("block=128 silent-from=1");  // the worker waits for replies that never come
    ASSERT_EQ(m_job->Start(RecordCallback, nullptr, m_link.get(), Item(file), nullptr, FALSE), 0);
    EXPECT_EQ(m_job->Start(RecordCallback, nullptr, m_link.get(), Item(file), nullptr, FALSE), DJE_START);
    EXPECT_EQ(m_job->GetErrorText(), "Unknown error occured: 1");
    EXPECT_EQ(boxes.Texts(), handedIn ? std::vector<std::string>{} : std::vector<std::string>{"box 1"});
    EXPECT_EQ(kept.texts, handedIn ? std::vector<std::string>{"Brennix: box 1"} : std::vector<std::string>{});
    EXPECT_TRUE(m_job->IsRunning());
    m_job->Stop();
    EXPECT_FALSE(m_job->IsRunning());
    m_job.reset();
  }
}

// A target that chatters where its result line belongs: 4 MB without a line end. The limit on
// the result line still ends the wait (the download fails as unanswered), the link's buffer
// never holds more than a line's worth, also while the rest of the noise comes in after the
// wait, and what it drops is counted.
TEST_F(JobTest, NoiseInPlaceOfTheResultLineIsBoundedAndTheLimitStillEndsTheWait) {
  CScopedLinkSecond second(50);  // the result line's limit of 2 s: 100 ms
  constexpr uint64_t kNoise = 4000000;
  std::string file = WriteHex("img_noise.hex", 0x0000, Pattern(300, 16));
  Connect("block=1024 result-noise=" + std::to_string(kNoise));
  m_job->SetWaitLimits(-1, 2);
  Calls calls = Download(Item(file));
  ASSERT_FALSE(calls.empty());
  EXPECT_EQ(calls.back(), std::make_pair(int(DJ_FAILED), 0));
  EXPECT_EQ(m_job->GetErrorCode(), DJE_NO_ANSWER);
  EXPECT_EQ(m_job->GetErrorText(), "The target did not answer within 2 s");
  // The announcement, the ACKs of the block and of EOT, then the noise.
  const uint64_t all = 3 + kNoise;
  EXPECT_TRUE(PumpUntil([this, all] { return m_link->Received() >= all; }, 60000))
      << m_link->Received() << " of " << all << " bytes arrived";
  EXPECT_LE(m_link->Largest(), LINK_MAX_LINE_CHARS) << "the buffer grew with the noise";
  EXPECT_EQ(m_link->DroppedBytes() + m_link->Buffered(), kNoise);
}

// ---- USB: the bytes handed to the link, seen by an in-process device ----

// A link of kind LK_USB whose sent bytes a test can take: with no USB transport they stay in
// the engine's write queue.
class CUsbTestLink : public CTargetLink {
public:
  Bytes TakeSent() {
    CLockGuard guard(m_writeLock);
    Bytes b;
    b.swap(m_writeQueue);
    return b;
  }
};

// Plays the USB device: checks the handshake and the framing, answers each block.
class CUsbPeer {
public:
  // nakEot: every EOT is answered with NAK instead of ACK.
  CUsbPeer(CUsbTestLink* link, size_t blockSize, size_t imageSize, int nakFirstBlock, bool nakEot = false)
      : m_link(link), m_blockSize(blockSize), m_imageSize(imageSize), m_nakFirst(nakFirstBlock),
        m_nakEot(nakEot), m_thread([this] { Loop(); }) {}
  ~CUsbPeer() { Stop(); }
  // Ends the device's thread; what it saw stays readable.
  void Stop() {
    m_done = true;
    if (m_thread.joinable()) m_thread.join();
  }
  Bytes Wire() {
    std::lock_guard<std::mutex> g(m_lock);
    return m_wire;
  }
  std::vector<std::string> Errors() {
    std::lock_guard<std::mutex> g(m_lock);
    return m_errors;
  }
  Bytes Data() {
    std::lock_guard<std::mutex> g(m_lock);
    return m_data;
  }

private:
  void Loop() {
    size_t at = 0;
    bool handshake = true;
    size_t blocks = (m_imageSize + m_blockSize - 1) / m_blockSize;
    size_t block = 0;
    while (!m_done) {
      Bytes sent = m_link->TakeSent();
      std::lock_guard<std::mutex> g(m_lock);
      m_wire.insert(m_wire.end(), sent.begin(), sent.end());
      for (;;) {
        if (handshake) {
          if (m_wire.size() - at < 6) break;
          if (Bytes(m_wire.begin() + at, m_wire.begin() + at + 6) != Bytes{1, 1, 1, 1, 1, 'D'})
            m_errors.push_back("bad handshake");
          at += 6;
          handshake = false;
        } else if (block < blocks) {
          size_t need = m_blockSize + (block > 0 ? 1 : 0);
          if (m_wire.size() - at < need) break;
          if (block > 0 && m_wire[at] != 0x01) m_errors.push_back("no 01h before a later block");
          size_t from = at + (block > 0 ? 1 : 0);
          at += need;
          if (m_nakFirst > 0) {
            --m_nakFirst;
            m_link->OnDataReceived({0x15});
            continue;
          }
          m_data.insert(m_data.end(), m_wire.begin() + from, m_wire.begin() + at);
          ++block;
          m_link->OnDataReceived({0x06});
        } else {
          if (m_wire.size() - at < 1) break;
          if (m_wire[at] != 0x04) m_errors.push_back("no EOT after the last block");
          ++at;
          m_link->OnDataReceived({uint8_t(m_nakEot ? 0x15 : 0x06)});
        }
      }
      Sleep(1);
    }
  }
  CUsbTestLink* m_link;
  size_t m_blockSize, m_imageSize;
  int m_nakFirst;
  bool m_nakEot;
  std::mutex m_lock;
  Bytes m_wire, m_data;
  std::vector<std::string> m_errors;
  std::atomic<bool> m_done{false};
  std::thread m_thread;
};

class UsbJobTest : public ::testing::Test {
protected:
  void SetUp() override {
    TakeCalls();
    m_link.m_kind = LK_USB;
    ASSERT_TRUE(m_link.Attach(m_owner.Hwnd()));
  }
  void TearDown() override { m_job.Stop(); }
  CScopedLinkSecond m_second{100};  // the 100 ms pauses take 10 ms here
  COwnerWindow m_owner;
  CUsbTestLink m_link;
  CDownloadJob m_job;
};

TEST_F(UsbJobTest, BlocksWithoutNumbersAndTheSizeReadOncePerReopen) {
  std::string file = WriteHex("usb.hex", 0x0000, Pattern(279, 9));  // a 300-byte image
  for (int download = 0; download < 2; ++download) {
    // The second download gets no size byte: had it waited for one, it would end without a
    // callback.
    SCOPED_TRACE(download == 0 ? "first download: size byte 64 read" : "second: size kept");
    if (download == 0) m_link.OnDataReceived({64});
    int size = 0;
    ASSERT_EQ(m_job.Start(RecordCallback, nullptr, &m_link, Item(file), &size, FALSE), 0);
    {
      CUsbPeer device(&m_link, 64, size_t(size), download == 0 ? 1 : 0);
      ASSERT_TRUE(PumpUntil([] { return g_log.ended.load(); }, 10000));
      EXPECT_TRUE(device.Errors().empty()) << device.Errors().front();
      Bytes wire = device.Wire();
      // Handshake, then the first block bare (twice: its retry is bare too), then 01h + block.
      size_t expected = 6 + 64 * (download == 0 ? 2 : 1) + 4 * 65 + 1;
      EXPECT_EQ(wire.size(), expected);
      if (download == 0) {
        EXPECT_EQ(Bytes(wire.begin() + 6, wire.begin() + 70), Bytes(wire.begin() + 70, wire.begin() + 134));
      }
      Bytes got = device.Data();
      got.resize(m_job.GetImage().size());
      EXPECT_EQ(got, m_job.GetImage());
    }
    Calls calls = TakeCalls();
    EXPECT_EQ(calls, (Calls{{2, 64}, {2, 64}, {2, 64}, {2, 64}, {2, 44}, {3, 0}}));
    EXPECT_EQ(m_job.GetTargetText(), "") << "no result line on USB";
    PumpUntil([this] { return !m_job.IsRunning(); }, 2000);
  }
}

// Two displays on two USB links, each with its own job: the block size one of them told belongs
// to its transfer alone, so the other still asks its own target.
TEST_F(UsbJobTest, EachJobReadsItsOwnTargetsBlockSize) {
  std::string file = WriteHex("usb_two.hex", 0x0000, Pattern(279, 13));  // a 300-byte image
  m_link.OnDataReceived({64});
  int size = 0;
  ASSERT_EQ(m_job.Start(RecordCallback, nullptr, &m_link, Item(file), &size, FALSE), 0);
  {
    CUsbPeer device(&m_link, 64, size_t(size), 0);
    ASSERT_TRUE(PumpUntil([] { return g_log.ended.load(); }, 10000));
  }
  ASSERT_TRUE(PumpUntil([this] { return !m_job.IsRunning(); }, 2000));
  EXPECT_TRUE(m_job.UsbBlockSizeKnown());
  TakeCalls();

  CUsbTestLink other;
  other.m_kind = LK_USB;
  ASSERT_TRUE(other.Attach(m_owner.Hwnd()));
  CDownloadJob otherJob;
  other.OnDataReceived({100});
  ASSERT_EQ(otherJob.Start(RecordCallback, nullptr, &other, Item(file), &size, FALSE), 0);
  {
    CUsbPeer device(&other, 100, size_t(size), 0);
    EXPECT_TRUE(PumpUntil([] { return g_log.ended.load(); }, 10000));
    EXPECT_TRUE(device.Errors().empty()) << device.Errors().front();
  }
  EXPECT_EQ(TakeCalls(), (Calls{{2, 100}, {2, 100}, {2, 100}, {3, 0}}));
  otherJob.Stop();
}

// A callback that waits for the owner's thread (it sends a message to its window) holds the
// worker while Stop, which does not dispatch messages, runs into its limit.
std::atomic<HWND> g_sendTo{nullptr};
std::atomic<bool> g_inCallback{false};
std::atomic<bool> g_callbackReturned{false};

void SendingCallback(void*, int code, int /*value*/) {
  if (code != DJ_BLOCK_DONE || g_inCallback.exchange(true)) return;
  SendMessageA(g_sendTo, WM_APP, 0, 0);
  g_callbackReturned = true;
}

TEST_F(UsbJobTest, DestroyingTheJobWaitsForAWorkerThatOutlivedStop) {
  CScopedLinkSecond second(10);  // Stop's limit of 25000 ms: 250 ms here
  std::string file = WriteHex("usb_destroy.hex", 0x0000, Pattern(279, 12));
  g_sendTo = m_owner.Hwnd();
  g_inCallback = false;
  g_callbackReturned = false;
  m_link.OnDataReceived({64});
  auto job = std::make_unique<CDownloadJob>();
  int size = 0;
  ASSERT_EQ(job->Start(SendingCallback, nullptr, &m_link, Item(file), &size, FALSE), 0);
  CUsbPeer device(&m_link, 64, size_t(size), 0);
  // Without dispatching messages, so the callback's message stays unanswered.
  for (int i = 0; i < 1000 && !g_inCallback; ++i) Sleep(5);
  ASSERT_TRUE(g_inCallback);
  job.reset();
  EXPECT_TRUE(g_callbackReturned) << "the job was freed while its worker was still inside the callback";
}

// A callback that, at the first acknowledged block, waits for the owner's thread by sending
// its window a message: while that thread dispatches no messages the worker stays inside it, a
// worker that does not end when stopped. It records every call.
class CHeldCallback {
public:
  explicit CHeldCallback(HWND owner) : m_owner(owner) {}
  static void Call(void* context, int code, int value) {
    auto* self = static_cast<CHeldCallback*>(context);
    {
      std::lock_guard<std::mutex> guard(self->m_lock);
      self->m_calls.push_back({code, value});
    }
    if (code != DJ_BLOCK_DONE || self->m_held.exchange(true)) return;
    SetEvent(self->m_entered.Get());
    SendMessageA(self->m_owner, WM_APP, 0, 0);
  }
  HANDLE Entered() const { return m_entered.Get(); }
  Calls TakeCalls() {
    std::lock_guard<std::mutex> guard(m_lock);
    Calls calls;
    calls.swap(m_calls);
    return calls;
  }

private:
  HWND m_owner;
  CWinHandle m_entered{CreateEventA(nullptr, TRUE, FALSE, nullptr)};
  std::atomic<bool> m_held{false};
  std::mutex m_lock;
  Calls m_calls;
};

// Starts a USB download whose worker is then held in `held`, with a device that answers every
// block; returns once the worker is inside the callback.
void StartHeld(CDownloadJob& job, CUsbTestLink& link, CHeldCallback& held,
               std::unique_ptr<CUsbPeer>& device, const std::string& file) {
  link.OnDataReceived({64});
  int size = 0;
  ASSERT_EQ(job.Start(&CHeldCallback::Call, &held, &link, Item(file), &size, FALSE), 0);
  device = std::make_unique<CUsbPeer>(&link, 64, size_t(size), 0);
  ASSERT_EQ(WaitForSingleObject(held.Entered(), 10000), WAIT_OBJECT_0)
      << "no block was acknowledged";
}

// Stop says whether the worker ended: one held past the limit may still use the link, so its
// owner must not free the link yet.
TEST_F(UsbJobTest, StopThatRunsOutOfTimeSaysSoUntilTheWorkerEnded) {
  CScopedLinkSecond second(10);  // Stop's limit of 25000 ms: 250 ms here
  CHeldCallback held(m_owner.Hwnd());
  std::unique_ptr<CUsbPeer> device;
  StartHeld(m_job, m_link, held, device, WriteHex("usb_stuck.hex", 0x0000, Pattern(279, 17)));
  EXPECT_FALSE(m_job.Stop()) << "the worker is still inside its callback";
  EXPECT_TRUE(m_job.IsRunning());
  EXPECT_FALSE(m_job.Stop()) << "asked again while it is still there";
  // Dispatching answers the callback's message; the worker then meets its stop and ends.
  ASSERT_TRUE(PumpUntil([this] { return !m_job.IsRunning(); }, 10000));
  EXPECT_TRUE(m_job.Stop());
  for (const auto& call : held.TakeCalls()) EXPECT_EQ(call.first, DJ_BLOCK_DONE);
}

// A Start that finds the previous worker still running (held in its callback after a Stop that
// gave up on it) changes nothing that worker uses: it stays stopped, so once free it sends CAN
// and ends without a final call, instead of being set going again by the refused Start.
TEST_F(UsbJobTest, StartLeavesAWorkerThatOutlivedStopStopped) {
  CScopedLinkSecond second(10);  // Stop's limit: 250 ms; Start's checks: 45 ms
  CBoxAnswerer boxes;
  CHeldCallback held(m_owner.Hwnd());
  std::unique_ptr<CUsbPeer> device;
  const std::string file = WriteHex("usb_restart.hex", 0x0000, Pattern(279, 18));
  StartHeld(m_job, m_link, held, device, file);
  m_job.Stop();
  // Start checks for the worker without dispatching messages, then shows "box 1", whose own
  // message loop answers the callback's message: the worker goes on while Start returns.
  EXPECT_EQ(m_job.Start(RecordCallback, nullptr, &m_link, Item(file), nullptr, FALSE), DJE_START);
  EXPECT_EQ(boxes.Texts(), std::vector<std::string>{"box 1"});
  ASSERT_TRUE(PumpUntil([this] { return !m_job.IsRunning(); }, 10000));
  for (const auto& call : held.TakeCalls()) {
    EXPECT_EQ(call.first, DJ_BLOCK_DONE) << "the stopped transfer went on to its end";
  }
  EXPECT_EQ(m_job.GetErrorCode(), DJE_START);
  device->Stop();
  Bytes wire = device->Wire();
  const Bytes unread = m_link.TakeSent();
  wire.insert(wire.end(), unread.begin(), unread.end());
  ASSERT_FALSE(wire.empty());
  EXPECT_EQ(wire.back(), 0x18) << "the worker did not send CAN: it was not stopped";
}

TEST_F(UsbJobTest, StopEndsAChoiceWaitWhoseReceiveFailsAtOnce) {
  CScopedLinkSecond second(10);  // Stop's limit: 250 ms here
  std::string file = WriteHex("choice_fail.hex", 0x0000, Pattern(100, 13));
  // A serial link that was never attached has no data event: every Receive fails at once,
  // without ever waiting on the stop event.
  CUsbTestLink broken;
  broken.m_kind = LK_SERIAL;
  ASSERT_EQ(m_job.Start(RecordCallback, nullptr, &broken, Item(file), nullptr, FALSE), 0);
  Sleep(20);
  m_job.Stop();
  EXPECT_FALSE(m_job.IsRunning()) << "the worker outlived Stop";
  if (m_job.IsRunning()) {
    // Give the worker something to wait on, so it meets the stop event and the test can end.
    broken.m_kind = LK_USB;
    broken.Attach(m_owner.Hwnd());
    PumpUntil([this] { return !m_job.IsRunning(); }, 5000);
  }
  EXPECT_TRUE(TakeCalls().empty());
}

TEST_F(UsbJobTest, EndOfTransferRefusedTenTimesFails) {
  // No result line follows on USB, so an EOT that was never acknowledged must not end as success.
  std::string file = WriteHex("usb_eot.hex", 0x0000, Pattern(100, 14));
  m_link.OnDataReceived({64});
  int size = 0;
  ASSERT_EQ(m_job.Start(RecordCallback, nullptr, &m_link, Item(file), &size, FALSE), 0);
  CUsbPeer device(&m_link, 64, size_t(size), 0, true);
  ASSERT_TRUE(PumpUntil([] { return g_log.ended.load(); }, 10000));
  EXPECT_EQ(TakeCalls(), (Calls{{2, 64}, {2, 57}, {1, 0}}));
  EXPECT_EQ(m_job.GetErrorCode(), DJE_DOWNLOAD);
  Bytes wire = device.Wire();
  EXPECT_EQ(Bytes(wire.end() - 11, wire.end()), (Bytes{0x00, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4}))
      << "ten EOTs after the padded last block";
}

TEST_F(UsbJobTest, ResultLineEndedByNulCarriesNoEndByte) {
  // A serial transfer with every reply of the target already buffered: 'C', ACK for the one
  // block, ACK for EOT, then the result line. The link has no port threads (attached as USB),
  // so what the worker sends stays in the write queue.
  std::string file = WriteHex("nul_line.hex", 0x0000, Pattern(50, 15));
  struct Case {
    std::string line;
    std::string text;
  } cases[] = {
      {std::string("Flash success\0", 14), "Flash success"},
      {std::string("\0", 1), ""},
      {"Verify error\r\n", "Verify error"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    CUsbTestLink link;
    link.m_kind = LK_USB;
    ASSERT_TRUE(link.Attach(m_owner.Hwnd()));
    link.m_kind = LK_SERIAL;
    std::string replies = "C\x06\x06" + c.line;
    link.OnDataReceived(Bytes(replies.begin(), replies.end()));
    ASSERT_EQ(m_job.Start(RecordCallback, nullptr, &link, Item(file), nullptr, FALSE), 0);
    ASSERT_TRUE(PumpUntil([this] { return !m_job.IsRunning(); }, 5000));
    EXPECT_EQ(TakeCalls(), (Calls{{2, 71}, {3, 0}}));
    EXPECT_EQ(m_job.GetTargetText(), c.text);
  }
}

TEST_F(UsbJobTest, NoSizeByteOrSizeZeroEndsWithoutCallback) {
  std::string file = WriteHex("usb0.hex", 0x0000, Pattern(100, 10));
  for (bool zero : {false, true}) {
    SCOPED_TRACE(zero ? "size byte 00h" : "no size byte");
    if (zero) m_link.OnDataReceived({0x00});
    ASSERT_EQ(m_job.Start(RecordCallback, nullptr, &m_link, Item(file), nullptr, FALSE), 0);
    EXPECT_TRUE(PumpUntil([this] { return !m_job.IsRunning(); }, 5000));
    EXPECT_TRUE(TakeCalls().empty());
    EXPECT_EQ(m_link.TakeSent(), (Bytes{1, 1, 1, 1, 1, 'D'})) << "nothing but the handshake";
    EXPECT_FALSE(m_job.UsbBlockSizeKnown());
  }
}

TEST_F(UsbJobTest, ReopenThatFailsIsErrorOne) {
  std::string file = WriteHex("usb1.hex", 0x0000, Pattern(10, 11));
  EXPECT_EQ(m_job.Start(RecordCallback, nullptr, &m_link, Item(file), nullptr, TRUE), DJE_START);
  EXPECT_EQ(m_job.GetErrorText(), "Unknown error occured: 1");
  EXPECT_FALSE(m_job.IsRunning());
}

TEST(JobCrc, CheckValueComesWithItsBytesExchanged) {
  const uint8_t nine[] = {'1', '2', '3', '4', '5', '6', '7', '8', '9'};
  EXPECT_EQ(CDownloadJob::Crc16(nine, 9), 0x374B);
}

}  // namespace
