// The download job's worker: the block transfer (block_transfer.h) over the job's target link,
// and the outcome turned into the job's error record and its final report.
//
// Everything here runs on the job's worker thread; every receive also wakes on the job's stop
// event.
#include <string>
#include <vector>

#include "brennix/download/block_transfer.h"
#include "brennix/download/job.h"
#include "brennix/link/win32/link_transfer_port.h"
#include "brennix/link/win32/target_link.h"

namespace {

std::atomic<JobSendHook> sendHook{nullptr};
std::atomic<void*> sendHookContext{nullptr};

// The job's link as the transfer sees it, with the tests' hook before each send.
class CJobTransferPort : public CLinkTransferPort {
 public:
  using CLinkTransferPort::CLinkTransferPort;
  void Send(const uint8_t* bytes, size_t count) override {
    if (JobSendHook hook = sendHook.load()) hook(sendHookContext.load(), m_link);
    CLinkTransferPort::Send(bytes, count);
  }
};

}  // namespace

void SetJobSendHookForTests(JobSendHook hook, void* context) {
  sendHookContext = context;
  sendHook = hook;
}

void CDownloadJob::SetWaitLimits(int handshakeSeconds, int resultLineSeconds) {
  m_handshakeLimitSeconds = handshakeSeconds;
  m_resultLineLimitSeconds = resultLineSeconds;
}

void CDownloadJob::FailPort() {
  {
    CLockGuard record(m_recordLock);
    m_errorCode = DJE_PORT_FAILED;
    m_errorText = dlcore::PortFailedText(m_link->PortName());
    const CSysError failure = m_link->PortFailure();
    m_errorDetail = failure.Failed() ? failure.Text() : std::string("the port gave no reason");
  }
  Report(DJ_FAILED, 0);
}

void CDownloadJob::FailNoAnswer(int seconds) {
  {
    CLockGuard record(m_recordLock);
    m_errorCode = DJE_NO_ANSWER;
    m_errorText = dlcore::NoAnswerText(seconds);
  }
  Report(DJ_FAILED, 0);
}

int CDownloadJob::Run() {
  CJobTransferPort port(*m_link, m_stopEvent, m_stopRequested, &CDownloadJob::ScaledMs);
  const dlcore::TransferEnd end = m_transfer.Run(
      port, m_image.data(), m_imageSize, [this](int bytes) { Report(DJ_BLOCK_DONE, bytes); });
  {
    CLockGuard record(m_recordLock);
    m_targetText = m_transfer.TargetText();
  }
  switch (end) {
    case dlcore::TransferEnd::Stopped:
    case dlcore::TransferEnd::NoBlockSize:
      return 0;  // no report: the owner stopped it, or USB never said its block size
    case dlcore::TransferEnd::Finished:
      Report(DJ_FINISHED, 0);
      return 0;
    case dlcore::TransferEnd::PortFailed:
      FailPort();
      return 0;
    case dlcore::TransferEnd::NoAnswer:
      FailNoAnswer(m_transfer.NoAnswerSeconds());
      return 0;
    case dlcore::TransferEnd::Cancelled:
    case dlcore::TransferEnd::Failed:
      break;
  }
  SetError(dlcore::TransferErrorCode(end, GetTargetText()));
  Report(DJ_FAILED, 0);
  return 0;
}
