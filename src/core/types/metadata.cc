#include "types/metadata.h"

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

}  // namespace kestrava
