// The factory database against a real PostgreSQL (tools/pgtest: its own server on a Unix
// socket, one database per test): the schema and its migration by stations starting together,
// what it refuses, a unit with hostile text there and back, units sent again counted once, and
// a server that stops and comes back.
#include "brennix/records/factory_store.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include "tools/pgtest/pg_test_server.h"

namespace {

// Each test attaches to the pgtest server and gets its own empty database from NewDatabase, so
// tests never share a schema. No store is opened here: each test opens its own, so the first Open
// in a test meets an empty database.
class FactoryStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    ASSERT_TRUE(m_server.Attach(why)) << why;
    m_uri = NewDatabase();
  }

  // A database of its own (UTF8), as a factory's administrator would make it.
  std::string NewDatabase() {
    // The counter is static, so names stay distinct across every test in the process: the first
    // call makes factory_1, the next factory_2. The uri is returned even if CreateDatabase failed,
    // since EXPECT_TRUE lets the test go on.
    static int count = 0;
    const std::string name = "factory_" + std::to_string(++count);
    std::string why;
    EXPECT_TRUE(m_server.CreateDatabase(name, why)) << why;
    return m_server.Uri(name);
  }

  // One value of a query of the test's own, through a connection beside the store's.
  static std::string Query(const std::string& uri, const char* sql) {
    // A fresh connection per call keeps these checks off the store's connection, so they see only
    // what is committed. An empty result gives the text (no row) instead of reading a row that is
    // not there.
    CPgDb db;
    std::string why;
    CPgResult result;
    EXPECT_TRUE(db.Open(uri, why)) << why;
    EXPECT_TRUE(db.Exec(sql, why, &result)) << why;
    return result.Rows() ? result.Text(0, 0) : "(no row)";
  }

  // The head cycles through 1 to 4 with seq: seq 1 gives head 2, seq 1100 gives head 1. Item i has
  // 4096 times (i + 1) bytes, each added to the unit's bytes, so itemCount 2 adds 4096 + 8192 =
  // 12288.
  static CUnitRecord Unit(int64_t seq, int itemCount = 2) {
    CUnitRecord unit;
    unit.seq = seq;
    unit.id = NewUuid();
    unit.station = "line-3";
    unit.head = 1 + static_cast<int>(seq % 4);
    unit.port = "/dev/ttyUSB0";
    unit.kit = "/srv/kits/KVT.inf";
    unit.kitSha256 = std::string(64, 'a');
    unit.mode = "Flash";
    unit.started = "2026-12-17T11:43:00.123Z";
    unit.ended = "2026-12-17T11:43:09.400Z";
    unit.seconds = 9.277;
    unit.result = "passed";
    unit.exitCode = 0;
    for (int i = 0; i < itemCount; ++i) {
      unit.items.push_back({"part" + std::to_string(i) + ".bin", 4096 * (i + 1), i, 0, "OK"});
      unit.bytes += unit.items.back().bytes;
    }
    return unit;
  }

  CPgTestServer m_server;
  std::string m_uri;
};

// Fields are compared one by one, so a failure names the field. ASSERT_EQ on the item counts
// returns from this helper, not from the test, before items are indexed past the shorter list.
void ExpectSameUnit(const CUnitRecord& want, const CUnitRecord& got) {
  EXPECT_EQ(want.id, got.id);
  EXPECT_EQ(want.seq, got.seq);
  EXPECT_EQ(want.station, got.station);
  EXPECT_EQ(want.head, got.head);
  EXPECT_EQ(want.port, got.port);
  EXPECT_EQ(want.kit, got.kit);
  EXPECT_EQ(want.kitSha256, got.kitSha256);
  EXPECT_EQ(want.mode, got.mode);
  EXPECT_EQ(want.serial, got.serial);
  EXPECT_EQ(want.started, got.started);
  EXPECT_EQ(want.ended, got.ended);
  EXPECT_EQ(want.seconds, got.seconds);
  EXPECT_EQ(want.bytes, got.bytes);
  EXPECT_EQ(want.exitCode, got.exitCode);
  EXPECT_EQ(want.result, got.result);
  EXPECT_EQ(want.message, got.message);
  ASSERT_EQ(want.items.size(), got.items.size());
  for (size_t i = 0; i < want.items.size(); ++i) {
    EXPECT_EQ(want.items[i].file, got.items[i].file) << "item " << i;
    EXPECT_EQ(want.items[i].bytes, got.items[i].bytes) << "item " << i;
    EXPECT_EQ(want.items[i].retries, got.items[i].retries) << "item " << i;
    EXPECT_EQ(want.items[i].exitCode, got.items[i].exitCode) << "item " << i;
    EXPECT_EQ(want.items[i].targetLine, got.items[i].targetLine) << "item " << i;
  }
}

