// The production log's lines of a series as CRunLogObserver writes them from the run engine's
// events: which runs get lines (every run for the command line, units only for the station),
// and that a run line carries the engine's exit code.
#include "brennix/production/run_log_observer.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <numeric>
#include <string>
#include <vector>

#include "brennix/production/csv_text.h"
#include "brennix/production/exit_codes.h"
#include "brennix/production/tests/fake_run_port.h"

namespace {

namespace fs = std::filesystem;
using namespace run_test;

// Columns of a log line that these cases check.
constexpr size_t kRecord = 1;
constexpr size_t kFile = 5;
constexpr size_t kResult = 12;
// Item lines leave the exit-code column empty; the run line holds the run's code as decimal text,
// compared against the strings built from the exit-code constants below.
constexpr size_t kExitCode = 14;

// Hands every event to the log observer and keeps the engine's run ends beside it.
class CTee : public IRunObserver {
 public:
  // Keeps a reference, so the log observer must outlive the tee; in the test the observer is
  // declared first and so is destroyed after it.
  explicit CTee(IRunObserver& log) : m_log(log) {}
  // Every run end the engine reported, in order, so a case can compare the log's last run line
  // with the code the engine itself gave.
  std::vector<CRunEnd> runs;

  void OnRunStarted(int run) override { m_log.OnRunStarted(run); }
  void OnItemStarted(size_t index, const CKitItem& item) override {
    m_log.OnItemStarted(index, item);
  }
  void OnDisplayAnswered(size_t index) override { m_log.OnDisplayAnswered(index); }
  void OnItemEnded(const CItemEnd& end) override { m_log.OnItemEnded(end); }
  // The end is recorded before it is forwarded, so the list is filled even in cases where the log
  // writes no line.
  void OnRunEnded(const CRunEnd& end) override {
    runs.push_back(end);
    m_log.OnRunEnded(end);
  }

 private:
  IRunObserver& m_log;
};

// Two files, a.hex and b.hex, of 300 image bytes each.
CFlashKit TwoItemKit() {
  CFlashKit kit;
  kit.valid = true;
  kit.path = "kit/KVT.inf";
  for (const char* name : {"a.hex", "b.hex"}) {
    CKitItem item;
    item.item.fileName = name;
    item.image.resize(300);
    // Each image counts up from 1 and wraps at 256: bytes 0-254 hold 1-255, byte 255 holds 0, and
    // byte 299 holds 44.
    std::iota(item.image.begin(), item.image.end(), uint8_t(1));
    kit.items.push_back(item);
  }
  return kit;
}

// The log's lines after its header, split into fields; none when the file was never written.
std::vector<std::vector<std::string>> LogLines(const std::string& path) {
  std::vector<std::vector<std::string>> lines;
  // Opened in binary mode so a trailing '\r' stays on each line and is stripped below; a file that
  // does not exist fails to open, the loop never runs, and the result is empty.
  std::ifstream in(path, std::ios::binary);
  std::string line;
  bool header = true;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    // The first line is skipped whatever it holds.
    if (header) {
      header = false;
      continue;
    }
    std::vector<std::string> fields;
    std::string why;
    EXPECT_TRUE(CsvSplitLine(line, fields, why)) << why << ": " << line;
    EXPECT_EQ(fields.size(), 16u) << line;
    // A line with the wrong field count is reported above and dropped, so the size check in the
    // test fails instead of the test indexing past the fields.
    if (fields.size() == 16u) lines.push_back(fields);
  }
  return lines;
}

class RunLogObserverTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The folder is named by process id and test name, so concurrent test processes and the two
    // tests here never share it; removing it first clears what an interrupted earlier run left
    // behind.
    m_dir = fs::temp_directory_path() /
            ("brx_run_log_" + std::to_string(::getpid()) + "_" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(m_dir);
    fs::create_directories(m_dir);
  }
  void TearDown() override { fs::remove_all(m_dir); }
  fs::path m_dir;
};

CRunContext Context() {
  CRunContext context;
  context.port = "/dev/fake";
  context.baudRate = 115200;
  context.description = "kit/KVT.inf";
  context.mode = "Flash";
  return context;
}

