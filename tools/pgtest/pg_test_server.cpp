/*
 * Connects a test to the PostgreSQL server that pgtest.py started, through four environment
 * variables, and acts on that server by running the script as a child process. Attach must succeed
 * first, since every other call uses what it reads. CreateDatabase, Stop and Start all go through
 * Run, which waits for the script to exit.
 */
#include "tools/pgtest/pg_test_server.h"

#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

extern char** environ;

namespace {

std::string Env(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

}  // namespace

bool CPgTestServer::Attach(std::string& why) {
  m_uri = Env("BRX_PG_URI");
  m_dir = Env("BRX_PG_DIR");
  m_python = Env("BRX_PGTEST_PYTHON");
  m_script = Env("BRX_PGTEST_SCRIPT");
  // All four must be set; the fields keep what was read either way.
  if (m_uri.empty() || m_dir.empty() || m_python.empty() || m_script.empty()) {
    why = "no test server: run this binary as `python3 tools/pgtest/pgtest.py run -- <binary>` "
          "(ctest does), which starts PostgreSQL for it";
    return false;
  }
  return true;
}

std::string CPgTestServer::Uri(const std::string& database) const {
  // pgtest.py writes "postgresql:///<database>?<settings>".
  const size_t path = m_uri.find(":///");
  const size_t query = m_uri.find('?');
  if (path == std::string::npos || query == std::string::npos) return m_uri;
  return m_uri.substr(0, path + 4) + database + m_uri.substr(query);
}

bool CPgTestServer::CreateDatabase(const std::string& name, std::string& why) const {
  return Run("createdb", name, why);
}

bool CPgTestServer::Stop(bool immediate, std::string& why) const {
  return Run("stop", immediate ? "--immediate" : "", why);
}

bool CPgTestServer::Start(std::string& why) const { return Run("start", "", why); }

bool CPgTestServer::Run(const char* verb, const std::string& argument, std::string& why) const {
  // The command line is python, script, verb, folder and an optional argument; an empty argument
  // is left out.
  std::vector<std::string> args = {m_python, m_script, verb, m_dir};
  if (!argument.empty()) args.push_back(argument);
  std::vector<char*> argv;
  // These pointers point into args, which is not changed again before the spawn.
  for (std::string& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  // posix_spawn returns its error number instead of setting errno.
  const int r = posix_spawn(&pid, m_python.c_str(), nullptr, nullptr, argv.data(), environ);
  if (r != 0) {
    why = "posix_spawn " + m_python + ": " + std::strerror(r) + " (errno " + std::to_string(r) +
          ")";
    return false;
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) {
      why = std::string("waitpid: ") + std::strerror(errno);
      return false;
    }
  }
  // Success only on a normal exit with code 0; otherwise why names the exit code or the signal.
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return true;
  why = "pgtest.py " + std::string(verb) + " failed (" +
        (WIFEXITED(status) ? "exit " + std::to_string(WEXITSTATUS(status))
                           : "signal " + std::to_string(WTERMSIG(status))) +
        "); its output is above";
  return false;
}
