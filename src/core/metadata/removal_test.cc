// The catalog side of removal: which array-file objects no row references,
// asked for a whole list at once, and what a clear deletes and reports.
#include <set>
#include <unordered_set>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "metadata/metadata_store.h"
#include "testing/association_rows.h"
#include "testing/catalog.h"

namespace kestrava {
namespace {

using ::testing::ElementsAre;
using metadata::HashColumn;
using testing::hash_of;
using testing::query_i64;
using testing::RowSpec;

// A hash of its own for every n below 65536, none equal to a hash_of().
ContentHash numbered(uint32_t n) {
  ContentHash h{};
  h.bytes[0] = static_cast<uint8_t>(n & 0xff);
  h.bytes[1] = static_cast<uint8_t>(n >> 8);
  h.bytes[31] = 0xee;
  return h;
}

class RemovalTest : public ::testing::Test {
 protected:
  int64_t add(RowSpec r) { return testing::insert_row(store.connection(), r); }
  int64_t count(std::string_view table) {
    return query_i64(store.connection(), fmt::format("SELECT count(*) FROM {}", table));
  }
  MetadataStore store = testing::memory_catalog();
};

TEST_F(RemovalTest, UnreferencedHashesAnswerAWholeListEachOnceInFirstSeenOrder) {
  // More hashes than one statement takes, asked in descending order with
  // repeats, so the referenced ones fall into different statements.
  constexpr uint32_t kCount = 1203;
  std::vector<ContentHash> asked;
  for (uint32_t n = kCount; n-- > 0;) asked.push_back(numbered(n));
  asked.push_back(numbered(7));
  asked.push_back(numbered(500));
  const std::set<uint32_t> arrays = {0, 499, 500, 1000, 1202};
  const std::set<uint32_t> axes = {1, 500, 501};
  for (const uint32_t n : arrays)
    add({.name = fmt::format("array {}", n), .data_hash = numbered(n)});
  for (const uint32_t n : axes)
    add({.name = fmt::format("axis {}", n), .timestamps_hash = numbered(n),
         .data_hash = hash_of(0xff)});

  struct Case {
    HashColumn column;
    const std::set<uint32_t>& referenced;
  };
  for (const Case& c : {Case{HashColumn::Data, arrays}, Case{HashColumn::TimeAxis, axes}}) {
    SCOPED_TRACE(static_cast<int>(c.column));
    std::vector<ContentHash> expected;
    for (uint32_t n = kCount; n-- > 0;)
      if (!c.referenced.contains(n)) expected.push_back(numbered(n));
    const auto unreferenced = store.unreferenced_hashes(asked, c.column);
    ASSERT_TRUE(unreferenced) << unreferenced.error().to_string();
    EXPECT_EQ(*unreferenced, expected);
  }
  EXPECT_THAT(*store.unreferenced_hashes({}, HashColumn::Data), ::testing::IsEmpty());
}

TEST_F(RemovalTest, ClearCountsEveryRowAndReturnsTheWellFormedHashes) {
  const Features first{{"k", FeatureValue::Int(1)}};
  const Features second{{"k", FeatureValue::Int(2)}};
  add({.owner_id = 1, .name = "a", .data_hash = hash_of(1), .features = first});
  const int64_t bad = add({.owner_id = 1, .name = "b", .data_hash = hash_of(2)});
  add({.owner_id = 2, .name = "c", .data_hash = hash_of(3), .features = second});
  ASSERT_TRUE(store.connection().execute(
      "UPDATE time_series_associations SET data_hash = x'0102' WHERE id = ?1", bad));

  auto owner = store.clear_rows(std::pair{int64_t{1}, OwnerCategory::Component});
  ASSERT_TRUE(owner) << owner.error().to_string();
  EXPECT_EQ(owner->removed, 2u);
  EXPECT_THAT(owner->data_hashes, ElementsAre(hash_of(1)));
  // Feature sets stay until the whole store is cleared or compacted.
  EXPECT_EQ(count("feature_sets"), 2);

  auto all = store.clear_rows(std::nullopt);
  ASSERT_TRUE(all) << all.error().to_string();
  EXPECT_EQ(all->removed, 1u);
  EXPECT_THAT(all->data_hashes, ElementsAre(hash_of(3)));
  EXPECT_EQ(count("feature_sets"), 0);
  EXPECT_EQ(count("time_series_associations"), 0);
}

}  // namespace
}  // namespace kestrava
