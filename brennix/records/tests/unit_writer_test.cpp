// The records writer against a real SQLite file whose write lock another connection holds (BEGIN
// IMMEDIATE) for longer than the writer's busy wait: the heads' calls return while it is held,
// nothing handed is lost, the order is kept, the refusal is said and taken back; what can never
// be written, or is still refused at the stop, comes out as JSON lines. The writer's waits run on
// a test-only scale (milliseconds instead of seconds); the test waits on states, never on time.
#include "brennix/records/unit_writer.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "brennix/records/pool_store.h"

namespace {

namespace fs = std::filesystem;

// Only a guard against a writer that never gets there: each wait ends as soon as its state holds.
constexpr auto kGuard = std::chrono::seconds(60);

CUnitWriterOptions TestScale() {
  CUnitWriterOptions options;
  options.busyWaitMs = 20;
  options.firstRetryMs = 5;
  options.longestRetryMs = 40;
  options.refusedMs = 200;
  options.drainMs = 200;
  return options;
}

class UnitWriterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    m_dir = fs::temp_directory_path() /
            ("brx-writer-" + std::to_string(getpid()) + "-" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(m_dir);
    fs::create_directories(m_dir);
    m_path = (m_dir / "units.db").string();
    std::string why;
    ASSERT_TRUE(m_store.Open(m_path, why)) << why;
    ASSERT_TRUE(m_holder.Open(m_path, why)) << why;
  }
  void TearDown() override { fs::remove_all(m_dir); }

  // The writer with listeners that note what it says, under m_lock.
  std::unique_ptr<CUnitWriter> Writer(CUnitWriterOptions options = TestScale()) {
    auto writer = std::make_unique<CUnitWriter>(m_store, [this](const std::string& line) {
      std::lock_guard<std::mutex> guard(m_lock);
      m_lines.push_back(line);
      m_changed.notify_all();
    }, options);
    writer->SetUnitListener([this](const CUnitRecord& unit) {
      std::lock_guard<std::mutex> guard(m_lock);
      m_committed.push_back(unit);
      m_changed.notify_all();
    });
    writer->SetRefusalListener([this](bool refused, const std::string& why) {
      std::lock_guard<std::mutex> guard(m_lock);
      m_refusals.emplace_back(refused, why);
      m_changed.notify_all();
    });
    return writer;
  }

  template <typename Check>
  bool WaitFor(Check check) {
    std::unique_lock<std::mutex> lock(m_lock);
    return m_changed.wait_for(lock, kGuard, check);
  }

  // The lock another program (an import, a report's writer) holds on the file.
  void HoldWriteLock() {
    std::string why;
    ASSERT_TRUE(m_holder.Exec("BEGIN IMMEDIATE", why)) << why;
  }
  void ReleaseWriteLock() {
    std::string why;
    ASSERT_TRUE(m_holder.Exec("COMMIT", why)) << why;
  }

  static CUnitRecord Unit(int head, const std::string& serial) {
    CUnitRecord unit;
    unit.id = NewUuid();
    unit.started = UtcNowIso8601();
    unit.station = "line-3";
    unit.head = head;
    unit.port = "/dev/ttyUSB" + std::to_string(head - 1);
    unit.kit = "/srv/kits/KVT.inf";
    unit.kitSha256 = std::string(64, 'a');
    unit.mode = "Flash";
    unit.serial = serial;
    return unit;
  }

  static void Close(CUnitRecord& unit, const std::string& result) {
    unit.ended = UtcNowIso8601();
    unit.seconds = 31.5;
    unit.result = result;
    unit.exitCode = result == "passed" ? 0 : 3;
    unit.message = result == "passed" ? "" : "the target reported \"<b>locked</b>\"";
    unit.items = {{"Boot.hex", 300, 0, 0, "Flash success"},
                  {"Panel\\panel.hex", 300, 1, unit.exitCode.value_or(0), "Flash \"done\"\n"}};
    unit.bytes = 600;
  }

  fs::path m_dir;
  std::string m_path;
  CUnitStore m_store;
  CSqliteDb m_holder;

