// The run engine against a scripted target: for each scenario, what the observer hears in
// order, the records of items and runs, and the series' exit code.
#include "brennix/production/run_engine.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <numeric>
#include <string>
#include <vector>

#include "brennix/download/block.h"
#include "brennix/download/download_errors.h"
#include "brennix/production/tests/fake_run_port.h"
#include "brennix/production/exit_codes.h"

namespace {

using dlcore::test::CScriptedPort;
using namespace run_test;

// Everything the observer hears, one word line each.
class CEventLog : public IRunObserver {
 public:
  std::vector<std::string> events;
  std::vector<CItemEnd> items;
  std::vector<CRunEnd> runs;

  void OnRunStarted(int run) override { events.push_back("run " + std::to_string(run)); }
  void OnItemStarted(size_t index, const CKitItem&) override {
    events.push_back("item " + std::to_string(index));
  }
  void OnDisplayAnswered(size_t index) override {
    events.push_back("answered " + std::to_string(index));
  }
  void OnProgress(size_t, long long sent, long long total) override {
    if (sent == total) events.push_back("all sent");
  }
  void OnItemEnded(const CItemEnd& end) override {
    events.push_back("item " + std::to_string(end.index) + " " + end.result + " " +
                     std::to_string(end.exitCode));
    items.push_back(end);
  }
  void OnRunEnded(const CRunEnd& end) override {
    events.push_back("run " + std::to_string(end.run) + " " + end.result + " " +
                     std::to_string(end.exitCode));
    runs.push_back(end);
  }
  void OnWaitingForNext(int pauseMs) override {
    events.push_back("pause " + std::to_string(pauseMs));
  }
};

// Three files: a.hex, b.hex (which the list shows excluded: passed over) and c.hex, each 300
// image bytes (three 128-byte blocks).
CFlashKit ThreeItemKit() {
  CFlashKit kit;
  kit.valid = true;
  for (const char* name : {"a.hex", "b.hex", "c.hex"}) {
    CKitItem item;
    item.item.fileName = name;
    item.image.resize(300);
    std::iota(item.image.begin(), item.image.end(), uint8_t(1));
    kit.items.push_back(item);
  }
  kit.items[1].passedOver = true;
  return kit;
}


using Events = std::vector<std::string>;

Events operator+(Events a, const Events& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// What the observer hears of run n when both items it sends succeed.
Events GoodRun(int n) {
  const std::string run = "run " + std::to_string(n);
  return {run,      "item 0", "answered 0",       "all sent",         "item 0 success 0",
          "item 2", "all sent", "item 2 success 0", run + " success 0"};
}

Events Pause() { return {"pause 100"}; }

TEST(RunEngine, SkipRulesAndNothingToFlash) {
  CFlashKit kit = ThreeItemKit();
  EXPECT_EQ(NextRunItem(kit.items, 0), 0);
  EXPECT_EQ(NextRunItem(kit.items, 1), 2) << "an excluded or missing file is passed over";
  EXPECT_EQ(NextRunItem(kit.items, 3), -1);
  EXPECT_EQ(RunItemCount(kit), 2u);
  kit.items[0].check = "Unable to open a.hex.";
  kit.items[2].buildError = 4;
  EXPECT_EQ(RunItemCount(kit), 0u) << kNothingToFlashText;
}

TEST(RunEngine, ScenariosGiveTheirEventsRecordsAndExitCode) {
  struct Scenario {
    const char* what;
    CRunSeriesSettings settings;
    std::function<void(CFakeRunPort&)> setUp;
    std::vector<std::string> events;
    int exitCode;
    int runs;
    int failedRuns;
  };
  CRunSeriesSettings once;
  CRunSeriesSettings silent;
  silent.handshakeSeconds = 2;
  CRunSeriesSettings threeRuns;
  threeRuns.continuous = true;
  threeRuns.runs = 3;
  threeRuns.pauseMs = 100;
  // The window's continuous mode: no count, and its Cancel button always cancels.
  CRunSeriesSettings windowEndless = threeRuns;
  windowEndless.runs = 0;
  // The command line's: a stop while it waits for a display is the end of the line's day.
  CRunSeriesSettings lineEndless = windowEndless;
  lineEndless.stopEndsEndlessSeries = true;

  const Scenario scenarios[] = {
      {"all pass", once, [](CFakeRunPort& p) { p.line.target = Accepting("Flash success\r"); },
       GoodRun(1),
       EXIT_OK, 1, 0},
      {"the first item fails, the run goes on", once,
       [](CFakeRunPort& p) {
         int images = 0;
         p.line.target = [images](const std::vector<uint8_t>& w) mutable {
           if (!IsEot(w)) return kAck;
           return kAck + (++images == 1 ? "Flash failed\r" : "Flash success\r") + "C";
         };
       },
       {"run 1", "item 0", "answered 0", "all sent", "item 0 failed -1", "item 2", "all sent",
        "item 2 success 0", "run 1 failed -1"},
       EXIT_TARGET_REFUSED, 1, 1},
      {"a NAK storm that recovers", once,
       [](CFakeRunPort& p) {
         int naks = 0;
         p.line.target = [naks](const std::vector<uint8_t>& w) mutable {
           if (IsBlock(w) && naks < 4) {
             ++naks;
             return kNak;
           }
           return IsEot(w) ? kAck + "Flash success\rC" : kAck;
         };
       },
       GoodRun(1),
       EXIT_OK, 1, 0},
      {"a silent target with a limit", silent, [](CFakeRunPort& p) { p.handshake = false; },
       {"run 1", "item 0", "item 0 failed 8", "run 1 failed 8"}, EXIT_NO_ANSWER, 1, 1},
      {"the port lost mid-image", once,
       [](CFakeRunPort& p) {
         int blocks = 0;
         CScriptedPort* line = &p.line;
         p.line.target = [blocks, line](const std::vector<uint8_t>& w) mutable {
           if (IsBlock(w) && ++blocks == 2) {
             line->failed = true;
             return std::string();
           }
           return IsEot(w) ? kAck + "Flash success\rC" : kAck;
         };
       },
       {"run 1", "item 0", "answered 0", "item 0 failed 9", "run 1 failed 9"}, EXIT_PORT_LOST, 1,
       1},
      {"a cancel mid-item", once,
       [](CFakeRunPort& p) {
         int blocks = 0;
         CScriptedPort* line = &p.line;
         p.line.target = [blocks, line](const std::vector<uint8_t>& w) mutable {
           if (IsBlock(w) && ++blocks == 2) {
             line->stop = true;
             return std::string();
           }
           return IsEot(w) ? kAck + "Flash success\rC" : kAck;
         };
       },
       {"run 1", "item 0", "answered 0", "item 0 cancelled 7", "run 1 cancelled 7"}, EXIT_CANCELLED,
       1, 1},
      {"a stop in the pause of a counted series", threeRuns,
       [](CFakeRunPort& p) {
         p.line.target = Accepting("Flash success\r");
         p.stopInPause = true;
       },
       GoodRun(1) + Pause(),
       EXIT_CANCELLED, 1, 0},
      {"a stop in the pause of the window's endless series cancels it", windowEndless,
       [](CFakeRunPort& p) {
         p.line.target = Accepting("Flash success\r");
         p.stopInPause = true;
       },
       GoodRun(1) + Pause(),
       EXIT_CANCELLED, 1, 0},
      {"a stop in the pause of the line's endless series is its end", lineEndless,
       [](CFakeRunPort& p) {
         p.line.target = Accepting("Flash success\r");
         p.stopInPause = true;
       },
       GoodRun(1) + Pause(),
       EXIT_OK, 1, 0},
      {"continuous runs with a count", threeRuns,
       [](CFakeRunPort& p) { p.line.target = Accepting("Flash success\r"); },
       GoodRun(1) + Pause() + GoodRun(2) + Pause() + GoodRun(3),
       EXIT_OK, 3, 0},
      {"the port cannot be opened", threeRuns, [](CFakeRunPort& p) { p.opens = false; },
       {"run 1", "run 1 failed 4"}, EXIT_PORT_FAILED, 1, 1},
      {"the line waits for a display that never comes, then a stop: no run", lineEndless,
       [](CFakeRunPort& p) {
         p.handshake = false;
         p.stopAfterOpen = true;
       },
       {"run 1", "item 0"}, EXIT_OK, 0, 0},
  };
  const CFlashKit kit = ThreeItemKit();
  for (const Scenario& s : scenarios) {
    SCOPED_TRACE(s.what);
    CFakeRunPort port;
    s.setUp(port);
    CEventLog log;
    const CSeriesOutcome outcome = RunSeries(kit, s.settings, port, log);
    EXPECT_EQ(log.events, s.events);
    EXPECT_EQ(outcome.exitCode, s.exitCode) << outcome.why;
    EXPECT_EQ(outcome.runs, s.runs);
    EXPECT_EQ(outcome.failedRuns, s.failedRuns);
    // The series' why is its first failure's, as its first failed item or run says it.
    if (s.exitCode != EXIT_OK && !log.items.empty() && log.items.back().exitCode != 0) {
      EXPECT_EQ(outcome.why, log.items.back().why);
    }
    for (const CItemEnd& item : log.items) {
      EXPECT_EQ(item.total, 300);
      if (std::string(item.result) == "success") {
        EXPECT_EQ(item.bytes, 300);
        EXPECT_EQ(item.blocks, 3);
        EXPECT_EQ(item.targetLine, "Flash success");
        EXPECT_EQ(item.logMessage, "");
      } else {
        EXPECT_FALSE(item.why.empty());
        EXPECT_FALSE(item.logMessage.empty());
      }
    }
    for (const CRunEnd& run : log.runs) {
      EXPECT_EQ(std::string(run.result) == "success", run.exitCode == EXIT_OK);
    }
  }
}

// A display that answered is a unit whatever stops it: a stop between its handshake and the
// ACK of block 1 cancels the run (the display gets its CAN) instead of dropping it, on the line
// as in the window; a stop while the port still waits is the line's end and no run.
TEST(RunEngine, AStopAfterTheHandshakeBeforeBlockOneCancelsTheRun) {
  CRunSeriesSettings lineEndless;
  lineEndless.continuous = true;
  lineEndless.pauseMs = 100;
  lineEndless.stopEndsEndlessSeries = true;
  CRunSeriesSettings windowEndless = lineEndless;
  windowEndless.stopEndsEndlessSeries = false;
  struct Case {
    const char* what;
    CRunSeriesSettings settings;
  };
  const Case cases[] = {{"the line", lineEndless}, {"the window", windowEndless}};
  const CFlashKit kit = ThreeItemKit();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    CFakeRunPort port;
    CScriptedPort* line = &port.line;
    // The stop comes while block 1 waits for its ACK, which never comes.
    port.line.target = [line](const std::vector<uint8_t>& w) {
      if (IsBlock(w)) line->stop = true;
      return std::string();
    };
    CEventLog log;
    const CSeriesOutcome outcome = RunSeries(kit, c.settings, port, log);
    EXPECT_EQ(log.events, (Events{"run 1", "item 0", "answered 0", "item 0 cancelled 7",
                                  "run 1 cancelled 7"}));
    EXPECT_EQ(outcome.exitCode, EXIT_CANCELLED);
    EXPECT_EQ(outcome.runs, 1);
    ASSERT_EQ(log.runs.size(), 1u);
    EXPECT_TRUE(log.runs[0].displayAnswered);
    ASSERT_EQ(log.items.size(), 1u);
    EXPECT_TRUE(log.items[0].displayAnswered);
    EXPECT_EQ(log.items[0].blocks, 0);
    EXPECT_EQ(log.items[0].why, "stopped by the test during a.hex");
    ASSERT_FALSE(port.line.writes.empty());
    EXPECT_EQ(port.line.writes.back(), std::vector<uint8_t>{dlcore::BT_CAN});
    EXPECT_EQ(port.closedAfterStop, 1) << "the port stays up for the CAN";
  }
}

// The line station's silence limit: a display that answered and then says nothing for the limit
// fails its unit with 8 wherever it fell silent; the same display without the limit fails by the
// protocol's own tries and waits.
TEST(RunEngine, TheSilenceLimitEndsADisplayThatWentSilentWithNoAnswer) {
  enum class Silent { FromBlock2, AfterEot, BeforeNextHandshake };
  struct Case {
    const char* what;
    Silent from;
    int silenceSeconds;
    int exitCode;
    std::vector<std::string> events;
  };
  const Case cases[] = {
      {"silent from block 2", Silent::FromBlock2, 2, EXIT_NO_ANSWER,
       {"run 1", "item 0", "answered 0", "item 0 failed 8", "run 1 failed 8"}},
      {"silent from block 2 without the limit", Silent::FromBlock2, -1, EXIT_TRANSFER_FAILED,
       {"run 1", "item 0", "answered 0", "item 0 failed 6", "run 1 failed 6"}},
      {"no result line", Silent::AfterEot, 2, EXIT_NO_ANSWER,
       {"run 1", "item 0", "answered 0", "all sent", "item 0 failed 8", "run 1 failed 8"}},
      {"no result line without the limit", Silent::AfterEot, -1, EXIT_TRANSFER_FAILED,
       {"run 1", "item 0", "answered 0", "all sent", "item 0 failed 6", "run 1 failed 6"}},
      {"no handshake for the next item", Silent::BeforeNextHandshake, 2, EXIT_NO_ANSWER,
       {"run 1", "item 0", "answered 0", "all sent", "item 0 success 0", "item 2",
        "item 2 failed 8", "run 1 failed 8"}},
  };
  // Without the limit a display that went silent is never asked for its next item (its
  // handshake has no limit): the first cases send one item.
  CFlashKit oneItem = ThreeItemKit();
  oneItem.items[2].passedOver = true;
  const CFlashKit twoItems = ThreeItemKit();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const CFlashKit& kit = c.from == Silent::BeforeNextHandshake ? twoItems : oneItem;
    CFakeRunPort port;
    int blocks = 0;
    port.line.target = [&blocks, &c](const std::vector<uint8_t>& w) -> std::string {
      if (IsBlock(w)) return ++blocks >= 2 && c.from == Silent::FromBlock2 ? "" : kAck;
      if (!IsEot(w)) return "";
      if (c.from == Silent::AfterEot) return kAck;
      return kAck + "Flash success\r";  // and never asks for the next item
    };
    CRunSeriesSettings settings;
    settings.silenceSeconds = c.silenceSeconds;
    CEventLog log;
    const CSeriesOutcome outcome = RunSeries(kit, settings, port, log);
    EXPECT_EQ(log.events, c.events);
    EXPECT_EQ(outcome.exitCode, c.exitCode) << outcome.why;
    if (c.exitCode == EXIT_NO_ANSWER) {
      EXPECT_NE(outcome.why.find("did not answer within 2 s"), std::string::npos) << outcome.why;
    }
  }
}

