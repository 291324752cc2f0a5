// The factory link against a real PostgreSQL (tools/pgtest): units recorded while the link
// forwards them, through a server that stops and comes back; a link killed while it forwards a
// backlog and a new one that finishes it; units the factory refuses set aside while the rest go
// on. Every time, each unit arrives once, with its items, in the order the units closed.
#include "brennix/records/factory_link.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <future>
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

// What the link does with each error the server can give, against the server making it: the
// units are never lost; an error about one unit's data (classes 22 and 23) sets that unit aside
// with the server's words while the others arrive; any other error keeps them all waiting, and
// they arrive once the cause is mended. The link connects as a role of its own (station), so a
// right can be taken from it. Errors the test cannot make happen for real are raised by a
// trigger with their SQLSTATE, which the server sends as it sends its own.
TEST_F(FactoryLinkTest, EachSqlStateKeepsTheUnitsWaitingOrSetsAsideOnlyTheUnitAtFault) {
  enum class CDoes { Waits, SetsAsideOne };
  using CSql = std::vector<std::string>;
  auto raising = [](const char* state) {
    return CSql{std::string("CREATE FUNCTION test_refuse() RETURNS trigger LANGUAGE plpgsql AS "
                            "$$BEGIN RAISE EXCEPTION 'made by the test' USING ERRCODE = '") +
                    state + "'; END$$",
                "CREATE TRIGGER test_refuse BEFORE INSERT ON units FOR EACH ROW EXECUTE "
                "FUNCTION test_refuse()"};
  };
  const CSql unraise = {"DROP TRIGGER test_refuse ON units"};
  struct CCase {
    const char* state;
    CSql cause;  // run as the superuser before the link starts ("@db": the database)
    CSql hold;   // run in a session kept open until the mend (a lock held)
    CSql mend;
    CDoes does;
  };
  const CCase cases[] = {
      {"25006", {"ALTER DATABASE @db SET default_transaction_read_only = on"}, {},
       {"ALTER DATABASE @db RESET default_transaction_read_only"}, CDoes::Waits},
      {"42501", {"REVOKE INSERT ON units FROM station"}, {}, {"GRANT INSERT ON units TO station"},
       CDoes::Waits},
      {"55P03", {}, {"BEGIN", "LOCK TABLE units IN ACCESS EXCLUSIVE MODE"}, {}, CDoes::Waits},
      {"57014",
       {"CREATE FUNCTION test_slow() RETURNS trigger LANGUAGE plpgsql AS "
        "$$BEGIN PERFORM pg_sleep(60); RETURN NEW; END$$",
        "CREATE TRIGGER test_slow BEFORE INSERT ON units FOR EACH ROW EXECUTE FUNCTION "
        "test_slow()"},
       {}, {"DROP TRIGGER test_slow ON units"}, CDoes::Waits},
      {"53100", raising("53100"), {}, unraise, CDoes::Waits},
      {"40001", raising("40001"), {}, unraise, CDoes::Waits},
      {"40P01", raising("40P01"), {}, unraise, CDoes::Waits},
      {"23514", {"ALTER TABLE units ADD CONSTRAINT test_serial CHECK(serial <> 'REFUSED')"}, {},
       {"ALTER TABLE units DROP CONSTRAINT test_serial"}, CDoes::SetsAsideOne},
      {"22001", {"ALTER TABLE units ALTER COLUMN serial TYPE varchar(8)"}, {},
       {"ALTER TABLE units ALTER COLUMN serial TYPE text"}, CDoes::SetsAsideOne},
  };
  std::string why;
  {
    CPgDb admin;
    ASSERT_TRUE(admin.Open(m_server.Uri(), why)) << why;
    ASSERT_TRUE(admin.Exec("DO $$BEGIN IF NOT EXISTS (SELECT FROM pg_roles WHERE "
                           "rolname = 'station') THEN CREATE ROLE station LOGIN; END IF; END$$",
                           why))
        << why;
  }
  int number = 0;
  for (const CCase& c : cases) {
    SCOPED_TRACE(c.state);
    const std::string db = "sqlstate_" + std::to_string(++number);
    ASSERT_TRUE(m_server.CreateDatabase(db, why)) << why;
    m_uri = m_server.Uri(db);
    const std::string stationUri = m_uri + "&user=station";
    auto run = [&](CPgDb& session, const CSql& statements) {
      for (std::string sql : statements) {
        for (size_t at = sql.find("@db"); at != std::string::npos; at = sql.find("@db")) {
          sql.replace(at, 3, db);
        }
        ASSERT_TRUE(session.Exec(sql, why)) << sql << ": " << why;
      }
    };
    CPgDb admin;
    {
      CFactoryStore schema;
      ASSERT_TRUE(schema.Open(m_uri, why)) << why;
      ASSERT_TRUE(admin.Open(m_uri, why)) << why;
      run(admin, {"GRANT SELECT, INSERT ON units, unit_items, schema_version TO station"});
      run(admin, c.cause);
    }
    CPgDb holder;
    if (!c.hold.empty()) {
      ASSERT_TRUE(holder.Open(m_uri, why)) << why;
      run(holder, c.hold);
    }
    CUnitStore store;
    const std::string path = (m_dir / (db + ".db")).string();
    ASSERT_TRUE(store.Open(path, why)) << why;
    std::vector<std::string> ids;
    std::string refusedId;
    for (int i = 0; i < 3; ++i) {
      CUnitRecord unit = Begin(store, 1);
      unit.serial = i == 1 && c.does == CDoes::SetsAsideOne
                        ? std::string(c.state == std::string("22001") ? "TOO-LONG-1" : "REFUSED")
                        : "SN" + std::to_string(i);
      End(store, unit);
      (i == 1 && c.does == CDoes::SetsAsideOne ? refusedId : *ids.insert(ids.end(), unit.id)) =
          unit.id;
    }

    CFactoryLinkOptions options = Options(50);
    options.uri = stationUri;
    options.storePath = path;
    options.lockTimeout = 300ms;
    options.statementTimeout = 1000ms;
    CFactoryLink link(options, nullptr);
    ASSERT_TRUE(link.Start(why)) << why;
    CFactoryLinkStatus met;
    ASSERT_TRUE(WaitFor([&]() {
      met = link.Status();
      return met.lastState == c.state;
    })) << "the link never met " << c.state << ": " << link.Status().lastError;
    EXPECT_FALSE(met.lastMessage.empty());
    if (c.does == CDoes::Waits) {
      // Since when the units wait (a unit set aside lets the rest go on, which clears it).
      EXPECT_FALSE(met.lastErrorSince.empty());
      // Nothing sent, lost or set aside while the cause lasts.
      EXPECT_EQ(met.sent, 0);
      EXPECT_EQ(store.WaitingCount(), 3);
      EXPECT_EQ(store.SetAsideCount(), 0);
      run(admin, c.mend);
      if (!c.hold.empty()) run(holder, {"ROLLBACK"});
      EXPECT_TRUE(WaitFor([&]() { return link.Status().waiting == 0; }))
          << "waiting " << link.Status().waiting << ": " << link.Status().lastError;
      EXPECT_EQ(store.SetAsideCount(), 0);
      link.Stop();
      ExpectAllOnceInOrder(ids);
      continue;
    }
    EXPECT_TRUE(WaitFor([&]() {
      const CFactoryLinkStatus s = link.Status();
      return s.waiting == 0 && s.setAside == 1;
    })) << "waiting " << link.Status().waiting << ": " << link.Status().lastError;
    CSqliteStatement row = store.Db().Prepare(
        "SELECT o.state, o.why FROM unit_outbox o JOIN units u ON u.seq = o.unit_seq "
        "WHERE u.id = ?1");
    row.Bind(1, refusedId);
    ASSERT_TRUE(row.Step());
    EXPECT_EQ(row.Int(0), -1);
    EXPECT_NE(row.Text(1).find(std::string("SQLSTATE ") + c.state), std::string::npos)
        << row.Text(1);
    ExpectAllOnceInOrder(ids);
    // The cause mended, the set-aside unit sent again, and a unit closed since: all arrive.
    run(admin, c.mend);
    EXPECT_EQ(store.ResendSetAside(why), 1) << why;
    CUnitRecord later = Begin(store, 2);
    End(store, later);
    link.Notify();
    EXPECT_TRUE(WaitFor([&]() {
      const CFactoryLinkStatus s = link.Status();
      return s.waiting == 0 && s.setAside == 0 && s.sent == 4;
    })) << "waiting " << link.Status().waiting << ": " << link.Status().lastError;
    link.Stop();
    std::vector<std::string> all = ids;
    all.insert(all.begin() + 1, refusedId);
    all.push_back(later.id);
    CPgDb check;
    ASSERT_TRUE(check.Open(m_uri, why)) << why;
    CPgResult count;
    ASSERT_TRUE(check.Exec("SELECT count(*) FROM units", why, &count)) << why;
    EXPECT_EQ(count.Int(0, 0), 4);
  }
}

