// The flash run driven through a view of the test's own instead of the main dialog, against the
// virtual target: what the run asks of its window, in which order, and what reaches the target.
// A message-only window stands for the dialog's and hands the run its messages, as the dialog's
// message table does.
#include <gtest/gtest.h>
#include <windows.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "brennix/dialog/flash_run.h"
#include "brennix/link/link_time.h"
#include "brennix/link/win32/usb_device.h"
#include "brennix/dialog/tests/driver/gui_driver.h"
#include "brennix/dialog/tests/flash_test_kit.h"
#include "brennix/production/exit_codes.h"
#include "brennix/ui/dialog.h"

using namespace drv;
using namespace flashkit;

namespace {

// Settings that stay off the registry: the run's choices are only counted.
class CRecordingSettings : public CBrennixSettings {
 public:
  void WriteRunChoices(const CRunChoices& choices) const override { written.push_back(choices); }
  mutable std::vector<CRunChoices> written;
};

class CRecordingView : public IFlashRunView {
 public:
  CRecordingView() {
    WNDCLASSA windowClass{};
    windowClass.lpfnWndProc = &CRecordingView::WindowProc;
    windowClass.hInstance = ::GetModuleHandleA(nullptr);
    windowClass.lpszClassName = "FlashRunViewTest";
    ::RegisterClassA(&windowClass);
    m_window = ::CreateWindowA("FlashRunViewTest", "", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                               ::GetModuleHandleA(nullptr), nullptr);
  }
  ~CRecordingView() override { ::DestroyWindow(m_window); }

  void Attach(CFlashRun* run) {
    ::SetWindowLongPtrA(m_window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(run));
  }

  HWND RunWindow() const override { return m_window; }
  CRunFields Fields(bool save) override {
    if (save) ++saves;
    return fields;
  }
  bool BuildRunItems(std::vector<CKitItem>& list) override {
    list.clear();
    for (const CDownloadItem& item : items) {
      CKitItem kitItem;
      kitItem.item = item;
      list.push_back(kitItem);
    }
    return true;
  }
  bool HasConflicts() const override { return false; }
  void ShowStatus(const std::string& text) override { calls.push_back("status " + text); }
  void ShowProgressTexts(const char* status, const char* bytes, const char* percent) override {
    if (status) lastStatus = status;
    if (bytes) lastBytes = bytes;
    if (percent) lastPercent = percent;
  }
  void SetProgressRange(int) override {}
  void SetProgressPos(int) override {}
  void StepProgress() override {}
  void SelectRow(int row) override { calls.push_back("select " + std::to_string(row)); }
  void DeselectRows() override {}
  void SetBusy(bool busy) override { calls.push_back(busy ? "busy" : "idle"); }
  int ShowBox(const std::string& text, const std::string& caption, UINT) override {
    boxes.push_back((caption.empty() ? "" : caption + ": ") + text);
    return IDOK;
  }
  void SetTitle(const std::string&) override {}
  void CloseLater() override { calls.push_back("close"); }

  // Dispatches this thread's messages until the run is idle; false after timeoutMs.
  bool PumpUntilIdle(const CFlashRun& run, DWORD timeoutMs) {
    const ULONGLONG end = ::GetTickCount64() + timeoutMs;
    while (run.Running()) {
      if (::GetTickCount64() > end) return false;
      ::MsgWaitForMultipleObjects(0, nullptr, FALSE, 50, QS_ALLINPUT);
      MSG message;
      while (::PeekMessageA(&message, nullptr, 0, 0, PM_REMOVE)) ::DispatchMessageA(&message);
    }
    return true;
  }

  CRunFields fields;
  std::vector<CDownloadItem> items;
  int saves = 0;
  std::vector<std::string> calls;
  std::vector<std::string> boxes;
  std::string lastStatus, lastBytes, lastPercent;

 private:
  static LRESULT CALLBACK WindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    auto* run = reinterpret_cast<CFlashRun*>(::GetWindowLongPtrA(window, GWLP_USERDATA));
    if (run) {
      switch (message) {
        case WM_ITEM_DONE:
          return run->OnItemDone(wParam, lParam);
        case WM_RUN_PROGRESS:
          return run->OnRunProgress(wParam, lParam);
        case WM_PORT_NOTIFY:
          return run->OnPortNotify(wParam, lParam);
        case WM_LOG_FAILED:
          return run->OnLogFailed(wParam, lParam);
        default:
          break;
      }
    }
    return ::DefWindowProcA(window, message, wParam, lParam);
  }