// What the records say of each failure: the program's own words for a lost port and a silent
// target, the target's for a refusal, and retries counted.
TEST(RunEngine, FailureRecordsSayWhyAndWhatToDo) {
  const CFlashKit kit = ThreeItemKit();
  {
    CFakeRunPort port;
    port.handshake = false;
    CRunSeriesSettings settings;
    settings.handshakeSeconds = 2;
    CEventLog log;
    RunSeries(kit, settings, port, log);
    ASSERT_EQ(log.items.size(), 1u);
    EXPECT_NE(log.items[0].why.find("check that the display is switched on"), std::string::npos)
        << log.items[0].why;
  }
  {
    CFakeRunPort port;
    int blocks = 0;
    CScriptedPort* line = &port.line;
    port.line.target = [&blocks, line](const std::vector<uint8_t>& w) {
      if (IsBlock(w) && ++blocks == 2) line->failed = true;
      return IsEot(w) ? kAck + "x\r" : (blocks == 2 ? std::string() : kAck);
    };
    CEventLog log;
    RunSeries(kit, CRunSeriesSettings{}, port, log);
    ASSERT_EQ(log.items.size(), 1u);
    EXPECT_NE(log.items[0].why.find("/dev/fake"), std::string::npos) << log.items[0].why;
    EXPECT_NE(log.items[0].why.find("read: errno 5"), std::string::npos) << log.items[0].why;
    EXPECT_EQ(log.items[0].bytes, 128) << "the first block was acknowledged";
  }
  {
    CFakeRunPort port;
    int naks = 0;
    port.line.target = [&naks](const std::vector<uint8_t>& w) {
      if (IsBlock(w) && naks < 2) {
        ++naks;
        return kNak;
      }
      return IsEot(w) ? kAck + "Flash failed: bad CRC\rC" : kAck;
    };
    CEventLog log;
    const CSeriesOutcome outcome = RunSeries(kit, CRunSeriesSettings{}, port, log);
    ASSERT_EQ(log.items.size(), 2u);
    EXPECT_EQ(log.items[0].retries, 2);
    EXPECT_EQ(log.items[0].why, "the target reported \"Flash failed: bad CRC\"");
    EXPECT_EQ(outcome.exitCode, EXIT_TARGET_REFUSED);
    EXPECT_EQ(port.opened, 1);
  }
}

