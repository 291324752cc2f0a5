#include "brennix/records/pg_db.h"

#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "brennix/records/utf8_text.h"

namespace {

struct CPgSetting {
  const char* key;
  const char* value;
};

// Added to every connection unless its uri sets them. connect_timeout is in seconds. The
// keep-alives give up on a silent peer after idle + interval * count = 10 + 5 * 3 = 25 s of an
// idle connection; tcp_user_timeout (ms) covers what keep-alives do not: data sent and never
// acknowledged, as when a cable is pulled while a statement is on its way. The application name
// shows the station in the server's activity view.
const CPgSetting kConnectDefaults[] = {
    {"connect_timeout", "10"},   {"keepalives", "1"},
    {"keepalives_idle", "10"},   {"keepalives_interval", "5"},
    {"keepalives_count", "3"},   {"tcp_user_timeout", "30000"},
    {"fallback_application_name", "brennix station"},
};

// libpq's messages run over several lines; a why is one.
std::string OneLine(const char* text) {
  std::string line;
  bool space = false;
  for (const char* p = text ? text : ""; *p; ++p) {
    if (*p == '\n' || *p == '\r' || *p == '\t' || *p == ' ') {
      space = !line.empty();
      continue;
    }
    if (space) line += ' ';
    space = false;
    line += *p;
  }
  return line.empty() ? "no message from libpq" : line;
}

// The start of a statement, enough to say which one failed.
std::string StatementStart(const std::string& sql) {
  std::string start = OneLine(sql.c_str());
  constexpr size_t kMax = 40;
  if (start.size() > kMax) start = start.substr(0, kMax) + "...";
  return start;
}

// SQLSTATEs that mean the session is gone whatever libpq's status says: class 08 (connection
// exception) and the server's shutdown and start-up refusals.
bool SessionGone(const char* state) {
  if (!state) return false;
  return std::strncmp(state, "08", 2) == 0 || std::strcmp(state, "57P01") == 0 ||
         std::strcmp(state, "57P02") == 0 || std::strcmp(state, "57P03") == 0;
}

void IgnoreNotice(void*, const char*) {}

int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// The connection's connect_timeout in seconds as libpq read it (the defaults or the uri's); 0:
// none. libpq takes a value of 1 as 2, so do we.
int ConnectTimeoutSeconds(PGconn* conn) {
  int seconds = 0;
  PQconninfoOption* options = PQconninfo(conn);
  for (PQconninfoOption* o = options; o && o->keyword; ++o) {
    if (std::strcmp(o->keyword, "connect_timeout") == 0 && o->val) {
      seconds = std::atoi(o->val);
    }
  }
  PQconninfoFree(options);
  if (seconds == 1) seconds = 2;
  return seconds > 0 ? seconds : 0;
}

}  // namespace

bool IsPostgresName(const std::string& db) {
  if (db.rfind("postgresql://", 0) == 0 || db.rfind("postgres://", 0) == 0) return true;
  // libpq's own reading of a conninfo string: a file's path has no '=' or no known key.
  if (db.find('=') == std::string::npos) return false;
  char* error = nullptr;
  PQconninfoOption* options = PQconninfoParse(db.c_str(), &error);
  PQfreemem(error);
  if (!options) return false;
  PQconninfoFree(options);
  return true;
}

std::string PgText(int64_t value) { return std::to_string(value); }

std::string PgText(double value) {
  char text[64];
  const std::to_chars_result r = std::to_chars(text, text + sizeof text, value);
  return std::string(text, r.ptr);
}

std::string PgValidUtf8(const std::string& text) {
  // PostgreSQL's text holds no NUL; the rest is the one cleaner's (utf8_text.h).
  std::string noNul;
  noNul.reserve(text.size());
  for (char c : text) {
    if (c == '\0') {
      noNul += "\xEF\xBF\xBD";
    } else {
      noNul += c;
    }
  }
  return ValidUtf8(noNul);
}

bool CPgResult::IsNull(int row, int column) const {
  return !m_result || PQgetisnull(m_result.get(), row, column);
}

std::string CPgResult::Text(int row, int column) const {
  if (IsNull(row, column)) return std::string();
  return std::string(PQgetvalue(m_result.get(), row, column),
                     static_cast<size_t>(PQgetlength(m_result.get(), row, column)));
}

int64_t CPgResult::Int(int row, int column) const {
  const std::string text = Text(row, column);
  int64_t value = 0;
  std::from_chars(text.data(), text.data() + text.size(), value);
  return value;
}

