// A test's side of the PostgreSQL server that tools/pgtest/pgtest.py runs for it: ctest starts
// the test binary as `pgtest.py run -- <binary>` (brx_add_pg_test does that), which starts a
// server on a Unix socket in a temporary folder, tells the binary where through its environment
// (BRX_PG_URI, BRX_PG_DIR, BRX_PGTEST_PYTHON, BRX_PGTEST_SCRIPT) and removes the server when the
// binary ends, however it ends. Through this class the test makes databases, and stops and
// starts the same server on the same data (an outage).
//
// Threads: any; each call runs pgtest.py as a child process and waits for it.
#pragma once

#include <string>

class CPgTestServer {
 public:
  // Reads the environment pgtest.py set. False with why when the binary was not started under
  // `pgtest.py run` (a test then fails with that why, it never passes without a server).
  bool Attach(std::string& why);

  // A libpq URI for the database name of this server.
  std::string Uri(const std::string& database) const;
  // The URI of the database that pgtest.py made ("brx").
  const std::string& Uri() const { return m_uri; }

  // Creates database name (UTF8). False with why.
  bool CreateDatabase(const std::string& name, std::string& why) const;
  // Stops the server and returns once it is gone: "fast" (sessions are told, a clean
  // checkpoint) or immediate (as a crash). False with why.
  bool Stop(bool immediate, std::string& why) const;
  // Starts it again on the same data and returns once it accepts connections. False with why.
  bool Start(std::string& why) const;

 private:
  bool Run(const char* verb, const std::string& argument, std::string& why) const;

  std::string m_uri;
  std::string m_dir;
  std::string m_python;
  std::string m_script;
};