  HWND m_window = nullptr;
};

// Dispatches this thread's messages until `event` is set; false after timeoutMs.
bool PumpUntilSet(HANDLE event, DWORD timeoutMs) {
  const ULONGLONG end = ::GetTickCount64() + timeoutMs;
  for (;;) {
    const ULONGLONG now = ::GetTickCount64();
    if (now >= end) return false;
    const DWORD r = ::MsgWaitForMultipleObjects(1, &event, FALSE, static_cast<DWORD>(end - now),
                                                QS_ALLINPUT);
    if (r == WAIT_OBJECT_0) return true;
    MSG message;
    while (::PeekMessageA(&message, nullptr, 0, 0, PM_REMOVE)) ::DispatchMessageA(&message);
  }
}

// Holds the job's worker at its first send, with the run's link in its hands, until released:
// a worker that does not end when the run stops it. The link owns the object in its USB device
// slot and deletes it with itself, serial or not, so a probe put there tells when the link is
// freed; the flag outlives this holder, as the link may.
class CWorkerHold {
 public:
  CWorkerHold() { SetJobSendHookForTests(&CWorkerHold::OnSend, this); }
  // Unhooks before it lets the worker go, so that its later sends no longer come here.
  ~CWorkerHold() {
    SetJobSendHookForTests(nullptr, nullptr);
    Release();
  }
  HANDLE Held() const { return m_held.Get(); }
  void Release() { ::SetEvent(m_release.Get()); }
  bool LinkFreed() const { return *m_linkFreed; }

 private:
  class CLinkProbe : public CUsbDevice {
   public:
    explicit CLinkProbe(std::shared_ptr<std::atomic<bool>> freed) : m_freed(std::move(freed)) {}
    ~CLinkProbe() override { *m_freed = true; }

   private:
    std::shared_ptr<std::atomic<bool>> m_freed;
  };

  // Worker thread.
  static void OnSend(void* context, CTargetLink& link) {
    auto* self = static_cast<CWorkerHold*>(context);
    if (!self->m_probed.exchange(true)) link.m_usbDevice = new CLinkProbe(self->m_linkFreed);
    ::SetEvent(self->m_held.Get());
    ::WaitForSingleObject(self->m_release.Get(), INFINITE);
  }

  CWinHandle m_held{::CreateEventA(nullptr, TRUE, FALSE, nullptr)};
  CWinHandle m_release{::CreateEventA(nullptr, TRUE, FALSE, nullptr)};
  std::atomic<bool> m_probed{false};
  std::shared_ptr<std::atomic<bool>> m_linkFreed = std::make_shared<std::atomic<bool>>(false);
};

// The program's boxes that the run does not show through its view (the job's own "box 1"),
// kept instead of shown for as long as this object lives.
class CJobBoxes : public ui::IMessageBoxes {
 public:
  CJobBoxes() { ui::SetMessageBoxes(this); }
  ~CJobBoxes() override { ui::SetMessageBoxes(nullptr); }
  int TakeBox(const std::string&, const std::string& text, UINT) override {
    texts.push_back(text);
    return IDOK;
  }
  std::vector<std::string> texts;
};

class FlashRunView : public CFlashTest {
 protected:
  void SetUp() override {
    ASSERT_GT(target.Com(), 0) << "run inside vtarget (BRX_VTARGET_COM unset)";
    StartCase("brx-view");
    view.fields.connection = "Serial";
    view.fields.comPort = "COM" + std::to_string(target.Com()) + ":";
    view.fields.portNumber = target.Com();
    view.fields.baudText = "115200";
    view.fields.baudRate = 115200;
    view.fields.description = work + "KVT.inf";
  }

  CDownloadItem Item(const Firmware& firmware, uint8_t flags) {
    firmware.Write(work);
    CDownloadItem item;
    item.fileName = work + firmware.name;
    item.flags = flags;
    return item;
  }

  CRecordingSettings settings;
  CRecordingView view;
};

