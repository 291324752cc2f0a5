// Transfer benchmark (Win32, under Wine): the download job sends a 1 MiB image to the virtual
// target, which paces the line like a real one at 115200 baud (or not at all), and reports
//   - efficiency on the paced line: image bytes per second / the line's 11520 bytes per second,
//     with 1024- and 128-byte blocks;
//   - unpaced: blocks per second and the host's turnaround per block (the target measures it:
//     from its ACK to the first byte of the next block).
// Started by run.sh inside `vtarget --com=A --control-com=B -- wine transfer_bench.exe ...`;
// BRX_VTARGET_COM and BRX_VTARGET_CTL name the ports. Writes the image it sent to
// <out>/image.bin, so that run.sh can send the same bytes with sx for comparison.
#include <windows.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "brennix/download/job.h"
#include "brennix/link/win32/target_link.h"
#include "tools/vtarget/vt_control_client.h"

namespace {

std::atomic<int> g_blocks{0};
std::atomic<int> g_final{0};
HWND g_owner = nullptr;

// Worker thread. The end is posted to the owner, as the dialog's report function posts its
// WM_ITEM_DONE, so the owner's loop sees it at once.
void OnReport(void*, int code, int /*value*/) {
  if (code == DJ_BLOCK_DONE) {
    ++g_blocks;
  } else {
    g_final = code;
    PostMessageA(g_owner, WM_APP, 0, 0);
  }
}

CTargetLink* g_link = nullptr;

LRESULT CALLBACK OwnerProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
  if (msg == WM_PORT_NOTIFY) {
    if (g_link) g_link->OnPortNotify(wp, lp);
    return 0;
  }
  return DefWindowProcA(hwnd, msg, wp, lp);
}

int EnvInt(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::atoi(v) : 0;
}

std::string Control(const std::string& command) {
  return VtControlCommand(EnvInt("BRX_VTARGET_CTL"), command);
}

// An Intel HEX file of `count` bytes from address 0, with an extended linear address record at
// every 64 KiB: each starts a segment record of its own in the image.
void WriteHex(const std::string& path, size_t count) {
  std::string text;
  char line[80];
  uint32_t seed = 12345;
  for (size_t at = 0; at < count; at += 16) {
    if (at % 0x10000 == 0) {
      unsigned upper = unsigned(at >> 16);
      unsigned sum = 2 + 4 + (upper >> 8) + (upper & 0xFF);
      std::snprintf(line, sizeof line, ":02000004%04X%02X\r\n", upper, (0x100 - (sum & 0xFF)) & 0xFF);
      text += line;
    }
    size_t n = count - at < 16 ? count - at : 16;
    unsigned a = unsigned(at & 0xFFFF);
    unsigned sum = unsigned(n) + (a >> 8) + (a & 0xFF);
    int len = std::snprintf(line, sizeof line, ":%02X%04X00", unsigned(n), a);
    for (size_t i = 0; i < n; ++i) {
      seed = seed * 1103515245u + 12345u;
      unsigned b = (seed >> 16) & 0xFF;
      len += std::snprintf(line + len, sizeof line - len, "%02X", b);
      sum += b;
    }
    std::snprintf(line + len, sizeof line - len, "%02X\r\n", (0x100 - (sum & 0xFF)) & 0xFF);
    text += line;
  }
  text += ":00000001FF\r\n";
  std::ofstream(path, std::ios::binary) << text;
}

std::string JsonField(const std::string& json, const std::string& name) {
  size_t at = json.find("\"" + name + "\":");
  if (at == std::string::npos) return "?";
  at += name.size() + 3;
  size_t end = json.find_first_of(",}", at);
  return json.substr(at, end - at);
}

struct Result {
  bool ok = false;
  int imageSize = 0;
  double seconds = 0;
  int blocks = 0;
  std::string log;
};

