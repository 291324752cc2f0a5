#include "brennix/production/run_engine.h"

#include "brennix/download/download_errors.h"
#include "brennix/production/exit_codes.h"
#include "brennix/production/production_log.h"
#include "brennix/production/run_rules.h"

const char* const kNothingToFlashText =
    "Nothing to flash: every file of the description is excluded or missing.";
const char* const kCancelledByUserText = "Cancelled by the user.";
const char* const kClosedDuringTransferText = "The window was closed during the transfer.";
const char* const kClosedDuringRunText = "The window was closed during the run.";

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

void CRunSteps::BeginRun(const std::vector<CKitItem>& items) {
  m_items = &items;
  m_current = -1;
  m_itemsStarted = 0;
  m_runStops = false;
  m_runCode = 0;
}

int CRunSteps::NextItem() {
  if (!m_items || m_runStops) return -1;
  const int next = NextRunItem(*m_items, static_cast<size_t>(m_current + 1));
  if (next < 0) return -1;
  m_current = next;
  ++m_itemsStarted;
  return next;
}

CItemVerdict CRunSteps::EndItem(bool finished, int jobError, const std::string& targetText) {
  const CItemVerdict verdict = ItemVerdict(finished, jobError, targetText);
  if (verdict.exitCode != 0) NoteFailure(verdict.exitCode);
  // Without its port, or with a target that does not answer, the run cannot go on: its other
  // items are not tried (each would only wait out its own limit).
  if (!verdict.runGoesOn) m_runStops = true;
  return verdict;
}

void CRunSteps::NoteFailure(int code) {
  if (code == 0) return;
  if (m_runCode == 0) m_runCode = code;
  if (m_seriesCode == 0) m_seriesCode = code;
}

const char* CRunSteps::EndRun(bool stopped) {
  ++m_runs;
  if (m_runCode != 0) ++m_failedRuns;
  return stopped ? "cancelled" : m_runCode != 0 ? "failed" : "success";
}

bool CRunSteps::AnotherRun(bool stopped) const {
  if (stopped || !m_settings.continuous) return false;
  return m_settings.runs <= 0 || m_runs < m_settings.runs;
}

int CRunSteps::PauseBeforeNextRun(bool stopped) const {
  if (!AnotherRun(stopped)) return -1;
  return m_settings.pauseMs > 0 ? m_settings.pauseMs : 0;
}

bool CRunSteps::RunSucceeded(bool verifyFailed) const {
  // A refusal stays in the program's exit code, and the window has never shown the box again
  // after one.
  return !RunFailed() && !verifyFailed && m_seriesCode != EXIT_TARGET_REFUSED;
}

namespace {

// One series: the port, the observer and the texts around the decisions of CRunSteps.
class CSeries {
 public:
  CSeries(const CFlashKit& kit, const CRunSeriesSettings& settings, IRunPort& port,
          IRunObserver& observer)
      : m_kit(kit), m_steps(settings), m_port(port), m_observer(observer) {}

  CSeriesOutcome Run() {
    const CRunSeriesSettings& settings = m_steps.Settings();
    for (;;) {
      if (m_port.StopRequested()) {
        if (!settings.StopIsTheEnd()) Fail(EXIT_CANCELLED, m_port.StopText() + " before the run began");
        break;
      }
      if (!OneRun()) break;
      m_observer.OnWaitingForNext(settings.pauseMs);
      if (m_port.WaitForStop(settings.pauseMs)) {
        if (!settings.StopIsTheEnd()) Fail(EXIT_CANCELLED, m_port.StopText() + " between runs");
        break;
      }
    }
    CSeriesOutcome outcome;
    outcome.exitCode = m_steps.ExitCode();
    outcome.why = m_why;
    outcome.runs = m_steps.Runs();
    outcome.failedRuns = m_steps.FailedRuns();
    return outcome;
  }

 private:
  // A failure's code goes to the steps; the series keeps the words of its first.
  void Fail(int code, const std::string& why) {
    if (m_steps.ExitCode() == 0) m_why = why;
    m_steps.NoteFailure(code);
  }

  // One run; true when another follows.
  bool OneRun() {
    m_steps.BeginRun(m_kit.items);
    CRunEnd end;
    end.run = m_steps.Runs() + 1;
    m_observer.OnRunStarted(end.run);
    std::string why;
    if (!m_port.Open(why)) {
      Fail(EXIT_PORT_FAILED, why);
      end.result = m_steps.EndRun(false);
      end.exitCode = m_steps.RunExitCode();
      end.why = why;
      end.logMessage = BoxLine("Error", RunErrorText(why, "", ""));
      end.portNotOpened = true;
      m_observer.OnRunEnded(end);
      return false;  // a run that cannot start ends the series, as the window's does
    }

    dlcore::CBlockTransfer transfer;
    const CRunSeriesSettings& settings = m_steps.Settings();
    transfer.SetWaitLimits(settings.handshakeSeconds, settings.resultLineSeconds);
    transfer.SetSilenceLimit(settings.silenceSeconds);
    m_answered = false;
    size_t item = 0;
    transfer.SetOnAnswered([this, &item] {
      if (m_answered) return;
      m_answered = true;
      m_observer.OnDisplayAnswered(item);
    });
    ItemStep step = ItemStep::Next;
    for (int i = m_steps.NextItem(); i >= 0 && step == ItemStep::Next; i = m_steps.NextItem()) {
      item = static_cast<size_t>(i);
      if (m_answered && settings.silenceSeconds >= 0) {
        // A display that answered and then asks for no further item is silent.
        const int h = settings.handshakeSeconds;
        transfer.SetWaitLimits(h >= 0 && h < settings.silenceSeconds ? h : settings.silenceSeconds,
                               settings.resultLineSeconds);
      }
      step = OneItem(transfer, item, end);
    }
    end.displayAnswered = m_answered;
    const bool stopped = step == ItemStep::Stopped || step == ItemStep::Dropped;
    m_port.Close(step == ItemStep::Stopped);
    if (step == ItemStep::Dropped) return false;  // no display had begun to take this run

    end.result = m_steps.EndRun(stopped);
    end.exitCode = m_steps.RunExitCode();
    if (stopped) end.logMessage = kCancelledByUserText;
    m_observer.OnRunEnded(end);
    return m_steps.AnotherRun(stopped);
  }

