// `brennix pool` against the factory's PostgreSQL (tools/pgtest: a server of the test's own):
// ranges added and listed, a lease held by a station's records file, and `pool return` giving
// the file's free leased values back, the file's own range kept.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "brennix/records/factory_pools.h"
#include "brennix/records/factory_store.h"
#include "brennix/records/pool_store.h"
#include "brennix/records/unit_store.h"
#include "tools/pgtest/pg_test_server.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

class CliPoolPgTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    ASSERT_TRUE(m_server.Attach(why)) << why;
    ASSERT_TRUE(m_server.CreateDatabase("factory", why)) << why;
    m_uri = m_server.Uri("factory");
    m_dir = (fs::temp_directory_path() / ("brx-cli-pool-pg-" + std::to_string(getpid()))).string();
    fs::remove_all(m_dir);
    fs::create_directories(m_dir);
  }
  void TearDown() override {
    if (!HasFailure()) fs::remove_all(m_dir);
  }

  // Runs brennix to its end, its output through files (no pipe to drain); the exit status.
  int Run(const std::vector<std::string>& args, std::string& out, std::string& err) {
    const std::string outPath = m_dir + "/out", errPath = m_dir + "/err";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, outPath.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, errPath.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
    std::vector<std::string> argv = {BRX_BRENNIX_BIN};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char*> pointers;
    for (std::string& a : argv) pointers.push_back(a.data());
    pointers.push_back(nullptr);
    pid_t pid = -1;
    const int spawned = posix_spawn(&pid, pointers[0], &actions, nullptr, pointers.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    EXPECT_EQ(spawned, 0);
    int status = 0;
    if (spawned == 0) waitpid(pid, &status, 0);
    out = ReadFile(outPath);
    err = ReadFile(errPath);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }

  CPgTestServer m_server;
  std::string m_uri;
  std::string m_dir;
};

TEST_F(CliPoolPgTest, FactoryPoolsAreAddedListedAndALeaseGoesBack) {
  std::string out, err;
  ASSERT_EQ(Run({"pool", "add", "sn", "--first", "1", "--last", "100", "--db", m_uri}, out, err),
            0)
      << err;
  EXPECT_EQ(Run({"pool", "add", "sn", "--first", "50", "--last", "150", "--db", m_uri}, out, err),
            3);
  EXPECT_NE(err.find("overlaps"), std::string::npos) << err;

  // Station line-3 leases ten and holds them in its file, beside a range of the file's own.
  const std::string file = m_dir + "/units.db";
  {
    std::string why;
    CFactoryStore factory;
    ASSERT_TRUE(factory.Open(m_uri, why)) << why;
    std::vector<uint64_t> leased;
    ASSERT_TRUE(FactoryLease(factory.Db(), "line-3", "sn", 10, leased, why)) << why;
    ASSERT_EQ(leased.size(), 10u);
    CUnitStore store;
    ASSERT_TRUE(store.Open(file, why)) << why;
    ASSERT_TRUE(AddPoolRange(store.Db(), "own", 500, 509, why)) << why;
    ASSERT_TRUE(store.Db().Exec("BEGIN IMMEDIATE", why)) << why;
    std::vector<uint64_t> added, drawn;
    ASSERT_TRUE(AddToReserve(store.Db(), "sn", leased, added, why)) << why;
    ASSERT_TRUE(DrawLocal(store.Db(), "own", 2, drawn, why)) << why;
    ASSERT_TRUE(store.Db().Exec("COMMIT", why)) << why;
  }
  ASSERT_EQ(Run({"pool", "list", "--db", m_uri, "--format", "json"}, out, err), 0) << err;
  EXPECT_EQ(nlohmann::json::parse(out, nullptr, false), nlohmann::json::parse(R"([
      {"name": "sn", "ranges": [[1, 100]], "free": 90, "leased": {"line-3": 10}, "in_use": 0,
       "spent": 0}])"))
      << out;

  ASSERT_EQ(Run({"pool", "return", "--db", file, "--factory-db", m_uri, "--name", "line-3"}, out,
                err),
            0)
      << err;
  EXPECT_NE(out.find("brennix pool return: 10 value(s) of line-3 back to the factory"),
            std::string::npos)
      << out;
  ASSERT_EQ(Run({"pool", "list", "--db", m_uri, "--format", "json"}, out, err), 0) << err;
  EXPECT_EQ(nlohmann::json::parse(out, nullptr, false), nlohmann::json::parse(R"([
      {"name": "sn", "ranges": [[1, 100]], "free": 100, "leased": {}, "in_use": 0,
       "spent": 0}])"))
      << out;
  // The file's own values stay in its reserve; the leased ones are gone from it.
  ASSERT_EQ(Run({"pool", "list", "--db", file, "--format", "json"}, out, err), 0) << err;
  const nlohmann::json pools = nlohmann::json::parse(out, nullptr, false);
  ASSERT_TRUE(pools.is_array()) << out;
  for (const nlohmann::json& pool : pools) {
    const size_t held = pool["leased"].empty() ? 0 : pool["leased"].begin()->get<size_t>();
    EXPECT_EQ(held, pool["name"] == "own" ? 2u : 0u) << out;
  }

  // A return to a factory that cannot be reached takes nothing out of the file.
  EXPECT_EQ(Run({"pool", "return", "--db", file, "--factory-db",
                 "postgresql:///none?host=" + m_dir + "/no-socket", "--name", "line-3"},
                out, err),
            3);
  EXPECT_EQ(Run({"pool", "return", "--db", m_uri, "--factory-db", m_uri}, out, err), 64);
}

}  // namespace
