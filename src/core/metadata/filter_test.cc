#include "metadata/filter.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace kestrava {
namespace {

using metadata::SqlValue;
using TT = TimeSeriesType;

std::vector<SqlValue> vals(std::initializer_list<SqlValue> v) { return v; }

const Instant kNoon = Instant::at(2024, 3, 1, 12);

struct RenderCase {
  std::string label;
  MetadataFilter filter;
  std::string text;
  std::vector<SqlValue> values;
};

TEST(MetadataFilterTest, RendersEachFieldAndTypeForm) {
  const Features one{{"a", FeatureValue::Int(1)}};
  const std::vector<RenderCase> cases = {
      {"nothing set", {}, "WHERE 1=1", {}},
      {"empty id list", {.ids = std::vector<int64_t>{}}, "WHERE 1=1 AND 0", {}},
      {"ids", {.ids = std::vector<int64_t>{5, 3}}, "WHERE 1=1 AND id IN (?,?)", vals({5L, 3L})},
      {"owner id", {.owner_id = 7}, "WHERE 1=1 AND owner_id = ?", vals({7L})},
      {"owner category",
       {.owner_category = OwnerCategory::SupplementalAttribute},
       "WHERE 1=1 AND owner_category = ?",
       vals({1L})},
      {"owner type", {.owner_type = "Bus"}, "WHERE 1=1 AND owner_type = ?", vals({"Bus"})},
      {"plain type",
       {.time_series_type = TT::Scenarios},
       "WHERE 1=1 AND time_series_type = ?",
       vals({5L})},
      {"widened Deterministic alone",
       {.time_series_type = TT::Deterministic},
       "WHERE 1=1 AND time_series_type BETWEEN ? AND ?",
       vals({2L, 3L})},
      {"exact Deterministic",
       {.time_series_type = TT::Deterministic, .exact_type = true},
       "WHERE 1=1 AND time_series_type = ?",
       vals({2L})},
      {"DeterministicSingleTimeSeries only itself",
       {.time_series_type = TT::DeterministicSingleTimeSeries},
       "WHERE 1=1 AND time_series_type = ?",
       vals({3L})},
      {"widened Deterministic with a name",
       {.time_series_type = TT::Deterministic, .name = "x"},
       "WHERE 1=1 AND time_series_type IN (?, ?) AND name = ?",
       vals({2L, 3L, "x"})},
      {"widened Deterministic with a pattern",
       {.time_series_type = TT::Deterministic, .name_glob = "x*"},
       "WHERE 1=1 AND time_series_type IN (?, ?) AND name GLOB ?",
       vals({2L, 3L, "x*"})},
      {"widened Deterministic with a resolution",
       {.time_series_type = TT::Deterministic, .resolution = Period::fixed_millis(3600000)},
       "WHERE 1=1 AND time_series_type IN (?, ?) AND resolution = ?",
       vals({2L, 3L, "PT1H"})},
      {"widened Deterministic with an interval",
       {.time_series_type = TT::Deterministic, .interval = Period::months(1)},
       "WHERE 1=1 AND time_series_type IN (?, ?) AND interval = ?",
       vals({2L, 3L, "P1M"})},
      {"widened Deterministic with a features hash",
       {.time_series_type = TT::Deterministic, .features_hash = hash::features_hash(one)},
       "WHERE 1=1 AND time_series_type IN (?, ?) AND features_hash = ?",
       vals({2L, 3L, hash::features_hash(one)})},
      {"widened Deterministic with an owner stays a range",
       {.owner_id = 1, .time_series_type = TT::Deterministic},
       "WHERE 1=1 AND owner_id = ? AND time_series_type BETWEEN ? AND ?",
       vals({1L, 2L, 3L})},
      {"component field",
       {.component_field = "p"},
       "WHERE 1=1 AND component_field = ?",
       vals({"p"})},
      {"zoneless", {.zoneless = true}, "WHERE 1=1 AND time_reference = 'zoneless'", {}},
      {"not zoneless",
       {.zoneless = false},
       "WHERE 1=1 AND (time_reference IS NULL OR time_reference <> 'zoneless')",
       {}},
      {"initial timestamp",
       {.initial_timestamp = kNoon},
       "WHERE 1=1 AND initial_timestamp = ?",
       vals({"2024-03-01T12:00:00+00:00"})},
      {"initial timestamp with milliseconds",
       {.initial_timestamp = *kNoon.plus_millis(250)},
       "WHERE 1=1 AND initial_timestamp = ?",
       vals({"2024-03-01T12:00:00.250+00:00"})},
      {"length", {.length = 24}, "WHERE 1=1 AND length = ?", vals({uint64_t{24}})},
      {"partial features are not rendered", {.features = one}, "WHERE 1=1", {}},
      {"every field in order",
       {.ids = std::vector<int64_t>{9},
        .owner_id = 1,
        .owner_category = OwnerCategory::Component,
        .owner_type = "Gen",
        .time_series_type = TT::SingleTimeSeries,
        .name = "n",
        .name_glob = "n*",
        .component_field = "f",
        .zoneless = true,
        .resolution = Period::fixed_millis(60000),
        .initial_timestamp = kNoon,
        .length = 3,
        .interval = Period::fixed_millis(86400000),
        .features_hash = hash::features_hash({})},
       "WHERE 1=1 AND id IN (?) AND owner_id = ? AND owner_category = ? AND owner_type = ? AND "
       "time_series_type = ? AND name = ? AND name GLOB ? AND component_field = ? AND "
       "time_reference = 'zoneless' AND resolution = ? AND initial_timestamp = ? AND length = ? "
       "AND interval = ? AND features_hash = ?",
       vals({9L, 1L, 0L, "Gen", 0L, "n", "n*", "f", "PT1M", "2024-03-01T12:00:00+00:00",
             uint64_t{3}, "P1D", hash::features_hash({})})},
  };
  for (const auto& c : cases) {
    const metadata::Clause clause = c.filter.to_sql();
    EXPECT_EQ(clause.text, c.text) << c.label;
    EXPECT_EQ(clause.values, c.values) << c.label;
  }
}

TEST(MetadataFilterTest, FromListFilterCopiesFieldsAndReadsFeaturesTogether) {
  const Features one{{"a", FeatureValue::Int(1)}};
  const ListFilter list{.owner_id = 4,
                        .owner_category = OwnerCategory::SupplementalAttribute,
                        .owner_type = "Bus",
                        .time_series_type = TT::Deterministic,
                        .name = "n",
                        .name_glob = "g*",
                        .component_field = "f",
                        .zoneless = false,
                        .resolution = Period::fixed_millis(1000),
                        .interval = Period::months(2),
                        .initial_timestamp = kNoon,
                        .length = 8};
  const MetadataFilter partial = MetadataFilter::from(list);
  EXPECT_EQ(partial, (MetadataFilter{.owner_id = 4,
                                     .owner_category = OwnerCategory::SupplementalAttribute,
                                     .owner_type = "Bus",
                                     .time_series_type = TT::Deterministic,
                                     .exact_type = false,
                                     .name = "n",
                                     .name_glob = "g*",
                                     .component_field = "f",
                                     .zoneless = false,
                                     .resolution = Period::fixed_millis(1000),
                                     .initial_timestamp = kNoon,
                                     .length = 8,
                                     .interval = Period::months(2)}));

  struct FeatureCase {
    std::optional<Features> features;
    bool exact;
    std::optional<ContentHash> want_hash;
    std::optional<Features> want_features;
  };
  const std::vector<FeatureCase> cases = {
      {std::nullopt, false, std::nullopt, std::nullopt},
      {Features{}, false, std::nullopt, Features{}},
      {one, false, std::nullopt, one},
      {one, true, hash::features_hash(one), std::nullopt},
      // Exact with nothing given asks for rows without features.
      {std::nullopt, true, hash::features_hash({}), std::nullopt},
  };
  for (const auto& c : cases) {
    const MetadataFilter f =
        MetadataFilter::from(ListFilter{.features = c.features, .features_exact = c.exact});
    EXPECT_EQ(f.features_hash, c.want_hash);
    EXPECT_EQ(f.features, c.want_features);
    EXPECT_FALSE(f.ids.has_value());
  }
}

TEST(MetadataFilterTest, CodeListAndTypePredicateForOtherStatements) {
  const std::vector<int64_t> codes = {0, 1, 6};
  EXPECT_EQ(metadata::code_list(codes), "0, 1, 6");
  const std::vector<TT> types = {TT::Deterministic, TT::Probabilistic};
  EXPECT_EQ(metadata::code_list(types), "2, 4");
  EXPECT_EQ(metadata::code_list(std::span<const int64_t>{}), "");

  metadata::Clause c{"SELECT x WHERE 1", {}};
  metadata::push_type_predicate(c, false, TT::PersistentTimeSeries, true);
  EXPECT_EQ(c.text, "SELECT x WHERE 1 AND time_series_type = ?");
  EXPECT_EQ(c.values, vals({6L}));
}

TEST(MetadataFilterTest, FeatureMatchingComparesKindAndBits) {
  const Features row{{"a", FeatureValue::Int(1)},
                     {"b", FeatureValue::Float(0.0)},
                     {"s", FeatureValue::Str("x")}};
  struct Case {
    Features wanted;
    bool match;
  };
  const std::vector<Case> cases = {
      {{}, true},
      {{{"a", FeatureValue::Int(1)}}, true},
      {{{"a", FeatureValue::Int(1)}, {"s", FeatureValue::Str("x")}}, true},
      {{{"a", FeatureValue::Float(1.0)}}, false},
      {{{"a", FeatureValue::Bool(true)}}, false},
      {{{"a", FeatureValue::Int(2)}}, false},
      {{{"b", FeatureValue::Float(-0.0)}}, false},
      {{{"c", FeatureValue::Int(1)}}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(metadata::features_contain(row, c.wanted), c.match);

  EXPECT_TRUE(metadata::matches_nothing({{"b", FeatureValue::Float(-0.0)}}));
  EXPECT_TRUE(metadata::matches_nothing({{"b", FeatureValue::Float(std::nan(""))}}));
  EXPECT_FALSE(metadata::matches_nothing({{"b", FeatureValue::Float(0.0)}}));
}

}  // namespace
}  // namespace kestrava
