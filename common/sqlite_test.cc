/*
 * Exercises the SQLite wrapper against real database files: binding and reading values, private
 * file modes, locks kept between connections, rollback, and the code and message of failures. Each
 * test runs on a fixture of its own, whose file() only names a path in the temporary directory;
 * the test opens its connections there itself.
 */
#include "common/sqlite.h"

#include <sqlite3.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "common/testing/temp_dir.h"

namespace qm::sqlite {
namespace {

class SqliteTest : public ::testing::Test {
 protected:
  std::string file() const { return (dir_.path() / "t.db").string(); }
  // Connections are locals of the test bodies, so they are closed before this member goes with the
  // fixture.
  testing::TempDir dir_;
};

TEST_F(SqliteTest, BindsStepsAndReadsEveryKind) {
  Database db(file(), kReadWrite | kCreate, 1000);
  db.exec("CREATE TABLE x (i INTEGER, d REAL, s TEXT, n TEXT)");
  // The temporary Statement lives until the end of this whole expression, so the chained binds and
  // run() act on one statement. 1 << 40 would not survive a cut to 32 bits, and the quote in the
  // text would break the SQL if it were pasted in rather than bound.
  db.prepare("INSERT INTO x VALUES (?1, ?2, ?3, ?4)")
      .bind(1, int64_t{1} << 40)
      .bind(2, 2.5)
      .bind(3, std::string_view("it's; DROP TABLE x"))
      .bind_null(4)
      .run();
  EXPECT_EQ(db.changes(), 1);
  Statement st = db.prepare("SELECT i, d, s, n FROM x");
  ASSERT_TRUE(st.step());
  EXPECT_EQ(st.column_int64(0), int64_t{1} << 40);
  EXPECT_EQ(st.column_double(1), 2.5);
  EXPECT_EQ(st.column_text(2), "it's; DROP TABLE x");
  EXPECT_TRUE(st.column_is_null(3));
  EXPECT_EQ(st.column_type(0), SQLITE_INTEGER);
  EXPECT_FALSE(st.step());
}

// Data files are private however permissive the umask: a new file with its WAL and
// shared-memory files, and a file an older version left open to others.
TEST_F(SqliteTest, OwnerOnlyFilesStayPrivate) {
  namespace fs = std::filesystem;
  // Under this mask a file SQLite created by itself would be 0644, so the 0600 expected below has
  // to come from owner_only().
  mode_t old_mask = ::umask(022);
  fs::path fresh = dir_.path() / "fresh.db", old = dir_.path() / "old.db";
  // SQLite takes a zero-length file as an empty database, so the table can still be created in it.
  std::ofstream(old) << "";
  std::ofstream(old.string() + "-wal") << "";
  fs::permissions(old, fs::perms(0644));
  fs::permissions(old.string() + "-wal", fs::perms(0644));
  for (const fs::path& p : {fresh, old}) {
    Database db(owner_only(p), kReadWrite | kCreate, 1000);
    db.exec("PRAGMA journal_mode=WAL; CREATE TABLE x (i INTEGER); INSERT INTO x VALUES (1)");
    // Checked while db is open: closing the last connection normally deletes the -wal and -shm
    // files.
    for (const char* side : {"", "-wal", "-shm"}) {
      fs::path f = p.string() + side;
      ASSERT_TRUE(fs::exists(f)) << f;
      EXPECT_EQ(fs::status(f).permissions(), fs::perms(0600)) << f;
    }
  }
  ::umask(old_mask);
}

// Making the file owner-only again while a connection has it open (a second store on the
// same file) keeps that connection's locks: another process opening and closing the file
// must then leave the write-ahead log alone, and what the first connection writes next
// stays readable.
TEST_F(SqliteTest, OwnerOnlyKeepsTheLocksOfOpenConnections) {
  Database writer(owner_only(file()), kReadWrite | kCreate, 1000);
  writer.exec("PRAGMA journal_mode=WAL; CREATE TABLE x (i INTEGER); INSERT INTO x VALUES (1)");
  Database second(owner_only(file()), kReadWrite | kCreate, 1000);
  // It must be another process, because POSIX locks do not conflict within one. The sqlite3 shell
  // has to be on the PATH, or the assertion on its exit status fails.
  const std::string other = "sqlite3 '" + file() + "' 'SELECT count(*) FROM x' >/dev/null";
  ASSERT_EQ(std::system(other.c_str()), 0);
  EXPECT_TRUE(std::filesystem::exists(file() + "-wal"));
  writer.exec("INSERT INTO x VALUES (2)");
  Database reader(file(), kReadOnly, 1000);
  Statement count = reader.prepare("SELECT count(*) FROM x");
  ASSERT_TRUE(count.step());
  EXPECT_EQ(count.column_int64(0), 2);
}

TEST_F(SqliteTest, TransactionRollsBackUnlessCommitted) {
  Database db(file(), kReadWrite | kCreate, 1000);
  db.exec("CREATE TABLE x (i INTEGER)");
  {
    Transaction tx(db);
    db.exec("INSERT INTO x VALUES (1)");
  }
  {
    Transaction tx(db);
    db.exec("INSERT INTO x VALUES (2)");
    tx.commit();
  }
  // Joining the values shows which row survived, where a count of 1 would not.
  Statement st = db.prepare("SELECT group_concat(i) FROM x");
  ASSERT_TRUE(st.step());
  EXPECT_EQ(st.column_text(0), "2");
}

TEST_F(SqliteTest, ErrorsCarryCodeAndMessage) {
  Database db(file(), kReadWrite | kCreate, 1000);
  try {
    db.prepare("SELEC 1");
    FAIL();
  } catch (const Error& e) {
    EXPECT_EQ(e.code(), SQLITE_ERROR);
    EXPECT_NE(std::string(e.what()).find("syntax error"), std::string::npos);
  }
  // kCreate makes a missing file but not a missing directory, so this open fails.
  EXPECT_THROW(Database((dir_.path() / "missing" / "t.db").string(), kReadWrite | kCreate, 0),
               Error);
  db.exec("CREATE TABLE x (i INTEGER)");
  Database ro("file:" + file() + "?mode=ro", kReadOnly | kUri, 1000);
  try {
    ro.exec("INSERT INTO x VALUES (1)");
    FAIL();
  } catch (const Error& e) {
    // Extended codes keep the primary code in their low byte: 1032 & 0xff is 8, SQLITE_READONLY.
    EXPECT_EQ(e.code() & 0xff, SQLITE_READONLY);
  }
  db.close();
  EXPECT_THROW(db.exec("SELECT 1"), Error);
}

}  // namespace
}  // namespace qm::sqlite
