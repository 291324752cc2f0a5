// CDownloadJob: one firmware download at a time. The owner (the flash run) hands it a
// download item and an open target link; Start builds the download image on the owner's thread
// and starts a worker thread that moves the image to the target's loader with the block
// transfer protocol (block_transfer.h, over the link in transfer.cpp), reporting progress and
// the outcome through a plain callback on the worker thread, with the context pointer the owner
// gave Start. Stop cancels a running download.
//
// Threads: Start, Stop, GetTargetText, GetErrorCode, GetErrorText and the destructor run on the
// owner's thread; Run, the transfer and the callback on the worker. m_lock serialises Start
// and Stop; the worker never takes it. The worker reads m_stopRequested, m_stopEvent, m_link,
// m_callback with its context and the image, writes m_transfer and finally m_worker: Start
// changes none of them before the previous worker has ended. The record (m_targetText,
// m_errorCode, m_errorText, m_errorDetail) is written by the worker at a transfer's end and by
// Start, also by a Start refused while a worker lives, so it is kept under m_recordLock; the
// owner reads it after the final callback (or once the worker has ended), and the reads are
// safe at any time.
//
// Replies from the target reach the worker through the owner window's message loop (the link's
// WM_PORT_NOTIFY), so the owner must keep dispatching messages while a download runs.
//
// Waits: the protocol's time-outs are given to the link in seconds (10 s per try, 3000 s for the
// result line; the handshake has no limit unless SetWaitLimits gives it one, and then the result
// line too); a port that fails ends any of them at once (DJE_PORT_FAILED). The job's own waits
// (500 ms checks in Start, 25000 ms in Stop, 100 ms USB pauses) are in milliseconds of the same
// clock. Tests shorten both together through SetLinkSecondMsForTests
// (brennix/link/link_time.h); the shipped program never does.
//
// A worker that does not end within Stop's limit (a write the port does not take, a callback
// that waits for the owner's thread) still uses the link: Stop then returns FALSE, and the
// owner must keep the link until IsRunning() is false.
#pragma once

#include <windows.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "brennix/download/block_transfer.h"
#include "brennix/download/download_errors.h"
#include "brennix/download/download_item.h"
#include "brennix/link/link_defs.h"
#include "brennix/link/win32/win_util.h"

class CTargetLink;

// How the job shows its own box ("box 1"): the owner hands in what shows the program's boxes
// (an unattended run takes them all); without one, MessageBoxA. Owner's thread.
class IJobBoxes {
 public:
  virtual ~IJobBoxes() = default;
  virtual int ShowJobBox(const std::string& text, const std::string& caption, UINT type) = 0;
};

// Codes of DownloadCallback.
enum : int {
  DJ_FAILED = 1,      // value 0: the transfer failed; the error code is DJE_TARGET or DJE_DOWNLOAD
  DJ_BLOCK_DONE = 2,  // value n: one block was acknowledged; it carried n image bytes
  DJ_FINISHED = 3,    // value 0: all blocks and the end of transfer were acknowledged
};

// Called on the worker thread. A transfer reports DJ_BLOCK_DONE per acknowledged block (the
// values add up to the image size), then exactly one DJ_FAILED or DJ_FINISHED, unless it was
// cancelled by Stop or ended early (no size byte on USB), in which case no final call comes.
// context is the pointer the owner gave Start, so the owner needs no global to be found.
typedef void (*DownloadCallback)(void* context, int code, int value);

// Test-only: `hook` is called on the worker thread with `context` and the job's link before
// each send of a transfer, so that a test can hold a worker at a point where it uses the link
// (a worker that does not end when stopped). Null, as shipped: nothing is called. Set it while
// no worker runs.
using JobSendHook = void (*)(void* context, CTargetLink& link);
void SetJobSendHookForTests(JobSendHook hook, void* context);

class CDownloadJob {
public:
  CDownloadJob();
  // Stops a running worker (Stop) and, should it outlive Stop's limit, waits for it to end
  // (answering messages sent to this thread meanwhile), then frees the stop event and the image.
  ~CDownloadJob();
  CDownloadJob(const CDownloadJob&) = delete;
  CDownloadJob& operator=(const CDownloadJob&) = delete;

  // Where the job's own box goes; null (the start): MessageBoxA. boxes must outlive the job.
  // Owner's thread, while no worker runs.
  void SetBoxes(IJobBoxes* boxes) { m_boxes = boxes; }

  // Starts the download of `item` over `link` (open, attached; not owned, must outlive the
  // worker). With `reopenLink` TRUE a USB link is reopened first (link->Open(-1)). Waits up to
  // 4.5 s for a previous worker to end before it changes anything that worker uses; one that
  // is still running then keeps its stop request. Returns 0 when the worker runs, with the
  // image size in *imageSize (the owner's 100 % mark); otherwise the error code, also recorded
  // by SetError:
  // 1 (previous worker still running, after the message box "box 1"; USB reopen failed; no
  // event or thread), 2 (file cannot be opened), 3 (short read), 4 (invalid Intel HEX record).
  // No callback follows a non-zero result. Owner's thread.
  int Start(DownloadCallback callback, void* context, CTargetLink* link,
            const CDownloadItem& item, int* imageSize, BOOL reopenLink);