// A whole run through the view: the choices stored once, busy first and idle last, the
// progress texts at the image's full size, the completion box that Notify asks for, exit 0,
// and the firmware's bytes in the target's flash.
TEST_F(FlashRunView, ARunFlashesItsItemsThroughTheView) {
  const Firmware first = MakeFirmware("first.hex", 0x2000, 2500, 31);
  const Firmware second = MakeFirmware("second.hex", 0x8000, 700, 32);
  view.items = {Item(first, DLF_WRITE), Item(second, DLF_WRITE)};
  view.fields.notify = true;
  const size_t mark = target.LogMark();

  CFlashRun run(view, settings);
  view.Attach(&run);
  run.OnFlashButton();
  ASSERT_TRUE(view.PumpUntilIdle(run, 60000)) << "the run did not end";

  EXPECT_EQ(run.ExitCode(), EXIT_OK);
  EXPECT_EQ(view.saves, 1) << "the controls are read once, when the run starts";
  ASSERT_EQ(settings.written.size(), 1u);
  EXPECT_EQ(settings.written[0].comPort, view.fields.comPort);
  EXPECT_EQ(view.boxes, std::vector<std::string>{"Flash Completed!"});
  ASSERT_FALSE(view.calls.empty());
  EXPECT_EQ(view.calls.front(), "busy");
  EXPECT_EQ(view.calls.back(), "idle");
  EXPECT_NE(std::find(view.calls.begin(), view.calls.end(), "status Waiting for target reset..."),
            view.calls.end());
  // The first item's row shows as sent once the second starts.
  EXPECT_NE(std::find(view.calls.begin(), view.calls.end(), "select 0"), view.calls.end());
  EXPECT_EQ(view.lastStatus, "Downloading: second.hex");
  EXPECT_EQ(view.lastPercent, "100%");
  EXPECT_EQ(view.lastBytes, std::to_string(second.Image(DLF_WRITE).size()));

  const std::vector<TargetImage> images = target.WaitForImages(mark, 2);
  ASSERT_EQ(images.size(), 2u);
  for (const TargetImage& image : images) EXPECT_EQ(image.result, "Flash success");
  EXPECT_EQ(target.Flash(first.base, first.data.size()), first.data);
  EXPECT_EQ(target.Flash(second.base, second.data.size()), second.data);

  // The same run object erases them again (the other cases of this binary expect an erased
  // flash there): a second run starts afresh.
  view.items = {Item(first, DLF_ERASE), Item(second, DLF_ERASE)};
  view.fields.eraseMode = true;
  view.fields.notify = false;
  view.boxes.clear();
  run.OnFlashButton();
  ASSERT_TRUE(view.PumpUntilIdle(run, 60000)) << "the erase run did not end";
  EXPECT_EQ(run.ExitCode(), EXIT_OK);
  EXPECT_TRUE(view.boxes.empty());
  EXPECT_EQ(settings.written.size(), 2u);
  EXPECT_EQ(target.Flash(first.base, first.data.size()), Bytes(first.data.size(), 0xFF));
  EXPECT_EQ(target.Flash(second.base, second.data.size()), Bytes(second.data.size(), 0xFF));
}

// A port that cannot be opened: the box says so, the run ends at once with its exit code, the
// window is idle again and nothing reached the target.
TEST_F(FlashRunView, APortThatCannotBeOpenedEndsTheRunWithItsCode) {
  const int freePort = FreeComPort();
  ASSERT_NE(freePort, 0);
  view.fields.comPort = "COM" + std::to_string(freePort) + ":";
  view.fields.portNumber = freePort;
  view.items = {Item(MakeFirmware("a.hex", 0x1000, 300, 33), DLF_WRITE)};
  const size_t mark = target.LogMark();

  CFlashRun run(view, settings);
  view.Attach(&run);
  run.OnFlashButton();
  EXPECT_FALSE(run.Running());
  EXPECT_EQ(run.ExitCode(), EXIT_PORT_FAILED);
  ASSERT_EQ(view.boxes.size(), 1u);
  EXPECT_NE(view.boxes[0].find("Error: The following error occured:\n\nUnable to open the "
                               "specified port."),
            std::string::npos)
      << view.boxes[0];
  EXPECT_EQ(view.calls.back(), "idle");
  EXPECT_TRUE(target.ImagesSince(mark).empty());
}

}  // namespace

