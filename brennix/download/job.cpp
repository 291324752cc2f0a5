#include "brennix/download/job.h"

#include <mmsystem.h>
#include <process.h>

#include "brennix/download/crc16.h"
#include "brennix/download/image.h"
#include "brennix/link/link_time.h"
#include "brennix/link/win32/target_link.h"
#include "brennix/link/win32/turn_trace.h"

namespace {

// How often and how long Start looks for a previous worker to end, and Stop's limit.
constexpr int kWorkerChecks = 10;
constexpr DWORD kWorkerCheckMs = 500;
constexpr DWORD kStopWaitMs = 25000;
constexpr DWORD kUsbReopenSettleMs = 500;

}  // namespace

DWORD CDownloadJob::ScaledMs(DWORD ms) {
  DWORD scaled = static_cast<DWORD>(uint64_t(ms) * LinkSecondMs() / 1000);
  return scaled > 0 ? scaled : 1;
}

CDownloadJob::CDownloadJob()
    : m_callback(nullptr),
      m_link(nullptr),
      m_stopEvent(INVALID_HANDLE_VALUE),
      m_stopRequested(FALSE),
      m_imageSize(0),
      m_worker(nullptr),
      m_errorCode(DJE_NONE) {}

CDownloadJob::~CDownloadJob() {
  Stop();
  // Stop gives up after its limit, but a worker that outlived it still uses this object.
  WaitForWorkerEnd();
  if (m_stopEvent != INVALID_HANDLE_VALUE) {
    CloseHandle(m_stopEvent);
    m_stopEvent = INVALID_HANDLE_VALUE;
  }
  FreeImage();
}

int CDownloadJob::Start(DownloadCallback callback, void* context, CTargetLink* link,
                        const CDownloadItem& item,
                        int* imageSize, BOOL reopenLink) {
  CLockGuard guard(m_lock);
  // The previous worker first: until it has ended it reads the stop request, the link, the
  // callback and the image. Clearing the request under it would set a stopped transfer going
  // again, on a link its owner may be about to free.
  for (int check = 1; m_worker.load() != nullptr; ++check) {
    if (check == kWorkerChecks) {
      if (m_boxes) {
        m_boxes->ShowJobBox("box 1", "Brennix", MB_OK);
      } else {
        MessageBoxA(nullptr, "box 1", "Brennix", MB_OK);
      }
      SetError(DJE_START);
      return DJE_START;
    }
    Sleep(ScaledMs(kWorkerCheckMs));
  }
  // The previous worker has ended; its handle is no longer needed by Stop.
  m_workerHandle.Close();
  m_stopTimedOut = false;
  m_stopRequested = FALSE;
  if (m_stopEvent != INVALID_HANDLE_VALUE) ResetEvent(m_stopEvent);
  {
    CLockGuard record(m_recordLock);
    m_targetText.clear();
    SetError(DJE_NONE);
  }
  m_transfer.SetWaitLimits(m_handshakeLimitSeconds, m_resultLineLimitSeconds);

  m_link = link;
  bool reopened = false;
  if (reopenLink && link->m_kind == LK_USB) {
    if (!link->Open(-1)) {
      SetError(DJE_START);
      return DJE_START;
    }
    m_transfer.ForgetUsbBlockSize();
    reopened = true;
  }

  if (m_stopEvent == INVALID_HANDLE_VALUE) {
    HANDLE event = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    if (event == nullptr) {
      SetError(DJE_START);
      return DJE_START;
    }
    m_stopEvent = event;
  }

  FreeImage();
  m_callback = callback;
  m_callbackContext = context;
  int r = BuildImage(item, m_image);
  m_imageSize = static_cast<int>(m_image.size());

  if (reopened) Sleep(ScaledMs(kUsbReopenSettleMs));

  if (r == DJE_NONE) {
    // Suspended until its handle is in m_worker, so the worker cannot clear m_worker first.
    uintptr_t thread = _beginthreadex(nullptr, 0, &CDownloadJob::WorkerMain, this, CREATE_SUSPENDED, nullptr);
    if (thread == 0) {
      r = DJE_START;
    } else {
      HANDLE handle = reinterpret_cast<HANDLE>(thread);
      m_workerHandle.Reset(handle);
      m_worker = handle;
      ResumeThread(handle);
      if (imageSize) *imageSize = m_imageSize;
      SetError(DJE_NONE);
      return DJE_NONE;
    }
  }
  FreeImage();
  SetError(r);
  return r;
}

