#include "brennix/cli/port_run.h"

#include <poll.h>
#include <signal.h>

#include <cerrno>

#include "brennix/cli/cli_text.h"
#include "brennix/cli/monotonic_ms.h"
#include "brennix/cli/posix_transfer_port.h"
#include "brennix/download/block_transfer.h"
#include "brennix/download/download_errors.h"
#include "brennix/link/posix_port.h"
#include "brennix/production/exit_codes.h"
#include "brennix/production/production_log.h"
#include "brennix/production/run_estimate.h"
#include "brennix/production/run_rules.h"

namespace {

// How long the line stays open after a CAN, in ms: far above a loader's quiet-line check (tens
// of ms), short against a person's Ctrl-C.
constexpr int kCanQuietMs = 200;

// Waits up to ms for the stop descriptor; true when a stop came.
bool WaitForStop(int stopFd, int ms) {
  const uint64_t end = MonotonicMs() + static_cast<uint64_t>(ms);
  for (;;) {
    const uint64_t now = MonotonicMs();
    const int left = now >= end ? 0 : static_cast<int>(end - now);
    pollfd stop{stopFd, POLLIN, 0};
    const int r = ::poll(&stop, 1, left);
    if (r > 0) return true;
    if (r == 0) return false;
    if (errno != EINTR) return false;
  }
}

// What the signal that stopped the runs is called, for the lines.
std::string StopText(int signal) {
  return signal == SIGTERM ? "cancelled by SIGTERM" : "cancelled by Ctrl-C (SIGINT)";
}

// The window's production-log lines for one port (CRunRecorder's item and run lines), with the
// device path in the port column. Lines are written when an item or run ends, so a run that is
// dropped (a stop while a continuous port waited for its next display) leaves none.
class CPortLog {
 public:
  CPortLog(const CGangContext& gang, const std::string& device) : m_gang(gang), m_device(device) {}

  void BeginRun() {
    m_runStartMs = MonotonicMs();
    m_runBytes = 0;
    m_runBlocks = 0;
    m_runRetries = 0;
  }
  void BeginItem(const std::string& file) {
    m_itemFile = file;
    m_itemStartMs = MonotonicMs();
  }
  void EndItem(const char* result, const std::string& message, long long bytes, int blocks,
               int retries, const std::string& targetLine) {
    m_runBytes += bytes;
    m_runBlocks += blocks;
    m_runRetries += retries;
    CLogRecord record;
    record.kind = "item";
    record.file = m_itemFile;
    record.imageBytes = bytes;
    record.blocks = blocks;
    record.retries = retries;
    record.seconds = static_cast<double>(MonotonicMs() - m_itemStartMs) / 1000.0;
    record.result = result;
    record.targetLine = targetLine;
    record.message = message;
    Write(record);
  }
  void EndRun(const char* result, const std::string& message, int exitCode) {
    CLogRecord record;
    record.kind = "run";
    record.imageBytes = m_runBytes;
    record.blocks = m_runBlocks;
    record.retries = m_runRetries;
    record.seconds = static_cast<double>(MonotonicMs() - m_runStartMs) / 1000.0;
    record.result = result;
    record.hasExitCode = true;
    record.exitCode = exitCode;
    record.message = message;
    Write(record);
  }

 private:
  void Write(CLogRecord record) {
    if (!m_gang.log || !m_gang.log->Enabled()) return;
    record.time = LocalTimeNow();
    record.port = m_device;
    record.baudRate = m_gang.baudRate;
    record.description = m_gang.description;
    record.mode = m_gang.mode;
    std::string error;
    if (m_gang.log->Append(ProductionLogLine(record), error)) return;
    // Said once for the whole process, as the window's box; the runs go on without the log.
    std::lock_guard<std::mutex> guard(*m_gang.logLock);
    if (*m_gang.logFailureShown) return;
    *m_gang.logFailureShown = true;
    m_gang.console->Error("the production log cannot be written: " +
                          Printable(m_gang.log->Path()) + ": " + error +
                          "; the runs go on without it. Check the path and that the folder can "
                          "be written.");
  }

