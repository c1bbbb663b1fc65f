/*
 * Supplies the shape and time reference text for series representations, and the error raised when
 * a series is too long for Python's len().
 */
#include "series_class.h"

#include "binding/errors.h"
#include "text.h"

namespace kestrava::pyext {

std::string shape_text(const TypedArray& array) { return text::list(array.shape()); }

std::string time_reference_text(const std::optional<TimeReference>& reference) {
  return reference ? reference->as_storage_string() : std::string("unspecified");
}

namespace series_detail {

void length_overflow() {
  py::raise(PyExc_OverflowError, "the series is longer than len() can report");
}

}  // namespace series_detail

}  // namespace kestrava::pyext