  enum class ItemStep { Next, Stopped, Dropped };

  ItemStep OneItem(dlcore::CBlockTransfer& transfer, size_t index, CRunEnd& run) {
    const CKitItem& entry = m_kit.items[index];
    CItemEnd end;
    end.index = index;
    end.file = entry.item.fileName;
    end.total = static_cast<long long>(entry.image.size());
    m_observer.OnItemStarted(index, entry);
    const std::vector<uint8_t>* image = &entry.image;
    std::vector<uint8_t> unitImage;
    const CRunSeriesSettings& settings = m_steps.Settings();
    if (entry.unitData && settings.unitImage) {
      std::string why;
      if (!settings.unitImage(unitImage, why)) return UnitImageFailed(index, entry, why, run);
      image = &unitImage;
      end.total = static_cast<long long>(unitImage.size());
    }
    const uint64_t startMs = m_port.NowMs();
    const dlcore::TransferEnd how = transfer.Run(
        m_port.Transfer(), image->data(), static_cast<int>(image->size()),
        [&](int bytes) {
          end.bytes += bytes;
          ++end.blocks;
          m_observer.OnProgress(index, end.bytes, end.total);
        });
    end.seconds = static_cast<double>(m_port.NowMs() - startMs) / 1000.0;
    end.targetLine = transfer.TargetText();
    end.retries = transfer.Retries();

    end.displayAnswered = m_answered;

    if (how == dlcore::TransferEnd::Stopped) {
      // On a line a stop before any display answered this run ends the series as it waited;
      // once one answered, the stop cancels its unit.
      if (m_steps.Settings().StopIsTheEnd() && !m_answered) return ItemStep::Dropped;
      end.result = "cancelled";
      end.exitCode = EXIT_CANCELLED;
      end.why = m_port.StopText() + " during " + Printable(entry.item.fileName);
      end.logMessage = kCancelledByUserText;
      Fail(EXIT_CANCELLED, end.why);
      if (run.why.empty()) run.why = end.why;
      m_observer.OnItemEnded(end);
      return ItemStep::Stopped;
    }

    const int jobError = dlcore::TransferErrorCode(how, end.targetLine);
    const int seriesCodeBefore = m_steps.ExitCode();
    const CItemVerdict verdict =
        m_steps.EndItem(how == dlcore::TransferEnd::Finished, jobError, end.targetLine);
    end.exitCode = verdict.exitCode;
    if (verdict.exitCode == EXIT_OK) {
      end.result = "success";
      m_observer.OnItemEnded(end);
      return ItemStep::Next;
    }
    std::string ownText;
    if (verdict.ownText) {
      if (jobError == DJE_PORT_FAILED) {
        ownText = LostPortText(dlcore::PortFailedText(m_port.Name()), m_port.FailureDetail());
      } else {
        ownText = dlcore::NoAnswerText(transfer.NoAnswerSeconds());
      }
    }
    end.result = "failed";
    end.why = ItemFailureWhy(jobError, verdict.exitCode, Printable(ownText), end.targetLine);
    end.logMessage =
        BoxLine("Error", RunErrorText(ownText, end.targetLine, entry.item.fileName));
    if (seriesCodeBefore == 0) m_why = end.why;
    if (run.why.empty()) run.why = end.why;
    m_observer.OnItemEnded(end);
    return ItemStep::Next;  // NextItem says whether the run goes on
  }

  // This run's unit data could not be made (a value too long for its field, a pool value
  // missing): the item fails as a firmware file that cannot be read would, nothing is sent.
  ItemStep UnitImageFailed(size_t index, const CKitItem& entry, const std::string& why,
                           CRunEnd& run) {
    CItemEnd end;
    end.index = index;
    end.file = entry.item.fileName;
    end.total = static_cast<long long>(entry.image.size());
    end.displayAnswered = m_answered;
    end.result = "failed";
    end.exitCode = EXIT_FILE_FAILED;
    end.why = why;
    end.logMessage = BoxLine("Error", RunErrorText(why, "", entry.item.fileName));
    Fail(EXIT_FILE_FAILED, why);
    if (run.why.empty()) run.why = why;
    m_observer.OnItemEnded(end);
    return ItemStep::Next;
  }

  const CFlashKit& m_kit;
  CRunSteps m_steps;
  IRunPort& m_port;
  IRunObserver& m_observer;
  std::string m_why;  // the series' first failure in words
  bool m_answered = false;  // a display answered in the current run
};

}  // namespace

CSeriesOutcome RunSeries(const CFlashKit& kit, const CRunSeriesSettings& settings, IRunPort& port,
                         IRunObserver& observer) {
  return CSeries(kit, settings, port, observer).Run();
}
