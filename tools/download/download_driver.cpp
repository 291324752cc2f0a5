// brx_download: the smallest driver of the download job, for flashing one file by hand (into the
// virtual target, say) until the main program exists. Console program; its main thread plays the
// dialog's role: it owns the link's window and dispatches messages while the worker runs.
//
//   brx_download.exe <COM number> <file.hex | file.TXT> [flags hex, default 04] [baud, default 115200]
//
// Prints each acknowledged block, then the target's result line. Exit code 0 when the target's
// line contains "success", 1 when it does not or the transfer failed, 2 on a usage or start error.
#include <windows.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "brennix/download/job.h"
#include "brennix/link/win32/target_link.h"

namespace {

std::atomic<int> g_final{0};
std::atomic<long> g_sent{0};
long g_total = 0;
CTargetLink* g_link = nullptr;

// Worker thread: only counts; the main thread prints.
void OnReport(void*, int code, int value) {
  if (code == DJ_BLOCK_DONE) g_sent += value;
  else g_final = code;
}

LRESULT CALLBACK OwnerProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
  if (msg == WM_PORT_NOTIFY) {
    if (g_link) g_link->OnPortNotify(wp, lp);
    return 0;
  }
  return DefWindowProcA(hwnd, msg, wp, lp);
}

bool EndsWithText(const std::string& name) {
  return name.size() >= 4 && _stricmp(name.c_str() + name.size() - 4, ".TXT") == 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: brx_download <COM number> <file.hex|file.TXT> [flags hex, default 04] [baud, default 115200]\n");
    return 2;
  }
  int port = std::atoi(argv[1]);
  CDownloadItem item;
  item.fileName = argv[2];
  item.kind = EndsWithText(item.fileName) ? DLK_HEX_TEXT : DLK_INTEL_HEX;
  item.flags = uint8_t(argc > 3 ? std::strtoul(argv[3], nullptr, 16) : (unsigned long)DLF_WRITE);
  int baud = argc > 4 ? std::atoi(argv[4]) : kDefaultBaudRate;

  WNDCLASSA wc{};
  wc.lpfnWndProc = OwnerProc;
  wc.hInstance = GetModuleHandleA(nullptr);
  wc.lpszClassName = "BrxDownloadOwner";
  RegisterClassA(&wc);
  HWND owner = CreateWindowA(wc.lpszClassName, "", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, wc.hInstance, nullptr);

  CTargetLink link;
  g_link = &link;
  int status = 2;
  {
    CDownloadJob job;  // destroyed (worker stopped) before the link
    if (!link.Attach(owner)) {
      std::fprintf(stderr, "cannot start the port threads\n");
    } else if (link.SetBaudRate(baud), !link.Open(port)) {
      std::fprintf(stderr, "Unable to open the specified port (COM%d)\n", port);
    } else {
      int size = 0;
      int r = job.Start(OnReport, nullptr, &link, item, &size, FALSE);
      if (r != 0) {
        std::fprintf(stderr, "%s (code %d)\n", job.GetErrorText().c_str(), r);
      } else {
        g_total = size;
        std::printf("%s: %d-byte image, flags %02Xh, COM%d at %d baud; waiting for the target\n",
                    item.fileName.c_str(), size, item.flags, port, baud);
        long shown = -1;
        MSG msg;
        while (g_final == 0) {
          MsgWaitForMultipleObjects(0, nullptr, FALSE, 200, QS_ALLINPUT);
          while (PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE)) DispatchMessageA(&msg);
          if (g_sent != shown) {
            shown = g_sent;
            std::printf("\r%ld of %ld bytes (%ld %%)", shown, g_total, g_total ? shown * 100 / g_total : 0);
            std::fflush(stdout);
          }
        }
        std::printf("\n");
        if (g_final == DJ_FINISHED) {
          std::printf("target: %s\n", job.GetTargetText().c_str());
          status = job.GetTargetText().find("success") != std::string::npos ? 0 : 1;
        } else {
          std::printf("failed: %s\n", job.GetErrorText().c_str());
          status = 1;
        }
      }
    }
  }
  link.Close();
  g_link = nullptr;
  DestroyWindow(owner);
  return status;
}
