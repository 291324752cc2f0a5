#include "brennix/download/block_transfer.h"

#include "brennix/download/block.h"
#include "brennix/download/download_errors.h"

namespace dlcore {
namespace {

constexpr int kTries = 10;               // per block and for EOT
constexpr int kReplySeconds = 10;        // per try
constexpr int kResultLineSeconds = 3000; // the target may take long to program its flash
constexpr int kNoTimeout = -1;
constexpr int kUsbWakeBytes = 5;
constexpr int kUsbPauseMs = 100;

void SendByte(ITransferPort& port, uint8_t byte) { port.Send(&byte, 1); }

}  // namespace

int TransferErrorCode(TransferEnd end, const std::string& targetText) {
  switch (end) {
    case TransferEnd::Finished:
    case TransferEnd::Stopped:
    case TransferEnd::NoBlockSize:
      return DJE_NONE;
    case TransferEnd::PortFailed:
      return DJE_PORT_FAILED;
    case TransferEnd::NoAnswer:
      return DJE_NO_ANSWER;
    case TransferEnd::Cancelled:
      // A cancel without its line says nothing the target's words could: a plain failure.
      return targetText.empty() ? DJE_DOWNLOAD : DJE_TARGET;
    case TransferEnd::Failed:
      break;
  }
  return DJE_DOWNLOAD;
}

void CBlockTransfer::SetWaitLimits(int handshakeSeconds, int resultLineSeconds) {
  m_handshakeLimitSeconds = handshakeSeconds;
  m_resultLineLimitSeconds = resultLineSeconds;
}

bool CBlockTransfer::ReplyWait(int usual, int& wait) {
  wait = usual;
  if (m_silenceLimitSeconds < 0) return true;
  const int left = m_silenceLimitSeconds - m_silentSeconds;
  if (left <= 0) {
    m_noAnswerSeconds = m_silenceLimitSeconds;
    return false;
  }
  if (wait < 0 || left < wait) wait = left;
  return true;
}

void CBlockTransfer::NoteWait(RxResult r, int wait) {
  if (r == RxResult::Done) m_silentSeconds = 0;
  if (r == RxResult::TimedOut && wait > 0) m_silentSeconds += wait;
}

TransferEnd CBlockTransfer::Run(ITransferPort& port, const uint8_t* image, int size,
                                const BlockDone& blockDone) {
  m_targetText.clear();
  std::vector<uint8_t> byte;
  if (!port.IsUsb()) {
    const int limit = m_handshakeLimitSeconds;
    const int64_t start = port.NowInSeconds();
    for (;;) {
      // Receive sees the stop only when it has to wait: a wait that fails at once, or bytes
      // that never stop coming, would otherwise keep this loop going past a stop.
      if (port.StopRequested()) return TransferEnd::Stopped;
      int wait = kNoTimeout;
      if (limit >= 0) {
        const int64_t left = limit - (port.NowInSeconds() - start);
        if (left < 0) {
          m_noAnswerSeconds = limit;
          return TransferEnd::NoAnswer;
        }
        wait = static_cast<int>(left);
      }
      const RxResult r = port.Receive(byte, 1, wait);
      if (r == RxResult::Stopped) return TransferEnd::Stopped;
      if (r == RxResult::PortFailed) return TransferEnd::PortFailed;
      if (r != RxResult::Done) continue;
      if (byte[0] == BT_BLOCK_128) {
        m_blockSize = 128;
        break;
      }
      if (byte[0] == BT_BLOCK_1024) {
        m_blockSize = 1024;
        break;
      }
    }
  } else {
    for (int i = 0; i < kUsbWakeBytes; ++i) {
      SendByte(port, BT_SOH);
      port.Pause(kUsbPauseMs);
    }
    SendByte(port, BT_BLOCK_1024);
    port.Pause(kUsbPauseMs);
    if (!m_usbBlockSizeKnown) {
      // Only a byte that has already arrived counts.
      const RxResult r = port.Receive(byte, 1, 0);
      // A size of 0 would send blocks that never advance through the image: treated like no
      // answer at all.
      if (r != RxResult::Done || byte[0] == 0) return TransferEnd::NoBlockSize;
      m_blockSize = byte[0];
      m_usbBlockSizeKnown = true;
    }
  }
  if (m_onAnswered) m_onAnswered();

  std::string targetText;
  const TransferResult r = SendImage(port, image, size, targetText, blockDone);
  m_targetText = targetText;

  if (port.StopRequested()) {
    SendByte(port, BT_CAN);
    port.WaitSent();
    return TransferEnd::Stopped;
  }
  switch (r) {
    case TransferResult::Sent:
      return TransferEnd::Finished;
    case TransferResult::PortFailed:
      return TransferEnd::PortFailed;
    case TransferResult::NoAnswer:
      return TransferEnd::NoAnswer;  // NoAnswerSeconds was set where the limit was reached
    case TransferResult::Cancelled:
      return TransferEnd::Cancelled;
    case TransferResult::Failed:
      break;
  }
  return TransferEnd::Failed;
}

TransferResult CBlockTransfer::SendImage(ITransferPort& port, const uint8_t* image, int size,
                                         std::string& targetText, const BlockDone& blockDone) {
  targetText.clear();
  m_blocksSent = 0;
  m_retries = 0;
  m_silentSeconds = 0;  // the handshake just came: the silence counts from here
  uint8_t k = 1;
  for (int at = 0; at < size;) {
    int n = size - at < m_blockSize ? size - at : m_blockSize;
    const TransferResult r = SendBlock(port, k, image + at, n);
    if (r != TransferResult::Sent) {
      // The line that says why the target cancelled; the cancel stands whatever becomes of it.
      if (r == TransferResult::Cancelled && !port.StopRequested() && !port.IsUsb()) {
        ReadTargetLine(port, targetText);
      }
      return r;
    }
    if (blockDone) blockDone(n);
    ++k;
    at += n;
  }

  std::vector<uint8_t>& reply = m_reply;
  RxResult r = RxResult::TimedOut;
  for (int i = 0; i < kTries; ++i) {
    int wait;
    if (!ReplyWait(kReplySeconds, wait)) return TransferResult::NoAnswer;
    if (i > 0) ++m_retries;
    SendByte(port, BT_EOT);
    r = port.Receive(reply, 1, wait);
    NoteWait(r, wait);
    if (r == RxResult::Stopped) return TransferResult::Cancelled;
    if (r == RxResult::PortFailed) return TransferResult::PortFailed;
    if (r == RxResult::Done && reply[0] == BT_ACK) break;
  }
  if (r != RxResult::Done) {
    int wait;
    return ReplyWait(kReplySeconds, wait) ? TransferResult::Failed : TransferResult::NoAnswer;
  }
  // On USB no result line follows for the owner to judge: an end of transfer refused ten times
  // is a failure, not a success. On a serial link the target's line still has the last word.
  if (port.IsUsb()) return reply[0] == BT_ACK ? TransferResult::Sent : TransferResult::Failed;
  switch (ReadTargetLine(port, targetText)) {
    case RxResult::Done:
      return TransferResult::Sent;
    case RxResult::Stopped:
      return TransferResult::Cancelled;
    case RxResult::PortFailed:
      return TransferResult::PortFailed;
    case RxResult::TimedOut:
      break;
  }
  if (m_resultLineTimedOutBySilence) return TransferResult::NoAnswer;
  if (m_resultLineLimitSeconds < 0) return TransferResult::Failed;
  m_noAnswerSeconds = m_resultLineLimitSeconds;
  return TransferResult::NoAnswer;
}

TransferResult CBlockTransfer::SendBlock(ITransferPort& port, int blockNumber, const uint8_t* data,
                                         int count) {
  uint8_t frame[kMaxFramedBlock];
  ++m_blocksSent;
  size_t length;
  if (port.IsUsb()) {
    length = BuildUsbBlock(m_blocksSent == 1, data, size_t(count), size_t(m_blockSize), frame);
  } else {
    length = BuildSerialBlock(uint8_t(blockNumber), data, size_t(count), size_t(m_blockSize), frame);
  }
  if (length == 0) return TransferResult::Failed;

  std::vector<uint8_t>& reply = m_reply;
  for (int i = 0; i < kTries; ++i) {
    int wait;
    if (!ReplyWait(kReplySeconds, wait)) return TransferResult::NoAnswer;
    if (i > 0) ++m_retries;
    port.Send(frame, length);
    const RxResult r = port.Receive(reply, 1, wait);
    NoteWait(r, wait);
    if (r == RxResult::Stopped) return TransferResult::Cancelled;
    if (r == RxResult::PortFailed) return TransferResult::PortFailed;
    if (r == RxResult::Done && reply[0] == BT_ACK) return TransferResult::Sent;
    if (r == RxResult::Done && reply[0] == BT_CAN) return TransferResult::Cancelled;
  }
  // Ten tries without ACK, whether they timed out or were refused (NAK): the block is not on
  // the target, so the transfer fails rather than going on with a hole in the firmware. A
  // target silent since the last try has reached the silence limit as well.
  int wait;
  return ReplyWait(kReplySeconds, wait) ? TransferResult::Failed : TransferResult::NoAnswer;
}

RxResult CBlockTransfer::ReadTargetLine(ITransferPort& port, std::string& text) {
  text.clear();
  m_resultLineTimedOutBySilence = false;
  const int limit = m_resultLineLimitSeconds >= 0 ? m_resultLineLimitSeconds : kResultLineSeconds;
  // The silence limit counts from the target's last byte (the ACK of EOT, or the CAN): the whole
  // line must come within it.
  int wait;
  if (!ReplyWait(limit, wait)) {
    m_resultLineTimedOutBySilence = true;
    return RxResult::TimedOut;
  }
  const RxResult r = port.ReceiveLine(text, wait);
  NoteWait(r, wait);
  if (r == RxResult::TimedOut && !ReplyWait(limit, wait)) m_resultLineTimedOutBySilence = true;
  if (r == RxResult::Done) {
    // The line's end byte, CR or NUL, is not part of the text.
    size_t end = text.find_first_of(std::string("\r\0", 2));
    if (end != std::string::npos) text.erase(end);
  }
  return r;
}

}  // namespace dlcore