  std::mutex m_lock;
  std::condition_variable m_changed;
  std::vector<std::string> m_lines;
  std::vector<CUnitRecord> m_committed;
  std::vector<std::pair<bool, std::string>> m_refusals;
};

// Two heads hand begins and ends while the file's write lock is held far longer than one busy
// wait: their calls return at once, the writer says the records are refused, and once the lock
// goes every unit is there, closed, in the order the heads handed them.
TEST_F(UnitWriterTest, ALockHeldLongerThanTheBusyWaitLosesNothingAndKeepsTheOrder) {
  auto writer = Writer();
  std::string why;
  ASSERT_TRUE(writer->Start(why)) << why;
  HoldWriteLock();

  constexpr int kPerHead = 5;
  std::vector<std::string> handed[2];  // each head's ids in its order
  std::vector<std::thread> heads;
  for (int head = 1; head <= 2; ++head) {
    heads.emplace_back([&, head] {
      for (int i = 0; i < kPerHead; ++i) {
        CUnitRecord unit = Unit(head, "SN-" + std::to_string(head) + "-" + std::to_string(i));
        handed[head - 1].push_back(unit.id);
        writer->Begin(unit);
        Close(unit, i % 2 == 0 ? "passed" : "failed");
        writer->End(unit);
      }
    });
  }
  // The heads' threads end while the lock is still held: no call waited for it.
  for (std::thread& head : heads) head.join();
  EXPECT_EQ(writer->Queued(), 4u * kPerHead);

  ASSERT_TRUE(WaitFor([this] { return !m_refusals.empty(); })) << "the refusal is never said";
  EXPECT_TRUE(m_refusals.front().first);
  EXPECT_NE(m_refusals.front().second.find("locked"), std::string::npos)
      << m_refusals.front().second;
  EXPECT_TRUE(writer->Refused());
  {
    std::lock_guard<std::mutex> guard(m_lock);
    EXPECT_TRUE(m_committed.empty()) << "nothing commits while another connection holds the lock";
  }

  ReleaseWriteLock();
  ASSERT_TRUE(WaitFor([this] { return m_committed.size() == 4u * kPerHead; }));
  ASSERT_TRUE(WaitFor([this] { return m_refusals.size() == 2; }));
  EXPECT_FALSE(m_refusals.back().first) << "the writer says when it gets through";
  EXPECT_FALSE(writer->Refused());
  writer->Stop();
  EXPECT_TRUE(m_lines.empty()) << m_lines.front();

  // Each head's units in its order, each begun before it closed, each with a seq.
  for (int head = 1; head <= 2; ++head) {
    std::vector<std::string> begun, closed;
    for (const CUnitRecord& unit : m_committed) {
      if (unit.head != head) continue;
      EXPECT_GT(unit.seq, 0) << unit.id;
      (unit.result ? closed : begun).push_back(unit.id);
    }
    EXPECT_EQ(begun, handed[head - 1]);
    EXPECT_EQ(closed, handed[head - 1]);
  }
  const std::vector<CUnitRecord> stored = m_store.Units(100);
  ASSERT_EQ(stored.size(), 2u * kPerHead);
  for (const CUnitRecord& unit : stored) {
    ASSERT_TRUE(unit.result.has_value()) << unit.id << " was left open";
    EXPECT_EQ(unit.items.size(), 2u);
    EXPECT_EQ(unit.items[1].targetLine, "Flash \"done\"\n");
  }
  EXPECT_EQ(m_store.Counts().units, 2 * kPerHead);
  EXPECT_EQ(m_store.Counts().passed, 2 * 3);
}

