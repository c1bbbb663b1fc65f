#include "readers/values.h"

#include "binding/errors.h"
#include "conversions/arrays.h"
#include "conversions/exceptions.h"

namespace kestrava::pyext {

py::Ref last_read_array(std::vector<size_t> shape, Dtype dtype, const std::vector<uint8_t>& values,
                        bool filled) {
  std::vector<uint8_t> bytes;
  if (filled) bytes.assign(values.begin(), values.end());
  return numpy_from_typed(unwrap(TypedArray::make(std::move(shape), std::move(bytes), dtype)));
}

void set_item(PyObject* dict, const char* key, py::Ref value) {
  py::check_status(PyDict_SetItemString(dict, key, value.get()));
}

}  // namespace kestrava::pyext
