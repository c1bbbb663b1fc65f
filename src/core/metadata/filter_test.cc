/*
 * Checks how a MetadataFilter turns into a SQL condition and how features are compared with those
 * of a row. Table-driven cases call to_sql() and compare both the clause's text and its bound
 * values exactly, so a change in spacing, field order or a value's type fails a case. The other
 * tests cover features that stay out of the SQL, the helpers that write type codes and type
 * predicates for other statements, and the feature comparison itself. No database is opened; the
 * tests look only at returned values.
 */
#include "metadata/filter.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace kestrava {
namespace {

using metadata::SqlValue;
using TT = TimeSeriesType;

// Lets a braced list of mixed literals stand where a vector is wanted: each element converts to
// SqlValue on its own, so 2L and "x" can share one list.
std::vector<SqlValue> vals(std::initializer_list<SqlValue> v) { return v; }

// A whole second, so it renders without a fraction; adding 250 ms makes the time end in
// 12:00:00.250.
const Instant kNoon = Instant::at(2024, 3, 1, 12);

// The values are listed in the order of the placeholders in text. The label is printed on failure,
// since the loop alone would not tell which case broke.
struct RenderCase {
  std::string label;
  MetadataFilter filter;
  std::string text;
  std::vector<SqlValue> values;
};

TEST(MetadataFilterTest, RendersEachFieldAndTypeForm) {
  const Features one{{"a", FeatureValue::Int(1)}};
  // The text starts with WHERE 1=1 so that each set field can simply append its own AND. An empty
  // id list differs from no list: it adds AND 0 and matches no row. Deterministic without
  // exact_type also takes in DeterministicSingleTimeSeries, codes 2 and 3. That is a BETWEEN range
  // when alone or beside an owner id, and an IN list once a name, pattern, resolution, interval or
  // exact feature map is set.
  const std::vector<RenderCase> cases = {
      {"nothing set", {}, "WHERE 1=1", {}},
      {"empty id list", {.ids = std::vector<int64_t>{}}, "WHERE 1=1 AND 0", {}},
      {"ids", {.ids = std::vector<int64_t>{5, 3}}, "WHERE 1=1 AND id IN (?,?)", vals({5L, 3L})},
      {"owner id", {.where = {.owner_id = 7}}, "WHERE 1=1 AND owner_id = ?", vals({7L})},
      {"owner category",
       {.where = {.owner_category = OwnerCategory::SupplementalAttribute}},
       "WHERE 1=1 AND owner_category = ?",
       vals({1L})},
      {"owner type",
       {.where = {.owner_type = "Bus"}},
       "WHERE 1=1 AND owner_type = ?",
       vals({"Bus"})},
      {"plain type",
       {.where = {.time_series_type = TT::Scenarios}},
       "WHERE 1=1 AND time_series_type = ?",
       vals({5L})},
      {"widened Deterministic alone",
       {.where = {.time_series_type = TT::Deterministic}},
       "WHERE 1=1 AND time_series_type BETWEEN ? AND ?",
       vals({2L, 3L})},
      {"exact Deterministic",
       {.where = {.time_series_type = TT::Deterministic}, .exact_type = true},
       "WHERE 1=1 AND time_series_type = ?",
       vals({2L})},
      {"DeterministicSingleTimeSeries only itself",
       {.where = {.time_series_type = TT::DeterministicSingleTimeSeries}},
       "WHERE 1=1 AND time_series_type = ?",
       vals({3L})},
      {"widened Deterministic with a name",
       {.where = {.time_series_type = TT::Deterministic, .name = "x"}},
       "WHERE 1=1 AND time_series_type IN (?, ?) AND name = ?",
       vals({2L, 3L, "x"})},
      {"widened Deterministic with a pattern",
       {.where = {.time_series_type = TT::Deterministic, .name_glob = "x*"}},
       "WHERE 1=1 AND time_series_type IN (?, ?) AND name GLOB ?",
       vals({2L, 3L, "x*"})},
      {"widened Deterministic with a resolution",
       {.where = {.time_series_type = TT::Deterministic,
                  .resolution = Period::fixed_millis(3600000)}},
       "WHERE 1=1 AND time_series_type IN (?, ?) AND resolution = ?",
       vals({2L, 3L, "PT1H"})},
      {"widened Deterministic with an interval",
       {.where = {.time_series_type = TT::Deterministic, .interval = Period::months(1)}},
       "WHERE 1=1 AND time_series_type IN (?, ?) AND interval = ?",
       vals({2L, 3L, "P1M"})},
      {"widened Deterministic with an exact feature map",
       {.where = {.time_series_type = TT::Deterministic, .features = one, .features_exact = true}},
       "WHERE 1=1 AND time_series_type IN (?, ?) AND features_hash = ?",
       vals({2L, 3L, hash::features_hash(one)})},
      {"widened Deterministic with an owner stays a range",
       {.where = {.owner_id = 1, .time_series_type = TT::Deterministic}},
       "WHERE 1=1 AND owner_id = ? AND time_series_type BETWEEN ? AND ?",
       vals({1L, 2L, 3L})},
      {"component field",
       {.where = {.component_field = "p"}},
       "WHERE 1=1 AND component_field = ?",
       vals({"p"})},
      {"zoneless",
       {.where = {.zoneless = true}},
       "WHERE 1=1 AND time_reference = 'zoneless'",
       {}},
      {"not zoneless",
       {.where = {.zoneless = false}},
       "WHERE 1=1 AND (time_reference IS NULL OR time_reference <> 'zoneless')",
       {}},
      {"initial timestamp",
       {.where = {.initial_timestamp = kNoon}},
       "WHERE 1=1 AND initial_timestamp = ?",
       vals({"2024-03-01T12:00:00+00:00"})},
      {"initial timestamp with milliseconds",
       {.where = {.initial_timestamp = *kNoon.plus_millis(250)}},
       "WHERE 1=1 AND initial_timestamp = ?",
       vals({"2024-03-01T12:00:00.250+00:00"})},
      {"length", {.where = {.length = 24}}, "WHERE 1=1 AND length = ?", vals({uint64_t{24}})},
      {"partial features are not rendered", {.where = {.features = one}}, "WHERE 1=1", {}},
      {"every field in order",
       {.ids = std::vector<int64_t>{9},
        .where = {.owner_id = 1,
                  .owner_category = OwnerCategory::Component,
                  .owner_type = "Gen",
                  .time_series_type = TT::SingleTimeSeries,
                  .name = "n",
                  .name_glob = "n*",
                  .component_field = "f",
                  .zoneless = true,
                  .resolution = Period::fixed_millis(60000),
                  .interval = Period::fixed_millis(86400000),
                  .initial_timestamp = kNoon,
                  .length = 3,
                  .features_exact = true}},
       "WHERE 1=1 AND id IN (?) AND owner_id = ? AND owner_category = ? AND owner_type = ? AND "
       "time_series_type = ? AND name = ? AND name GLOB ? AND component_field = ? AND "
       "time_reference = 'zoneless' AND resolution = ? AND initial_timestamp = ? AND length = ? "
       "AND interval = ? AND features_hash = ?",
       vals({9L, 1L, 0L, "Gen", 0L, "n", "n*", "f", "PT1M", "2024-03-01T12:00:00+00:00",
             uint64_t{3}, "P1D", hash::features_hash({})})},
  };
  for (const auto& c : cases) {
    // Placeholders and values are tied together by position only, so both are checked. In the last
    // case interval comes after length in the text, so P1D must follow 3, while zoneless is a
    // literal and adds no value.
    const metadata::Clause clause = c.filter.to_sql();
    EXPECT_EQ(clause.text, c.text) << c.label;
    EXPECT_EQ(clause.values, c.values) << c.label;
  }
}

// The store's feature condition reaches the catalog in one of two forms: an
// exact map as its hash in the WHERE clause (no map given: the empty map's),
// a partial one as the map each row must contain, never rendered.
TEST(MetadataFilterTest, FeaturesAreExactByHashOrPartialAfterTheQuery) {
  const Features one{{"a", FeatureValue::Int(1)}};
  // In want_partial, nullopt stands for a null pointer from partial_features(). An empty partial
  // map asks nothing of a row and so counts as no map.
  struct FeatureCase {
    std::string label;
    std::optional<Features> features;
    bool exact;
    std::optional<Features> want_partial;
    std::vector<SqlValue> want_values;
  };
  const std::vector<FeatureCase> cases = {
      {"none", std::nullopt, false, std::nullopt, {}},
      {"empty partial map", Features{}, false, std::nullopt, {}},
      {"partial map", one, false, one, {}},
      {"exact map", one, true, std::nullopt, vals({hash::features_hash(one)})},
      {"exact, none given", std::nullopt, true, std::nullopt, vals({hash::features_hash({})})},
  };
  for (const auto& c : cases) {
    // The exact flag decides where the map goes: {a: 1} ends up either as a hash in the clause or
    // behind partial_features(), not in both.
    const MetadataFilter f{.where = {.features = c.features, .features_exact = c.exact}};
    // The pointed-to map is copied into an optional so that null and non-null results can go
    // through the same comparison.
    const Features* partial = f.partial_features();
    EXPECT_EQ(partial ? std::optional<Features>(*partial) : std::nullopt, c.want_partial)
        << c.label;
    const metadata::Clause clause = f.to_sql();
    EXPECT_EQ(clause.text, c.exact ? "WHERE 1=1 AND features_hash = ?" : "WHERE 1=1") << c.label;
    EXPECT_EQ(clause.values, c.want_values) << c.label;
  }
}

TEST(MetadataFilterTest, CodeListAndTypePredicateForOtherStatements) {
  // Codes are written straight into the text, separated by a comma and a space, instead of being
  // bound. Enum values appear as their codes, so Deterministic and Probabilistic give "2, 4".
  const std::vector<int64_t> codes = {0, 1, 6};
  EXPECT_EQ(metadata::code_list(codes), "0, 1, 6");
  const std::vector<TT> types = {TT::Deterministic, TT::Probabilistic};
  EXPECT_EQ(metadata::code_list(types), "2, 4");
  EXPECT_EQ(metadata::code_list(std::span<const int64_t>{}), "");

  // The predicate is appended with a leading AND, so the clause must already hold a condition,
  // here the 1 after WHERE. PersistentTimeSeries has code 6 and gives a plain equality.
  metadata::Clause c{"SELECT x WHERE 1", {}};
  metadata::push_type_predicate(c, false, TT::PersistentTimeSeries, true);
  EXPECT_EQ(c.text, "SELECT x WHERE 1 AND time_series_type = ?");
  EXPECT_EQ(c.values, vals({6L}));
}

TEST(MetadataFilterTest, FeatureMatchingComparesKindAndBits) {
  // A row matches when it contains the wanted map; extra keys in the row do no harm. The kind
  // counts as well as the value, so Int(1) is matched by neither Float(1.0) nor Bool(true). Floats
  // compare by bits: -0.0 misses the stored 0.0 although == would call them equal.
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

  // Only the wanted map is passed in, so this answer needs no row: a wanted -0.0 or NaN can be
  // ruled out beforehand, while 0.0 cannot.
  EXPECT_TRUE(metadata::matches_nothing({{"b", FeatureValue::Float(-0.0)}}));
  EXPECT_TRUE(metadata::matches_nothing({{"b", FeatureValue::Float(std::nan(""))}}));
  EXPECT_FALSE(metadata::matches_nothing({{"b", FeatureValue::Float(0.0)}}));
}

}  // namespace
}  // namespace kestrava