// Each NUL and each ill-formed sequence becomes one U+FFFD (EF BF BD). A start cut short by ASCII
// or by the end is one replacement, and the byte after it is kept. Bytes that can never start a
// sequence are replaced one each, so three such bytes give three replacements.
TEST(PgValidUtf8Test, KeepsValidTextAndReplacesEachNulAndEachInvalidSequenceOnce) {
  const std::string fffd = "\xEF\xBF\xBD";
  const struct {
    const char* what;
    std::string in;
    std::string out;
  } cases[] = {
      {"ASCII", "plain ' \" \\ text", "plain ' \" \\ text"},
      {"two, three and four bytes", "\xC3\xA4 \xE2\x82\xAC \xF0\x9F\x98\x80",
       "\xC3\xA4 \xE2\x82\xAC \xF0\x9F\x98\x80"},
      {"the last code point", "\xF4\x8F\xBF\xBF", "\xF4\x8F\xBF\xBF"},
      {"a NUL", std::string("a\0b", 3), "a" + fffd + "b"},
      {"a lone continuation byte", "a\x80z", "a" + fffd + "z"},
      {"a byte that never starts UTF-8", "\xFF\xC0\xF5", fffd + fffd + fffd},
      {"an overlong slash", "\xC0\xAF", fffd},
      {"a surrogate", "\xED\xA0\x80", fffd},
      {"above U+10FFFF", "\xF4\x90\x80\x80", fffd},
      {"a three-byte start cut by ASCII", "\xE2\x82(", fffd + "("},
      {"a four-byte start cut by the end", "x\xF0\x9F\x98", "x" + fffd},
      {"Latin-1 text", "caf\xE9 cr\xE8me", "caf" + fffd + " cr" + fffd + "me"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.out, PgValidUtf8(c.in)) << c.what;
}

// The first Open applies every step and leaves exactly one schema_version row. Tables and indexes
// are compared as sorted, comma-joined names, so any table or index added, dropped or renamed
// fails here.
TEST_F(FactoryStoreTest, FirstOpenMakesTheSchemaAndAnotherStationChangesNothing) {
  CFactoryStore first;
  std::string why;
  ASSERT_TRUE(first.Open(m_uri, why)) << why;
  EXPECT_EQ(kFactorySchemaVersion, first.StepsAppliedAtOpen());
  EXPECT_EQ(std::to_string(kFactorySchemaVersion),
            Query(m_uri, "SELECT string_agg(version::text, ',') FROM schema_version"));
  EXPECT_EQ("kit_releases,pool_ranges,pool_values,pools,schema_version,spent_values,unit_items,"
            "units",
            Query(m_uri, "SELECT string_agg(tablename, ',' ORDER BY tablename) FROM pg_tables "
                         "WHERE schemaname = 'public'"));
  const std::string indexes =
      "kit_releases_line_id,kit_releases_pkey,pool_ranges_pkey,pool_values_free,"
      "pool_values_leased,pool_values_pkey,pools_pkey,spent_values_pkey,spent_values_unit,"
      "unit_items_pkey,units_ended,units_kit_started,units_pkey,units_serial,units_started,"
      "units_station_started,units_with_values";
  const char* indexQuery =
      "SELECT string_agg(indexname, ',' ORDER BY indexname) FROM pg_indexes "
      "WHERE schemaname = 'public'";
  EXPECT_EQ(indexes, Query(m_uri, indexQuery));
  // The row's xmin is the transaction that last wrote it: a second Open must not write it.
  const std::string writtenBy = Query(m_uri, "SELECT xmin::text FROM schema_version");

  CFactoryStore second;
  ASSERT_TRUE(second.Open(m_uri, why)) << why;
  // A database already at this program's version makes Open apply no step.
  EXPECT_EQ(0, second.StepsAppliedAtOpen());
  EXPECT_EQ(writtenBy, Query(m_uri, "SELECT xmin::text FROM schema_version"));
  EXPECT_EQ(indexes, Query(m_uri, indexQuery));
}

TEST_F(FactoryStoreTest, StationsStartingTogetherMigrateOnce) {
  // The test holds the migration lock until both stations wait for it, so both really race for
  // an empty database.
  CPgDb holder;
  std::string why;
  ASSERT_TRUE(holder.Open(m_uri, why)) << why;
  ASSERT_TRUE(holder.Exec("SELECT pg_advisory_lock($1::bigint)", {PgText(kFactorySchemaLock)},
                          why))
      << why;

  CFactoryStore stores[2];
  bool opened[2] = {false, false};
  std::string whys[2];
  std::vector<std::thread> stations;
  for (int i = 0; i < 2; ++i) {
    stations.emplace_back([&, i] { opened[i] = stores[i].Open(m_uri, whys[i]); });
  }
  // Polls every 20 ms for up to 30 seconds. The count is limited to the current database because
  // pg_locks covers the whole server, where other tests' databases live too.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  std::string waiting;
  do {
    CPgResult result;
    ASSERT_TRUE(holder.Exec("SELECT count(*) FROM pg_locks l JOIN pg_database d ON d.oid = "
                            "l.database WHERE l.locktype = 'advisory' AND NOT l.granted AND "
                            "d.datname = current_database()",
                            why, &result))
        << why;
    waiting = result.Text(0, 0);
    if (waiting == "2") break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  } while (std::chrono::steady_clock::now() < deadline);
  EXPECT_EQ("2", waiting) << "both stations should wait for the migration lock";
  // Releasing the lock lets the two stores take it in turn. Whichever gets it first finds an empty
  // database.
  ASSERT_TRUE(holder.Exec("SELECT pg_advisory_unlock($1::bigint)", {PgText(kFactorySchemaLock)},
                          why))
      << why;
  for (std::thread& station : stations) station.join();

  ASSERT_TRUE(opened[0]) << whys[0];
  ASSERT_TRUE(opened[1]) << whys[1];
  // Together the stores applied every step, and the product of their counts is zero, so one
  // applied all and the other none. With N steps, N and 0 passes, while a split such as 1 and N-1
  // fails the product.
  EXPECT_EQ(kFactorySchemaVersion, stores[0].StepsAppliedAtOpen() + stores[1].StepsAppliedAtOpen());
  EXPECT_EQ(0, stores[0].StepsAppliedAtOpen() * stores[1].StepsAppliedAtOpen());
  EXPECT_EQ(std::to_string(kFactorySchemaVersion),
            Query(m_uri, "SELECT string_agg(version::text, ',') FROM schema_version"));
}

TEST_F(FactoryStoreTest, RefusesWhatItCannotUseAndSaysWhy) {
  std::string why;
  // This database is opened once, then its version is set one past this program's. Open must then
  // refuse it and leave the version row untouched.
  const std::string newer = NewDatabase();
  {
    CFactoryStore store;
    ASSERT_TRUE(store.Open(newer, why)) << why;
    ASSERT_TRUE(store.Db().Exec("UPDATE schema_version SET version = $1::int",
                                {PgText(static_cast<int64_t>(kFactorySchemaVersion + 1))}, why))
        << why;
  }
  // PostgreSQL allows a new encoding only from template0, and LATIN1 needs a locale that fits it,
  // hence C.
  const std::string latin = m_server.Uri("factory_latin1");
  {
    CPgDb admin;
    ASSERT_TRUE(admin.Open(m_uri, why)) << why;
    ASSERT_TRUE(admin.Exec("CREATE DATABASE factory_latin1 ENCODING 'LATIN1' LC_COLLATE 'C' "
                           "LC_CTYPE 'C' TEMPLATE template0",
                           why))
        << why;
  }
  const struct {
    const char* what;
    std::string uri;
    std::string says;
  } cases[] = {
      {"a newer schema", newer,
       "its schema is version " + std::to_string(kFactorySchemaVersion + 1) +
           ", newer than this program's " + std::to_string(kFactorySchemaVersion)},
      {"another encoding", latin, "encoding is LATIN1, not UTF8"},
      {"no server there", "postgresql:///factory?host=/nonexistent/brx-pg",
       "connection to server on socket \"/nonexistent/brx-pg/"},
      {"no database named", "", "no factory database given"},
  };
  // Every case must fail, name its reason and leave the store disconnected. That includes the
  // newer schema and the LATIN1 database, where a connection was first made.
  for (const auto& c : cases) {
    CFactoryStore store;
    why.clear();
    EXPECT_FALSE(store.Open(c.uri, why)) << c.what;
    EXPECT_NE(std::string::npos, why.find(c.says)) << c.what << ": " << why;
    EXPECT_FALSE(store.Connected()) << c.what;
  }
  // The newer database was left as it was.
  EXPECT_EQ(std::to_string(kFactorySchemaVersion + 1),
            Query(newer, "SELECT string_agg(version::text, ',') FROM schema_version"));
}

// Reads the options libpq actually used. With a bare uri the store sets connect_timeout 10 and
// keepalives_idle 10, and values written in the uri win. keepalives, their interval and count, and
// client_encoding UTF8 are the same either way, even when the uri asks for LATIN1.
TEST_F(FactoryStoreTest, ConnectionGetsTimeOutsAndKeepAlivesUnlessTheUriSetsThem) {
  const struct {
    const char* what;
    std::string query;  // added to the uri
    const char* connectTimeout;
    const char* keepalivesIdle;
  } cases[] = {
      {"the defaults", "", "10", "10"},
      {"the uri's own", "&connect_timeout=3&keepalives_idle=42&client_encoding=LATIN1", "3",
       "42"},
  };
  for (const auto& c : cases) {
    CFactoryStore store;
    std::string why;
    ASSERT_TRUE(store.Open(m_uri + c.query, why)) << c.what << ": " << why;
    std::vector<std::pair<std::string, std::string>> want = {
        {"connect_timeout", c.connectTimeout}, {"keepalives", "1"},
        {"keepalives_idle", c.keepalivesIdle}, {"keepalives_interval", "5"},
        {"keepalives_count", "3"},             {"client_encoding", "UTF8"},
    };
    PQconninfoOption* options = PQconninfo(store.Db().Handle());
    ASSERT_NE(nullptr, options);
    for (const auto& [key, value] : want) {
      const char* got = nullptr;
      // PQconninfo's array ends at an entry whose keyword is null. An option never found leaves
      // got null, which EXPECT_STREQ counts as unequal to any text.
      for (PQconninfoOption* o = options; o->keyword; ++o) {
        if (key == o->keyword) got = o->val;
      }
      EXPECT_STREQ(value.c_str(), got) << c.what << ": " << key;
    }
    // Frees the array PQconninfo allocated; only a null array skips this, through the ASSERT
    // above.
    PQconninfoFree(options);
    CPgResult encoding;
    ASSERT_TRUE(store.Db().Exec("SHOW client_encoding", why, &encoding)) << why;
    EXPECT_EQ("UTF8", encoding.Text(0, 0)) << c.what;
  }
}

TEST_F(FactoryStoreTest, UnitWithHostileTextComesBackAsSent) {
  CFactoryStore store;
  std::string why;
  ASSERT_TRUE(store.Open(m_uri, why)) << why;

  // seq 987654321012 and 5000000000 bytes need 64-bit columns. The item's 2147483648 bytes is one
  // past INT32_MAX.
  CUnitRecord unit = Unit(987654321012, 0);
  unit.station = "line 'three' \"west\"";
  unit.head = 4;
  unit.kit = "/srv/kits/'); DROP TABLE units; --.inf";
  unit.serial = "<img src=x onerror=alert(1)>";
  unit.mode = "Verify";
  unit.seconds = 12.345678901234567;
  unit.bytes = 5000000000;
  unit.exitCode = 7;
  unit.result = "failed";
  unit.message = "Robert'); DROP TABLE unit_items; -- $1 $$ \\ %s %n";
  unit.items = {
      {"a'b\".bin", 1, 0, 0, "\xC3\x84\xC3\x96 \xE2\x82\xAC \xF0\x9F\x98\x80 fine"},
      {"b.bin", 2147483648, 3, 7, std::string("NAK\0after", 9) + " \xC3\x28 \xFF"},
      {"c.bin", 0, 0, 0, ""},
  };
  // reset() empties the end time and exit code, so the round trip must keep an absent value apart
  // from zero.
  CUnitRecord interrupted = Unit(987654321013, 0);
  interrupted.ended.reset();
  interrupted.exitCode.reset();
  interrupted.seconds = 0;
  interrupted.result = "interrupted";
  interrupted.message = "The station stopped before this unit ended.";
  ASSERT_TRUE(store.InsertUnits({unit, interrupted}, why)) << why;

  // What PostgreSQL text can hold: the NUL and the ill-formed bytes arrive as U+FFFD.
  CUnitRecord want = unit;
  // Only this item's line differs from what was sent: the NUL, the C3 followed by '(' and the lone
  // FF each become one U+FFFD. Every other field, with its quotes, SQL fragments, $1 and %n, must
  // come back byte for byte.
  want.items[1].targetLine = "NAK\xEF\xBF\xBD" "after \xEF\xBF\xBD( \xEF\xBF\xBD";
  for (const CUnitRecord* sent : {&want, &interrupted}) {
    std::optional<CUnitRecord> got;
    ASSERT_TRUE(store.ReadUnit(sent->id, got, why)) << why;
    ASSERT_TRUE(got.has_value()) << sent->id;
    ExpectSameUnit(*sent, *got);
  }
  std::optional<CUnitRecord> none;
  // An unknown id is a successful read with an empty optional, not an error.
  ASSERT_TRUE(store.ReadUnit(NewUuid(), none, why)) << why;
  EXPECT_FALSE(none.has_value());
  // The first unit has three items and the interrupted one none, so the expected counts are 2
  // units and 3 items.
  EXPECT_EQ("2", Query(m_uri, "SELECT count(*) FROM units"));
  EXPECT_EQ("3", Query(m_uri, "SELECT count(*) FROM unit_items"));
}

TEST_F(FactoryStoreTest, UnitsSentAgainCountOnceAndAFailedBatchWritesNothing) {
  CFactoryStore store;
  std::string why;
  ASSERT_TRUE(store.Open(m_uri, why)) << why;

  // A backlog larger than one INSERT's rows, sent in two overlapping batches, and a unit sent
  // twice on its own: as after a COMMIT whose outcome the station never heard.
  std::vector<CUnitRecord> backlog;
  // 1 + seq % 3 gives each unit 1 to 3 items. The two batches below overlap in 300 units (400 to
  // 699), and backlog[0] and backlog[5] are sent again besides.
  for (int64_t seq = 1; seq <= 1100; ++seq) backlog.push_back(Unit(seq, 1 + seq % 3));
  int64_t items = 0;
  for (const CUnitRecord& unit : backlog) items += static_cast<int64_t>(unit.items.size());
  ASSERT_TRUE(store.InsertUnit(backlog[0], why)) << why;
  ASSERT_TRUE(store.InsertUnit(backlog[0], why)) << why;
  ASSERT_TRUE(store.InsertUnits({backlog.begin(), backlog.begin() + 700}, why)) << why;
  ASSERT_TRUE(store.InsertUnits({backlog.begin() + 400, backlog.end()}, why)) << why;
  // A single batch holding the same unit twice is accepted too.
  ASSERT_TRUE(store.InsertUnits({backlog[5], backlog[5]}, why)) << why;
  // A unit written twice would show as 1100/1101, so 1100/1100 means every id is there once.
  EXPECT_EQ("1100/1100", Query(m_uri, "SELECT count(DISTINCT id) || '/' || count(*) FROM units"));
  EXPECT_EQ(std::to_string(items), Query(m_uri, "SELECT count(*) FROM unit_items"));
  std::optional<CUnitRecord> got;
  ASSERT_TRUE(store.ReadUnit(backlog[1099].id, got, why)) << why;
  ASSERT_TRUE(got.has_value());
  ExpectSameUnit(backlog[1099], *got);

  // The server refuses one unit of a batch (a start that is no time): none of the batch is
  // written, the connection stays, and the next batch goes through on it.
  CUnitRecord fresh = Unit(2000);
  CUnitRecord bad = Unit(2001);
  // Not a timestamp, so the server refuses it with SQLSTATE 22007 (invalid datetime format), and
  // the whole batch, fresh included, is rolled back.
  bad.started = "not a time";
  EXPECT_FALSE(store.InsertUnits({fresh, bad}, why));
  EXPECT_NE(std::string::npos, why.find("PQexecParams (INSERT INTO units")) << why;
  EXPECT_NE(std::string::npos, why.find("SQLSTATE 22007")) << why;
  EXPECT_TRUE(store.Connected()) << "a refused unit is no lost connection";
  std::optional<CUnitRecord> absent;
  ASSERT_TRUE(store.ReadUnit(fresh.id, absent, why)) << why;
  EXPECT_FALSE(absent.has_value());
  // fresh then goes through alone on the same connection, giving the 1100 + 1 = 1101 units counted
  // below.
  ASSERT_TRUE(store.InsertUnit(fresh, why)) << why;

  // A unit still open never leaves the station.
  CUnitRecord open = Unit(2002);
  // An empty result marks the unit as open. The count staying at 1101 shows nothing of it was
  // written.
  open.result.reset();
  EXPECT_FALSE(store.InsertUnit(open, why));
  EXPECT_NE(std::string::npos, why.find("still open")) << why;
  EXPECT_EQ("1101", Query(m_uri, "SELECT count(*) FROM units"));
}

TEST_F(FactoryStoreTest, ServerThatStopsLosesTheConnectionAndANewOneSendsOnce) {
  // Two passes: a fast stop, then an immediate one. Each pass opens a new store on the same
  // database, so units from the first pass are still there in the second.
  for (const bool immediate : {false, true}) {
    SCOPED_TRACE(immediate ? "immediate stop (as a crash)" : "fast stop");
    CFactoryStore store;
    std::string why;
    ASSERT_TRUE(store.Open(m_uri, why)) << why;
    const CUnitRecord before = Unit(1);
    ASSERT_TRUE(store.InsertUnit(before, why)) << why;
    // Read after the insert, so this count already includes before and, on the second pass, the
    // first pass's units.
    const int64_t unitsBefore = std::stoll(Query(m_uri, "SELECT count(*) FROM units"));

    ASSERT_TRUE(m_server.Stop(immediate, why)) << why;
    const std::vector<CUnitRecord> batch = {before, Unit(2, 3)};
    // With the server gone the send fails at PQexecParams, the store counts itself disconnected,
    // and reopening fails until Start.
    EXPECT_FALSE(store.InsertUnits(batch, why));
    EXPECT_NE(std::string::npos, why.find("PQexecParams")) << why;
    EXPECT_FALSE(store.Connected()) << "a stopped server is a lost connection: " << why;
    EXPECT_FALSE(store.Open(m_uri, why)) << "no server to connect to";
    EXPECT_FALSE(store.Connected());

    ASSERT_TRUE(m_server.Start(why)) << why;
    ASSERT_TRUE(store.Open(m_uri, why)) << why;
    EXPECT_TRUE(store.Connected());
    // The batch resends before along with a new unit. Since a unit sent again counts once, the
    // units grow by exactly one.
    ASSERT_TRUE(store.InsertUnits(batch, why)) << why;
    EXPECT_EQ(std::to_string(unitsBefore + 1), Query(m_uri, "SELECT count(*) FROM units"));
    std::optional<CUnitRecord> got;
    ASSERT_TRUE(store.ReadUnit(batch[1].id, got, why)) << why;
    ASSERT_TRUE(got.has_value());
    ExpectSameUnit(batch[1], *got);
  }
}

}  // namespace
