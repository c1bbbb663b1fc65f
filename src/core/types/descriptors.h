// Descriptors: the descriptive attributes every series value carries (units,
// quantity kind, unit system, time reference, component field, element type,
// application data), grouped so they can be replaced all at once.
#pragma once

#include <optional>
#include <string>

#include "types/array.h"
#include "types/element_type.h"
#include "types/metadata.h"
#include "types/time_reference.h"

namespace kestrava {

struct Descriptors {
  // A user-declared units label of the values, such as "MW".
  std::optional<std::string> units;
  // What physical quantity the values measure; free form.
  std::optional<std::string> quantity_kind;
  // The basis of the values; unset means unspecified.
  std::optional<UnitSystem> unit_system;
  // How the caller spelled the instants; unset means unspecified.
  std::optional<TimeReference> time_reference;
  // The field of the owning component whose values these are.
  std::optional<std::string> component_field;
  // What one step's element means; never unset. f64 scalars is also the
  // catalog's default.
  ElementType element_type = ElementType::Scalar(Dtype::F64);
  // An opaque payload of the calling package, kept verbatim.
  std::optional<std::string> application_data;

  // Every attribute unset and scalars of `d`: what a freshly built series
  // over an array of dtype `d` carries.
  static Descriptors for_dtype(Dtype d) {
    Descriptors out;
    out.element_type = ElementType::Scalar(d);
    return out;
  }

  // The attributes alone, as one value (for a series value, its descriptors).
  const Descriptors& descriptors() const { return *this; }
  // Replaces all seven attributes.
  void set_descriptors(Descriptors d) { *this = std::move(d); }

  friend bool operator==(const Descriptors&, const Descriptors&) = default;
};

}  // namespace kestrava
