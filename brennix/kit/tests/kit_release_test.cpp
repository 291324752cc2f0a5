// Kit releases against a real PostgreSQL (tools/pgtest: its own server, one database per test)
// with real kit files (PackKit of a small kit, signed with Debian's minisign): two versions
// released and the first rolled back, the table refusing every change, the releases of each
// line, bytes that are no kit refused; the watcher hearing a release by NOTIFY, by its poll, and
// after the server restarted, and its Stop cutting a connect to a server that never answers;
// the station's cache of its last good release.
#include "brennix/kit/kit_release.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <set>

#include "brennix/download/tests/hex_record.h"
#include "brennix/kit/kit_file.h"
#include "brennix/kit/minisign.h"
#include "brennix/kit/tests/kit_test_support.h"
#include "brennix/records/factory_store.h"
#include "tools/pgtest/pg_test_server.h"

namespace {

using namespace kittest;
using namespace std::chrono_literals;

// A kit of one description and one HEX file whose data starts at first: each version of the
// tests' kit has other bytes.
std::string PackedKit(const CScratch& scratch, const std::string& version, uint8_t first) {
  const std::string folder = "kit-" + version + "/";
  std::vector<uint8_t> data;
  for (int i = 0; i < 16; ++i) data.push_back(static_cast<uint8_t>(first + i));
  scratch.Write(folder + "a.hex", HexRecord(0x02, 0, {0x10, 0x00}) + HexRecord(0x00, 0, data) +
                                      ":00000001FF\r\n");
  scratch.Write(folder + "kit.inf",
                "[Version]\r\nClass=Firmware\r\n[DownloadFiles]\r\nFile=a.hex\r\n");
  CKitRequest request;
  request.folder = scratch.Dir() + folder;
  request.name = "kit.inf";
  CKitPackOptions options;
  options.version = version;
  options.host = "desk-7";
  options.now = CUtcMs(std::chrono::milliseconds(1797507780123));
  const std::string path = scratch.Dir() + "kit-" + version + ".brxkit";
  std::string why;
  EXPECT_TRUE(PackKit(LoadKit(request), options, path, why)) << why;
  return path;
}

class KitReleaseTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    ASSERT_TRUE(m_server.Attach(why)) << why;
    static int count = 0;
    const std::string name = "release_" + std::to_string(++count);
    ASSERT_TRUE(m_server.CreateDatabase(name, why)) << why;
    m_uri = m_server.Uri(name);
    ASSERT_TRUE(m_factory.Open(m_uri, why)) << why;
    m_keys = MakeKeyPair(m_scratch.Dir(), "desk");
    ASSERT_TRUE(LoadTrustedKeys({m_keys.pub}, m_trusted, why)) << why;
  }

  // A release of version (its own bytes, from first) to line, signed unless told.
  CKitRelease Kit(const std::string& line, const std::string& version, uint8_t first,
                  bool sign = true) {
    const std::string path = PackedKit(m_scratch, version, first);
    CKitRelease r;
    r.line = line;
    r.kit = ReadAll(path);
    if (sign) {
      Sign(m_keys, path, "kit " + version);
      r.signature = ReadAll(path + ".minisig");
    }
    r.releasedBy = "anna";
    r.host = "desk-7";
    return r;
  }

  int64_t Release(const CKitRelease& r) {
    int64_t id = 0;
    std::string why;
    EXPECT_TRUE(ReleaseKit(m_factory.Db(), r, id, why)) << why;
    EXPECT_GT(id, 0);
    return id;
  }

  int64_t Rows() {
    CPgResult count;
    std::string why;
    EXPECT_TRUE(m_factory.Db().Exec("SELECT count(*) FROM kit_releases", why, &count)) << why;
    return count.Int(0, 0);
  }

  CScratch m_scratch;
  CPgTestServer m_server;
  std::string m_uri;
  CFactoryStore m_factory;
  CKeyPair m_keys;
  std::vector<CMinisignKey> m_trusted;
};

