/*
 * Runs statements, the statement cache and savepoints against a real SQLite engine, on an
 * in-memory database opened by the fixture. The usual path is to prepare SQL, bind values, step
 * once and read the row's columns. Refusals are checked through the error's kind, code or text,
 * and savepoint effects through what a later SELECT still finds.
 */
#include "metadata/sqlite/statement.h"

#include <gtest/gtest.h>

#include "metadata/sqlite/connection.h"
#include "metadata/sqlite/savepoint.h"

namespace kestrava::sqlite {
namespace {

using K = TimeSeriesError::Kind;

class Sqlite : public ::testing::Test {
 protected:
  // GoogleTest builds a new fixture for each test, so several tests can create a table t without
  // colliding.
  Connection conn = *Connection::open(":memory:", OpenMode::ReadWriteCreate, false);
};

TEST_F(Sqlite, BoundValuesRoundTripExactly) {
  auto stmt = conn.prepare("SELECT ?1, ?2, ?3, ?4, ?5, typeof(?5), ?6");
  ASSERT_TRUE(stmt);
  // The length is explicit because construction from a C string would stop at the NUL and keep
  // only 3 of the 5 bytes.
  const std::string odd("a\xc3\xa9\0b", 5);  // two-byte UTF-8, with a NUL inside
  // The SELECT uses ?5 twice, so six arguments fill seven columns and ?6 is read back at column 6.
  ASSERT_TRUE(stmt->bind_all(int64_t{-7}, 2.5, odd, std::optional<int64_t>(),
                             Blob{std::span<const uint8_t>()}, uint64_t{42}));
  ASSERT_TRUE(*stmt->step());
  EXPECT_EQ(*stmt->get_i64(0), -7);
  EXPECT_EQ(*stmt->get_f64(1), 2.5);
  EXPECT_EQ(*stmt->get_text(2), odd);
  EXPECT_EQ(*stmt->get_opt_i64(3), std::nullopt);
  // An empty blob stays a blob: a NULL would slip past NOT NULL as "absent".
  EXPECT_EQ(*stmt->get_blob(4), std::vector<uint8_t>());
  EXPECT_EQ(*stmt->get_text(5), "blob");
  EXPECT_EQ(*stmt->get_i64(6), 42);
}

// Text that is not UTF-8 can only come from a damaged or foreign file; it is
// refused where it is read, naming the column and the catalog.
TEST_F(Sqlite, TextThatIsNotUtf8IsAnIntegrityError) {
  // 0xff occurs nowhere in UTF-8, and 0xc3 opens a two-byte sequence that ends too soon.
  const std::string cases[] = {std::string("a\xff", 2), std::string("\xc3", 1),
                               std::string("\xed\xa0\x80", 3),  // a surrogate
                               std::string("\xc0\xaf", 2)};       // an overlong '/'
  for (const std::string& bytes : cases) {
    // SQLite's cast from blob to text relabels the bytes without validating them, which lets
    // malformed text reach the read.
    auto stmt = conn.prepare("SELECT CAST(?1 AS TEXT) AS label");
    ASSERT_TRUE(stmt->bind_all(Blob{std::span<const uint8_t>(
        reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size())}));
    ASSERT_TRUE(*stmt->step());
    const auto text = stmt->get_text(0);
    ASSERT_FALSE(text);
    EXPECT_EQ(text.error().kind(), K::IntegrityError);
    EXPECT_EQ(text.error().text(),
              "the catalog in memory holds text that is not UTF-8 in column 0 (label); the file "
              "is damaged or was written by another program");
    // The optional read forgives NULL only, not malformed text.
    EXPECT_FALSE(stmt->get_opt_text(0));
  }
}

TEST_F(Sqlite, UnsignedAboveTheSignedRangeIsRefused) {
  auto stmt = conn.prepare("SELECT ?1");
  // 2^63 is INT64_MAX + 1, the smallest value refused; a plain cast would wrap it to the most
  // negative integer.
  const auto r = stmt->bind(1, uint64_t{1} << 63);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), K::Sqlite);
}

