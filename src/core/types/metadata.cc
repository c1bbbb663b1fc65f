/*
 * Converts stored codes and texts into enum values, names enum values, and orders and vets feature
 * values. Parsing answers nullopt for a code or text it does not know, which leaves the reporting
 * to the caller. FeatureValue::cmp carries the header's comparison operators and, through them,
 * the comparison of whole Features maps. It settles the kind before it reads a payload, because
 * the typed accessors call fatal on a mismatch. validate_features walks the map in key order and
 * stops at the first entry it rejects.
 */
#include "types/metadata.h"

#include <algorithm>
#include <bit>
#include <cmath>

#include <fmt/format.h>

#include "text.h"

namespace kestrava {

std::string_view owner_category_name(OwnerCategory c) {
  return c == OwnerCategory::Component ? "Component" : "SupplementalAttribute";
}

std::optional<OwnerCategory> owner_category_from_code(int64_t code) {
  if (code == 0) return OwnerCategory::Component;
  if (code == 1) return OwnerCategory::SupplementalAttribute;
  return std::nullopt;
}

std::string_view unit_system_name(UnitSystem u) {
  return u == UnitSystem::NaturalUnits ? "natural_units" : "component_base";
}

std::optional<UnitSystem> unit_system_parse(std::string_view text) {
  if (text == "natural_units") return UnitSystem::NaturalUnits;
  if (text == "component_base") return UnitSystem::ComponentBase;
  return std::nullopt;
}

namespace {

static_assert(std::ranges::is_sorted(metadata::kReservedFeatureNames),
              "is_reserved_feature_name binary-searches the reserved names");

template <class T, class V>
const T& payload(const V& v, const char* kind) {
  const T* p = std::get_if<T>(&v);
  if (!p) fatal(fmt::format("FeatureValue read as {} but holds another kind", kind));
  return *p;
}

// The IEEE 754 total order of a double, with every NaN first made the
// canonical quiet NaN: flipping the magnitude bits of negative values makes
// signed integer order agree with it.
int64_t total_order_key(double v) {
  // For example, 0.0 has key 0, while -0.0 has only the sign bit set and becomes -1, just below
  // it. The canonical NaN is positive with bits above those of infinity, so NaN sorts last among
  // the floats.
  const uint64_t bits = std::isnan(v) ? 0x7ff8000000000000ULL : std::bit_cast<uint64_t>(v);
  const auto key = static_cast<int64_t>(bits);
  return key < 0 ? key ^ INT64_MAX : key;
}

}  // namespace

int64_t FeatureValue::as_int() const { return payload<int64_t>(value_, "Int"); }
double FeatureValue::as_float() const { return payload<double>(value_, "Float"); }
bool FeatureValue::as_bool() const { return payload<bool>(value_, "Bool"); }
const std::string& FeatureValue::as_str() const { return payload<std::string>(value_, "Str"); }

std::weak_ordering FeatureValue::cmp(const FeatureValue& a, const FeatureValue& b) {
  // Deciding on the kind first keeps the accessors below from meeting another kind's payload. It
  // also puts Int 1 below Float 1.0 instead of making them equal.
  if (a.value_.index() != b.value_.index()) return a.value_.index() <=> b.value_.index();
  switch (a.kind()) {
    case Kind::Int:
      return a.as_int() <=> b.as_int();
    case Kind::Float:
      return total_order_key(a.as_float()) <=> total_order_key(b.as_float());
    case Kind::Bool:
      return a.as_bool() <=> b.as_bool();
    case Kind::Str:
      return a.as_str() <=> b.as_str();
  }
  fatal("FeatureValue holds an unknown kind");
}

namespace metadata {

bool is_reserved_feature_name(std::string_view name) {
  return std::ranges::binary_search(kReservedFeatureNames, name);
}

Status validate_features(const Features& features) {
  for (const auto& [name, value] : features) {
    // This has to precede the Float test: an Int named "id" would otherwise leave through the
    // continue unchecked.
    if (is_reserved_feature_name(name))
      return invalid(
          "feature name {} is reserved: it names a field of a time series or of the key that "
          "addresses one; reserved names are {}",
          text::quoted(name), fmt::join(kReservedFeatureNames, ", "));
    if (value.kind() != FeatureValue::Kind::Float) continue;
    const double v = value.as_float();
    // 0.0 and -0.0 compare equal, so only the sign bit separates the refused zero from the
    // accepted one. Infinities leave this null and pass.
    const char* what = std::isnan(v)                     ? "NaN"
                       : (v == 0.0 && std::signbit(v)) ? "negative zero"
                                                       : nullptr;
    if (what)
      return invalid(
          "feature {} is {}, which the catalog cannot store faithfully; it would read back as a "
          "different value",
          text::quoted(name), what);
  }
  return {};
}

}  // namespace metadata

}  // namespace kestrava
