// The factory link against a real PostgreSQL (tools/pgtest): units recorded while the link
// forwards them, through a server that stops and comes back; a link killed while it forwards a
// backlog and a new one that finishes it; units the factory refuses set aside while the rest go
// on. Every time, each unit arrives once, with its items, in the order the units closed.
#include "brennix/records/factory_link.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <algorithm>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "brennix/records/factory_store.h"
#include "tools/pgtest/pg_test_server.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class FactoryLinkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    ASSERT_TRUE(m_server.Attach(why)) << why;
    static int count = 0;
    const std::string name = "link_" + std::to_string(++count);
    ASSERT_TRUE(m_server.CreateDatabase(name, why)) << why;
    m_uri = m_server.Uri(name);
    m_dir = fs::temp_directory_path() /
            ("brx-link-" + std::to_string(getpid()) + "-" + std::to_string(count));
    fs::remove_all(m_dir);
    fs::create_directories(m_dir);
    m_path = (m_dir / "units.db").string();
    ASSERT_TRUE(m_store.Open(m_path, why)) << why;
  }
  void TearDown() override {
    m_store.Db().Close();
    fs::remove_all(m_dir);
  }

  // Short pauses, so an outage of a few seconds is over in a few seconds.
  CFactoryLinkOptions Options(int batch) const {
    CFactoryLinkOptions options;
    options.uri = m_uri;
    options.storePath = m_path;
    options.batch = batch;
    options.firstBackoff = 100ms;
    options.mostBackoff = 800ms;
    options.idle = 200ms;
    return options;
  }

  // A unit of head as the recorder writes it: begun, then closed with two items. ended, when
  // given, is written as it is.
  static CUnitRecord Begin(CUnitStore& store, int head) {
    CUnitRecord unit;
    unit.station = "line-3";
    unit.head = head;
    unit.port = "/dev/ttyUSB" + std::to_string(head);
    unit.kit = "/srv/kits/KVT.inf";
    unit.kitSha256 = std::string(64, 'b');
    unit.mode = "Flash";
    std::string why;
    EXPECT_TRUE(store.BeginUnit(unit, why)) << why;
    return unit;
  }
  static void End(CUnitStore& store, CUnitRecord& unit,
                  const std::optional<std::string>& ended = std::nullopt) {
    unit.ended = ended ? *ended : UtcNowIso8601();
    unit.seconds = 1.5;
    unit.result = "passed";
    unit.exitCode = 0;
    unit.items = {{"boot.bin", 4096, 0, 0, "OK"}, {"app.bin", 65536, 1, 0, "OK 'done'"}};
    unit.bytes = 4096 + 65536;
    std::string why;
    EXPECT_TRUE(store.EndUnit(unit, why)) << why;
  }

  // A value of the test's own query on the factory database ("" when it cannot be read, as
  // while the server is down).
  std::string Query(const std::string& sql) const {
    CPgDb db;
    std::string why;
    CPgResult result;
    if (!db.Open(m_uri, why) || !db.Exec(sql, why, &result) || result.Rows() == 0) return "";
    return result.Text(0, 0);
  }
  int64_t FactoryUnits() const {
    const std::string count = Query("SELECT count(*) FROM units");
    return count.empty() ? -1 : std::stoll(count);
  }

  // Polls condition until it holds or seconds pass; true when it held.
  template <typename F>
  static bool WaitFor(F condition, int seconds = 60) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (!condition()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(5ms);
    }
    return true;
  }

  // Each of ids in the factory exactly once with its two items, nothing else there, and (in the
  // order of ids, the order they closed) none received before one that closed earlier.
  void ExpectAllOnceInOrder(const std::vector<std::string>& ids) {
    CPgDb db;
    std::string why;
    ASSERT_TRUE(db.Open(m_uri, why)) << why;
    CPgResult rows;
    ASSERT_TRUE(db.Exec("SELECT u.id::text, (extract(epoch FROM u.received) * 1000000)::bigint, "
                        "(SELECT count(*) FROM unit_items i WHERE i.unit_id = u.id) FROM units u",
                        why, &rows))
        << why;
    std::map<std::string, std::pair<int64_t, int64_t>> arrived;  // id: received (µs), items
    for (int r = 0; r < rows.Rows(); ++r) {
      EXPECT_TRUE(arrived.emplace(rows.Text(r, 0), std::make_pair(rows.Int(r, 1), rows.Int(r, 2)))
                      .second)
          << rows.Text(r, 0) << " twice";
    }
    EXPECT_EQ(arrived.size(), ids.size());
    int64_t previous = 0;
    std::string previousId;
    for (const std::string& id : ids) {
      const auto found = arrived.find(id);
      if (found == arrived.end()) {
        ADD_FAILURE() << "unit " << id << " never arrived";
        continue;
      }
      EXPECT_EQ(found->second.second, 2) << "items of " << id;
      EXPECT_GE(found->second.first, previous)
          << id << " arrived before " << previousId << ", which closed before it";
      previous = found->second.first;
      previousId = id;
    }
  }

  CPgTestServer m_server;
  std::string m_uri;
  fs::path m_dir;
  std::string m_path;
  CUnitStore m_store;  // the heads' store (the writer connection)
};

