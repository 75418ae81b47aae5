// A thin owner of SQLite connections and prepared statements over its C interface: open
// (plain path or URI, with flags and a lock wait), run fixed SQL, bind values to
// parameters, step rows, read columns, and scoped transactions; and owner-only database
// files. Every failure is a sqlite::Error carrying SQLite's result code and message.
#pragma once

#include <cstdint>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>

struct sqlite3;
struct sqlite3_stmt;

namespace qm::sqlite {

// A failed SQLite call: what() is the context and SQLite's own message.
class Error : public std::runtime_error {
 public:
  Error(int code, const std::string& message) : std::runtime_error(message), code_(code) {}
  // SQLite's primary or extended result code (SQLITE_BUSY, SQLITE_CORRUPT, ...).
  int code() const { return code_; }

 private:
  int code_;
};

// Open flags, as in sqlite3_open_v2.
enum OpenFlags : int {
  kReadOnly = 0x00000001,   // SQLITE_OPEN_READONLY
  kReadWrite = 0x00000002,  // SQLITE_OPEN_READWRITE
  kCreate = 0x00000004,     // SQLITE_OPEN_CREATE
  kUri = 0x00000040,        // SQLITE_OPEN_URI: the name may be "file:...?mode=ro"
};

class Statement;

// One open connection. Movable, not copyable; closed by its destructor or close().
class Database {
 public:
  Database() = default;
  // Opens `name` with `flags` (OpenFlags combined) and waits up to `busy_timeout_ms` for
  // locks held by other connections. Throws Error when the file cannot be opened.
  Database(const std::string& name, int flags, int busy_timeout_ms);
  ~Database();
  Database(Database&& other) noexcept;
  Database& operator=(Database&& other) noexcept;
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;

  bool is_open() const { return db_ != nullptr; }
  // Closes the connection (unfinished statements must be gone first); a no-op when closed.
  void close();
  // Runs fixed SQL text (one or more statements, no parameters). Never pass outside input.
  void exec(std::string_view sql);
  // Compiles one statement; parameters are bound on the returned Statement.
  Statement prepare(std::string_view sql);
  // Rows changed by the last INSERT, UPDATE or DELETE of this connection.
  int64_t changes() const;
  sqlite3* handle() const { return db_; }

 private:
  sqlite3* db_ = nullptr;
};

// One prepared statement; parameters count from 1 and columns from 0, as in SQLite.
class Statement {
 public:
  Statement(Database& db, std::string_view sql);
  ~Statement();
  Statement(Statement&& other) noexcept;
  Statement& operator=(Statement&& other) noexcept;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  // Bind a value to parameter `index`; return *this so binds can be chained.
  Statement& bind(int index, int64_t value);
  Statement& bind(int index, int value) { return bind(index, static_cast<int64_t>(value)); }
  Statement& bind(int index, double value);
  Statement& bind(int index, std::string_view value);  // copied by SQLite
  Statement& bind(int index, const char* value) { return bind(index, std::string_view(value)); }
  Statement& bind_null(int index);

  // Runs to the next row: true when a row is ready for the column reads, false when done.
  bool step();
  // Steps a statement that yields no row (INSERT, UPDATE, ...); throws if it yields one.
  void run();
  // Makes the statement ready to run again and clears its bindings.
  void reset();

  // SQLite's storage class of column `i` of the current row (SQLITE_INTEGER, ...).
  int column_type(int i) const;
  bool column_is_null(int i) const;
  int64_t column_int64(int i) const;
  double column_double(int i) const;
  std::string column_text(int i) const;

 private:
  void check_bind(int rc, int index);
  sqlite3* db_ = nullptr;
  sqlite3_stmt* stmt_ = nullptr;
};

// A transaction that rolls back unless commit() is called. BEGIN IMMEDIATE takes the write
// lock at once (waiting the connection's busy time), so a writer never fails half way.
class Transaction {
 public:
  explicit Transaction(Database& db, bool immediate = true);
  ~Transaction();
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;
  void commit();

 private:
  Database& db_;
  bool open_ = true;
};

// Makes the database file `path` owner-only (0600) before it is opened: created empty with
// that mode when missing (SQLite gives its journal, WAL and shared-memory files the mode of
// the database), an existing one and its WAL and shared-memory files restricted by path.
// Safe while other connections have the file open: their locks stay. Answers the path as
// text for the open. Best effort: what cannot be made or changed is left to the open.
std::string owner_only(const std::filesystem::path& path);

}  // namespace qm::sqlite
