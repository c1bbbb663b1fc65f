/*
 * Runs the schema batch on an in-memory SQLite database and checks which rows its constraints
 * accept or refuse, what the view shows, and how ids are issued. The fixture has already run the
 * batch once when a test begins, so a test that runs it again covers reopening an existing
 * catalog. Refusals are checked by SQLite's result code, so a row turned away by a different
 * constraint does not count.
 */
#include "metadata/schema.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "metadata/sqlite/connection.h"
#include "testing/catalog.h"

namespace kestrava::metadata {
namespace {

using testing::insert_association;
using testing::query_i64;
using testing::schema_objects;

// SQLite's extended result codes for a failed UNIQUE and a failed CHECK. The low byte of both is
// the general constraint code 19: 2067 is 8 * 256 + 19 and 275 is 1 * 256 + 19.
constexpr int kConstraintUnique = 2067;
constexpr int kConstraintCheck = 275;

class Schema : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(conn.execute_batch(schema_text())); }
  // Inserts a row with the given type value (bound as given, so a text or a
  // blob reaches the type guard), owner category, resolution and interval.
  template <class Type>
  Status insert(Type type, int64_t category = 0, std::optional<std::string> resolution = {},
                std::optional<std::string> interval = {}, std::string_view name = "load") {
    // Owner id, owner type and both hashes are fixed, so two rows clash exactly when category,
    // type, name, resolution and interval agree. An unset resolution or interval is stored as
    // NULL.
    return conn.execute(
        "INSERT INTO time_series_associations (owner_id, owner_type, owner_category, "
        "time_series_type, name, resolution, interval, data_hash, features_hash) "
        "VALUES (1, 'Generator', ?1, ?2, ?3, ?4, ?5, x'00', x'00')",
        category, type, name, resolution, interval);
  }
  // An in-memory database belongs to its connection, so each test starts from an empty one and
  // nothing is left behind.
  sqlite::Connection conn =
      *sqlite::Connection::open(":memory:", sqlite::OpenMode::ReadWriteCreate, false);
};

TEST_F(Schema, RunningTwiceKeepsExactlyTheCatalogObjects) {
  ASSERT_TRUE(conn.execute_batch(schema_text()));
  // Five tables come from the fixed text and two from the endpoint tables; eleven indexes come
  // from the fixed text and two from each endpoint table. SQLite's own sqlite_sequence and its
  // automatic primary key indexes are not in these counts.
  EXPECT_EQ(schema_objects(conn, "table").size(), 7u);
  EXPECT_EQ(schema_objects(conn, "index").size(), 15u);
  EXPECT_THAT(schema_objects(conn, "view"), ::testing::ElementsAre("time_series_readable"));
}

TEST_F(Schema, OldUniqueIndexNamesAreReplaced) {
  // Imitates an older catalog. IF NOT EXISTS looks only at the name, so the old pair would survive
  // beside the new one if the batch did not drop it, and the index on owner_id alone would then
  // allow one series per owner.
  ASSERT_TRUE(conn.execute_batch(
      "DROP INDEX uq_ts_assoc; DROP INDEX uq_ts_assoc_coalesced;"
      "CREATE UNIQUE INDEX uq_assoc ON time_series_associations (owner_id, name);"
      "CREATE UNIQUE INDEX uq_assoc_coalesced ON time_series_associations (owner_id);"));
  ASSERT_TRUE(conn.execute_batch(schema_text()));
  const auto names = schema_objects(conn, "index");
  EXPECT_THAT(names, ::testing::Contains("uq_ts_assoc"));
  EXPECT_THAT(names, ::testing::Contains("uq_ts_assoc_coalesced"));
  EXPECT_THAT(names, ::testing::Not(::testing::Contains("uq_assoc")));
  EXPECT_THAT(names, ::testing::Not(::testing::Contains("uq_assoc_coalesced")));
}

TEST_F(Schema, UniquenessHoldsWithUnsetResolutionAndInterval) {
  // A unique index treats NULLs as different from each other, so uq_ts_assoc accepts both rows.
  // The coalesced index sees '' for both unset columns in each row and refuses the second.
  ASSERT_TRUE(insert(0));
  const Status again = insert(0);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().code(), kConstraintUnique) << again.error().debug();
  // A different interval is a different series; the same one clashes through
  // the plain unique index.
  ASSERT_TRUE(insert(2, 0, "PT1H", "PT24H"));
  ASSERT_TRUE(insert(2, 0, "PT1H", "PT1H"));
  EXPECT_EQ(insert(2, 0, "PT1H", "PT24H").error().code(), kConstraintUnique);
  // The category is part of the owner's identity.
  EXPECT_TRUE(insert(0, 1));
}

