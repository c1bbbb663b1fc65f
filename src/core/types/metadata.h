// The owner and unit-system vocabulary of an association row: OwnerCategory
// (stored as an integer code) and UnitSystem (stored as text).
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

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

}  // namespace kestrava
