// A small RAII wrapper over libpq for the factory database: one connection, statements of the
// program's own SQL text with text parameters only (outside text never becomes part of SQL
// text), results freed by their holder, and every failure as a text that names the call and
// libpq's own message.
//
// Threads: a connection and its results belong to one thread at a time.
#pragma once

#include <libpq-fe.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

// One parameter of a statement, as text; absent is SQL NULL.
using CPgParam = std::optional<std::string>;
using CPgParams = std::vector<CPgParam>;

// Text of numbers as PostgreSQL reads them, independent of the C locale. A double's text is the
// shortest that reads back to the same value.
std::string PgText(int64_t value);
std::string PgText(double value);

// text as PostgreSQL can store it: valid UTF-8 without NUL. Each NUL, and each invalid sequence
// as ValidUtf8 (utf8_text.h) cuts it, becomes U+FFFD. Valid text comes back unchanged.
std::string PgValidUtf8(const std::string& text);

// Whether db, as given to --db (report, import-log), names a PostgreSQL database rather than a
// SQLite file: a "postgresql://" or "postgres://" URI, or a libpq key=value string that libpq
// reads ("user=brx", "host=10.0.0.5 dbname=units"). Every command that takes --db asks here.
bool IsPostgresName(const std::string& db);

// A query's result; frees it when it goes.
class CPgResult {
 public:
  CPgResult() = default;
  explicit CPgResult(PGresult* result) : m_result(result) {}

  int Rows() const { return m_result ? PQntuples(m_result.get()) : 0; }
  bool IsNull(int row, int column) const;
  // The value's text ("" for NULL).
  std::string Text(int row, int column) const;
  // The value as a number (0 for NULL or text that is no number).
  int64_t Int(int row, int column) const;
  double Real(int row, int column) const;
  PGresult* Handle() const { return m_result.get(); }

 private:
  struct CClear {
    void operator()(PGresult* result) const { PQclear(result); }
  };
  std::unique_ptr<PGresult, CClear> m_result;
};

class CPgDb {
 public:
  CPgDb() = default;
  ~CPgDb();
  CPgDb(const CPgDb&) = delete;
  CPgDb& operator=(const CPgDb&) = delete;

  // Connects with uri, a libpq URI ("postgresql://host/db?...") or "key=value" string. Unless
  // it sets them itself, the connection gets connect_timeout and TCP keep-alives so a pulled
  // cable is noticed (the values are in pg_db.cpp), and its client encoding is always UTF8.
  // Closes any earlier connection first. False with libpq's why; the uri itself is not quoted
  // there (it may hold a password). The connect is libpq's non-blocking one, waited for in
  // poll() with the stop descriptor (SetStop), and connect_timeout is kept here.
  bool Open(const std::string& uri, std::string& why);
  // stopFd: a descriptor (a pipe's read end) that becomes readable when whoever owns this
  // connection must stop; -1: none. Open and Exec wait on it beside the socket and, once it is
  // readable, give up at once: the connection is closed (the server then ends the session and
  // whatever it waited for), Stopped() is true and why says so. Set before Open.
  void SetStop(int stopFd) { m_stopFd = stopFd; }
  bool Stopped() const { return m_stopped; }
  // The SQLSTATE of the last failure the server reported ("" when the last failure was no
  // server's: a lost connection, a stop, libpq's own) and the server's primary message.
  const std::string& LastState() const { return m_lastState; }
  const std::string& LastMessage() const { return m_lastMessage; }
  void Close();
  bool IsOpen() const { return m_conn != nullptr; }
  // Whether the connection is open and was not found gone: false once a statement failed with
  // libpq reporting the connection bad, with an error of libpq's own (no SQLSTATE: the server
  // was not heard), or with the server ending the session (SQLSTATE class 08, 57P01..57P03).
  // A connection once lost stays lost: the caller opens a new one.
  bool Connected() const;

  // Runs one statement of the program's own SQL text (never outside text: that goes in params,
  // as $1, $2, ...; each is sent through PgValidUtf8). On success, the rows in *result when
  // given. False with why: "PQexecParams (<the statement's start>): <libpq's message>
  // (SQLSTATE xxxxx)"; Connected() then tells a lost connection from a refused statement.
  bool Exec(const std::string& sql, const CPgParams& params, std::string& why,
            CPgResult* result = nullptr);
  bool Exec(const std::string& sql, std::string& why, CPgResult* result = nullptr) {
    return Exec(sql, CPgParams(), why, result);
  }
  // Ends an open or failed transaction, if any, ignoring the outcome (after a failure); the
  // failure's LastState and LastMessage stay.
  void RollbackQuietly();

  PGconn* Handle() const { return m_conn; }

 private:
  // Waits until the socket is ready for events (POLLIN, POLLOUT), the stop descriptor
  // is readable, or deadline (a steady-clock time in ms; 0: none) passes. 1 ready, 0 stopped or
  // timed out (why says which), -1 poll failed.
  int WaitSocket(short events, int64_t deadlineMs, std::string& why);

  PGconn* m_conn = nullptr;
  bool m_lost = false;
  int m_stopFd = -1;
  bool m_stopped = false;
  std::string m_lastState;
  std::string m_lastMessage;
};
