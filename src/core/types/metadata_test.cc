/*
 * Checks feature validation, the order of feature values and maps, the printed form of
 * TimeSeriesId, and the conversions between enums and their stored codes and names. The validation
 * test is a table that pairs each input with its complete error text, and the ordering test takes
 * a value's position in a list as its expected rank. Rewording a message or changing the reserved
 * names therefore means updating the literals here as well.
 */
#include "types/metadata.h"

#include <bit>
#include <limits>

#include <gtest/gtest.h>

#include "testing/outcome.h"
#include "types/id.h"

namespace kestrava {
namespace {

// Spelled out rather than joined from kReservedFeatureNames, so it has to change together with
// that array, including the order of the names.
constexpr const char* kReservedList =
    "application_data, array_shape, association_id, component_field, count, data, data_hash, "
    "dtype, element_shape, element_type, ext, features, horizon, id, initial_timestamp, "
    "interval, length, name, owner_category, owner_id, owner_type, percentiles, quantity_kind, "
    "resolution, scenario_count, time_reference, time_series_type, timestamps, timestamps_uri, "
    "unit_system, units, uri";

TEST(Features, ReservedNames) {
  for (std::string_view name : metadata::kReservedFeatureNames)
    EXPECT_TRUE(metadata::is_reserved_feature_name(name)) << name;
  // Near misses for an exact match: another case, a missing or extra character, a bare prefix.
  // "aaa" sorts before the first reserved name and "zz" after the last, which drives the binary
  // search to both ends.
  for (std::string_view name : {"Units", "unit", "units ", "", "id_", "scenario", "zz", "aaa"})
    EXPECT_FALSE(metadata::is_reserved_feature_name(name)) << name;
}

TEST(Features, Validation) {
  const double kNan = std::numeric_limits<double>::quiet_NaN();
  const double kInf = std::numeric_limits<double>::infinity();
  struct Case {
    std::string name;
    Features features;
    std::string error;  // empty: accepted
  };
  // "Units" passes because reserved names match by exact case. In the last row "zeta" is written
  // first, but the map puts "id" ahead of it, so the reserved name is the one reported. The name
  // containing a quote is expected in escaped form.
  const std::vector<Case> cases = {
      {"empty map", {}, ""},
      {"every kind of ordinary value",
       {{"Units", FeatureValue::Str("MW")},
        {"year", FeatureValue::Int(2030)},
        {"flag", FeatureValue::Bool(false)},
        {"big", FeatureValue::Float(kInf)},
        {"small", FeatureValue::Float(-kInf)},
        {"zero", FeatureValue::Float(0.0)}},
       ""},
      {"reserved name", {{"units", FeatureValue::Str("MW")}},
       std::string("feature name \"units\" is reserved: it names a field of a time series or of "
                   "the key that addresses one; reserved names are ") +
           kReservedList},
      {"NaN", {{"w\"x", FeatureValue::Float(kNan)}},
       "feature \"w\\\"x\" is NaN, which the catalog cannot store faithfully; it would read back "
       "as a different value"},
      {"negative NaN", {{"x", FeatureValue::Float(std::bit_cast<double>(0xfff8000000000000ULL))}},
       "feature \"x\" is NaN, which the catalog cannot store faithfully; it would read back as a "
       "different value"},
      {"negative zero", {{"x", FeatureValue::Float(-0.0)}},
       "feature \"x\" is negative zero, which the catalog cannot store faithfully; it would read "
       "back as a different value"},
      {"first offender in name order",
       {{"zeta", FeatureValue::Float(kNan)}, {"id", FeatureValue::Int(1)}},
       std::string("feature name \"id\" is reserved: it names a field of a time series or of the "
                   "key that addresses one; reserved names are ") +
           kReservedList},
  };
  for (const auto& c : cases) {
    testing::expect_invalid_or_ok(metadata::validate_features(c.features), c.error, c.name);
  }
}

// The NaN in this list has its sign bit set and still belongs above infinity, because its bits are
// replaced by the canonical NaN before the key is formed.
TEST(FeatureValue, OrderIsStrictlyAscending) {
  const double kInf = std::numeric_limits<double>::infinity();
  // Each value sorts strictly below the next.
  const std::vector<FeatureValue> ascending = {
      FeatureValue::Int(INT64_MIN),
      FeatureValue::Int(-1),
      FeatureValue::Int(5),
      FeatureValue::Float(-kInf),
      FeatureValue::Float(-1.0),
      FeatureValue::Float(-0.0),
      FeatureValue::Float(0.0),
      FeatureValue::Float(1e-300),
      FeatureValue::Float(kInf),
      FeatureValue::Float(std::bit_cast<double>(0xfff0000000000001ULL)),  // a NaN
      FeatureValue::Bool(false),
      FeatureValue::Bool(true),
      FeatureValue::Str(""),
      FeatureValue::Str("ab"),
      FeatureValue::Str("abc"),
      FeatureValue::Str("b"),
      FeatureValue::Str("\xc3\xa9"),  // bytes above ASCII sort after it
  };
  // Compares all 289 ordered pairs of the 17 values, so a value also meets itself and each pair is
  // tried both ways round. The expected result is the order of the two indices, so a new value
  // must be inserted at its sorted place.
  for (size_t i = 0; i < ascending.size(); ++i)
    for (size_t j = 0; j < ascending.size(); ++j)
      EXPECT_EQ(FeatureValue::cmp(ascending[i], ascending[j]), i <=> j) << i << " vs " << j;
}

TEST(FeatureValue, NanPayloadsAreOneValue) {
  const auto quiet = FeatureValue::Float(std::numeric_limits<double>::quiet_NaN());
  // By its raw bits this one would sort below negative infinity, since the sign bit is set; it
  // must still equal the positive quiet NaN.
  const auto negative = FeatureValue::Float(std::bit_cast<double>(0xfff8000000000000ULL));
  const auto signalling = FeatureValue::Float(std::bit_cast<double>(0x7ff0000000000001ULL));
  EXPECT_EQ(FeatureValue::cmp(quiet, negative), std::weak_ordering::equivalent);
  EXPECT_EQ(quiet, signalling);
  EXPECT_NE(FeatureValue::Float(0.0), FeatureValue::Float(-0.0));
  EXPECT_NE(FeatureValue::Int(1), FeatureValue::Float(1.0));
}

// The map comparison walks both maps in key order, names before values. a1b has more entries than
// a2 and is still smaller, because 1 < 2 at "a" settles the matter before length counts.
TEST(Features, MapsOrderEntryByEntry) {
  const Features a1 = {{"a", FeatureValue::Int(1)}};
  const Features a1b = {{"a", FeatureValue::Int(1)}, {"b", FeatureValue::Int(0)}};
  const Features a2 = {{"a", FeatureValue::Int(2)}};
  const Features b0 = {{"b", FeatureValue::Int(0)}};
  EXPECT_TRUE(Features{} < a1);
  EXPECT_TRUE(a1 < a1b);   // a prefix comes first
  EXPECT_TRUE(a1b < a2);   // values decide at the first differing entry
  EXPECT_TRUE(a2 < b0);    // names before values
  EXPECT_TRUE((a1 <=> Features{{"a", FeatureValue::Int(1)}}) == 0);
}

// to_string and the fmt formatter are separate paths to the same bare number, so each is tried
// once.
TEST(TimeSeriesId, DisplaysBareNumber) {
  EXPECT_EQ(TimeSeriesId{-1}.to_string(), "-1");
  EXPECT_EQ(fmt::format("{}", TimeSeriesId{42}), "42");
}

TEST(Codes, OwnerCategory) {
  EXPECT_EQ(owner_category_code(OwnerCategory::Component), 0);
  EXPECT_EQ(owner_category_code(OwnerCategory::SupplementalAttribute), 1);
  EXPECT_EQ(owner_category_name(OwnerCategory::Component), "Component");
  EXPECT_EQ(owner_category_name(OwnerCategory::SupplementalAttribute), "SupplementalAttribute");
  EXPECT_EQ(owner_category_from_code(1), OwnerCategory::SupplementalAttribute);
  // Codes arrive as int64_t, so values on both sides of the valid pair are tried. They must give
  // nullopt rather than be cast to an enumerator that does not exist.
  EXPECT_EQ(owner_category_from_code(2), std::nullopt);
  EXPECT_EQ(owner_category_from_code(-1), std::nullopt);
}

TEST(Codes, UnitSystem) {
  EXPECT_EQ(unit_system_name(UnitSystem::NaturalUnits), "natural_units");
  EXPECT_EQ(unit_system_name(UnitSystem::ComponentBase), "component_base");
  EXPECT_EQ(unit_system_parse("component_base"), UnitSystem::ComponentBase);
  // One capital letter is enough for the text to be refused.
  EXPECT_EQ(unit_system_parse("Natural_units"), std::nullopt);
}

}  // namespace
}  // namespace kestrava