TEST_F(Schema, TypeAndCategoryGuards) {
  // Column affinity is applied before the CHECK runs, so the guard sees the integer 7, not the
  // text. In the same way 6.0 becomes 6 below, while "garbage" cannot be converted and stays text.
  EXPECT_TRUE(insert(std::string("7"), 0, {}, {}, "text seven"));  // integer affinity: 7
  EXPECT_EQ(query_i64(conn, "SELECT typeof(time_series_type) = 'integer' FROM "
                            "time_series_associations WHERE name = 'text seven'"),
            1);
  EXPECT_TRUE(insert(6.0, 0, {}, {}, "six"));
  const uint8_t blob[] = {1};
  // The inserts run while this array is being built. Each uses a name of its own, so no unique
  // index can be the cause of a refusal.
  const struct {
    const char* what;
    Status status;
  } refused[] = {
      {"garbage", insert(std::string("garbage"), 0, {}, {}, "a")},
      {"blob", insert(sqlite::Blob{blob}, 0, {}, {}, "b")},
      {"-1", insert(-1, 0, {}, {}, "c")},
      {"category 2", insert(0, 2, {}, {}, "d")},
  };
  for (const auto& r : refused) {
    ASSERT_FALSE(r.status) << r.what;
    EXPECT_EQ(r.status.error().code(), kConstraintCheck) << r.what;
  }
}

TEST_F(Schema, ViewRendersCodesAndHashesForPeople) {
  // Type 7 passes the table's guard but has no name in the view, so it takes the ELSE branch.
  ASSERT_TRUE(conn.execute(
      "INSERT INTO time_series_associations (owner_id, owner_type, owner_category, "
      "time_series_type, name, data_hash, features_hash, timestamps_hash) VALUES "
      "(1, 'Bus', 1, 7, 'x', ?1, x'00ff', NULL)",
      sqlite::Blob{std::vector<uint8_t>(32, 0xab)}));
  auto row = conn.prepare(
      "SELECT owner_category, time_series_type, data_hash, features_hash, timestamps_hash, "
      "element_type FROM time_series_readable");
  ASSERT_TRUE(row && *row->step());
  EXPECT_EQ(*row->get_text(0), "SupplementalAttribute");
  EXPECT_EQ(*row->get_text(1), "unknown(7)");
  // hex() writes upper case and the view lowers it; 32 bytes of 0xab give 64 characters.
  std::string lower_hex;
  for (int i = 0; i < 32; ++i) lower_hex += "ab";
  EXPECT_EQ(*row->get_text(2), lower_hex);
  EXPECT_EQ(*row->get_text(3), "00ff");
  // Without the view's CASE, an absent hash would show as an empty text here.
  EXPECT_EQ(row->column_class(4), sqlite::StorageClass::Null);
  EXPECT_EQ(*row->get_text(5), "f64");  // the column default
}

TEST_F(Schema, IdsAreNeverReissuedAndStreamsAreIndependent) {
  const int64_t first = insert_association(conn, "a");
  const int64_t second = insert_association(conn, "b");
  // Removes the row with the highest id. A plain INTEGER PRIMARY KEY would give that id out again,
  // but AUTOINCREMENT remembers the largest one ever used, so the next row must come out above it.
  ASSERT_TRUE(conn.execute("DELETE FROM time_series_associations WHERE id = ?1", second));
  EXPECT_GT(insert_association(conn, "c"), second);
  EXPECT_EQ(first, 1);
  ASSERT_TRUE(conn.execute_batch(
      "INSERT INTO parent_child_associations (parent_id, parent_type, child_id, child_type) "
      "VALUES (1, 'Generator', 2, 'Bus');"
      "INSERT INTO supplemental_attribute_associations (component_id, component_type, "
      "attribute_id, attribute_type) VALUES (1, 'Generator', 9, 'Outage');"));
  // The sequence is kept per table, so both endpoint tables start at 1 although the association
  // table has already moved on.
  EXPECT_EQ(query_i64(conn, "SELECT id FROM parent_child_associations"), 1);
  EXPECT_EQ(query_i64(conn, "SELECT id FROM supplemental_attribute_associations"), 1);
}

}  // namespace
}  // namespace kestrava::metadata
