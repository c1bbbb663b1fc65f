/*
 * Checks the row readers against a small in-memory table: each reader returns its rows in query
 * order, and a wrong column count or storage class gives a Sqlite error.
 */
#include "metadata/row_readers.h"

#include <gtest/gtest.h>

#include "metadata/sqlite/connection.h"

namespace kestrava {
namespace {

using K = TimeSeriesError::Kind;

// A helper that returns a value cannot use ASSERT, so a statement that does not prepare throws,
// which GoogleTest reports as a failure of the test.
sqlite::Statement prepare(sqlite::Connection& conn, std::string_view sql) {
  auto stmt = conn.prepare(sql);
  if (!stmt) throw std::runtime_error(stmt.error().to_string());
  return std::move(*stmt);
}

TEST(RowReadersTest, ReadRowsOfTheirShapeAndRefuseOthers) {
  auto conn = sqlite::Connection::open(":memory:", sqlite::OpenMode::ReadWriteCreate, false);
  ASSERT_TRUE(conn);
  ASSERT_TRUE(conn->execute_batch(
      "CREATE TABLE t (a TEXT, b TEXT, n INTEGER);"
      "INSERT INTO t VALUES ('x', 'p', 1), ('y', 'q', 2);"));

  auto ids = prepare(*conn, "SELECT n FROM t ORDER BY n");
  EXPECT_EQ(metadata::read_ids(ids), (std::vector<int64_t>{1, 2}));
  auto pairs = prepare(*conn, "SELECT a, n FROM t ORDER BY n");
  EXPECT_EQ(metadata::read_text_counts(pairs),
            (std::vector<std::pair<std::string, int64_t>>{{"x", 1}, {"y", 2}}));
  auto triples = prepare(*conn, "SELECT a, b, n FROM t ORDER BY n");
  EXPECT_EQ(metadata::read_text_pair_counts(triples),
            (std::vector<metadata::TextPairCount>{{"x", "p", 1}, {"y", "q", 2}}));

  // A statement of another shape, or a value of another class, is Sqlite.
  auto wide = prepare(*conn, "SELECT a, n FROM t");
  auto wrong_shape = metadata::read_ids(wide);
  ASSERT_FALSE(wrong_shape);
  EXPECT_EQ(wrong_shape.error().kind(), K::Sqlite);
  // The width is right here, but the integer comes where the reader expects text.
  auto swapped = prepare(*conn, "SELECT n, a FROM t");
  auto wrong_class = metadata::read_text_counts(swapped);
  ASSERT_FALSE(wrong_class);
  EXPECT_EQ(wrong_class.error().kind(), K::Sqlite);
}

}  // namespace
}  // namespace kestrava