// The unit data item (the kit's last) sends the image the series' hook makes for this run,
// asked after the display answered; a hook that cannot make one fails that item alone, with
// EXIT_FILE_FAILED and its words, and nothing of it is sent. Without a hook the item's own
// image (the block of fill bytes) goes.
TEST(RunEngine, TheUnitDataItemSendsThisRunsImageFromTheHook) {
  enum class Hook { None, Gives, Refuses };
  struct Case {
    const char* what;
    Hook hook;
    Events events;
    int exitCode;
    uint8_t sentByte;  // what every data byte of the unit item's block carries
  };
  const Case cases[] = {
      {"the hook gives the run's image", Hook::Gives,
       {"run 1", "item 0", "answered 0", "all sent", "item 0 success 0", "item 2", "all sent",
        "item 2 success 0", "item 3", "hook after answered", "all sent", "item 3 success 0",
        "run 1 success 0"},
       EXIT_OK, 0x5A},
      {"the hook cannot make it", Hook::Refuses,
       {"run 1", "item 0", "answered 0", "all sent", "item 0 success 0", "item 2", "all sent",
        "item 2 success 0", "item 3", "hook after answered", "item 3 failed 5", "run 1 failed 5"},
       EXIT_FILE_FAILED, 0},
      {"no hook: the fill block", Hook::None,
       {"run 1", "item 0", "answered 0", "all sent", "item 0 success 0", "item 2", "all sent",
        "item 2 success 0", "item 3", "all sent", "item 3 success 0", "run 1 success 0"},
       EXIT_OK, 0xFF},
  };
  CFlashKit kit = ThreeItemKit();
  CKitItem unit;
  unit.item.fileName = "unit data";
  unit.image.assign(128, 0xFF);
  unit.unitData = true;
  kit.items.push_back(unit);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    CFakeRunPort port;
    port.line.target = Accepting("Flash success\r");
    CEventLog log;
    CRunSeriesSettings settings;
    if (c.hook != Hook::None) {
      settings.unitImage = [&c, &log](std::vector<uint8_t>& image, std::string& why) {
        const bool answered = std::find(log.events.begin(), log.events.end(), "answered 0") !=
                              log.events.end();
        log.events.push_back(answered ? "hook after answered" : "hook before answered");
        if (c.hook == Hook::Refuses) {
          why = "unit data: serial: \"KVT1234567890\" is longer than its 12 bytes";
          return false;
        }
        image.assign(256, c.sentByte);
        return true;
      };
    }
    const size_t blocksBefore = 6;  // items 0 and 2: three blocks each
    const CSeriesOutcome outcome = RunSeries(kit, settings, port, log);
    EXPECT_EQ(log.events, c.events);
    EXPECT_EQ(outcome.exitCode, c.exitCode) << outcome.why;
    ASSERT_EQ(log.items.size(), 3u);
    const CItemEnd& item = log.items[2];
    std::vector<std::vector<uint8_t>> blocks;
    for (const auto& w : port.line.writes) {
      if (IsBlock(w)) blocks.push_back(w);
    }
    if (c.hook == Hook::Refuses) {
      EXPECT_EQ(item.why, "unit data: serial: \"KVT1234567890\" is longer than its 12 bytes");
      EXPECT_EQ(outcome.why, item.why);
      EXPECT_EQ(item.bytes, 0);
      EXPECT_FALSE(item.logMessage.empty());
      EXPECT_EQ(blocks.size(), blocksBefore) << "nothing of the unit item is sent";
      continue;
    }
    const size_t unitBlocks = c.hook == Hook::Gives ? 2 : 1;
    EXPECT_EQ(item.total, static_cast<long long>(unitBlocks * 128));
    EXPECT_EQ(item.bytes, item.total);
    ASSERT_EQ(blocks.size(), blocksBefore + unitBlocks);
    for (size_t b = blocksBefore; b < blocks.size(); ++b) {
      EXPECT_EQ(blocks[b][3], c.sentByte);
      EXPECT_EQ(blocks[b][3 + 127], c.sentByte);
    }
  }
}

}  // namespace