TEST_F(Sqlite, TypedReadsRefuseOtherStorageClasses) {
  auto stmt = conn.prepare("SELECT 'text' AS t, NULL AS n, 3 AS i");
  ASSERT_TRUE(*stmt->step());
  // SQLite's own integer read would quietly turn this text into 0, so the storage class has to be
  // checked first.
  const auto as_int = stmt->get_i64(0);
  ASSERT_FALSE(as_int);
  EXPECT_EQ(as_int.error().kind(), K::Sqlite);
  EXPECT_NE(as_int.error().text().find("column 0 (t)"), std::string::npos)
      << as_int.error().text();
  EXPECT_FALSE(stmt->get_text(1));  // NULL where a value is required
  EXPECT_EQ(*stmt->get_opt_text(1), std::nullopt);
  EXPECT_EQ(*stmt->get_f64(2), 3.0);  // an integer reads as a double
  EXPECT_FALSE(stmt->get_blob(2));
}

TEST_F(Sqlite, FailuresCarryMessageAndExtendedCode) {
  ASSERT_TRUE(conn.execute_batch("CREATE TABLE t (k TEXT PRIMARY KEY NOT NULL);"));
  ASSERT_TRUE(conn.execute("INSERT INTO t VALUES (?1)", "a"));
  const Status dup = conn.execute("INSERT INTO t VALUES (?1)", "a");
  ASSERT_FALSE(dup);
  // The extended code holds the primary code in its low byte: 19 (SQLITE_CONSTRAINT) + 6 * 256 =
  // 1555.
  EXPECT_EQ(dup.error().code(), 1555);  // SQLITE_CONSTRAINT_PRIMARYKEY
  EXPECT_NE(dup.error().text().find("UNIQUE constraint failed"), std::string::npos);
  const auto bad = conn.prepare("SELEC 1");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().code(), 1);  // SQLITE_ERROR
  // A prepare accepts exactly one statement, so trailing SQL and blank text both fail.
  EXPECT_FALSE(conn.prepare("SELECT 1; SELECT 2"));
  EXPECT_FALSE(conn.prepare("  "));
}

TEST_F(Sqlite, StatementCacheKeepsTheMostRecentlyUsed) {
  conn.set_cache_capacity(2);
  // The lent statement is dropped as each call ends, and that return moves it to the front, so
  // call order is recency order.
  const auto use = [&](const char* sql) {
    auto stmt = conn.prepare_cached(sql);
    ASSERT_TRUE(stmt);
    ASSERT_TRUE(*(*stmt)->step());
  };
  use("SELECT 1");
  use("SELECT 2");
  use("SELECT 1");  // refreshes SELECT 1, so SELECT 2 is now the oldest
  // Its return makes the order 3, 1, 2, one beyond the capacity, and the last is evicted.
  use("SELECT 3");
  EXPECT_TRUE(conn.cache().contains("SELECT 1"));
  EXPECT_FALSE(conn.cache().contains("SELECT 2"));
  EXPECT_TRUE(conn.cache().contains("SELECT 3"));
  EXPECT_EQ(conn.cache().size(), 2u);
  // Shrinking evicts at once, without waiting for the next return: of 3, 1 only the front stays.
  conn.set_cache_capacity(1);
  EXPECT_EQ(conn.cache().size(), 1u);
  EXPECT_TRUE(conn.cache().contains("SELECT 3"));
}

TEST_F(Sqlite, CachedStatementComesBackResetAndUnbound) {
  {
    auto stmt = conn.prepare_cached("SELECT ?1");
    ASSERT_TRUE((*stmt)->bind(1, int64_t{5}));
    ASSERT_TRUE(*(*stmt)->step());
    // The same text while the first is lent out gets a statement of its own.
    auto second = conn.prepare_cached("SELECT ?1");
    ASSERT_TRUE(second);
    ASSERT_TRUE(*(*second)->step());
    // An unbound parameter reads as NULL, so the 5 bound to the first statement has not reached
    // this one.
    EXPECT_EQ((*second)->column_class(0), StorageClass::Null);
  }
  auto again = conn.prepare_cached("SELECT ?1");
  ASSERT_TRUE(*(*again)->step());
  EXPECT_EQ((*again)->column_class(0), StorageClass::Null);
}