// What a watcher handed over, for the test to wait on.
class CHeard {
 public:
  void Add(const CKitRelease& r) {
    {
      std::lock_guard<std::mutex> guard(m_lock);
      m_releases.push_back(r);
    }
    m_changed.notify_all();
  }
  // Waits until a release of that id was handed over (a generous deadline: a failing test ends,
  // a passing one never waits for it).
  bool WaitFor(int64_t id) {
    std::unique_lock<std::mutex> guard(m_lock);
    return m_changed.wait_for(guard, 60s, [&]() {
      for (const CKitRelease& r : m_releases) {
        if (r.id == id) return true;
      }
      return false;
    });
  }
  std::vector<CKitRelease> All() {
    std::lock_guard<std::mutex> guard(m_lock);
    return m_releases;
  }

 private:
  std::mutex m_lock;
  std::condition_variable m_changed;
  std::vector<CKitRelease> m_releases;
};

// Two versions released, then the first again (the rollback): three rows, the newest the
// rollback's, its bytes and signature whole; the version and SHA-256 are the manifest's,
// whatever the caller said.
TEST_F(KitReleaseTest, TwoVersionsAndARollbackAreThreeRowsNewestTheRollback) {
  CKitRelease v42 = Kit("B", "4.2", 0x00);
  const CKitRelease v43 = Kit("B", "4.3", 0x40);
  v42.version = "9.9";
  v42.sha256 = std::string(64, '0');
  const int64_t first = Release(v42);
  const int64_t second = Release(v43);
  const int64_t rollback = Release(v42);
  EXPECT_LT(first, second);
  EXPECT_LT(second, rollback);

  std::string why;
  CKitContents contents42;
  ASSERT_TRUE(ReadKitBytes(v42.kit, "4.2", contents42, why)) << why;
  std::vector<CKitReleaseRow> rows;
  ASSERT_TRUE(ListReleases(m_factory.Db(), "B", rows, why)) << why;
  ASSERT_EQ(rows.size(), 3u);
  const int64_t ids[] = {rollback, second, first};
  const char* versions[] = {"4.2", "4.3", "4.2"};
  for (size_t i = 0; i < rows.size(); ++i) {
    EXPECT_EQ(rows[i].id, ids[i]);
    EXPECT_EQ(rows[i].version, versions[i]);
    EXPECT_EQ(rows[i].line, "B");
    EXPECT_TRUE(rows[i].hasSignature);
    EXPECT_EQ(rows[i].releasedBy, "anna");
    EXPECT_EQ(rows[i].host, "desk-7");
    EXPECT_EQ(rows[i].releasedAt.size(), 24u) << rows[i].releasedAt;
  }
  EXPECT_EQ(rows[0].sha256, contents42.sha256);
  EXPECT_EQ(rows[2].sha256, contents42.sha256);
  EXPECT_NE(rows[1].sha256, contents42.sha256);
  EXPECT_EQ(rows[0].bytes, static_cast<int64_t>(v42.kit.size()));

  std::optional<CKitRelease> newest;
  ASSERT_TRUE(NewestRelease(m_factory.Db(), "B", newest, why)) << why;
  ASSERT_TRUE(newest.has_value());
  EXPECT_EQ(newest->id, rollback);
  EXPECT_EQ(newest->version, "4.2");
  EXPECT_EQ(newest->sha256, contents42.sha256);
  EXPECT_EQ(newest->kit, v42.kit);
  EXPECT_EQ(newest->signature, v42.signature);
  // What the station checks before it runs it.
  const CSignatureCheck check = VerifyMinisign(newest->kit, *newest->signature, m_trusted);
  EXPECT_TRUE(check.ok) << check.reason;
  int64_t newestId = 0;
  ASSERT_TRUE(NewestReleaseId(m_factory.Db(), "B", newestId, why)) << why;
  EXPECT_EQ(newestId, rollback);
}