namespace {

// One item's end as the window's handlers tell the steps: pass, a refused image, a transfer
// that failed without a line.
enum class ItemIs { Passed, Refused, Broken };

void EndOneItem(CRunSteps& steps, ItemIs how) {
  steps.NextItem();
  steps.EndItem(how != ItemIs::Broken, how == ItemIs::Broken ? DJE_DOWNLOAD : DJE_NONE,
                how == ItemIs::Refused ? "Flash failed" : "Flash success");
}

}  // namespace

// The window's completion box: a run counts as done well without a failure of its own, without
// a Verify failure on its last item, and only while no target has refused an image since the
// program started.
TEST(RunSteps, TheWindowsRunSucceedsOnlyWithoutAnyFailureOrEarlierRefusal) {
  struct Case {
    const char* what;
    std::vector<std::vector<ItemIs>> runs;  // the runs before and the last one, item by item
    bool verifyFailed;
    bool succeeded;
  };
  const Case cases[] = {
      {"one run that passes", {{ItemIs::Passed, ItemIs::Passed}}, false, true},
      {"the last item failed in Verify mode", {{ItemIs::Passed, ItemIs::Passed}}, true, false},
      {"an item of the run refused", {{ItemIs::Refused, ItemIs::Passed}}, false, false},
      {"an item of the run broke", {{ItemIs::Passed, ItemIs::Broken}}, false, false},
      {"a run that passes after one that broke", {{ItemIs::Broken}, {ItemIs::Passed}}, false,
       true},
      {"a run that passes after one that was refused", {{ItemIs::Refused}, {ItemIs::Passed}},
       false, false},
  };
  const CFlashKit kit = ThreeItemKit();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    CRunSteps steps{CRunSeriesSettings{}};
    for (const auto& run : c.runs) {
      steps.BeginRun(kit.items);
      for (ItemIs how : run) EndOneItem(steps, how);
      steps.EndRun(false);
    }
    EXPECT_EQ(steps.RunSucceeded(c.verifyFailed), c.succeeded);
  }
}