  // Cancels the running download: the worker sends CAN (18h) at its next receive wait and ends
  // without a callback. Waits for the worker up to 25000 ms; returns TRUE at once when idle.
  // FALSE when the worker did not end within the limit: it may still use the link, which the
  // owner must then keep until IsRunning() turns false. A worker that already outlived one
  // Stop is not waited for again (FALSE at once while it runs). Owner's thread; does not
  // dispatch window messages while it waits.
  BOOL Stop();

  // The longest waits of the following downloads, in seconds: for the target's handshake ('C' or
  // 'D'; -1 waits without limit, as specified for a person at the window) and for its result
  // line (-1 keeps the protocol's 3000 s). A wait that reaches its limit fails the download with
  // DJE_NO_ANSWER. Owner's thread; the next Start hands them to the transfer once no worker
  // runs.
  void SetWaitLimits(int handshakeSeconds, int resultLineSeconds);

  // The target's last result line, without its CR (empty until a transfer read one).
  std::string GetTargetText() const;
  // Blocks and end-of-transfer bytes sent again in the last transfer (after a NAK, a wrong
  // reply or a time-out). Any thread; final once the last callback came.
  int GetRetries() const { return m_transfer.Retries(); }
  // The last error code and its text (see SetError). Read them after the final callback (or
  // once the worker has ended) for the outcome of its transfer.
  int GetErrorCode() const;
  std::string GetErrorText() const;
  // For the log: the system's side of the last error (the call that failed and its error
  // number), when there is one; empty otherwise.
  std::string GetErrorDetail() const;
  // USB: whether this job's transfer has read the target's block size since its link was last
  // reopened by Start. Owner's thread, while no worker runs.
  bool UsbBlockSizeKnown() const { return m_transfer.UsbBlockSizeKnown(); }
  // Whether a worker is running (it clears this itself at its end). Any thread.
  bool IsRunning() const { return m_worker.load() != nullptr; }
  // The image of the last download; kept until the next Start or destruction. Owner's thread,
  // not while a worker runs.
  const std::vector<uint8_t>& GetImage() const { return m_image; }

  // Records `code` and its text (DownloadErrorText: DJE_TARGET takes m_targetText), under the
  // record's lock. Any thread.
  void SetError(int code);

  // Reads item.fileName and builds its download image (Intel HEX or hex text) into `image`.
  // 0, or 2, 3, 4 with `image` empty. Thin wrapper over the platform-free reader.
  int BuildImage(const CDownloadItem& item, std::vector<uint8_t>& image);

  // Frees the image.
  void FreeImage();

  // CRC-16/MODBUS of `count` bytes with its two bytes exchanged: the high half goes first on
  // the wire. "123456789" gives 374Bh.
  static uint16_t Crc16(const uint8_t* bytes, size_t count);

protected:
  // Worker thread, transfer.cpp: the block transfer over the link, then the final report.
  int Run();

private:
  // The job's millisecond waits run on the link's clock, so a test that shortens the link's
  // second shortens them too; shipped, `ms` comes back unchanged.
  static DWORD ScaledMs(DWORD ms);
  // Worker: record DJE_PORT_FAILED (with the port's name and the failed call) or
  // DJE_NO_ANSWER, then report DJ_FAILED.
  void FailPort();
  void FailNoAnswer(int seconds);
  static unsigned __stdcall WorkerMain(void* self);
  // Destructor: waits without limit for the last worker's thread to end. Owner's thread.
  void WaitForWorkerEnd();
  void Report(int code, int value);

  // Fields in the order of the job's record.
  DownloadCallback m_callback;
  void* m_callbackContext = nullptr;
  CTargetLink* m_link;               // not owned
  HANDLE m_stopEvent;                // auto-reset; INVALID_HANDLE_VALUE until the first Start
  std::atomic<BOOL> m_stopRequested;
  std::vector<uint8_t> m_image;      // owned; empty when none
  int m_imageSize;
  std::atomic<HANDLE> m_worker;      // the running worker; null when none (cleared by the worker)
  IJobBoxes* m_boxes = nullptr;     // not owned
  CLock m_lock;                      // Start against Stop
  // The record; under m_recordLock (see the top of this file).
  std::string m_targetText;
  int m_errorCode;
  std::string m_errorText;
  std::string m_errorDetail;
  mutable CLock m_recordLock;

  // The worker's thread handle, kept after the worker cleared m_worker so that Stop can still
  // wait on it; closed by the next Start and by the destructor.
  CWinHandle m_workerHandle;
  // The running worker outlived a Stop's limit. Owner's thread, under m_lock.
  bool m_stopTimedOut = false;

  // SetWaitLimits' values, for the next Start. Owner's thread.
  int m_handshakeLimitSeconds = -1;
  int m_resultLineLimitSeconds = -1;

  // The protocol's state: the block size kept between downloads, the retries, the wait limits
  // (set by Start, only while no worker runs). Worker, apart from those.
  dlcore::CBlockTransfer m_transfer;
};
