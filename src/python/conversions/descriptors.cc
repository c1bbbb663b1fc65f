/*
 * Parses three of the descriptive texts (element type, unit system, time reference) into engine
 * types and copies the other four unread. The inferred element type and time reference are used
 * only where the matching text is absent.
 */
#include "conversions/descriptors.h"

#include <fmt/format.h>

#include "conversions/arrays.h"
#include "conversions/exceptions.h"
#include "conversions/instants.h"
#include "text.h"

namespace kestrava::pyext {

Descriptors DescriptorArgs::resolve(ElementType inferred_type,
                                    std::optional<TimeReference> inferred_reference) const {
  Descriptors out;
  out.element_type = element_type ? parse_element_type(*element_type) : inferred_type;
  if (unit_system) {
    const auto parsed = unit_system_parse(*unit_system);
    if (!parsed) {
      InvalidParameterError::new_err(
          fmt::format("invalid unit_system {}; expected 'natural_units' or 'component_base'",
                      text::quoted(*unit_system)))
          .raise();
    }
    out.unit_system = *parsed;
  }
  if (time_reference) {
    TimeReference parsed = unwrap(TimeReference::parse(*time_reference));
    if (const auto* zone = std::get_if<TimeReference::Zone>(&parsed.value())) {
      try {
        // Called only to see whether it throws: the zone it finds is dropped, and the name is kept
        // in either case.
        zone_info(zone->name);
      } catch (const py::ErrorSet&) {
        // Kept by name either way; only rendering needs the database.
        PyErr_Clear();
        // Comes after the clear because a warning runs Python code, which must not start with the
        // lookup's error still set.
        warn_unknown_zone(zone->name);
      }
    }
    out.time_reference = std::move(parsed);
  } else {
    out.time_reference = std::move(inferred_reference);
  }
  out.units = units;
  out.quantity_kind = quantity_kind;
  out.component_field = component_field;
  out.application_data = application_data;
  return out;
}

}  // namespace kestrava::pyext
