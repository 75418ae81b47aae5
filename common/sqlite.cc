#include "common/sqlite.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <utility>

namespace qm::sqlite {

static_assert(kReadOnly == SQLITE_OPEN_READONLY && kReadWrite == SQLITE_OPEN_READWRITE &&
              kCreate == SQLITE_OPEN_CREATE && kUri == SQLITE_OPEN_URI);

namespace {

[[noreturn]] void fail(sqlite3* db, int rc, const std::string& context) {
  std::string msg = context + ": ";
  msg += db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
  throw Error(db ? sqlite3_extended_errcode(db) : rc, msg);
}

int text_size(std::string_view s) {
  if (s.size() > static_cast<size_t>(INT_MAX)) throw Error(SQLITE_TOOBIG, "text too long for SQLite");
  return static_cast<int>(s.size());
}

}  // namespace

Database::Database(const std::string& name, int flags, int busy_timeout_ms) {
  int rc = sqlite3_open_v2(name.c_str(), &db_, flags, nullptr);
  if (rc != SQLITE_OK) {
    std::string msg = "cannot open " + name + ": ";
    msg += db_ ? sqlite3_errmsg(db_) : sqlite3_errstr(rc);
    int code = db_ ? sqlite3_extended_errcode(db_) : rc;
    sqlite3_close(db_);
    db_ = nullptr;
    throw Error(code, msg);
  }
  sqlite3_extended_result_codes(db_, 1);
  sqlite3_busy_timeout(db_, busy_timeout_ms);
}

Database::~Database() { close(); }

Database::Database(Database&& other) noexcept : db_(std::exchange(other.db_, nullptr)) {}

Database& Database::operator=(Database&& other) noexcept {
  if (this != &other) {
    close();
    db_ = std::exchange(other.db_, nullptr);
  }
  return *this;
}

void Database::close() {
  if (!db_) return;
  // sqlite3_close_v2 defers the close until any statement still alive is finalised.
  sqlite3_close_v2(db_);
  db_ = nullptr;
}

void Database::exec(std::string_view sql) {
  if (!db_) throw Error(SQLITE_MISUSE, "database is closed");
  std::string text(sql);
  char* err = nullptr;
  int rc = sqlite3_exec(db_, text.c_str(), nullptr, nullptr, &err);
  if (rc != SQLITE_OK) {
    std::string msg = err ? err : sqlite3_errstr(rc);
    sqlite3_free(err);
    throw Error(sqlite3_extended_errcode(db_), msg);
  }
}

Statement Database::prepare(std::string_view sql) { return Statement(*this, sql); }

int64_t Database::changes() const { return db_ ? sqlite3_changes64(db_) : 0; }

Statement::Statement(Database& db, std::string_view sql) : db_(db.handle()) {
  if (!db_) throw Error(SQLITE_MISUSE, "database is closed");
  int rc = sqlite3_prepare_v2(db_, sql.data(), text_size(sql), &stmt_, nullptr);
  if (rc != SQLITE_OK) fail(db_, rc, "prepare");
}

Statement::~Statement() { sqlite3_finalize(stmt_); }

Statement::Statement(Statement&& other) noexcept
    : db_(std::exchange(other.db_, nullptr)), stmt_(std::exchange(other.stmt_, nullptr)) {}

Statement& Statement::operator=(Statement&& other) noexcept {
  if (this != &other) {
    sqlite3_finalize(stmt_);
    db_ = std::exchange(other.db_, nullptr);
    stmt_ = std::exchange(other.stmt_, nullptr);
  }
  return *this;
}

void Statement::check_bind(int rc, int index) {
  if (rc != SQLITE_OK) fail(db_, rc, "bind parameter " + std::to_string(index));
}

Statement& Statement::bind(int index, int64_t value) {
  check_bind(sqlite3_bind_int64(stmt_, index, value), index);
  return *this;
}

Statement& Statement::bind(int index, double value) {
  check_bind(sqlite3_bind_double(stmt_, index, value), index);
  return *this;
}

Statement& Statement::bind(int index, std::string_view value) {
  check_bind(sqlite3_bind_text(stmt_, index, value.data(), text_size(value), SQLITE_TRANSIENT),
             index);
  return *this;
}

Statement& Statement::bind_null(int index) {
  check_bind(sqlite3_bind_null(stmt_, index), index);
  return *this;
}

bool Statement::step() {
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  fail(db_, rc, "step");
}

void Statement::run() {
  if (step()) throw Error(SQLITE_MISUSE, "statement returned a row where none was expected");
}

void Statement::reset() {
  sqlite3_reset(stmt_);
  sqlite3_clear_bindings(stmt_);
}

int Statement::column_type(int i) const { return sqlite3_column_type(stmt_, i); }

bool Statement::column_is_null(int i) const { return column_type(i) == SQLITE_NULL; }

int64_t Statement::column_int64(int i) const { return sqlite3_column_int64(stmt_, i); }

double Statement::column_double(int i) const { return sqlite3_column_double(stmt_, i); }

std::string Statement::column_text(int i) const {
  const unsigned char* p = sqlite3_column_text(stmt_, i);
  int n = sqlite3_column_bytes(stmt_, i);
  return p ? std::string(reinterpret_cast<const char*>(p), static_cast<size_t>(n)) : std::string();
}

Transaction::Transaction(Database& db, bool immediate) : db_(db) {
  db_.exec(immediate ? "BEGIN IMMEDIATE" : "BEGIN");
}

Transaction::~Transaction() {
  if (!open_) return;
  // Rolling back cannot usefully fail here: an error already on its way out is what counts.
  try {
    db_.exec("ROLLBACK");
  } catch (const Error&) {
  }
}

void Transaction::commit() {
  db_.exec("COMMIT");
  open_ = false;
}

std::string owner_only(const std::filesystem::path& path) {
  // The database file is never opened here: closing any descriptor of it drops every POSIX
  // lock this process holds on it, those of its open connections too, and the last
  // connection of another process to close could then fold the write-ahead log back and
  // delete it, and the shared-memory index, while this process still writes to them.
  // A missing file is made under a private temporary name, closed, and linked into place,
  // so no descriptor of the database itself is ever closed here.
  const std::string name = path.string();
  if (::access(name.c_str(), F_OK) != 0 && errno == ENOENT) {
    std::string tmp = name + ".new-XXXXXX";
    int fd = ::mkostemp(tmp.data(), O_CLOEXEC);
    if (fd >= 0) {
      (void)::fchmod(fd, 0600);
      ::close(fd);
      (void)::link(tmp.c_str(), name.c_str());  // EEXIST: made meanwhile, chmod-ed below
      (void)::unlink(tmp.c_str());
    }
  }
  for (const char* side : {"", "-wal", "-shm"}) (void)::chmod((name + side).c_str(), 0600);
  return name;
}

}  // namespace qm::sqlite