namespace {

// A worker that does not end when the run stops it (held inside its first send) may still use
// the link: the run says so in a box and in the log, no later run replaces that link, closing
// the window does not free it, and it goes only once the worker has ended. The exit code stays
// the cancel's; the run refused meanwhile records the port's code.
TEST_F(FlashRunView, AWorkerThatDoesNotStopKeepsItsLinkUntilItEnds) {
  CScopedLinkSecond second(10);  // the job's Stop limit of 25 s: 250 ms
  CJobBoxes jobBoxes;
  view.items = {Item(MakeFirmware("held.hex", 0x1000, 3000, 35), DLF_WRITE)};
  CStartSettings start;
  start.logPath = work + "line.csv";

  auto run = std::make_unique<CFlashRun>(view, settings);
  run->Configure(start);
  view.Attach(run.get());
  // After the run: destroyed first on the way out, so the worker is free before the run waits.
  CWorkerHold hold;
  run->OnFlashButton();
  ASSERT_TRUE(PumpUntilSet(hold.Held(), kWaitMs)) << "the worker never sent a block";

  run->OnFlashButton();  // Cancel: the job's Stop runs into its limit
  EXPECT_FALSE(run->Running());
  EXPECT_FALSE(hold.LinkFreed());
  const std::string stuck = "The transfer on COM" + std::to_string(target.Com()) +
                            " did not stop when asked and may still be using the port, so no "
                            "run can start on it. Close Brennix, check the cable and the "
                            "display, then start it again";
  // The i-th box the run showed; checked on, so that every later step still shows what it does.
  auto box = [this](size_t i) {
    return i < view.boxes.size() ? view.boxes[i] : std::string("(no box)");
  };
  EXPECT_EQ(view.boxes.size(), 1u);
  EXPECT_NE(box(0).find("Error: The following error occured:\n\n" + stuck + "."),
            std::string::npos)
      << box(0);

  run->OnFlashButton();  // a new run must neither replace the link nor start the job again
  EXPECT_FALSE(run->Running());
  EXPECT_FALSE(hold.LinkFreed()) << "a new run replaced the link of a living worker";
  EXPECT_EQ(view.boxes.size(), 2u);
  EXPECT_NE(box(1).find(stuck), std::string::npos) << box(1);

  run->Close();  // the window closes
  EXPECT_FALSE(hold.LinkFreed()) << "closing freed the link of a living worker";
  EXPECT_EQ(run->ExitCode(), EXIT_CANCELLED);
  EXPECT_TRUE(jobBoxes.texts.empty()) << "the job was started again: " << jobBoxes.texts.front();

  // Free, the worker meets its stop and ends; the run then lets the link go.
  hold.Release();
  run.reset();
  EXPECT_TRUE(hold.LinkFreed());

  const Log log = ReadLog(start.logPath);
  const auto messages = Rows(log, kRecord, "message");
  ASSERT_EQ(messages.size(), 1u) << "the stuck worker is logged once";
  EXPECT_NE(messages[0][kMessage].find(stuck), std::string::npos) << messages[0][kMessage];
  const auto runs = Rows(log, kRecord, "run");
  ASSERT_EQ(runs.size(), 2u);
  EXPECT_EQ(runs[0][kExitCode], std::to_string(EXIT_CANCELLED));
  EXPECT_EQ(runs[1][kExitCode], std::to_string(EXIT_PORT_FAILED)) << "the run refused for the port";
}

// A target that chatters where its result line belongs, in a run with a limit on it: the run
// ends as for a target that did not answer, with its box and exit code.
TEST_F(FlashRunView, NoiseInPlaceOfTheResultLineEndsTheRunAtItsLimit) {
  CScopedLinkSecond second(50);  // the limit of 2 s: 100 ms
  ASSERT_TRUE(target.Configure("result-noise=4000000"));
  view.items = {Item(MakeFirmware("noisy.hex", 0x1000, 300, 36), DLF_WRITE)};
  CStartSettings start;
  start.waitLimits.resultLineSeconds = 2;

  CFlashRun run(view, settings);
  run.Configure(start);
  view.Attach(&run);
  run.OnFlashButton();
  ASSERT_TRUE(view.PumpUntilIdle(run, 60000)) << "the run did not end";
  EXPECT_EQ(run.ExitCode(), EXIT_NO_ANSWER);
  ASSERT_EQ(view.boxes.size(), 1u);
  EXPECT_NE(view.boxes[0].find("The target did not answer within 2 s"), std::string::npos)
      << view.boxes[0];
}

}  // namespace