TEST_F(Sqlite, SavepointGuardReleasesOrRollsBack) {
  ASSERT_TRUE(conn.execute_batch("CREATE TABLE t (v INTEGER);"));
  {
    auto sp = Savepoint::begin(conn, "outer_call");
    ASSERT_TRUE(conn.execute("INSERT INTO t VALUES (1)"));
    {
      auto inner = Savepoint::begin(conn, "inner_call");
      ASSERT_TRUE(conn.execute("INSERT INTO t VALUES (2)"));
    }  // dropped: rolls back the inner insert only
    ASSERT_TRUE(sp->commit());
  }
  // In SQLite an outermost savepoint opens a transaction and its release commits it; autocommit is
  // back only once none is left open.
  EXPECT_TRUE(conn.is_autocommit());
  auto stmt = conn.prepare("SELECT group_concat(v) FROM t");
  ASSERT_TRUE(*stmt->step());
  EXPECT_EQ(*stmt->get_text(0), "1");
  // SQLite takes no bound parameter for a savepoint name, so a name carrying SQL must be refused,
  // here by a throw rather than an error result.
  EXPECT_THROW((void)Savepoint::begin(conn, "x; DROP TABLE t"), FatalError);
}

TEST_F(Sqlite, SavepointRollbackAndAbandon) {
  ASSERT_TRUE(conn.execute_batch("CREATE TABLE t (v INTEGER);"));
  // group_concat over no rows gives NULL, which get_text refuses; coalesce lets an empty table
  // read as an empty string.
  auto values = [&] {
    auto stmt = conn.prepare("SELECT coalesce(group_concat(v), '') FROM t");
    EXPECT_TRUE(stmt && *stmt->step());
    return *stmt->get_text(0);
  };
  {
    auto level = Savepoint::begin(conn, "level");
    ASSERT_TRUE(conn.execute("INSERT INTO t VALUES (1)"));
    ASSERT_TRUE(level->rollback());
  }
  // SQLite's ROLLBACK TO alone keeps the savepoint and its transaction open, so this shows that
  // rollback ended both.
  EXPECT_TRUE(conn.is_autocommit());
  EXPECT_EQ(values(), "");

  auto reused = [&]() -> Result<Savepoint> {
    auto gone = Savepoint::begin(conn, "level");
    EXPECT_TRUE(conn.execute("INSERT INTO t VALUES (2)"));
    // SQLite drops every savepoint with the transaction it rolls back.
    EXPECT_TRUE(conn.execute_batch("ROLLBACK;"));
    // The name no longer exists in SQLite, so the guard's rollback has to report an error.
    const Status failed = gone->rollback();
    EXPECT_FALSE(failed);
    EXPECT_EQ(failed.error().kind(), TimeSeriesError::Kind::Sqlite);
    // A new savepoint of the same name must outlive the forgotten guard.
    auto fresh = Savepoint::begin(conn, "level");
    EXPECT_TRUE(conn.execute("INSERT INTO t VALUES (3)"));
    // The old guard is destroyed as the lambda returns. Were it still active, a rollback by name
    // would hit the new savepoint and lose the 3.
    gone->abandon();
    return fresh;
  }();
  ASSERT_TRUE(reused);
  ASSERT_TRUE(reused->commit());
  // The 2 went with the explicit ROLLBACK; the 3 was committed through the guard moved out of the
  // lambda.
  EXPECT_EQ(values(), "3");
}

TEST_F(Sqlite, NulInADatabaseNameFailsBeforeSqlite) {
  // SQLite takes a NUL-terminated name, so these three bytes would otherwise be read as a file
  // called a.
  const auto r = Connection::open(std::string_view("a\0b", 3), OpenMode::ReadOnly, false);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), K::Sqlite);
}

}  // namespace
}  // namespace kestrava::sqlite