// A change the file can never take (the end of a unit never begun, the second end of one) is
// said as a JSON line and passed over; the changes around it, in one batch, are written.
TEST_F(UnitWriterTest, AChangeThatCanNeverBeWrittenIsSaidAndTheOthersGoOn) {
  auto writer = Writer();
  std::string why;
  HoldWriteLock();  // so the writer meets all of them in one batch
  ASSERT_TRUE(writer->Start(why)) << why;
  CUnitRecord first = Unit(1, "SN-1");
  CUnitRecord stranger = Unit(2, "SN-2");
  CUnitRecord last = Unit(3, "SN-3");
  writer->Begin(first);
  Close(first, "passed");
  writer->End(first);
  Close(stranger, "failed");
  writer->End(stranger);  // never begun
  writer->End(first);     // closed already
  writer->Begin(last);
  ReleaseWriteLock();
  ASSERT_TRUE(WaitFor([this] { return m_committed.size() == 3 && m_lines.size() == 2; }))
      << m_committed.size() << " committed, " << m_lines.size() << " lines";
  writer->Stop();

  const auto line = nlohmann::json::parse(m_lines[0]);
  EXPECT_EQ(line["unit"]["id"], stranger.id);
  EXPECT_EQ(line["unit"]["result"], "failed");
  EXPECT_EQ(line["unit"]["items"][1]["target_line"], "Flash \"done\"\n");
  EXPECT_NE(line["message"].get<std::string>().find("never written"), std::string::npos);
  EXPECT_EQ(nlohmann::json::parse(m_lines[1])["unit"]["id"], first.id);
  const std::vector<CUnitRecord> stored = m_store.Units(10);
  ASSERT_EQ(stored.size(), 2u);
  EXPECT_EQ(stored[1].id, first.id);
  EXPECT_EQ(stored[1].result, std::optional<std::string>("passed"));
  EXPECT_EQ(stored[0].id, last.id);
  EXPECT_FALSE(stored[0].result.has_value());
}

// The station stops while the lock is still held: after its drain every unit not written is one
// JSON line (a unit begun and closed once, closed), and so is a change handed after the stop.
TEST_F(UnitWriterTest, WhatIsStillRefusedAtTheStopComesOutAsOneLineAUnit) {
  auto writer = Writer();
  std::string why;
  ASSERT_TRUE(writer->Start(why)) << why;
  HoldWriteLock();
  CUnitRecord closed = Unit(1, "SN-1");
  CUnitRecord open = Unit(2, "SN-2");
  writer->Begin(closed);
  writer->Begin(open);
  Close(closed, "passed");
  writer->End(closed);
  writer->Stop();
  CUnitRecord late = Unit(3, "SN-3");
  writer->Begin(late);
  ReleaseWriteLock();

  ASSERT_EQ(m_lines.size(), 3u);
  std::vector<nlohmann::json> lines;
  for (const std::string& text : m_lines) {
    EXPECT_EQ(text.find('\n'), std::string::npos);
    lines.push_back(nlohmann::json::parse(text));
  }
  EXPECT_EQ(lines[0]["unit"]["id"], open.id);
  EXPECT_TRUE(lines[0]["unit"]["result"].is_null());
  EXPECT_EQ(lines[1]["unit"]["id"], closed.id);
  EXPECT_EQ(lines[1]["unit"]["result"], "passed");
  EXPECT_EQ(lines[1]["unit"]["serial"], "SN-1");
  EXPECT_NE(lines[1]["message"].get<std::string>().find("locked"), std::string::npos);
  EXPECT_EQ(lines[2]["unit"]["id"], late.id);
  EXPECT_TRUE(m_store.Units(10).empty());
  EXPECT_TRUE(m_committed.empty());
}

// The factory link's marks go through the writer in order with the units: a unit closed, then
// forwarded, and another set aside with its reason.
TEST_F(UnitWriterTest, TheFactoryLinksMarksAreWrittenInTurn) {
  auto writer = Writer();
  std::string why;
  ASSERT_TRUE(writer->Start(why)) << why;
  CUnitRecord sent = Unit(1, "SN-1");
  CUnitRecord refused = Unit(2, "SN-2");
  for (CUnitRecord* unit : {&sent, &refused}) {
    writer->Begin(*unit);
    Close(*unit, "passed");
    writer->End(*unit);
  }
  ASSERT_TRUE(WaitFor([this] { return m_committed.size() == 4; }));
  std::vector<std::pair<bool, std::string>> done;
  auto note = [this, &done](bool ok, const std::string& text) {
    std::lock_guard<std::mutex> guard(m_lock);
    done.emplace_back(ok, text);
    m_changed.notify_all();
  };
  writer->MarkForwarded({m_committed[1].seq}, note);
  writer->SetAside(m_committed[3].seq, "serial \"SN-2\" is too long", note);
  ASSERT_TRUE(WaitFor([&done] { return done.size() == 2; }));
  writer->Stop();
  EXPECT_TRUE(done[0].first && done[1].first) << done[0].second << done[1].second;
  EXPECT_EQ(m_store.WaitingCount(), 0);
  EXPECT_EQ(m_store.SetAsideCount(), 1);
}

