#include "readers/values.h"

#include <span>

#include "binding/errors.h"
#include "conversions/arrays.h"
#include "conversions/exceptions.h"

namespace kestrava::pyext {

py::Ref last_read_array(std::vector<size_t> shape, Dtype dtype, const std::vector<uint8_t>& values,
                        bool filled) {
  const std::span<const uint8_t> bytes =
      filled ? std::span<const uint8_t>(values) : std::span<const uint8_t>();
  // A sweep hands out the buffer at every instant: it goes into the numpy
  // array in one copy, and only what does not fit is made a TypedArray,
  // whose own refusal is raised.
  const auto size = byte_size(shape, dtype);
  if (shape.size() > TypedArray::kMaxRank || !size || *size != bytes.size()) {
    return numpy_from_typed(unwrap(TypedArray::make(
        std::move(shape), std::vector<uint8_t>(bytes.begin(), bytes.end()), dtype)));
  }
  return numpy_from_bytes(shape, dtype, bytes);
}

void set_item(PyObject* dict, const char* key, py::Ref value) {
  py::check_status(PyDict_SetItemString(dict, key, value.get()));
}

}  // namespace kestrava::pyext
