#include "brennix/production/run_engine.h"

#include "brennix/download/download_errors.h"
#include "brennix/production/exit_codes.h"
#include "brennix/production/production_log.h"
#include "brennix/production/run_rules.h"

const char* const kNothingToFlashText =
    "Nothing to flash: every file of the description is excluded or missing.";

int NextRunItem(const std::vector<CKitItem>& items, size_t from) {
  for (size_t i = from; i < items.size(); ++i) {
    if (items[i].Sent()) return static_cast<int>(i);
  }
  return -1;
}

size_t RunItemCount(const CFlashKit& kit) {
  size_t count = 0;
  for (int i = NextRunItem(kit.items, 0); i >= 0; i = NextRunItem(kit.items, i + 1)) ++count;
  return count;
}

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

namespace {

// One series: the state that lives from run to run.
class CSeries {
 public:
  CSeries(const CFlashKit& kit, const CRunSeriesSettings& settings, IRunPort& port,
          IRunObserver& observer)
      : m_kit(kit), m_settings(settings), m_port(port), m_observer(observer) {}

  CSeriesOutcome Run() {
    for (;;) {
      if (m_port.StopRequested()) {
        if (!m_settings.StopIsTheEnd()) Fail(EXIT_CANCELLED, m_port.StopText() + " before the run began");
        break;
      }
      const RunStep step = OneRun();
      if (step == RunStep::End) break;
      if (m_settings.runs > 0 && m_outcome.runs >= m_settings.runs) break;
      m_observer.OnWaitingForNext(m_settings.pauseMs);
      if (m_port.WaitForStop(m_settings.pauseMs)) {
        if (!m_settings.StopIsTheEnd()) Fail(EXIT_CANCELLED, m_port.StopText() + " between runs");
        break;
      }
    }
    return m_outcome;
  }

 private:
  enum class RunStep { Next, End };

  // The series' code is its first failure's.
  void Fail(int code, const std::string& why) {
    if (m_outcome.exitCode != 0) return;
    m_outcome.exitCode = code;
    m_outcome.why = why;
  }

  RunStep OneRun() {
    const int run = m_outcome.runs + 1;
    m_observer.OnRunStarted(run);
    CRunEnd end;
    end.run = run;
    std::string why;
    if (!m_port.Open(why)) {
      Fail(EXIT_PORT_FAILED, why);
      ++m_outcome.runs;
      ++m_outcome.failedRuns;
      end.result = "failed";
      end.exitCode = EXIT_PORT_FAILED;
      end.why = why;
      end.logMessage = BoxLine("Error", RunErrorText(why, "", ""));
      end.portNotOpened = true;
      m_observer.OnRunEnded(end);
      return RunStep::End;  // a run that cannot start ends the series, as the window's does
    }

    dlcore::CBlockTransfer transfer;
    transfer.SetWaitLimits(m_settings.handshakeSeconds, m_settings.resultLineSeconds);
    bool stopped = false;
    bool dropped = false;
    int itemsStarted = 0;
    for (int i = NextRunItem(m_kit.items, 0); i >= 0;
         i = NextRunItem(m_kit.items, static_cast<size_t>(i) + 1)) {
      const size_t index = static_cast<size_t>(i);
      const CKitItem& entry = m_kit.items[index];
      ++itemsStarted;
      const ItemStep step = OneItem(transfer, index, entry, itemsStarted, end);
      if (step == ItemStep::Dropped) {
        stopped = dropped = true;
        break;
      }
      if (step == ItemStep::Stopped) {
        stopped = true;
        break;
      }
      if (step == ItemStep::RunEnds) break;
    }
    m_port.Close(stopped && !dropped);
    if (dropped) return RunStep::End;  // no display had begun to take this run: no record

    ++m_outcome.runs;
    if (end.exitCode != 0) ++m_outcome.failedRuns;
    end.result = stopped ? "cancelled" : end.exitCode != 0 ? "failed" : "success";
    if (stopped) end.logMessage = "Cancelled by the user.";
    m_observer.OnRunEnded(end);
    if (stopped || !m_settings.continuous) return RunStep::End;
    return RunStep::Next;
  }

  enum class ItemStep { Next, RunEnds, Stopped, Dropped };

  ItemStep OneItem(dlcore::CBlockTransfer& transfer, size_t index, const CKitItem& entry,
                   int itemsStarted, CRunEnd& run) {
    CItemEnd end;
    end.index = index;
    end.file = entry.item.fileName;
    end.total = static_cast<long long>(entry.image.size());
    m_observer.OnItemStarted(index, entry);
    const uint64_t startMs = m_port.NowMs();
    dlcore::ITransferPort& port = m_port.Transfer();
    const dlcore::TransferEnd how = transfer.Run(
        port, entry.image.data(), static_cast<int>(entry.image.size()), [&](int bytes) {
          end.bytes += bytes;
          ++end.blocks;
          m_observer.OnProgress(index, end.bytes, end.total);
        });
    end.seconds = static_cast<double>(m_port.NowMs() - startMs) / 1000.0;
    end.targetLine = transfer.TargetText();
    end.retries = transfer.Retries();

    if (how == dlcore::TransferEnd::Stopped) {
      if (m_settings.StopIsTheEnd() && itemsStarted == 1 && end.blocks == 0) {
        return ItemStep::Dropped;
      }
      end.result = "cancelled";
      end.exitCode = EXIT_CANCELLED;
      end.why = m_port.StopText() + " during " + Printable(entry.item.fileName);
      end.logMessage = "Cancelled by the user.";
      Fail(EXIT_CANCELLED, end.why);
      if (run.exitCode == 0) {
        run.exitCode = EXIT_CANCELLED;
        run.why = end.why;
      }
      m_observer.OnItemEnded(end);
      return ItemStep::Stopped;
    }

    const int jobError = dlcore::TransferErrorCode(how, end.targetLine);
    const CItemVerdict verdict =
        ItemVerdict(how == dlcore::TransferEnd::Finished, jobError, end.targetLine);
    end.exitCode = verdict.exitCode;
    if (verdict.exitCode == EXIT_OK) {
      end.result = "success";
      m_observer.OnItemEnded(end);
      return ItemStep::Next;
    }
    std::string ownText;
    if (verdict.ownText) {
      if (jobError == DJE_PORT_FAILED) {
        const std::string detail = m_port.FailureDetail();
        ownText = dlcore::PortFailedText(m_port.Name()) + " (" +
                  (detail.empty() ? std::string("the port gave no reason") : detail) + ")";
      } else {
        ownText = dlcore::NoAnswerText(transfer.NoAnswerSeconds());
      }
    }
    end.result = "failed";
    end.why = ItemFailureWhy(jobError, verdict.exitCode, Printable(ownText), end.targetLine);
    end.logMessage =
        BoxLine("Error", RunErrorText(ownText, end.targetLine, entry.item.fileName));
    Fail(verdict.exitCode, end.why);
    if (run.exitCode == 0) {
      run.exitCode = verdict.exitCode;
      run.why = end.why;
    }
    m_observer.OnItemEnded(end);
    // A lost port or a silent target: the next item would fail the same way.
    return verdict.runGoesOn ? ItemStep::Next : ItemStep::RunEnds;
  }

  const CFlashKit& m_kit;
  const CRunSeriesSettings& m_settings;
  IRunPort& m_port;
  IRunObserver& m_observer;
  CSeriesOutcome m_outcome;
};

}  // namespace

CSeriesOutcome RunSeries(const CFlashKit& kit, const CRunSeriesSettings& settings, IRunPort& port,
                         IRunObserver& observer) {
  return CSeries(kit, settings, port, observer).Run();
}
