// The vocabulary of an association row: OwnerCategory (stored as an integer
// code), UnitSystem (stored as text) and the features that tell apart series
// of one name on one owner.
#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "error.h"

namespace kestrava {

// The kind of owner a series is attached to; the value is the stored code.
enum class OwnerCategory : uint8_t { Component = 0, SupplementalAttribute = 1 };

// "Component" or "SupplementalAttribute".
std::string_view owner_category_name(OwnerCategory c);
inline int64_t owner_category_code(OwnerCategory c) { return static_cast<int64_t>(c); }
// The category of a stored code; nothing for any code but 0 and 1.
std::optional<OwnerCategory> owner_category_from_code(int64_t code);

// The basis in which a series' values are expressed.
enum class UnitSystem : uint8_t { NaturalUnits, ComponentBase };

// "natural_units" or "component_base".
std::string_view unit_system_name(UnitSystem u);
// The unit system spelled exactly so; nothing otherwise.
std::optional<UnitSystem> unit_system_parse(std::string_view text);

// One feature's value. Ordered by kind first (Int, Float, Bool, Str), then by
// value; floats in IEEE 754 total order with every NaN taken as the canonical
// quiet NaN, so two NaNs are equal and -0.0 sorts below 0.0.
class FeatureValue {
 public:
  // The variants in their fixed order; the order is also their number.
  enum class Kind : uint8_t { Int, Float, Bool, Str };

  static FeatureValue Int(int64_t v) { return FeatureValue(Value(std::in_place_index<0>, v)); }
  static FeatureValue Float(double v) { return FeatureValue(Value(std::in_place_index<1>, v)); }
  static FeatureValue Bool(bool v) { return FeatureValue(Value(std::in_place_index<2>, v)); }
  static FeatureValue Str(std::string v) {
    return FeatureValue(Value(std::in_place_index<3>, std::move(v)));
  }

  Kind kind() const { return static_cast<Kind>(value_.index()); }
  // The payload; calling the accessor of another kind is a broken invariant.
  int64_t as_int() const;
  double as_float() const;
  bool as_bool() const;
  const std::string& as_str() const;

  // The order above: kind, then value.
  static std::weak_ordering cmp(const FeatureValue& a, const FeatureValue& b);
  friend std::weak_ordering operator<=>(const FeatureValue& a, const FeatureValue& b) {
    return cmp(a, b);
  }
  // Equal under cmp: NaN payloads are one value, -0.0 and 0.0 are two.
  friend bool operator==(const FeatureValue& a, const FeatureValue& b) {
    return cmp(a, b) == 0;
  }

 private:
  using Value = std::variant<int64_t, double, bool, std::string>;
  explicit FeatureValue(Value v) : value_(std::move(v)) {}
  Value value_;
};

// Feature name to value, ordered by the names' bytes (std::string compares
// its chars as unsigned bytes). Maps compare entry by entry, a prefix first.
using Features = std::map<std::string, FeatureValue>;

namespace metadata {

// The feature names a series may not use: each names a field of a series or
// of the key that addresses one. Sorted by bytes.
inline constexpr std::array<std::string_view, 32> kReservedFeatureNames = {
    "application_data", "array_shape",    "association_id",   "component_field",
    "count",            "data",           "data_hash",        "dtype",
    "element_shape",    "element_type",   "ext",              "features",
    "horizon",          "id",             "initial_timestamp", "interval",
    "length",           "name",           "owner_category",   "owner_id",
    "owner_type",       "percentiles",    "quantity_kind",    "resolution",
    "scenario_count",   "time_reference", "time_series_type", "timestamps",
    "timestamps_uri",   "unit_system",    "units",            "uri"};

// Whether `name` is one of the reserved names (exact, case-sensitive).
bool is_reserved_feature_name(std::string_view name);

// Checks a feature set before it is stored: no reserved name, no float the
// catalog cannot read back as itself (NaN, -0.0). InvalidParameter names the
// first offending entry in name order.
Status validate_features(const Features& features);

}  // namespace metadata

}  // namespace kestrava