// UPDATE, DELETE and TRUNCATE are refused by the trigger, for the table's owner (a superuser
// here) and with triggers of replicas off; every row stays.
TEST_F(KitReleaseTest, TheTableRefusesEveryChange) {
  Release(Kit("B", "4.2", 0x00));
  Release(Kit("B", "4.3", 0x40, false));
  const char* changes[] = {
      "UPDATE kit_releases SET version = '4.4'",
      "UPDATE kit_releases SET kit = ''::bytea WHERE id = 1",
      "DELETE FROM kit_releases",
      "DELETE FROM kit_releases WHERE version = '4.2'",
      "TRUNCATE kit_releases",
  };
  for (const bool replica : {false, true}) {
    for (const char* sql : changes) {
      SCOPED_TRACE(std::string(sql) + (replica ? ", as a replica" : ""));
      std::string why;
      CPgDb db;
      ASSERT_TRUE(db.Open(m_uri, why)) << why;
      if (replica) {
        ASSERT_TRUE(db.Exec("SET session_replication_role = replica", why)) << why;
      }
      EXPECT_FALSE(db.Exec(sql, why));
      EXPECT_EQ(db.LastState(), "42501") << why;
      EXPECT_NE(db.LastMessage().find("kit_releases is append-only"), std::string::npos)
          << db.LastMessage();
      EXPECT_TRUE(db.Connected());
      EXPECT_EQ(Rows(), 2);
    }
  }
}