// After a run, one rule says whether another follows and how long the pause before it is.
TEST(RunSteps, ThePauseBeforeTheNextRunComesWithTheDecision) {
  struct Case {
    const char* what;
    bool continuous;
    int pauseMs;
    int runs;
    bool stopped;
    int pause;  // -1: no run follows
  };
  const Case cases[] = {
      {"a single run", false, 500, 0, false, -1},
      {"continuous", true, 500, 0, false, 500},
      {"continuous, a negative reset time", true, -20, 0, false, 0},
      {"continuous, stopped", true, 500, 0, true, -1},
      {"continuous, its count reached", true, 500, 1, false, -1},
      {"continuous, its count not reached", true, 500, 2, false, 500},
  };
  const CFlashKit kit = ThreeItemKit();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    CRunSeriesSettings settings;
    settings.continuous = c.continuous;
    settings.pauseMs = c.pauseMs;
    settings.runs = c.runs;
    CRunSteps steps(settings);
    steps.BeginRun(kit.items);
    EndOneItem(steps, ItemIs::Passed);
    steps.EndRun(c.stopped);
    EXPECT_EQ(steps.PauseBeforeNextRun(c.stopped), c.pause);
    EXPECT_EQ(steps.AnotherRun(c.stopped), c.pause >= 0);
  }
}