  const CGangContext& m_gang;
  const std::string m_device;
  std::string m_itemFile;
  uint64_t m_runStartMs = 0;
  uint64_t m_itemStartMs = 0;
  long long m_runBytes = 0;
  int m_runBlocks = 0;
  int m_runRetries = 0;
};

// The failure of an item in words for the result line: what went wrong and what to do.
// ownText is the program's own text of a lost port or a silent target (ItemVerdict's ownText).
std::string ItemFailureWhy(int jobError, int exitCode, const std::string& ownText,
                           const std::string& targetText) {
  if (jobError == DJE_NO_ANSWER) {
    return ownText + "; check that the display is switched on, connected and waiting in its "
                     "boot loader, or give a longer -o";
  }
  if (!ownText.empty()) return ownText;
  if (exitCode == EXIT_TARGET_REFUSED) {
    return "the target reported \"" + Printable(targetText) + "\"";
  }
  if (jobError == DJE_TARGET) {
    return "the target cancelled the download: \"" + Printable(targetText) + "\"";
  }
  return dlcore::DownloadErrorMeaning(jobError) +
         "; check the cable, the baud rate and that the display is in its boot loader, then "
         "try again";
}

}  // namespace

void LogKitFailure(const CGangContext& gang, const std::string& device, int exitCode,
                   const std::string& why) {
  CPortLog log(gang, device);
  log.BeginRun();
  log.EndRun("failed", BoxLine("Error", why), exitCode);
}

