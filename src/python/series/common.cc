/*
 * Out-of-line helpers for the series class templates: encoding of per-step values, with the
 * codec's refusal raised by unwrap, and text pieces for the representations.
 */
#include "series/common.h"

#include "binding/errors.h"
#include "text.h"
#include "types/time_series.h"

namespace kestrava::pyext {

std::pair<TypedArray, ElementType> encode_step_values(const DecodedValues& decoded,
                                                      std::span<const size_t> leading) {
  return unwrap(time_series::encode_with_type(decoded, leading));
}

std::string shape_text(const TypedArray& array) { return text::list(array.shape()); }

std::string time_reference_text(const std::optional<TimeReference>& reference) {
  return reference ? reference->as_storage_string() : std::string("unspecified");
}

namespace series_detail {

// Must not return: length<V> goes on to cast the count to Py_ssize_t.
void length_overflow() {
  py::raise(PyExc_OverflowError, "the series is longer than len() can report");
}

}  // namespace series_detail

}  // namespace kestrava::pyext