// Two heads record 200 units while the link forwards them: head 1's units run long, so each
// closes after shorter units of head 2 that began after it (close order is not seq order). The
// server stops (as a crash) in the middle while units keep closing, and comes back.
TEST_F(FactoryLinkTest, UnitsRecordedThroughAnOutageArriveOnceInTheOrderTheyClosed) {
  std::mutex logLock;
  std::vector<std::string> log;
  CFactoryLink link(Options(25), [&](const std::string& line) {
    std::lock_guard<std::mutex> guard(logLock);
    log.push_back(line);
  });
  std::string why;
  ASSERT_TRUE(link.Start(why)) << why;

  constexpr int kUnits = 200;
  constexpr int kBeforeOutage = 80;
  std::vector<std::string> closeOrder;
  std::vector<int64_t> seqOfClose;
  std::atomic<int> written{0};
  std::atomic<bool> serverDown{false};
  std::thread heads([&]() {
    // Five units a round: head 1's begins first and closes last, after four of head 2.
    std::optional<CUnitRecord> longUnit;
    for (int i = 0; i < kUnits; ++i) {
      if (i == kBeforeOutage) {
        // The rest is recorded while the server is down.
        WaitFor([&]() { return serverDown.load(); });
      }
      if (i % 5 == 0) longUnit = Begin(m_store, 1);
      CUnitRecord unit = i % 5 == 4 ? *longUnit : Begin(m_store, 2);
      End(m_store, unit);
      closeOrder.push_back(unit.id);
      seqOfClose.push_back(unit.seq);
      link.Notify();
      written = i + 1;
      // A few ms apart, as displays are.
      std::this_thread::sleep_for(3ms);
    }
  });

  ASSERT_TRUE(WaitFor([&]() { return FactoryUnits() >= 20 && link.Status().connected; }))
      << "the link never sent the first units: " << link.Status().lastError;
  ASSERT_TRUE(m_server.Stop(true, why)) << why;
  serverDown = true;
  EXPECT_TRUE(WaitFor([&]() {
    const CFactoryLinkStatus status = link.Status();
    return written >= kUnits && !status.connected && status.waiting > kUnits - kBeforeOutage;
  })) << "waiting " << link.Status().waiting;
  const CFactoryLinkStatus during = link.Status();
  EXPECT_FALSE(during.lastError.empty());
  EXPECT_GT(during.oldestWaitingSeconds, 0.0);
  ASSERT_TRUE(m_server.Start(why)) << why;
  heads.join();

  EXPECT_TRUE(WaitFor([&]() {
    const CFactoryLinkStatus status = link.Status();
    return status.connected && status.waiting == 0;
  })) << "waiting " << link.Status().waiting << ": " << link.Status().lastError;
  const CFactoryLinkStatus after = link.Status();
  EXPECT_EQ(after.oldestWaitingSeconds, 0.0);
  EXPECT_EQ(after.setAside, 0);
  EXPECT_GE(after.sent, kUnits);
  link.Stop();

  ASSERT_EQ(closeOrder.size(), static_cast<size_t>(kUnits));
  EXPECT_FALSE(std::is_sorted(seqOfClose.begin(), seqOfClose.end()))
      << "the units closed in seq order: the order check would prove nothing";
  ExpectAllOnceInOrder(closeOrder);
  std::lock_guard<std::mutex> guard(logLock);
  bool toldLost = false;
  for (const std::string& line : log) toldLost |= line.find("lost") != std::string::npos;
  EXPECT_TRUE(toldLost) << "the log never said the connection was lost";
}