double CPgResult::Real(int row, int column) const {
  const std::string text = Text(row, column);
  double value = 0;
  std::from_chars(text.data(), text.data() + text.size(), value);
  return value;
}

CPgDb::~CPgDb() { Close(); }

bool CPgDb::Open(const std::string& uri, std::string& why) {
  Close();
  m_stopped = false;
  m_lastState.clear();
  m_lastMessage.clear();
  // libpq takes the settings in order and keeps the last value of a key: the defaults come
  // before the uri (dbname, expanded) so the uri overrides them; the encoding comes after it,
  // since every text sent is made valid UTF-8 and nothing else.
  std::vector<const char*> keys;
  std::vector<const char*> values;
  for (const CPgSetting& setting : kConnectDefaults) {
    keys.push_back(setting.key);
    values.push_back(setting.value);
  }
  keys.push_back("dbname");
  values.push_back(uri.c_str());
  keys.push_back("client_encoding");
  values.push_back("UTF8");
  keys.push_back(nullptr);
  values.push_back(nullptr);
  // The non-blocking connect: a server that accepts and never answers holds only this poll,
  // which a stop ends; libpq's own connect_timeout applies to its blocking connect only, so
  // the deadline is kept here.
  m_conn = PQconnectStartParams(keys.data(), values.data(), 1);
  m_lost = false;
  if (!m_conn) {
    why = "PQconnectStartParams: out of memory";
    return false;
  }
  if (PQstatus(m_conn) == CONNECTION_BAD) {
    why = "PQconnectStartParams: " + OneLine(PQerrorMessage(m_conn));
    Close();
    return false;
  }
  const int timeout = ConnectTimeoutSeconds(m_conn);
  const int64_t deadline = timeout ? NowMs() + timeout * 1000LL : 0;
  PostgresPollingStatusType state = PGRES_POLLING_WRITING;
  while (state != PGRES_POLLING_OK) {
    if (state == PGRES_POLLING_FAILED) {
      why = "PQconnectPoll: " + OneLine(PQerrorMessage(m_conn));
      Close();
      return false;
    }
    std::string waitWhy;
    if (WaitSocket(state == PGRES_POLLING_WRITING ? POLLOUT : POLLIN, deadline, waitWhy) <= 0) {
      why = "PQconnectPoll: " +
            (waitWhy == "timed out"
                 ? "no answer from the server within connect_timeout (" +
                       std::to_string(timeout) + " s)"
                 : waitWhy);
      Close();
      return false;
    }
    state = PQconnectPoll(m_conn);
  }
  // The server's notices (an index that exists already, say) are not errors; libpq would
  // otherwise print them on stderr.
  PQsetNoticeProcessor(m_conn, IgnoreNotice, nullptr);
  return true;
}

int CPgDb::WaitSocket(short events, int64_t deadlineMs, std::string& why) {
  for (;;) {
    const int socket = PQsocket(m_conn);
    // No socket: libpq has given the connection up and says why at the next call.
    if (socket < 0) return 1;
    pollfd fds[2] = {{socket, events, 0}, {m_stopFd, POLLIN, 0}};
    const nfds_t count = m_stopFd >= 0 ? 2 : 1;
    int wait = -1;
    if (deadlineMs) {
      const int64_t left = deadlineMs - NowMs();
      if (left <= 0) {
        why = "timed out";
        return 0;
      }
      wait = static_cast<int>(std::min<int64_t>(left, INT_MAX));
    }
    const int ready = poll(fds, count, wait);
    if (ready < 0) {
      if (errno == EINTR) continue;
      const int error = errno;
      why = std::string("poll: ") + std::strerror(error);
      return -1;
    }
    if (count == 2 && fds[1].revents) {
      m_stopped = true;
      why = "stopped by the program (its connection closed)";
      return 0;
    }
    if (fds[0].revents) return 1;
  }
}

void CPgDb::Close() {
  // A stop closes the connection without a word to the server: its session ends when it next
  // reads or writes, its waits bounded by the session's lock_timeout and statement_timeout.
  if (m_conn) PQfinish(m_conn);
  m_conn = nullptr;
  m_lost = false;
}

bool CPgDb::Connected() const {
  return m_conn && !m_lost && PQstatus(m_conn) == CONNECTION_OK;
}

