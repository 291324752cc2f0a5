// A head's runs become unit records: the run engine over a scripted display, the recorder as
// its observer handing its units to the records writer, the records read back from a real
// SQLite file once the writer has drained.
#include "brennix/station/unit_recorder.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <numeric>
#include <string>
#include <thread>
#include <vector>

#include "brennix/production/exit_codes.h"
#include "brennix/production/tests/fake_run_port.h"

namespace {

namespace fs = std::filesystem;
using namespace run_test;

// Two files, 300 image bytes each (three 128-byte blocks).
CFlashKit TwoFileKit() {
  CFlashKit kit;
  kit.valid = true;
  for (const char* name : {"Boot.hex", "Panel\\panel.hex"}) {
    CKitItem item;
    item.item.fileName = name;
    item.image.resize(300);
    std::iota(item.image.begin(), item.image.end(), uint8_t(1));
    kit.items.push_back(item);
  }
  return kit;
}

class UnitRecorderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    m_dir = fs::temp_directory_path() /
            ("brx-recorder-" + std::to_string(getpid()) + "-" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(m_dir);
    fs::create_directories(m_dir);
    std::string why;
    ASSERT_TRUE(m_store.Open((m_dir / "units.db").string(), why)) << why;
    m_writer = std::make_unique<CUnitWriter>(m_store, [this](const std::string& line) {
      std::lock_guard<std::mutex> guard(m_lock);
      m_errors.push_back(line);
    });
    m_writer->SetProblemListener([this](const std::string& problem) {
      std::lock_guard<std::mutex> guard(m_lock);
      m_errors.push_back(problem);
    });
    ASSERT_TRUE(m_writer->Start(why)) << why;
  }
  void TearDown() override {
    m_writer.reset();
    fs::remove_all(m_dir);
  }

  CUnitRecorder Recorder() {
    return CUnitRecorder({"line-3", 2, "/dev/fake", "/kits/KVT.inf", std::string(64, 'b'), "Flash"},
                         *m_writer);
  }

