#include "brennix/records/pg_db.h"

#include <charconv>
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
  m_conn = PQconnectdbParams(keys.data(), values.data(), 1);
  m_lost = false;
  if (!m_conn) {
    why = "PQconnectdbParams: out of memory";
    return false;
  }
  if (PQstatus(m_conn) != CONNECTION_OK) {
    why = "PQconnectdbParams: " + OneLine(PQerrorMessage(m_conn));
    Close();
    return false;
  }
  // The server's notices (an index that exists already, say) are not errors; libpq would
  // otherwise print them on stderr.
  PQsetNoticeProcessor(m_conn, IgnoreNotice, nullptr);
  return true;
}

void CPgDb::Close() {
  if (m_conn) PQfinish(m_conn);
  m_conn = nullptr;
  m_lost = false;
}

bool CPgDb::Connected() const {
  return m_conn && !m_lost && PQstatus(m_conn) == CONNECTION_OK;
}

bool CPgDb::Exec(const std::string& sql, const CPgParams& params, std::string& why,
                 CPgResult* result) {
  if (!m_conn) {
    why = "PQexecParams (" + StatementStart(sql) + "): no connection";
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
  CPgResult held(PQexecParams(m_conn, sql.c_str(), static_cast<int>(values.size()), nullptr,
                              values.data(), nullptr, nullptr, 0));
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
  why = "PQexecParams (" + StatementStart(sql) + "): " + OneLine(message);
  if (state) why += std::string(" (SQLSTATE ") + state + ")";
  return false;
}

void CPgDb::RollbackQuietly() {
  if (!m_conn || m_lost) return;
  const PGTransactionStatusType state = PQtransactionStatus(m_conn);
  if (state != PQTRANS_INTRANS && state != PQTRANS_INERROR) return;
  std::string ignored;
  Exec("ROLLBACK", ignored);
}