bool CPgDb::Exec(const std::string& sql, const CPgParams& params, std::string& why,
                 CPgResult* result) {
  m_lastState.clear();
  m_lastMessage.clear();
  if (!m_conn) {
    why = "PQexecParams (" + StatementStart(sql) + "): " +
          (m_stopped ? "stopped by the program" : "no connection");
    return false;
  }
  std::vector<std::string> texts;
  texts.reserve(params.size());
  std::vector<const char*> values;
  values.reserve(params.size());
  for (const CPgParam& param : params) {
    if (param) {
      texts.push_back(PgValidUtf8(*param));
      values.push_back(texts.back().c_str());
    } else {
      values.push_back(nullptr);
    }
  }
  // Sent and waited for in poll() beside the stop descriptor, so a stop ends a statement that
  // waits on a lock or a silent server at once. The session's lock_timeout and
  // statement_timeout end the server's side of it.
  const std::string where = "PQexecParams (" + StatementStart(sql) + "): ";
  auto broke = [&](const std::string& what) {
    m_lost = true;
    why = where + what;
    if (m_stopped) Close();
    return false;
  };
  if (!PQsendQueryParams(m_conn, sql.c_str(), static_cast<int>(values.size()), nullptr,
                         values.data(), nullptr, nullptr, 0)) {
    return broke(OneLine(PQerrorMessage(m_conn)));
  }
  std::string waitWhy;
  for (;;) {
    const int flushed = PQflush(m_conn);
    if (flushed == 0) break;
    if (flushed < 0) return broke(OneLine(PQerrorMessage(m_conn)));
    // libpq's advice: while the output waits, read what the server sends too.
    if (WaitSocket(POLLIN | POLLOUT, 0, waitWhy) <= 0) return broke(waitWhy);
    if (!PQconsumeInput(m_conn)) return broke(OneLine(PQerrorMessage(m_conn)));
  }
  CPgResult held;
  for (;;) {
    while (PQisBusy(m_conn)) {
      if (WaitSocket(POLLIN, 0, waitWhy) <= 0) return broke(waitWhy);
      if (!PQconsumeInput(m_conn)) return broke(OneLine(PQerrorMessage(m_conn)));
    }
    PGresult* next = PQgetResult(m_conn);
    if (!next) break;
    // One statement gives one result; should there be more, the first failure is the one.
    const bool heldFailed = held.Handle() && PQresultStatus(held.Handle()) != PGRES_COMMAND_OK &&
                            PQresultStatus(held.Handle()) != PGRES_TUPLES_OK;
    if (heldFailed) {
      PQclear(next);
    } else {
      held = CPgResult(next);
    }
  }
  const ExecStatusType status =
      held.Handle() ? PQresultStatus(held.Handle()) : PGRES_FATAL_ERROR;
  if (status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK) {
    if (result) *result = std::move(held);
    return true;
  }
  const char* state =
      held.Handle() ? PQresultErrorField(held.Handle(), PG_DIAG_SQLSTATE) : nullptr;
  const char* message =
      held.Handle() ? PQresultErrorMessage(held.Handle()) : PQerrorMessage(m_conn);
  // Every error the server sends has an SQLSTATE; one without came from libpq itself: the
  // conversation broke (a write that met a closed socket leaves PQstatus at CONNECTION_OK
  // until libpq next reads, so the status alone would call a stopped server an SQL error).
  if (PQstatus(m_conn) == CONNECTION_BAD || !state || SessionGone(state) ||
      PQtransactionStatus(m_conn) == PQTRANS_UNKNOWN) {
    m_lost = true;
  }
  if (state) {
    m_lastState = state;
    const char* primary = PQresultErrorField(held.Handle(), PG_DIAG_MESSAGE_PRIMARY);
    m_lastMessage = OneLine(primary ? primary : message);
  }
  why = where + OneLine(message);
  if (state) why += std::string(" (SQLSTATE ") + state + ")";
  return false;
}

void CPgDb::RollbackQuietly() {
  if (!m_conn || m_lost) return;
  const PGTransactionStatusType state = PQtransactionStatus(m_conn);
  if (state != PQTRANS_INTRANS && state != PQTRANS_INERROR) return;
  // The failure before it stays the one LastState tells.
  const std::string lastState = m_lastState;
  const std::string lastMessage = m_lastMessage;
  std::string ignored;
  Exec("ROLLBACK", ignored);
  m_lastState = lastState;
  m_lastMessage = lastMessage;
}
