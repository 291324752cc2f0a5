// A small RAII wrapper over SQLite's C library for the station's unit records: one connection,
// prepared statements with bound parameters (outside text never becomes part of SQL text), and
// every failure as a text that names the call and SQLite's own message.
//
// Threads: a connection and its statements belong to one thread at a time.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <optional>
#include <string>

class CSqliteStatement;

class CSqliteDb {
 public:
  CSqliteDb() = default;
  ~CSqliteDb();
  CSqliteDb(const CSqliteDb&) = delete;
  CSqliteDb& operator=(const CSqliteDb&) = delete;

  // Opens (creating) the database file at path. False with why.
  bool Open(const std::string& path, std::string& why);
  void Close();
  bool IsOpen() const { return m_db != nullptr; }
  // Runs SQL text of the program's own (never outside text), all its statements. False with why.
  bool Exec(const char* sql, std::string& why);
  // A statement of the program's own SQL text; check Valid() and Why().
  CSqliteStatement Prepare(const char* sql);
  // The first column of the first row of a query of the program's own, as text (empty when no
  // row or on failure).
  std::string QueryText(const char* sql);
  int64_t LastInsertRowId() const;
  // The connection's last error: "<what>: <SQLite's message> (code N)".
  std::string Error(const char* what) const;
  sqlite3* Handle() const { return m_db; }

 private:
  sqlite3* m_db = nullptr;
};

class CSqliteStatement {
 public:
  CSqliteStatement(sqlite3* db, sqlite3_stmt* statement, std::string why)
      : m_db(db), m_statement(statement), m_why(std::move(why)) {}
  ~CSqliteStatement();
  CSqliteStatement(CSqliteStatement&& other) noexcept;
  CSqliteStatement(const CSqliteStatement&) = delete;
  CSqliteStatement& operator=(const CSqliteStatement&) = delete;
  CSqliteStatement& operator=(CSqliteStatement&&) = delete;

  bool Valid() const { return m_statement != nullptr; }
  const std::string& Why() const { return m_why; }

  // Parameters are numbered from 1. Text is bound as a copy, byte for byte.
  void Bind(int index, const std::string& text);
  void Bind(int index, int64_t value);
  void Bind(int index, double value);
  void BindNull(int index);
  // Text, or null when absent.
  void Bind(int index, const std::optional<std::string>& text);

  // One step: true while a row is there; false at the end or on failure (Failed() tells).
  bool Step();
  // Runs the statement to its end: false with Why() on failure.
  bool Run();
  bool Failed() const { return m_failed; }

  std::string Text(int column) const;
  int64_t Int(int column) const;
  double Real(int column) const;
  bool IsNull(int column) const;

 private:
  sqlite3* m_db;
  sqlite3_stmt* m_statement;
  std::string m_why;
  bool m_failed = false;
};