TEST_F(RunLogObserverTest, LinesOfEachRunAsTheSettingSaysWithTheEnginesCode) {
  struct Line {
    std::string record, file, result, exitCode;
  };
  struct Case {
    const char* what;
    bool onlyUnits;
    CRunSeriesSettings series;
    std::function<void(CFakeRunPort&)> setUp;
    std::vector<Line> lines;
  };
  CRunSeriesSettings once;
  CRunSeriesSettings silent;
  silent.handshakeSeconds = 2;
  CRunSeriesSettings lineEndless;
  lineEndless.continuous = true;
  lineEndless.stopEndsEndlessSeries = true;
  // The target acknowledges every write; at the end of each image it also sends a result line,
  // "Flash failed" for the first image and "Flash success" for the later ones. The count is
  // captured by value in a mutable lambda, so it lives inside the port's copy of the target.
  const auto refusesTheFirst = [](CFakeRunPort& p) {
    int images = 0;
    p.line.target = [images](const std::vector<uint8_t>& w) mutable {
      if (!IsEot(w)) return kAck;
      return kAck + (++images == 1 ? "Flash failed\r" : "Flash success\r") + "C";
    };
  };
  const auto cancelsInBlock2 = [](CFakeRunPort& p) {
    int blocks = 0;
    CScriptedPort* line = &p.line;
    // The lambda is stored inside the line it must stop, so it reaches that line through a
    // pointer; on the second data block it raises the stop flag and answers nothing.
    p.line.target = [blocks, line](const std::vector<uint8_t>& w) mutable {
      if (IsBlock(w) && ++blocks == 2) {
        line->stop = true;
        return std::string();
      }
      return IsEot(w) ? kAck + "Flash success\rC" : kAck;
    };
  };
  const std::string refused = std::to_string(EXIT_TARGET_REFUSED);
  const std::string noAnswer = std::to_string(EXIT_NO_ANSWER);
  const std::string cancelled = std::to_string(EXIT_CANCELLED);
  const std::string portFailed = std::to_string(EXIT_PORT_FAILED);
  // A true second value stands for the station, which logs only unit runs; false stands for the
  // command line, which logs every run.
  const Case cases[] = {
      {"a unit that passes", true, once,
       [](CFakeRunPort& p) { p.line.target = Accepting("Flash success\r"); },
       {{"item", "a.hex", "success", ""}, {"item", "b.hex", "success", ""},
        {"run", "", "success", "0"}}},
      {"a unit whose first item is refused: the run takes the engine's code", true, once,
       refusesTheFirst,
       {{"item", "a.hex", "failed", ""}, {"item", "b.hex", "success", ""},
        {"run", "", "failed", refused}}},
      {"the same run on the command line", false, once, refusesTheFirst,
       {{"item", "a.hex", "failed", ""}, {"item", "b.hex", "success", ""},
        {"run", "", "failed", refused}}},
      {"a unit cancelled mid-item", true, once, cancelsInBlock2,
       {{"item", "a.hex", "cancelled", ""}, {"run", "", "cancelled", cancelled}}},
      {"a station's head whose display never answers writes nothing", true, silent,
       [](CFakeRunPort& p) { p.handshake = false; }, {}},
      {"the command line writes that run", false, silent,
       [](CFakeRunPort& p) { p.handshake = false; },
       {{"item", "a.hex", "failed", ""}, {"run", "", "failed", noAnswer}}},
      {"a head whose port cannot be opened writes nothing", true, once,
       [](CFakeRunPort& p) { p.opens = false; }, {}},
      {"the command line writes the run that could not open its port", false, once,
       [](CFakeRunPort& p) { p.opens = false; }, {{"run", "", "failed", portFailed}}},
      {"a head stopped while it waits for a display writes nothing", true, lineEndless,
       [](CFakeRunPort& p) {
         p.handshake = false;
         p.stopAfterOpen = true;
       },
       {}},
  };
  const CFlashKit kit = TwoItemKit();
  int number = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case writes its own numbered log so no case reads another's lines.
    const std::string path = (m_dir / ("log" + std::to_string(++number) + ".csv")).string();
    CRunLogSettings settings;
    settings.logPath = path;
    settings.onlyUnits = c.onlyUnits;
    uint64_t clock = 0;
    // The clock starts at 10 and moves on 10 per reading, so no two timestamps are equal; it is
    // captured by reference and lives as long as the observer.
    CRunLogObserver log(Context(), settings, [&clock] { return clock += 10; });
    CTee tee(log);
    CFakeRunPort port;
    c.setUp(port);
    RunSeries(kit, c.series, port, tee);

    const auto lines = LogLines(path);
    // On a count mismatch this assertion ends the whole test, so the remaining cases do not run.
    ASSERT_EQ(lines.size(), c.lines.size());
    for (size_t i = 0; i < lines.size(); ++i) {
      SCOPED_TRACE("line " + std::to_string(i + 1));
      EXPECT_EQ(lines[i][kRecord], c.lines[i].record);
      EXPECT_EQ(lines[i][kFile], c.lines[i].file);
      EXPECT_EQ(lines[i][kResult], c.lines[i].result);
      EXPECT_EQ(lines[i][kExitCode], c.lines[i].exitCode);
    }
    // A run line says the code the engine gave its run's end.
    if (!c.lines.empty()) {
      ASSERT_FALSE(tee.runs.empty());
      EXPECT_EQ(lines.back()[kExitCode], std::to_string(tee.runs.back().exitCode));
    }
  }
}

TEST_F(RunLogObserverTest, ALogThatCannotBeWrittenIsReportedOnceForThePortsThatShareIt) {
  CLogFailureNotice notice;
  std::vector<std::string> reports;
  CRunLogSettings settings;
  // The folder does not exist, so every write to the log fails.
  settings.logPath = (m_dir / "no such folder" / "log.csv").string();
  settings.failureNotice = &notice;
  settings.onLogFailure = [&reports](const std::string& path, const std::string& error) {
    reports.push_back(path + ": " + error);
  };
  const CFlashKit kit = TwoItemKit();
  // Two observers in turn stand for two ports that share one settings object and so one failure
  // notice; only the first failure reaches the callback.
  for (int portNumber = 0; portNumber < 2; ++portNumber) {
    CRunLogObserver log(Context(), settings, [] { return uint64_t(0); });
    CFakeRunPort port;
    port.line.target = Accepting("Flash success\r");
    RunSeries(kit, CRunSeriesSettings{}, port, log);
  }
  ASSERT_EQ(reports.size(), 1u);
  // rfind from position 0 checks that the report starts with the path followed by ": ".
  EXPECT_EQ(reports[0].rfind(settings.logPath + ": ", 0), 0u) << reports[0];
}

}  // namespace
