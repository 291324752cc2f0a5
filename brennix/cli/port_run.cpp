#include "brennix/cli/port_run.h"

#include <map>

#include "brennix/cli/cli_text.h"
#include "brennix/link/posix/monotonic_ms.h"
#include "brennix/production/exit_codes.h"
#include "brennix/production/posix/posix_run_port.h"
#include "brennix/production/production_log.h"
#include "brennix/production/run_estimate.h"
#include "brennix/production/run_log_observer.h"

namespace {

// The device's own failure text begins with the device, which the lines name already.
std::string WithoutDevice(const std::string& shown, std::string why) {
  if (why.compare(0, shown.size() + 2, shown + ": ") == 0) why.erase(0, shown.size() + 2);
  return why;
}

CRunContext PortContext(const CGangContext& gang, const std::string& device) {
  CRunContext context;
  context.port = device;
  context.baudRate = gang.baudRate;
  context.description = gang.kit->path;
  context.mode = gang.mode;
  context.continuous = gang.series.continuous;
  return context;
}

// The port's production log lines; says once per process that the log cannot be written (the
// runs go on without it).
CRunLogSettings LogSettings(const CGangContext& gang) {
  CRunLogSettings settings;
  settings.logPath = gang.logPath;
  settings.failureNotice = gang.logFailure;
  CConsole* console = gang.console;
  settings.onLogFailure = [console](const std::string& path, const std::string& error) {
    console->Error("the production log cannot be written: " + Printable(path) + ": " + error +
                   "; the runs go on without it. Check the path and that the folder can be "
                   "written.");
  };
  return settings;
}

// One port's unit data: the values its current run holds and the block they made. The series'
// thread only (the engine asks for the image and reports the run's end on it).
struct CPortUnit {
  std::map<std::string, uint64_t> values;  // claimed, not yet given back
  std::string shown;                       // the block for the result line; "" before one
};

// The console's lines and progress; the production log's lines go through m_log.
class CCliObserver : public IRunObserver {
 public:
  CCliObserver(const CGangContext& gang, size_t index, const std::string& device,
               CPortUnit& unit)
      : m_gang(gang),
        m_index(index),
        m_shown(Printable(device)),
        m_unit(unit),
        m_log(PortContext(gang, device), LogSettings(gang), &MonotonicMs) {}

  void OnRunStarted(int run) override {
    m_unit.shown.clear();
    m_gang.console->Progress(m_index, m_shown + ": opening the port", true);
    m_log.OnRunStarted(run);
  }
  void OnItemStarted(size_t index, const CKitItem& item) override {
    m_file = Printable(item.item.fileName);
    m_rate.StartItem();
    m_lineBuilt = false;
    m_log.OnItemStarted(index, item);
    m_gang.console->Progress(m_index, m_shown + ": " + m_file + "  waiting for the target's handshake",
                             true);
  }
  // Called for every acknowledged block: with 128-byte blocks on 16 lines, formatting a line
  // that nothing shows (-q, no terminal) or that the next drawing replaces unseen was most of
  // the process's work per block. A port's line is built at most once per drawing period, and
  // for its last block.
  void OnProgress(size_t, long long sent, long long total) override {
    if (!m_gang.console->ShowsProgress()) return;
    const uint64_t nowMs = MonotonicMs();
    m_rate.Add(nowMs, sent);
    const bool last = sent >= total;
    if (!last && m_lineBuilt && nowMs - m_lineMs < CConsole::kRedrawMs) return;
    m_lineBuilt = true;
    m_lineMs = nowMs;
    m_gang.console->Progress(m_index,
                             ProgressLine(m_shown, m_file, sent, total, m_rate.BytesPerSecond()),
                             last);
  }
  void OnItemEnded(const CItemEnd& end) override {
    m_log.OnItemEnded(end);
    const std::string result = end.result;
    std::string line;
    if (result == "success") {
      line = SuccessLine(m_shown, m_file, end.bytes, end.seconds, Printable(end.targetLine));
    } else if (result == "cancelled") {
      line = CancelLine(m_shown, m_file, end.bytes, end.exitCode);
    } else {
      line = FailureLine(m_shown, m_file, end.why, end.exitCode);
    }
    // The unit data item's line says what this display got (or was to get).
    if (end.index < m_gang.kit->items.size() && m_gang.kit->items[end.index].unitData &&
        !m_unit.shown.empty()) {
      line += " " + m_unit.shown;
    }
    m_gang.console->Line(line);
  }
  void OnRunEnded(const CRunEnd& end) override {
    if (!m_unit.values.empty()) {
      // Only a passed display keeps its values; any other end gives them to the next run.
      const bool passed = std::string(end.result) == "success" && end.exitCode == 0;
      std::string why;
      if (!m_gang.unitData->Release(m_unit.values, passed, why)) {
        m_gang.console->Error(m_shown + ": the unit data's values could not be marked " +
                              (passed ? "spent" : "free") + " in the records: " +
                              Printable(why) + "; the next brennix flash on them frees them");
      }
      m_unit.values.clear();
    }
    if (end.portNotOpened) {
      m_gang.console->Line(FailureLine(m_shown, std::string(),
                                       WithoutDevice(m_shown, Printable(end.why)), end.exitCode));
    }
    m_log.OnRunEnded(end);
  }
  void OnWaitingForNext(int pauseMs) override {
    m_gang.console->Progress(m_index, m_shown + ": next display in " + std::to_string(pauseMs) +
                                          " ms",
                             true);
  }

 private:
  const CGangContext& m_gang;
  const size_t m_index;
  const std::string m_shown;
  CPortUnit& m_unit;
  CRunLogObserver m_log;
  std::string m_file;
  CRateMeter m_rate;
  bool m_lineBuilt = false;  // a progress line of the current item was built, at m_lineMs
  uint64_t m_lineMs = 0;
};

}  // namespace

void LogKitFailure(const CGangContext& gang, const std::string& device, int exitCode,
                   const std::string& why) {
  // The run line of a run that never opened its port, as the engine ends one.
  CRunLogObserver log(PortContext(gang, device), LogSettings(gang), &MonotonicMs);
  log.OnRunStarted(1);
  CRunEnd end;
  end.run = 1;
  end.result = "failed";
  end.exitCode = exitCode;
  end.logMessage = BoxLine("Error", why);
  end.portNotOpened = true;
  log.OnRunEnded(end);
}

CSeriesOutcome RunPort(const CGangContext& gang, size_t index, const std::string& device) {
  CPosixRunPort port(device, gang.baudRate, gang.stopFd, *gang.stopSignal);
  CPortUnit unit;
  CCliObserver observer(gang, index, device, unit);
  CRunSeriesSettings series = gang.series;
  if (gang.unitData) {
    const CKitItem* item = nullptr;
    for (const CKitItem& entry : gang.kit->items) {
      if (entry.unitData) item = &entry;
    }
    CFlashUnitData* data = gang.unitData;
    const int head = static_cast<int>(index) + 1;
    series.unitImage = [data, item, head, &unit](std::vector<uint8_t>& image, std::string& why) {
      if (!item) {
        why = "the kit has no unit data item";
        return false;
      }
      CUnitDataBlock block;
      if (!data->Make(*item, head, unit.values, block, image, why)) return false;
      unit.shown = data->Shown(block);
      return true;
    };
  }
  CSeriesOutcome outcome = RunSeries(*gang.kit, series, port, observer);
  const std::string shown = Printable(device);
  outcome.why = WithoutDevice(shown, Printable(outcome.why));
  gang.console->Progress(index, shown + ": " + (outcome.exitCode == 0 ? "done" : "stopped"), true);
  return outcome;
}