BOOL CDownloadJob::Stop() {
  m_stopRequested = TRUE;
  CLockGuard guard(m_lock);
  if (m_worker.load() == nullptr) return TRUE;
  SetEvent(m_stopEvent);
  // Whatever held the worker past the limit once most likely still does: waiting again would
  // only freeze the owner's window for another 25 s.
  if (!m_stopTimedOut) WaitForSingleObject(m_workerHandle.Get(), ScaledMs(kStopWaitMs));
  // Once the worker cleared m_worker it touches neither the link nor this job any more.
  m_stopTimedOut = m_worker.load() != nullptr;
  return m_stopTimedOut ? FALSE : TRUE;
}

void CDownloadJob::WaitForWorkerEnd() {
  if (!m_workerHandle.Valid()) return;
  HANDLE worker = m_workerHandle.Get();
  // No limit: the stop event is set and every receive wait of the worker watches it, so the
  // worker ends at its next wait. Messages sent to this thread (a callback that waits for the
  // owner's window) are answered meanwhile, or such a callback would hold both threads for ever;
  // posted messages stay queued, as in Stop.
  for (;;) {
    DWORD r = MsgWaitForMultipleObjects(1, &worker, FALSE, INFINITE, QS_SENDMESSAGE);
    if (r != WAIT_OBJECT_0 + 1) return;  // ended (or the wait failed: nothing left to wait on)
    MSG msg;
    PeekMessageA(&msg, nullptr, 0, 0, PM_NOREMOVE | PM_QS_SENDMESSAGE);
  }
}

std::string CDownloadJob::GetTargetText() const {
  CLockGuard record(m_recordLock);
  return m_targetText;
}

int CDownloadJob::GetErrorCode() const {
  CLockGuard record(m_recordLock);
  return m_errorCode;
}

std::string CDownloadJob::GetErrorText() const {
  CLockGuard record(m_recordLock);
  return m_errorText;
}

std::string CDownloadJob::GetErrorDetail() const {
  CLockGuard record(m_recordLock);
  return m_errorDetail;
}

void CDownloadJob::SetError(int code) {
  CLockGuard record(m_recordLock);
  m_errorCode = code;
  m_errorText = dlcore::DownloadErrorText(code, m_targetText);
  m_errorDetail.clear();
}

int CDownloadJob::BuildImage(const CDownloadItem& item, std::vector<uint8_t>& image) {
  return dlcore::BuildImage(item, image);
}

void CDownloadJob::FreeImage() {
  std::vector<uint8_t>().swap(m_image);
  m_imageSize = 0;
}

uint16_t CDownloadJob::Crc16(const uint8_t* bytes, size_t count) { return dlcore::Crc16(bytes, count); }

unsigned __stdcall CDownloadJob::WorkerMain(void* self) {
  auto* job = static_cast<CDownloadJob*>(self);
  // Windows runs its timers on a 15.6 ms tick by default, so every timed wait of the transfer
  // (the link's waits, the port driver's read interval, the Sleeps of the USB handshake) ends
  // up to a tick late; 1 ms for as long as a download runs. Wine's timers need no such request.
  const bool fineTimer = timeBeginPeriod(1) == TIMERR_NOERROR;
  job->Run();
  if (fineTimer) timeEndPeriod(1);
  TURN_TRACE_DUMP();
  // The last thing the worker does: from here on Start may begin the next download.
  job->m_worker = nullptr;
  return 0;
}

void CDownloadJob::Report(int code, int value) {
  if (m_callback) m_callback(m_callbackContext, code, value);
}
