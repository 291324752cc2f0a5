/*
 * Implements the SQLite wrapper. CSqliteDb owns one connection, and Prepare hands out
 * CSqliteStatement objects that keep the raw connection pointer so they can read SQLite's error
 * text. Step and Run record a failure inside the statement rather than returning it. Every error
 * becomes text holding the failing call, SQLite's message and its extended code.
 */
#include "brennix/records/sqlite_db.h"

#include <utility>

CSqliteDb::~CSqliteDb() { Close(); }

bool CSqliteDb::Open(const std::string& path, std::string& why) {
  // Closing first lets Open be called again on the same object without leaking the earlier
  // connection.
  Close();
  const int r = sqlite3_open_v2(path.c_str(), &m_db,
                                SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                                nullptr);
  if (r == SQLITE_OK) return true;
  // sqlite3_open_v2 can fail yet still return a handle that holds the error message; only a null
  // handle means it ran out of memory. The Close below releases that handle either way.
  why = m_db ? Error("sqlite3_open_v2") : "sqlite3_open_v2: out of memory";
  Close();
  return false;
}

void CSqliteDb::Close() {
  if (m_db) sqlite3_close_v2(m_db);
  m_db = nullptr;
}

bool CSqliteDb::Exec(const char* sql, std::string& why) {
  char* message = nullptr;
  const int r = sqlite3_exec(m_db, sql, nullptr, nullptr, &message);
  if (r == SQLITE_OK) return true;
  why = std::string("sqlite3_exec: ") + (message ? message : sqlite3_errstr(r)) + " (code " +
        std::to_string(r) + ")";
  // The message is allocated by SQLite and must be freed with sqlite3_free.
  sqlite3_free(message);
  return false;
}

CSqliteStatement CSqliteDb::Prepare(const char* sql) {
  sqlite3_stmt* statement = nullptr;
  const int r = sqlite3_prepare_v2(m_db, sql, -1, &statement, nullptr);
  // On failure the statement holds null, so Valid() is false, Why() holds the reason, and Step
  // returns false without setting Failed().
  return CSqliteStatement(m_db, r == SQLITE_OK ? statement : nullptr,
                          r == SQLITE_OK ? std::string() : Error("sqlite3_prepare_v2"));
}

std::string CSqliteDb::QueryText(const char* sql) {
  CSqliteStatement statement = Prepare(sql);
  // An empty result means no row, a failed prepare or a failed step alike.
  if (!statement.Valid() || !statement.Step()) return std::string();
  return statement.Text(0);
}

int64_t CSqliteDb::LastInsertRowId() const { return sqlite3_last_insert_rowid(m_db); }

std::string CSqliteDb::Error(const char* what) const {
  return std::string(what) + ": " + sqlite3_errmsg(m_db) + " (code " +
         std::to_string(sqlite3_extended_errcode(m_db)) + ")";
}

CSqliteStatement::~CSqliteStatement() {
  if (m_statement) sqlite3_finalize(m_statement);
}

// The moved-from statement is left null so only one destructor finalizes it.
CSqliteStatement::CSqliteStatement(CSqliteStatement&& other) noexcept
    : m_db(other.m_db),
      m_statement(std::exchange(other.m_statement, nullptr)),
      m_why(std::move(other.m_why)),
      m_failed(other.m_failed) {}

void CSqliteStatement::Bind(int index, const std::string& text) {
  // SQLITE_TRANSIENT makes SQLite copy the bytes, so the string may go away right after Bind; the
  // explicit size keeps embedded NUL bytes.
  sqlite3_bind_text(m_statement, index, text.data(), static_cast<int>(text.size()),
                    SQLITE_TRANSIENT);
}

void CSqliteStatement::Bind(int index, int64_t value) {
  sqlite3_bind_int64(m_statement, index, value);
}

void CSqliteStatement::Bind(int index, double value) {
  sqlite3_bind_double(m_statement, index, value);
}

void CSqliteStatement::BindNull(int index) { sqlite3_bind_null(m_statement, index); }

void CSqliteStatement::Bind(int index, const std::optional<std::string>& text) {
  if (text) {
    Bind(index, *text);
  } else {
    BindNull(index);
  }
}

bool CSqliteStatement::Step() {
  if (!m_statement) return false;
  const int r = sqlite3_step(m_statement);
  if (r == SQLITE_ROW) return true;
  if (r != SQLITE_DONE) {
    m_failed = true;
    m_why = std::string("sqlite3_step: ") + sqlite3_errmsg(m_db) + " (code " +
            std::to_string(sqlite3_extended_errcode(m_db)) + ")";
  }
  return false;
}

bool CSqliteStatement::Run() {
  if (!m_statement) return false;
  // The returned rows are discarded; only the end state matters.
  while (Step()) {
  }
  return !m_failed;
}

std::string CSqliteStatement::Text(int column) const {
  const auto* text = sqlite3_column_text(m_statement, column);
  // The size is read after the text, so it counts the bytes of the text as converted.
  const int bytes = sqlite3_column_bytes(m_statement, column);
  return text ? std::string(reinterpret_cast<const char*>(text), static_cast<size_t>(bytes))
              : std::string();
}

int64_t CSqliteStatement::Int(int column) const { return sqlite3_column_int64(m_statement, column); }

double CSqliteStatement::Real(int column) const { return sqlite3_column_double(m_statement, column); }

bool CSqliteStatement::IsNull(int column) const {
  return sqlite3_column_type(m_statement, column) == SQLITE_NULL;
}
