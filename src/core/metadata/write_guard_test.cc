// The catalog's transaction levels held as savepoint guards: they stay bound
// to their connection when the catalog object moves, and roll back on it.
#include <gtest/gtest.h>

#include "metadata/metadata_store.h"
#include "testing/association_rows.h"
#include "testing/catalog.h"
#include "testing/open_catalog.h"
#include "testing/temp_dir.h"

namespace kestrava {
namespace {

using testing::insert_association;
using testing::query_i64;

int64_t rows(MetadataStore& catalog) {
  return query_i64(catalog.connection(), "SELECT count(*) FROM time_series_associations");
}

TEST(WriteGuard, LevelsFollowTheCatalogWhenItMoves) {
  MetadataStore first = testing::memory_catalog();
  ASSERT_TRUE(first.begin_level());
  insert_association(first.connection(), "kept");
  ASSERT_TRUE(first.begin_level());
  insert_association(first.connection(), "dropped");

  MetadataStore moved = std::move(first);
  EXPECT_EQ(moved.open_levels(), 2u);
  ASSERT_TRUE(moved.rollback_level());
  EXPECT_EQ(rows(moved), 1);
  ASSERT_TRUE(moved.commit_level());
  EXPECT_EQ(moved.open_levels(), 0u);
  EXPECT_TRUE(moved.connection().is_autocommit());
  EXPECT_EQ(rows(moved), 1);
}

TEST(WriteGuard, AssigningOverACatalogRollsBackItsLevelsOnItsOwnConnection) {
  testing::TempDir dir;
  const auto replaced_path = dir.file("replaced.sqlite");
  const auto kept_path = dir.file("kept.sqlite");
  {
    MetadataStore target = testing::open_catalog(replaced_path);
    ASSERT_TRUE(target.begin_level());
    insert_association(target.connection(), "lost");
    MetadataStore source = testing::open_catalog(kept_path);
    ASSERT_TRUE(source.begin_level());
    insert_association(source.connection(), "kept");

    target = std::move(source);
    // The levels came along with the connection they belong to.
    EXPECT_EQ(target.open_levels(), 1u);
    ASSERT_TRUE(target.commit_level());
  }
  MetadataStore replaced = testing::open_catalog(replaced_path);
  EXPECT_EQ(rows(replaced), 0);
  MetadataStore kept = testing::open_catalog(kept_path);
  EXPECT_EQ(rows(kept), 1);
}

}  // namespace
}  // namespace kestrava