  // Everything handed is written (or said) once the writer has stopped.
  std::vector<CUnitRecord> Drained() {
    m_writer->Stop();
    return m_store.Units(10);
  }
  // The records once the writer has committed all it was handed, the writer going on.
  std::vector<CUnitRecord> Settled() {
    while (m_writer->Queued() > 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return m_store.Units(10);
  }

  fs::path m_dir;
  CUnitStore m_store;
  std::unique_ptr<CUnitWriter> m_writer;
  std::mutex m_lock;
  std::vector<std::string> m_errors;
};

// Display after display: passed, refused by its target, cut off mid-image by a stop.
TEST_F(UnitRecorderTest, EachDisplayBecomesOneClosedUnit) {
  const CFlashKit kit = TwoFileKit();
  CUnitRecorder recorder = Recorder();
  CFakeRunPort port;
  int images = 0;
  int thirdBlocks = 0;
  port.line.target = [&images, &thirdBlocks, &port](const std::vector<uint8_t>& w) {
    if (IsBlock(w) && images == 4 && ++thirdBlocks == 2) {  // the third: stopped mid-image
      port.line.stop = true;
      return std::string();
    }
    if (!IsEot(w)) return kAck;
    ++images;
    // The second display refuses its panel file, with markup in its words.
    return kAck + (images == 4 ? "Flash failed: <b>locked</b>\r" : "Flash success\r") + "C";
  };
  CRunSeriesSettings line;
  line.continuous = true;
  line.stopEndsEndlessSeries = true;
  recorder.SetNextSerial("SN-1");
  const CSeriesOutcome outcome = RunSeries(kit, line, port, recorder);
  EXPECT_EQ(outcome.runs, 3);
  const std::vector<CUnitRecord> units = Drained();
  EXPECT_TRUE(m_errors.empty()) << m_errors.front();

  ASSERT_EQ(units.size(), 3u);
  const CUnitRecord& first = units[2];
  const CUnitRecord& second = units[1];
  const CUnitRecord& third = units[0];
  EXPECT_EQ(first.result, std::optional<std::string>("passed"));
  EXPECT_EQ(first.exitCode, std::optional<int>(0));
  EXPECT_EQ(first.serial, std::optional<std::string>("SN-1")) << "the serial goes to one unit";
  EXPECT_FALSE(second.serial.has_value());
  EXPECT_EQ(first.bytes, 600);
  ASSERT_EQ(first.items.size(), 2u);
  EXPECT_EQ(first.items[1].file, "Panel\\panel.hex");
  EXPECT_EQ(first.items[1].targetLine, "Flash success");
  EXPECT_EQ(first.head, 2);
  EXPECT_EQ(first.station, "line-3");

  EXPECT_EQ(second.result, std::optional<std::string>("failed"));
  EXPECT_EQ(second.exitCode, std::optional<int>(EXIT_TARGET_REFUSED));
  EXPECT_EQ(second.message, "the target reported \"Flash failed: <b>locked</b>\"");
  ASSERT_EQ(second.items.size(), 2u);
  EXPECT_EQ(second.items[1].targetLine, "Flash failed: <b>locked</b>");

  EXPECT_EQ(third.result, std::optional<std::string>("cancelled"));
  EXPECT_EQ(third.exitCode, std::optional<int>(EXIT_CANCELLED));
  ASSERT_EQ(third.items.size(), 1u);
  EXPECT_EQ(third.items[0].bytes, 128) << "its first block was acknowledged";
  for (const CUnitRecord& unit : units) EXPECT_TRUE(unit.ended.has_value()) << unit.id;
}

TEST_F(UnitRecorderTest, AHeadStoppedWhileItWaitsForADisplayRecordsNothing) {
  const CFlashKit kit = TwoFileKit();
  CUnitRecorder recorder = Recorder();
  CFakeRunPort port;
  port.handshake = false;
  port.stopAfterOpen = true;
  CRunSeriesSettings line;
  line.continuous = true;
  line.stopEndsEndlessSeries = true;
  EXPECT_EQ(RunSeries(kit, line, port, recorder).exitCode, EXIT_OK);
  EXPECT_TRUE(Drained().empty());
  EXPECT_FALSE(recorder.OpenUnitId().has_value());
}

// An adapter pulled from a head that waits for a display: the port fails before any block, and
// no unit is recorded for a display that was never there.
TEST_F(UnitRecorderTest, APortLostBeforeAnyBlockIsNoUnit) {
  const CFlashKit kit = TwoFileKit();
  CUnitRecorder recorder = Recorder();
  CFakeRunPort port;
  port.handshake = false;
  port.line.failed = true;
  EXPECT_EQ(RunSeries(kit, CRunSeriesSettings(), port, recorder).exitCode, EXIT_PORT_LOST);
  EXPECT_TRUE(Drained().empty());
  EXPECT_TRUE(m_errors.empty());
}

// A display that answered is a unit from its handshake on: whatever ends it before its first
// block is acknowledged (a stop, its port lost) closes a unit with its code, and the unit was
// written before block 1 went out.
TEST_F(UnitRecorderTest, ADisplayThatAnsweredIsAUnitBeforeItsFirstBlock) {
  struct Case {
    const char* what;
    bool stop;  // else the port is lost
    const char* result;
    int exitCode;
  };
  const Case cases[] = {{"a stop", true, "cancelled", EXIT_CANCELLED},
                        {"the port lost", false, "failed", EXIT_PORT_LOST}};
  const CFlashKit kit = TwoFileKit();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const size_t before = Settled().size();
    CUnitRecorder recorder = Recorder();
    CFakeRunPort port;
    std::optional<std::string> openAtBlock1;
    port.line.target = [&](const std::vector<uint8_t>& w) {
      if (IsBlock(w) && !openAtBlock1) {
        openAtBlock1 = recorder.OpenUnitId().value_or("none");
        (c.stop ? port.line.stop : port.line.failed) = true;
        port.opens = false;  // an adapter pulled stays away: the series ends at its next open
      }
      return std::string();
    };
    CRunSeriesSettings line;
    line.continuous = true;
    line.stopEndsEndlessSeries = true;
    RunSeries(kit, line, port, recorder);
    const std::vector<CUnitRecord> units = Settled();
    ASSERT_EQ(units.size(), before + 1);
    EXPECT_EQ(openAtBlock1, std::optional<std::string>(units[0].id));
    EXPECT_EQ(units[0].result, std::optional<std::string>(c.result));
    EXPECT_EQ(units[0].exitCode, std::optional<int>(c.exitCode));
    EXPECT_EQ(units[0].bytes, 0);
  }
  EXPECT_TRUE(m_errors.empty());
}

}  // namespace
