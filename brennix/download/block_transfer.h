// The block transfer: the flash utility's side of the protocol with the target's boot loader,
// from the handshake to the result line. Platform-free: it talks to the target only through
// ITransferPort, which the Windows download job implements over its target link and the
// command-line flasher over a POSIX serial port, so both speak exactly this protocol.
//
// Serial link: the target chooses the block size with 'C' (128) or 'D' (1024); each block goes
// out as 01h, k, 255 - k, the data padded with 00h, CRC-16/MODBUS low byte first; the target
// answers ACK, NAK (or anything else: try again) or CAN (abort, followed by a text line). After
// the last block: EOT until ACK, then the target's result line.
// USB link: a wake-up handshake, the block size from the target's one reply byte, blocks of bare
// data (01h before every block but the first), no numbers or check values, no result line.
//
// Threads: a transfer runs on one thread (the download's worker); only StopRequested of its
// port and Retries are read from others.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "brennix/link/link_defs.h"
#include "brennix/link/transfer_port.h"

// Results of the transfer's steps (SendImage, SendBlock).
enum class TransferResult : int {
  Sent = 0,        // acknowledged
  Failed = 1,      // not acknowledged after ten tries, or a time-out
  Cancelled = 2,   // stopped by the owner, or cancelled by the target (CAN)
  PortFailed = 3,  // the port itself failed
  NoAnswer = 4,    // the result line did not come within its limit, or the silence limit
};

namespace dlcore {

// How a whole transfer (CBlockTransfer::Run) ended.
enum class TransferEnd : int {
  Finished,     // every block and the end of transfer acknowledged; on serial the result line read
  Failed,       // a block or the end of transfer never acknowledged, or a reply never came
  Cancelled,    // the target cancelled (CAN); TargetText() holds its line when one came
  PortFailed,   // the port itself failed (device gone, line hung up)
  NoAnswer,     // the handshake or the result line did not come within its limit, or the target
                // stayed silent past the silence limit (NoAnswerSeconds)
  Stopped,      // the owner stopped it; CAN was sent and has left the port
  NoBlockSize,  // USB: the target gave no (or a zero) block size; nothing was sent
};

// The download error code (DJE_*) a transfer's end is recorded with; DJE_NONE for Finished, and
// also for Stopped and NoBlockSize, which end without a report.
int TransferErrorCode(TransferEnd end, const std::string& targetText);


class CBlockTransfer {
 public:
  // Called after each acknowledged block with the image bytes it carried; the calls add up to
  // the image size when the transfer finishes.
  using BlockDone = std::function<void(int bytes)>;
  // Called once per Run when the target has answered: on serial right after its handshake byte
  // ('C' or 'D') is read, on USB once its block size is settled; before block 1 is sent, on the
  // transfer's thread. A stop asked before this call and taken back inside it does not stop the
  // transfer.
  using Answered = std::function<void()>;

  // The longest waits, in seconds, for the target's handshake ('C' or 'D'; -1 without limit, as
  // for a person at the window) and for its result line (-1 keeps the protocol's 3000 s). A
  // wait that reaches its limit ends the transfer with NoAnswer. Not while a transfer runs.
  void SetWaitLimits(int handshakeSeconds, int resultLineSeconds);
  // The longest a target that has answered may stay silent, in the port's seconds: no
  // byte at all for that long while a block's or the end of transfer's reply or the result line
  // is awaited ends the transfer with NoAnswer (NoAnswerSeconds says the limit). -1 (the
  // default): off, each wait keeps its own limit. The line station's -o; not while a transfer
  // runs.
  void SetSilenceLimit(int seconds) { m_silenceLimitSeconds = seconds; }
  // What Run calls once the target has answered (empty: nothing). Not while a transfer runs.
  void SetOnAnswered(Answered answered) { m_onAnswered = std::move(answered); }

  // The handshake, the image block by block, the end of transfer and (serial) the result line.
  // Stopped: CAN was sent. Bytes that came before the handshake (boot messages) are skipped; the
  // receive buffer is not emptied first, so a 'C' or 'D' that arrived earlier counts.
  TransferEnd Run(ITransferPort& port, const uint8_t* image, int size, const BlockDone& blockDone);

  // The parts of Run; SendImage starts at the first block with the block size already chosen.
  // Sent, Failed (time-out, a block never acknowledged, or on USB an end of transfer never
  // acknowledged), Cancelled (stopped, or cancelled by the target), PortFailed, or NoAnswer
  // (the result line did not come within its waiting limit, or the target stayed silent past
  // the silence limit). targetText gets the result line,
  // or the line that says why the target cancelled.
  TransferResult SendImage(ITransferPort& port, const uint8_t* image, int size,
                           std::string& targetText, const BlockDone& blockDone);
  // Block `blockNumber` (8 bits) with `count` (<= BlockSize) image bytes, up to ten tries:
  // Sent, Failed (not acknowledged after ten tries), Cancelled (CAN or stopped), PortFailed or
  // NoAnswer (the silence limit reached).
  TransferResult SendBlock(ITransferPort& port, int blockNumber, const uint8_t* data, int count);
  // One line of the target (the result line's limit, or 3000 s); on Done `text` holds it
  // without its end byte (CR or NUL).
  RxResult ReadTargetLine(ITransferPort& port, std::string& text);

  // The target's last line (result or cancel), without its end byte; empty until one came.
  const std::string& TargetText() const { return m_targetText; }
  // The limit in seconds that a NoAnswer end reached.
  int NoAnswerSeconds() const { return m_noAnswerSeconds; }
  // Blocks and end-of-transfer bytes sent again in the last transfer (after a NAK, a wrong reply
  // or a time-out). Any thread.
  int Retries() const { return m_retries.load(); }
  // The block size the target chose last (kept between transfers: USB reads it once per
  // reopen); 0 before the first handshake.
  int BlockSize() const { return m_blockSize; }
  // USB: the link was reopened, so the target tells its block size again at the next
  // handshake. The size vouched for belongs to this transfer's target alone. Not while a
  // transfer runs.
  void ForgetUsbBlockSize() { m_usbBlockSizeKnown = false; }
  // USB: whether the block size was read since the last ForgetUsbBlockSize (or ever).
  bool UsbBlockSizeKnown() const { return m_usbBlockSizeKnown; }

 private:
  int m_blockSize = 0;
  bool m_usbBlockSizeKnown = false;
  int m_blocksSent = 0;  // blocks begun in the current image
  std::atomic<int> m_retries{0};
  std::string m_targetText;
  int m_noAnswerSeconds = 0;
  int m_handshakeLimitSeconds = -1;
  int m_resultLineLimitSeconds = -1;
  // The reply byte of a block or the end of transfer: one storage for the whole transfer, so
  // a block costs no allocation.
  std::vector<uint8_t> m_reply;
  int m_silenceLimitSeconds = -1;
  bool m_resultLineTimedOutBySilence = false;  // the last ReadTargetLine ended at the limit
  int m_silentSeconds = 0;  // the waits for the target that ended with nothing since its last byte
  Answered m_onAnswered;

  // The wait for the target's next byte: `usual` seconds (-1: none), cut to what the silence
  // limit leaves. False when the target has been silent for the whole limit (NoAnswerSeconds
  // set). The silence is the sum of the port's own waits that ended with nothing, so it is
  // as exact as the port's time-outs, not rounded to its clock's whole seconds.
  bool ReplyWait(int usual, int& wait);
  // A wait of `wait` seconds for the target ended with r.
  void NoteWait(RxResult r, int wait);
};

}  // namespace dlcore