// A station dies (SIGKILL) while its link forwards a backlog in small batches; the next link on
// the same files sends the rest: every unit once, whatever the kill cut (a batch committed but
// not yet marked sent is sent again, and the factory keeps its first copy).
TEST_F(FactoryLinkTest, LinkKilledMidForwardIsFinishedByTheNextWithNothingLostOrDoubled) {
  constexpr int kUnits = 1000;
  std::vector<std::string> closeOrder;
  for (int i = 0; i < kUnits; ++i) {
    CUnitRecord unit = Begin(m_store, 1 + i % 4);
    End(m_store, unit);
    closeOrder.push_back(unit.id);
  }
  {
    std::string why;
    CFactoryStore factory;  // the schema first, so the polls below can count
    ASSERT_TRUE(factory.Open(m_uri, why)) << why;
  }

  const std::string child = BRX_FACTORY_LINK_CHILD;
  std::vector<std::string> args = {child, m_path, m_uri, "10"};
  std::vector<char*> argv;
  for (std::string& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  ASSERT_EQ(posix_spawn(&pid, child.c_str(), nullptr, nullptr, argv.data(), environ), 0);
  const bool forwarding = WaitFor([&]() { return FactoryUnits() >= 100; });
  kill(pid, SIGKILL);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(forwarding) << "the child never forwarded 100 units";
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "status " << status;
  const int64_t atKill = FactoryUnits();
  ASSERT_LT(atKill, kUnits) << "the child sent everything before the kill";
  ASSERT_GT(m_store.WaitingCount(), 0);

  CFactoryLink link(Options(100), nullptr);
  std::string why;
  ASSERT_TRUE(link.Start(why)) << why;
  EXPECT_TRUE(WaitFor([&]() {
    const CFactoryLinkStatus s = link.Status();
    return s.connected && s.waiting == 0;
  })) << "waiting " << link.Status().waiting << ": " << link.Status().lastError;
  link.Stop();
  EXPECT_EQ(m_store.WaitingCount(), 0);
  EXPECT_EQ(m_store.Db().QueryText("SELECT count(*) FROM unit_outbox WHERE state = 1"),
            std::to_string(kUnits));
  ExpectAllOnceInOrder(closeOrder);
}

// Units whose data the factory refuses are set aside in the outbox with the factory's reason,
// and said so in the log; the units before and after them arrive.
TEST_F(FactoryLinkTest, UnitTheFactoryRefusesIsSetAsideWithItsReasonAndTheRestGoOn) {
  const struct {
    const char* ended;
    const char* says;
  } refused[] = {
      {"the 32nd of never", "invalid input syntax"},
      {"2026-02-30T10:00:00.000Z", "out of range"},
  };
  std::vector<std::string> accepted;
  std::map<int64_t, const char*> refusedSeqs;  // seq: what the reason says
  std::map<int64_t, std::string> refusedIds;
  for (const auto& r : refused) {
    for (int i = 0; i < 3; ++i) {
      CUnitRecord unit = Begin(m_store, 1);
      End(m_store, unit);
      accepted.push_back(unit.id);
    }
    CUnitRecord bad = Begin(m_store, 2);
    End(m_store, bad, std::string(r.ended));
    refusedSeqs[bad.seq] = r.says;
    refusedIds[bad.seq] = bad.id;
  }
  CUnitRecord last = Begin(m_store, 1);
  End(m_store, last);
  accepted.push_back(last.id);

  std::mutex logLock;
  std::vector<std::string> log;
  CFactoryLink link(Options(50), [&](const std::string& line) {
    std::lock_guard<std::mutex> guard(logLock);
    log.push_back(line);
  });
  std::string why;
  ASSERT_TRUE(link.Start(why)) << why;
  EXPECT_TRUE(WaitFor([&]() {
    const CFactoryLinkStatus s = link.Status();
    return s.connected && s.waiting == 0;
  })) << "waiting " << link.Status().waiting << ": " << link.Status().lastError;
  const CFactoryLinkStatus status = link.Status();
  link.Stop();
  EXPECT_EQ(status.setAside, static_cast<int64_t>(refusedSeqs.size()));
  EXPECT_EQ(status.sent, static_cast<int64_t>(accepted.size()));
  ExpectAllOnceInOrder(accepted);

  for (const auto& [seq, says] : refusedSeqs) {
    CSqliteStatement row =
        m_store.Db().Prepare("SELECT state, why FROM unit_outbox WHERE unit_seq = ?1");
    row.Bind(1, seq);
    ASSERT_TRUE(row.Step()) << "seq " << seq << " left the outbox";
    EXPECT_EQ(row.Int(0), -1) << "seq " << seq;
    EXPECT_NE(row.Text(1).find(says), std::string::npos) << row.Text(1);
    std::lock_guard<std::mutex> guard(logLock);
    bool told = false;
    for (const std::string& line : log) {
      told |= line.find(refusedIds[seq]) != std::string::npos &&
              line.find("set aside") != std::string::npos &&
              line.find(says) != std::string::npos;
    }
    EXPECT_TRUE(told) << "the log never said unit " << refusedIds[seq] << " was set aside";
  }
}

}  // namespace
