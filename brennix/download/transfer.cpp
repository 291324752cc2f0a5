// The block transfer: the worker thread's side of the protocol with the target's loader.
//
// Serial link: the target chooses the block size with 'C' (128) or 'D' (1024); each block goes
// out as 01h, k, 255 - k, the data padded with 00h, CRC-16/MODBUS low byte first; the target
// answers ACK, NAK (or anything else: try again) or CAN (abort, followed by a text line). After
// the last block: EOT until ACK, then the target's result line.
// USB link: a wake-up handshake, the block size from the target's one reply byte, blocks of bare
// data (01h before every block but the first), no numbers or check values, no result line.
//
// Everything here runs on the job's worker thread and talks only through the link's send and
// receive operations; every receive also wakes on the job's stop event.
#include <string>
#include <vector>

#include "brennix/download/block.h"
#include "brennix/download/job.h"
#include "brennix/link/target_link.h"

namespace {

constexpr int kTries = 10;               // per block and for EOT
constexpr int kReplySeconds = 10;        // per try
constexpr int kResultLineSeconds = 3000; // the target may take long to program its flash
constexpr int kNoTimeout = -1;
constexpr int kUsbWakeBytes = 5;
constexpr DWORD kUsbPauseMs = 100;

}  // namespace

void CDownloadJob::SetWaitLimits(int handshakeSeconds, int resultLineSeconds) {
  m_handshakeLimitSeconds = handshakeSeconds;
  m_resultLineLimitSeconds = resultLineSeconds;
}

void CDownloadJob::FailPort() {
  m_errorCode = DJE_PORT_FAILED;
  m_errorText = dlcore::PortFailedText(m_link->PortName());
  const CSysError failure = m_link->PortFailure();
  m_errorDetail = failure.Failed() ? failure.Text() : std::string("the port gave no reason");
  Report(DJ_FAILED, 0);
}

void CDownloadJob::FailNoAnswer(int seconds) {
  m_errorCode = DJE_NO_ANSWER;
  m_errorText = dlcore::NoAnswerText(seconds);
  Report(DJ_FAILED, 0);
}

int CDownloadJob::Run() {
  std::vector<uint8_t> byte;
  if (m_link->m_kind != LK_USB) {
    // Bytes before the choice (boot messages) are skipped; the buffer is not emptied first,
    // so a 'C' or 'D' that arrived before this download counts.
    const int limit = m_handshakeLimitSeconds;
    const int64_t start = CTargetLink::NowInSeconds();
    for (;;) {
      // Receive sees the stop event only when it has to wait: a wait that fails at once, or
      // bytes that never stop coming, would otherwise keep this loop going past Stop.
      if (m_stopRequested) return 0;
      int wait = kNoTimeout;
      if (limit >= 0) {
        const int64_t left = limit - (CTargetLink::NowInSeconds() - start);
        if (left < 0) {
          FailNoAnswer(limit);
          return 0;
        }
        wait = static_cast<int>(left);
      }
      const RxResult r = m_link->Receive(byte, m_stopEvent, 1, wait, FALSE);
      if (r == RxResult::Stopped) return 0;
      if (r == RxResult::PortFailed) {
        FailPort();
        return 0;
      }
      if (r != RxResult::Done) continue;
      if (byte[0] == dlcore::BT_BLOCK_128) {
        m_blockSize = 128;
        break;
      }
      if (byte[0] == dlcore::BT_BLOCK_1024) {
        m_blockSize = 1024;
        break;
      }
    }
  } else {
    for (int i = 0; i < kUsbWakeBytes; ++i) {
      m_link->SendByte(dlcore::BT_SOH);
      Sleep(ScaledMs(kUsbPauseMs));
    }
    m_link->SendByte(dlcore::BT_BLOCK_1024);
    Sleep(ScaledMs(kUsbPauseMs));
    if (!usbBlockSizeKnown) {
      // Only a byte that has already arrived counts.
      const RxResult r = m_link->Receive(byte, m_stopEvent, 1, 0, FALSE);
      // A size of 0 would send blocks that never advance through the image: treated like no
      // answer at all.
      if (r != RxResult::Done || byte[0] == 0) return 0;
      m_blockSize = byte[0];
      usbBlockSizeKnown = TRUE;
    }
  }

  std::string targetText;
  const TransferResult r = SendImage(m_image.data(), m_imageSize, targetText);
  m_targetText = targetText;

  if (m_stopRequested) {
    m_link->SendByte(dlcore::BT_CAN);
    // The owner may close the link as soon as Stop returns; the CAN must be on the line first.
    m_link->WaitWriteDrained();
    return 0;
  }
  if (r == TransferResult::Sent) {
    Report(DJ_FINISHED, 0);
  } else if (r == TransferResult::PortFailed) {
    FailPort();
  } else if (r == TransferResult::NoAnswer) {
    FailNoAnswer(m_resultLineLimitSeconds);
  } else if (r == TransferResult::Cancelled) {
    SetError(m_targetText.empty() ? DJE_DOWNLOAD : DJE_TARGET);
    Report(DJ_FAILED, 0);
  } else {
    SetError(DJE_DOWNLOAD);
    Report(DJ_FAILED, 0);
  }
  return 0;
}