// Each line's releases are its own; the empty line lists them all, newest first.
TEST_F(KitReleaseTest, ReleasesAreListedPerLine) {
  const int64_t a1 = Release(Kit("A", "1.0", 0x00));
  const int64_t b1 = Release(Kit("B", "2.0", 0x20, false));
  const int64_t a2 = Release(Kit("A", "1.1", 0x40));
  struct Case {
    std::string line;
    std::vector<int64_t> ids;
  } const cases[] = {
      {"A", {a2, a1}}, {"B", {b1}}, {"", {a2, b1, a1}}, {"C", {}}, {"a", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("line '" + c.line + "'");
    std::vector<CKitReleaseRow> rows;
    std::string why;
    ASSERT_TRUE(ListReleases(m_factory.Db(), c.line, rows, why)) << why;
    std::vector<int64_t> ids;
    for (const CKitReleaseRow& row : rows) ids.push_back(row.id);
    EXPECT_EQ(ids, c.ids);
    if (c.line.empty()) continue;
    std::optional<CKitRelease> newest;
    ASSERT_TRUE(NewestRelease(m_factory.Db(), c.line, newest, why)) << why;
    EXPECT_EQ(newest.has_value(), !c.ids.empty());
    if (newest) {
      EXPECT_EQ(newest->id, c.ids.front());
    }
    int64_t newestId = -1;
    ASSERT_TRUE(NewestReleaseId(m_factory.Db(), c.line, newestId, why)) << why;
    EXPECT_EQ(newestId, c.ids.empty() ? 0 : c.ids.front());
  }
  std::vector<CKitReleaseRow> b;
  std::string why;
  ASSERT_TRUE(ListReleases(m_factory.Db(), "B", b, why)) << why;
  ASSERT_EQ(b.size(), 1u);
  EXPECT_FALSE(b[0].hasSignature);
  EXPECT_EQ(b[0].version, "2.0");
}

// What ReleaseKit refuses before anything is written: bytes that are no kit file (a text, a kit
// cut short, a kit with one byte of a file changed), no line, a line that is not UTF-8, an empty
// signature, a signature that is not UTF-8 (stored as text, it would never verify again).
TEST_F(KitReleaseTest, WhatIsNoKitOrNoReleaseIsRefused) {
  const CKitRelease good = Kit("B", "4.2", 0x00);
  const size_t hexAt = good.kit.find(":020000021000");
  ASSERT_NE(hexAt, std::string::npos);
  struct Case {
    const char* label;
    std::function<void(CKitRelease&)> change;
    std::string why;
  } const cases[] = {
      {"a text file", [](CKitRelease& r) { r.kit = "[Version]\r\nClass=Firmware\r\n"; },
       "cannot be opened"},
      {"nothing", [](CKitRelease& r) { r.kit.clear(); }, "The kit file released to line B"},
      {"a kit cut short", [&](CKitRelease& r) { r.kit.resize(hexAt + 10); },
       "is damaged or cut short"},
      {"a kit with a changed byte", [&](CKitRelease& r) { r.kit[hexAt + 9] = '2'; },
       "with other bytes than its manifest.json's SHA-256 says"},
      {"no line", [](CKitRelease& r) { r.line.clear(); }, "name the line"},
      {"a line that is no UTF-8", [](CKitRelease& r) { r.line = "B\xFF"; }, "not UTF-8 text"},
      {"an empty signature", [](CKitRelease& r) { r.signature = ""; }, "signature is empty"},
      {"a signature that is no text", [](CKitRelease& r) { *r.signature += "\xC3"; },
       "signature is not UTF-8 text"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    CKitRelease r = good;
    c.change(r);
    int64_t id = -1;
    std::string why;
    EXPECT_FALSE(ReleaseKit(m_factory.Db(), r, id, why));
    EXPECT_NE(why.find(c.why), std::string::npos) << why;
    EXPECT_EQ(id, 0);
    EXPECT_EQ(Rows(), 0);
  }
  EXPECT_GT(Release(good), 0);
}

CKitReleaseWatcherOptions WatcherOptions(const std::string& uri, const std::string& line,
                                         int pollMs) {
  CKitReleaseWatcherOptions options;
  options.uri = uri;
  options.line = line;
  options.pollMs = pollMs;
  options.firstBackoffMs = 100;
  options.mostBackoffMs = 800;
  return options;
}

// A watcher that never polls (an hour) hears a release by its notification: the one there at
// its start first, then the next one released, and not the other line's.
TEST_F(KitReleaseTest, TheWatcherHearsAReleaseByItsNotification) {
  const int64_t first = Release(Kit("B", "4.2", 0x00));
  CHeard heard;
  CKitReleaseWatcher watcher(WatcherOptions(m_uri, "B", 3600 * 1000),
                             [&](const CKitRelease& r) { heard.Add(r); });
  std::string why;
  ASSERT_TRUE(watcher.Start(why)) << why;
  ASSERT_TRUE(heard.WaitFor(first));
  // Handed over after its LISTEN: from here only a notification can tell it of a release.
  EXPECT_TRUE(watcher.Status().connected);
  Release(Kit("A", "1.0", 0x20));
  const CKitRelease v43 = Kit("B", "4.3", 0x40);
  const int64_t second = Release(v43);
  ASSERT_TRUE(heard.WaitFor(second));
  watcher.Stop();
  const std::vector<CKitRelease> all = heard.All();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[1].version, "4.3");
  EXPECT_EQ(all[1].kit, v43.kit);
  EXPECT_EQ(all[1].signature, v43.signature);
  EXPECT_EQ(all[1].line, "B");
  EXPECT_EQ(watcher.Status().id, second);
  EXPECT_FALSE(watcher.Status().connected);
}

// A release that comes without a notification (inserted by plain SQL) is found by the poll.
TEST_F(KitReleaseTest, TheWatcherFindsAReleaseWithoutANotificationByItsPoll) {
  const int64_t first = Release(Kit("B", "4.2", 0x00));
  CHeard heard;
  CKitReleaseWatcher watcher(WatcherOptions(m_uri, "B", 100),
                             [&](const CKitRelease& r) { heard.Add(r); });
  std::string why;
  ASSERT_TRUE(watcher.Start(why)) << why;
  ASSERT_TRUE(heard.WaitFor(first));
  CPgResult inserted;
  ASSERT_TRUE(m_factory.Db().Exec(
      "INSERT INTO kit_releases(line, version, kit_sha256, kit, signature, released_by, host) "
      "SELECT line, '4.2-again', kit_sha256, kit, signature, 'sql', host FROM kit_releases "
      "WHERE id = $1::bigint RETURNING id",
      {PgText(first)}, why, &inserted))
      << why;
  const int64_t second = inserted.Int(0, 0);
  ASSERT_TRUE(heard.WaitFor(second));
  watcher.Stop();
  const std::vector<CKitRelease> all = heard.All();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[1].version, "4.2-again");
  EXPECT_EQ(all[1].releasedBy, "sql");
}

