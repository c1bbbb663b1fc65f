/*
 * Writes the one-line representation for series on explicit timestamps; the caller passes the
 * class name, so one function serves both classes.
 */
#include "series/explicit.h"

#include <fmt/format.h>

#include "conversions/repr_text.h"

namespace kestrava::pyext::explicit_series {

std::string repr(std::string_view class_name, const ExplicitTimestampsSeries& s) {
  return fmt::format("{}(name={}, length={}, shape={}, time_reference={})", class_name,
                     debug_quoted(s.name), s.length, shape_text(s.data),
                     time_reference_text(s.time_reference));
}

}  // namespace kestrava::pyext::explicit_series