CPortOutcome RunPort(const CGangContext& gang, size_t index, const std::string& device) {
  CPortOutcome outcome;
  CConsole& console = *gang.console;
  CPortLog log(gang, device);
  const std::string shown = Printable(device);
  // Continuous runs without a count end only by a signal: one that comes while the port waits
  // for its next display is their normal end, not a cancel.
  const bool stopIsTheEnd = gang.continuous && gang.runs == 0;
  const auto fail = [&outcome](int code, const std::string& why) {
    if (outcome.exitCode != 0) return;
    outcome.exitCode = code;
    outcome.why = why;
  };
  const auto stopSignal = [&gang] { return gang.stopSignal->load(); };

  for (;;) {
    if (stopSignal() != 0) {
      if (!stopIsTheEnd) fail(EXIT_CANCELLED, StopText(stopSignal()) + " before the run began");
      break;
    }
    console.Progress(index, shown + ": opening the port", true);
    log.BeginRun();
    CPosixSerialPort port;
    if (!port.Open(device, gang.baudRate)) {
      // The device's own text says what is wrong and what to do (busy, missing, permission).
      // It begins with the device, which the line names already.
      std::string why = Printable(port.FailureText());
      if (why.compare(0, shown.size() + 2, shown + ": ") == 0) why.erase(0, shown.size() + 2);
      console.Line(FailureLine(shown, std::string(), why, EXIT_PORT_FAILED));
      fail(EXIT_PORT_FAILED, why);
      ++outcome.runs;
      ++outcome.failedRuns;
      log.EndRun("failed", BoxLine("Error", RunErrorText(port.FailureText(), "", "")),
                 EXIT_PORT_FAILED);
      break;  // as the window's unattended run: a run that cannot start ends the series
    }

    CPosixTransferPort transferPort(port, gang.stopFd, *gang.stopSignal);
    dlcore::CBlockTransfer transfer;
    transfer.SetWaitLimits(gang.timeoutSeconds, gang.timeoutSeconds);
    int runCode = 0;  // this run's first failure, for its log line
    bool stopped = false;
    bool dropped = false;
    int itemsStarted = 0;
    for (const CKitItem& entry : gang.kit->items) {
      if (!entry.Sent()) continue;
      ++itemsStarted;
      const std::string file = Printable(entry.item.fileName);
      const long long total = static_cast<long long>(entry.image.size());
      long long sent = 0;
      int blocks = 0;
      CRateMeter rate;
      rate.StartItem();
      log.BeginItem(entry.item.fileName);
      console.Progress(index, shown + ": " + file + "  waiting for the target's handshake", true);
      const uint64_t startMs = MonotonicMs();
      const dlcore::TransferEnd end = transfer.Run(
          transferPort, entry.image.data(), static_cast<int>(entry.image.size()),
          [&](int bytes) {
            sent += bytes;
            ++blocks;
            rate.Add(MonotonicMs(), sent);
            console.Progress(index, ProgressLine(shown, file, sent, total, rate.BytesPerSecond()),
                             sent >= total);
          });
      const double seconds = static_cast<double>(MonotonicMs() - startMs) / 1000.0;
      const std::string targetText = transfer.TargetText();

      if (end == dlcore::TransferEnd::Stopped) {
        stopped = true;
        if (stopIsTheEnd && itemsStarted == 1 && blocks == 0) {
          dropped = true;  // no display had begun to take this run
          break;
        }
        const std::string why = StopText(stopSignal()) + " during " + file;
        console.Line(CancelLine(shown, file, sent, EXIT_CANCELLED));
        fail(EXIT_CANCELLED, why);
        if (runCode == 0) runCode = EXIT_CANCELLED;
        log.EndItem("cancelled", "Cancelled by the user.", sent, blocks, transfer.Retries(),
                    targetText);
        break;
      }

      const int jobError = dlcore::TransferErrorCode(end, targetText);
      const CItemVerdict verdict =
          ItemVerdict(end == dlcore::TransferEnd::Finished, jobError, targetText);
      if (verdict.exitCode == EXIT_OK) {
        console.Line(SuccessLine(shown, file, sent, seconds, Printable(targetText)));
        log.EndItem("success", std::string(), sent, blocks, transfer.Retries(), targetText);
        continue;
      }
      std::string ownText;
      if (verdict.ownText) {
        ownText = jobError == DJE_PORT_FAILED
                      ? dlcore::PortFailedText(device) + " (" +
                            (port.LastError().Failed() ? port.LastError().Text()
                                                       : std::string("the port gave no reason")) +
                            ")"
                      : dlcore::NoAnswerText(transfer.NoAnswerSeconds());
      }
      const std::string why = ItemFailureWhy(jobError, verdict.exitCode, Printable(ownText),
                                             targetText);
      console.Line(FailureLine(shown, file, why, verdict.exitCode));
      fail(verdict.exitCode, why);
      if (runCode == 0) runCode = verdict.exitCode;
      log.EndItem("failed", BoxLine("Error", RunErrorText(ownText, targetText,
                                                          entry.item.fileName)),
                  sent, blocks, transfer.Retries(), targetText);
      // A lost port or a silent target: the next item would fail the same way.
      if (!verdict.runGoesOn) break;
    }
    // A target takes the CAN of a stopped transfer once the line stays quiet after it; a close
    // at once can end the session before it looks (a pty's far end sees the close), so the line
    // stays up a moment first, as the window's does until its next run.
    if (stopped && !dropped) ::poll(nullptr, 0, kCanQuietMs);
    port.Close();
    if (dropped) break;

    ++outcome.runs;
    if (runCode != 0) ++outcome.failedRuns;
    log.EndRun(stopped ? "cancelled" : runCode != 0 ? "failed" : "success",
               stopped ? "Cancelled by the user." : std::string(), runCode);
    if (stopped || !gang.continuous) break;
    if (gang.runs > 0 && outcome.runs >= gang.runs) break;
    console.Progress(index, shown + ": next display in " + std::to_string(gang.pauseMs) + " ms",
                     true);
    if (WaitForStop(gang.stopFd, gang.pauseMs)) {
      if (!stopIsTheEnd) fail(EXIT_CANCELLED, StopText(stopSignal()) + " between runs");
      break;
    }
  }
  console.Progress(index, shown + ": " + (outcome.exitCode == 0 ? "done" : "stopped"), true);
  return outcome;
}