// Stop cuts a connect to a server that accepts and never answers (a listening socket nobody
// serves), whose connect_timeout is far away.
TEST_F(FactoryLinkTest, StopEndsAConnectToAServerThatNeverAnswers) {
  const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(listener, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(listen(listener, 4), 0);
  socklen_t length = sizeof address;
  ASSERT_EQ(getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);

  CFactoryLinkOptions options = Options(10);
  options.uri = "postgresql://127.0.0.1:" + std::to_string(ntohs(address.sin_port)) +
                "/factory?connect_timeout=3600";
  CFactoryLink link(options, nullptr);
  std::string why;
  ASSERT_TRUE(link.Start(why)) << why;
  // The link's connection waits in the listener's queue; taken, it still hears nothing.
  pollfd waiting = {listener, POLLIN, 0};
  ASSERT_EQ(poll(&waiting, 1, 60000), 1);
  const int silent = accept(listener, nullptr, nullptr);
  ASSERT_GE(silent, 0);
  auto stopped = std::async(std::launch::async, [&]() { link.Stop(); });
  EXPECT_EQ(stopped.wait_for(60s), std::future_status::ready)
      << "Stop waited for the connect's time-out";
  stopped.wait();
  EXPECT_FALSE(link.Status().connected);
  close(silent);
  close(listener);
}

// Stop cuts the wait for the schema's advisory lock, held by another session (a station
// migrating, or one stuck), however long lock_timeout is; the server's side of the wait ends
// too.
TEST_F(FactoryLinkTest, StopEndsTheWaitForTheSchemaLockHeldByAnotherSession) {
  std::string why;
  CPgDb holder;
  ASSERT_TRUE(holder.Open(m_uri, why)) << why;
  ASSERT_TRUE(holder.Exec("SELECT pg_advisory_lock($1::bigint)", {PgText(kFactorySchemaLock)},
                          why))
      << why;
  auto lockWaiters = [&]() {
    CPgResult count;
    if (!holder.Exec("SELECT count(*) FROM pg_locks WHERE locktype = 'advisory' AND NOT granted",
                     why, &count)) {
      return int64_t{-1};
    }
    return count.Int(0, 0);
  };
  CFactoryLinkOptions options = Options(10);
  options.lockTimeout = 3600s;
  CFactoryLink link(options, nullptr);
  ASSERT_TRUE(link.Start(why)) << why;
  ASSERT_TRUE(WaitFor([&]() { return lockWaiters() == 1; })) << why;
  auto stopped = std::async(std::launch::async, [&]() { link.Stop(); });
  EXPECT_EQ(stopped.wait_for(60s), std::future_status::ready)
      << "Stop waited for the advisory lock";
  stopped.wait();
  EXPECT_TRUE(WaitFor([&]() { return lockWaiters() == 0; }))
      << "the server still waits for the lock for the stopped link";
}

}  // namespace