// The server stops as a crash and starts again: the watcher connects anew and hears what was
// released after (by its check at the reconnect or by the notification, whichever comes first).
TEST_F(KitReleaseTest, TheWatcherHearsAReleaseAfterTheServerRestarted) {
  const int64_t first = Release(Kit("B", "4.2", 0x00));
  CHeard heard;
  std::mutex logLock;
  std::vector<std::string> log;
  CKitReleaseWatcher watcher(WatcherOptions(m_uri, "B", 3600 * 1000),
                             [&](const CKitRelease& r) { heard.Add(r); },
                             [&](const std::string& line) {
                               std::lock_guard<std::mutex> guard(logLock);
                               log.push_back(line);
                             });
  std::string why;
  ASSERT_TRUE(watcher.Start(why)) << why;
  ASSERT_TRUE(heard.WaitFor(first));
  m_factory.Close();
  ASSERT_TRUE(m_server.Stop(true, why)) << why;
  ASSERT_TRUE(m_server.Start(why)) << why;
  CFactoryStore again;
  ASSERT_TRUE(again.Open(m_uri, why)) << why;
  int64_t second = 0;
  ASSERT_TRUE(ReleaseKit(again.Db(), Kit("B", "4.3", 0x40), second, why)) << why;
  ASSERT_TRUE(heard.WaitFor(second));
  watcher.Stop();
  EXPECT_EQ(heard.All().size(), 2u);
  std::lock_guard<std::mutex> guard(logLock);
  bool lost = false;
  for (const std::string& line : log) lost = lost || line.find("lost") != std::string::npos;
  EXPECT_TRUE(lost);
}

// Stop cuts a connect to a server that accepts and never answers (a listening socket nobody
// serves), whose connect_timeout is an hour away.
TEST_F(KitReleaseTest, StopEndsAConnectToAServerThatNeverAnswers) {
  const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(listener, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(listen(listener, 4), 0);
  socklen_t length = sizeof address;
  ASSERT_EQ(getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);
  const std::string uri = "postgresql://127.0.0.1:" + std::to_string(ntohs(address.sin_port)) +
                          "/factory?connect_timeout=3600";
  bool called = false;
  CKitReleaseWatcher watcher(WatcherOptions(uri, "B", 100),
                             [&](const CKitRelease&) { called = true; });
  std::string why;
  ASSERT_TRUE(watcher.Start(why)) << why;
  // The watcher's connection waits in the listener's queue; taken, it still hears nothing.
  pollfd waiting = {listener, POLLIN, 0};
  ASSERT_EQ(poll(&waiting, 1, 60000), 1);
  const int silent = accept(listener, nullptr, nullptr);
  ASSERT_GE(silent, 0);
  auto stopped = std::async(std::launch::async, [&]() { watcher.Stop(); });
  EXPECT_EQ(stopped.wait_for(60s), std::future_status::ready)
      << "Stop waited for the connect's time-out";
  stopped.wait();
  EXPECT_FALSE(watcher.Status().connected);
  EXPECT_FALSE(called);
  close(silent);
  close(listener);
}

std::set<std::string> Names(const std::string& folder) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) {
    names.insert(entry.path().filename().string());
  }
  return names;
}