TransferResult CDownloadJob::SendImage(const uint8_t* image, int size, std::string& targetText) {
  targetText.clear();
  m_targetText.clear();
  m_blocksSent = 0;
  m_retries = 0;
  uint8_t k = 1;
  for (int at = 0; at < size;) {
    int n = size - at < m_blockSize ? size - at : m_blockSize;
    const TransferResult r = SendBlock(k, image + at, n);
    if (r != TransferResult::Sent) {
      // The line that says why the target cancelled; the cancel stands whatever becomes of it.
      if (r == TransferResult::Cancelled && !m_stopRequested && m_link->m_kind != LK_USB) ReadTargetLine(targetText);
      return r;
    }
    Report(DJ_BLOCK_DONE, n);
    ++k;
    at += n;
  }

  std::vector<uint8_t> reply;
  RxResult r = RxResult::TimedOut;
  for (int i = 0; i < kTries; ++i) {
    if (i > 0) ++m_retries;
    m_link->SendByte(dlcore::BT_EOT);
    r = m_link->Receive(reply, m_stopEvent, 1, kReplySeconds, FALSE);
    if (r == RxResult::Stopped) return TransferResult::Cancelled;
    if (r == RxResult::PortFailed) return TransferResult::PortFailed;
    if (r == RxResult::Done && reply[0] == dlcore::BT_ACK) break;
  }
  if (r != RxResult::Done) return TransferResult::Failed;
  // On USB no result line follows for the owner to judge: an end of transfer refused ten times
  // is a failure, not a success. On a serial link the target's line still has the last word.
  if (m_link->m_kind == LK_USB) {
    return reply[0] == dlcore::BT_ACK ? TransferResult::Sent : TransferResult::Failed;
  }
  switch (ReadTargetLine(targetText)) {
    case RxResult::Done:
      return TransferResult::Sent;
    case RxResult::Stopped:
      return TransferResult::Cancelled;
    case RxResult::PortFailed:
      return TransferResult::PortFailed;
    case RxResult::TimedOut:
      break;
  }
  return m_resultLineLimitSeconds >= 0 ? TransferResult::NoAnswer : TransferResult::Failed;
}

TransferResult CDownloadJob::SendBlock(int blockNumber, const uint8_t* data, int count) {
  uint8_t frame[dlcore::kMaxFramedBlock];
  ++m_blocksSent;
  size_t length;
  if (m_link->m_kind == LK_USB) {
    length = dlcore::BuildUsbBlock(m_blocksSent == 1, data, size_t(count), size_t(m_blockSize), frame);
  } else {
    length = dlcore::BuildSerialBlock(uint8_t(blockNumber), data, size_t(count), size_t(m_blockSize), frame);
  }
  if (length == 0) return TransferResult::Failed;

  std::vector<uint8_t> reply;
  for (int i = 0; i < kTries; ++i) {
    if (i > 0) ++m_retries;
    m_link->SendBytes(frame, length);
    const RxResult r = m_link->Receive(reply, m_stopEvent, 1, kReplySeconds, FALSE);
    if (r == RxResult::Stopped) return TransferResult::Cancelled;
    if (r == RxResult::PortFailed) return TransferResult::PortFailed;
    if (r == RxResult::Done && reply[0] == dlcore::BT_ACK) return TransferResult::Sent;
    if (r == RxResult::Done && reply[0] == dlcore::BT_CAN) return TransferResult::Cancelled;
  }
  // Ten tries without ACK, whether they timed out or were refused (NAK): the block is not on
  // the target, so the transfer fails rather than going on with a hole in the firmware.
  return TransferResult::Failed;
}

RxResult CDownloadJob::ReadTargetLine(std::string& text) {
  text.clear();
  const int limit = m_resultLineLimitSeconds >= 0 ? m_resultLineLimitSeconds : kResultLineSeconds;
  const RxResult r = m_link->ReceiveLine(text, m_stopEvent, limit, TRUE);
  if (r == RxResult::Done) {
    // The line's end byte, CR or NUL, is not part of the text.
    size_t end = text.find_first_of(std::string("\r\0", 2));
    if (end != std::string::npos) text.erase(end);
  }
  return r;
}