// Pools through the writer, in one batch with the units (the lock held until all are handed): a
// draw and a lease enter the reserve in turn, a unit takes a drawn value, a second unit handed
// the same value is said as a line and passed over (never given it), and the unit's pass spends
// it. Each done hears only what committed.
TEST_F(UnitWriterTest, DrawsAndLeasesEnterTheReserveInTurnAndAValueIsNeverTakenTwice) {
  std::string why;
  ASSERT_TRUE(AddPoolRange(m_store.Db(), "sn", 40, 49, why)) << why;
  auto writer = Writer();
  HoldWriteLock();
  ASSERT_TRUE(writer->Start(why)) << why;
  struct CDone {
    bool ok = false;
    std::vector<uint64_t> values;
    std::string why;
  };
  std::vector<CDone> done;
  auto note = [this, &done](bool ok, std::vector<uint64_t> values, std::string text) {
    std::lock_guard<std::mutex> guard(m_lock);
    done.push_back({ok, std::move(values), std::move(text)});
    m_changed.notify_all();
  };
  writer->Draw("sn", 3, note);
  CUnitRecord first = Unit(1, "SN-1");
  first.values = {{"sn", 40}, {"mac", 7}};
  first.data = {{"serial", "KVT000040"}};
  writer->Reserve("mac", {7, 8}, note);
  writer->Begin(first);
  CUnitRecord twice = Unit(2, "SN-2");
  twice.values = {{"sn", 40}};
  writer->Begin(twice);
  Close(first, "passed");
  writer->End(first);
  writer->Reserve("mac", {8, 9}, note);
  writer->Draw("nosuch", 1, note);
  ReleaseWriteLock();
  ASSERT_TRUE(WaitFor([&] { return done.size() == 4 && m_committed.size() == 2; }));
  writer->Stop();

  EXPECT_TRUE(done[0].ok);
  EXPECT_EQ(done[0].values, (std::vector<uint64_t>{40, 41, 42}));
  EXPECT_TRUE(done[1].ok);
  EXPECT_EQ(done[1].values, (std::vector<uint64_t>{7, 8}));
  EXPECT_TRUE(done[2].ok);
  EXPECT_EQ(done[2].values, (std::vector<uint64_t>{9})) << "8 was in the reserve already";
  EXPECT_FALSE(done[3].ok);
  EXPECT_NE(done[3].why.find("no pool nosuch"), std::string::npos) << done[3].why;

  // The second unit's begin is said (its end never came here), with the value it was refused.
  ASSERT_EQ(m_lines.size(), 1u);
  const auto line = nlohmann::json::parse(m_lines[0]);
  EXPECT_EQ(line["unit"]["id"], twice.id);
  EXPECT_EQ(line["unit"]["values"]["sn"], 40);
  EXPECT_NE(line["message"].get<std::string>().find("not free"), std::string::npos) << line;

  std::map<std::string, std::vector<uint64_t>> free;
  ASSERT_TRUE(FreeReserve(m_store.Db(), free, why)) << why;
  EXPECT_EQ(free["sn"], (std::vector<uint64_t>{41, 42}));
  EXPECT_EQ(free["mac"], (std::vector<uint64_t>{8, 9}));
  std::vector<CPoolState> pools;
  ASSERT_TRUE(ListPools(m_store.Db(), "line-3", pools, why)) << why;
  ASSERT_EQ(pools.size(), 2u);
  EXPECT_EQ(pools[1].name, "sn");
  EXPECT_EQ(pools[1].spent, 1);
  EXPECT_EQ(pools[1].free, 7);
  const std::vector<CUnitRecord> stored = m_store.Units(10);
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0].values, first.values);
  EXPECT_EQ(stored[0].data, first.data);
}

}  // namespace