mode_t ModeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// The cache: a release kept and read back whole, every file 0600 in a folder made 0700; the
// next release replaces it (its old files gone), an unsigned one without a signature; a new
// release's files written without the JSON that names them (a crash part way) leave the kept
// one as it was; a damaged kit is refused; no cache is no release.
TEST_F(KitReleaseTest, TheCacheKeepsTheLastGoodReleaseWhole) {
  CKitRelease signedRelease = Kit("B", "4.2", 0x00);
  signedRelease.id = 7;
  CKitContents contents;
  std::string why;
  ASSERT_TRUE(ReadKitBytes(signedRelease.kit, "4.2", contents, why)) << why;
  signedRelease.version = contents.version;
  signedRelease.sha256 = contents.sha256;
  signedRelease.releasedAt = "2026-12-17T11:43:00.123Z";
  const std::string folder = m_scratch.Dir() + "state";

  std::optional<CKitRelease> loaded = signedRelease;
  ASSERT_TRUE(LoadReleaseCache(folder, loaded, why)) << why;
  EXPECT_FALSE(loaded.has_value());

  const mode_t umaskWas = umask(0);
  const bool saved = SaveReleaseCache(folder, signedRelease, why);
  umask(umaskWas);
  ASSERT_TRUE(saved) << why;
  EXPECT_EQ(ModeOf(folder), 0700u);
  const std::set<std::string> files = {"kit-release-7.brxkit", "kit-release-7.brxkit.minisig",
                                       "kit-release.json"};
  EXPECT_EQ(Names(folder), files);
  for (const std::string& name : files) EXPECT_EQ(ModeOf(folder + "/" + name), 0600u) << name;
  ASSERT_TRUE(LoadReleaseCache(folder, loaded, why)) << why;
  ASSERT_TRUE(loaded.has_value());
  EXPECT_EQ(loaded->id, 7);
  EXPECT_EQ(loaded->line, "B");
  EXPECT_EQ(loaded->version, "4.2");
  EXPECT_EQ(loaded->sha256, contents.sha256);
  EXPECT_EQ(loaded->kit, signedRelease.kit);
  EXPECT_EQ(loaded->signature, signedRelease.signature);
  EXPECT_EQ(loaded->releasedBy, "anna");
  EXPECT_EQ(loaded->host, "desk-7");
  EXPECT_EQ(loaded->releasedAt, "2026-12-17T11:43:00.123Z");

  CKitRelease unsignedRelease = Kit("B", "4.3", 0x40, false);
  unsignedRelease.id = 9;
  ASSERT_TRUE(ReadKitBytes(unsignedRelease.kit, "4.3", contents, why)) << why;
  unsignedRelease.version = contents.version;
  unsignedRelease.sha256 = contents.sha256;
  ASSERT_TRUE(SaveReleaseCache(folder, unsignedRelease, why)) << why;
  EXPECT_EQ(Names(folder), (std::set<std::string>{"kit-release-9.brxkit", "kit-release.json"}));
  ASSERT_TRUE(LoadReleaseCache(folder, loaded, why)) << why;
  ASSERT_TRUE(loaded.has_value());
  EXPECT_EQ(loaded->id, 9);
  EXPECT_EQ(loaded->version, "4.3");
  EXPECT_EQ(loaded->kit, unsignedRelease.kit);
  EXPECT_FALSE(loaded->signature.has_value());

  // A crash after the next release's kit was written, before its JSON.
  WriteAll(folder + "/kit-release-10.brxkit", signedRelease.kit);
  ASSERT_TRUE(LoadReleaseCache(folder, loaded, why)) << why;
  ASSERT_TRUE(loaded.has_value());
  EXPECT_EQ(loaded->id, 9);

  std::string damaged = unsignedRelease.kit;
  damaged[damaged.find(":020000021000") + 9] = '2';
  WriteAll(folder + "/kit-release-9.brxkit", damaged);
  EXPECT_FALSE(LoadReleaseCache(folder, loaded, why));
  EXPECT_NE(why.find("is damaged"), std::string::npos) << why;
  EXPECT_FALSE(loaded.has_value());
}

}  // namespace