Result Download(HWND owner, CDownloadJob& job, const CDownloadItem& item, const std::string& config) {
  Result r;
  if (Control("config " + config) != "ok") {
    std::printf("vtarget control port did not answer\n");
    return r;
  }
  CTargetLink link;
  g_link = &link;
  link.Attach(owner);
  link.SetBaudRate(115200);
  if (!link.Open(EnvInt("BRX_VTARGET_COM"))) {
    std::printf("cannot open COM%d\n", EnvInt("BRX_VTARGET_COM"));
    g_link = nullptr;
    return r;
  }
  // Let the target's choice (sent 50 ms after the open) reach the link before the clock starts:
  // what is timed is the transfer, as the dialog's progress shows it.
  MSG msg;
  for (DWORD until = GetTickCount() + 200; GetTickCount() < until; Sleep(1))
    while (PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE)) DispatchMessageA(&msg);

  g_blocks = 0;
  g_final = 0;
  auto t0 = std::chrono::steady_clock::now();
  if (job.Start(OnReport, nullptr, &link, item, &r.imageSize, FALSE) != 0) {
    std::printf("Start failed: %s\n", job.GetErrorText().c_str());
    g_link = nullptr;
    return r;
  }
  // The owner's message loop, as the dialog runs it while a transfer is going.
  while (g_final == 0) {
    MsgWaitForMultipleObjects(0, nullptr, FALSE, INFINITE, QS_ALLINPUT);
    while (PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE)) DispatchMessageA(&msg);
  }
  r.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  r.ok = g_final == DJ_FINISHED && job.GetTargetText().find("success") != std::string::npos;
  r.blocks = g_blocks;
  while (job.IsRunning()) Sleep(1);
  link.Close();
  g_link = nullptr;
  r.log = Control("last");
  return r;
}

}  // namespace

int main(int argc, char** argv) {
  std::string out = argc > 1 ? argv[1] : ".";
  size_t imageBytes = argc > 2 ? size_t(std::atol(argv[2])) : 1048576;
  std::setvbuf(stdout, nullptr, _IONBF, 0);

  WNDCLASSA wc{};
  wc.lpfnWndProc = OwnerProc;
  wc.hInstance = GetModuleHandleA(nullptr);
  wc.lpszClassName = "BrxBenchOwner";
  RegisterClassA(&wc);
  HWND owner = CreateWindowA("BrxBenchOwner", "", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, wc.hInstance, nullptr);
  g_owner = owner;

  // Image = 5 + (8 per 64 KiB window) + data + 8: choose the data so the image has imageBytes.
  size_t windows = (imageBytes + 0xFFFF) / 0x10000;
  size_t data = imageBytes - 13 - 8 * windows;
  std::string hex = out + "\\bench.hex";
  WriteHex(hex, data);
  CDownloadItem item;
  item.fileName = hex;
  item.kind = DLK_INTEL_HEX;
  item.flags = DLF_WRITE;
  CDownloadJob job;

  const double line = 11520.0;  // bytes per second of 115200 baud, 10 bits per byte
  int status = 0;
  for (int block : {1024, 128}) {
    Result r = Download(owner, job, item, "block=" + std::to_string(block) + " baud=115200");
    double efficiency = r.imageSize / r.seconds / line;
    double limit = double(block) / (block + 5);
    double goal = block == 1024 ? 0.97 : 0.85;
    std::printf("paced 115200 baud, %4d-byte blocks: %d bytes in %.2f s = %.0f B/s, efficiency %.2f %% "
                "(limit %.1f %%, goal >= %.0f %%) %s\n",
                block, r.imageSize, r.seconds, r.imageSize / r.seconds, 100 * efficiency, 100 * limit,
                100 * goal, r.ok ? (efficiency >= goal ? "MET" : "MISSED") : "TRANSFER FAILED");
    if (!r.ok) status = 1;
    if (block == 1024) {
      // The target's own clock, first block to EOT: run.sh compares it with sx's on the same line.
      std::printf("PACED_1024_TARGET_SECONDS=%s\n", JsonField(r.log, "seconds").c_str());
      std::ofstream f(out + "\\image.bin", std::ios::binary);
      f.write(reinterpret_cast<const char*>(job.GetImage().data()), std::streamsize(job.GetImage().size()));
    }
  }
  for (int block : {1024, 128}) {
    Result r = Download(owner, job, item, "block=" + std::to_string(block));
    std::printf("unpaced, %4d-byte blocks: %d blocks in %.3f s = %.0f blocks/s, %.1f MB/s; host turnaround "
                "per block (us): median %s, p99 %s, max %s\n",
                block, r.blocks, r.seconds, r.blocks / r.seconds, r.imageSize / r.seconds / 1e6,
                JsonField(r.log, "median").c_str(), JsonField(r.log, "p99").c_str(),
                JsonField(r.log, "max").c_str());
    if (!r.ok) status = 1;
  }
  DestroyWindow(owner);
  return status;
}
