/*
 * Copies arrays between numpy and TypedArray by way of numpy's Python API. Outward,
 * numpy_from_bytes allocates an array with numpy.empty and fills it through a writable buffer.
 * Inward, typed_array_from_numpy reads the shape and dtype name, has numpy convert byte order and
 * layout, then copies the buffer and lets TypedArray::make build the result. Both directions use
 * kNumpyDtypes, where an entry's position is the Dtype code.
 */
#include "conversions/arrays.h"

#include <array>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "binding/buffer.h"
#include "binding/calls.h"
#include "binding/convert.h"
#include "conversions/exceptions.h"

namespace kestrava::pyext {

namespace {

struct NumpyDtype {
  std::string_view accepted;  // dtype.name on the way in
  const char* produced;       // the type code of arrays handed out
};

// Indexed by the Dtype code.
constexpr std::array<NumpyDtype, 11> kNumpyDtypes = {{
    {"float64", "<f8"},
    {"float32", "<f4"},
    {"int64", "<i8"},
    {"int32", "<i4"},
    {"uint64", "<u8"},
    {"bool", "|b1"},
    {"int16", "<i2"},
    {"int8", "|i1"},
    {"uint32", "<u4"},
    {"uint16", "<u2"},
    {"uint8", "|u1"},
}};

std::optional<Dtype> dtype_of_numpy_name(std::string_view name) {
  for (size_t i = 0; i < kNumpyDtypes.size(); ++i) {
    // The position found is the code: "int16" is at index 6, so it gives from_code(6).
    if (kNumpyDtypes[i].accepted == name) return dtype::from_code(static_cast<int64_t>(i));
  }
  return std::nullopt;
}

py::Ref shape_list(std::span<const size_t> shape) {
  py::Ref list = py::check(PyList_New(static_cast<Py_ssize_t>(shape.size())));
  for (size_t i = 0; i < shape.size(); ++i) {
    py::Ref n = py::to_py(static_cast<uint64_t>(shape[i]));
    // PyList_SetItem takes over the reference even when it fails, hence the release.
    py::check_status(PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), n.release()));
  }
  return list;
}

}  // namespace

py::Ref numpy_from_typed(const TypedArray& array) {
  return numpy_from_bytes(array.shape(), array.dtype(), array.bytes());
}

py::Ref numpy_from_bytes(std::span<const size_t> shape_of, Dtype dtype,
                         std::span<const uint8_t> bytes) {
  py::Ref numpy = py::import_module("numpy");
  py::Ref empty = py::attr(numpy.get(), "empty");
  py::Ref shape = shape_list(shape_of);
  py::Ref code = py::to_py(std::string_view(kNumpyDtypes.at(dtype::code(dtype)).produced));
  // A fresh array owns its memory; the elements are copied into it once.
  py::Ref out = py::call(empty.get(), shape.get(), code.get());
  const py::Buffer target(out.get(), PyBUF_WRITABLE);
  // The copy below writes bytes.size() bytes, so a target of another size has to stop here.
  if (target.size() != bytes.size()) {
    fatal(fmt::format("numpy allocated {} bytes for an array of {} bytes", target.size(),
                      bytes.size()));
  }
  if (!bytes.empty()) std::memcpy(target.data(), bytes.data(), bytes.size());
  return out;
}

TypedArray typed_array_from_numpy(PyObject* o) {
  py::Ref shape_obj = py::attr(o, "shape");
  // The shape is taken from the object itself, before ascontiguousarray, which turns a 0-d array
  // into one of shape (1,). An empty tuple here keeps the array zero-dimensional.
  const std::vector<uint64_t> dims = py::FromPy<std::vector<uint64_t>>::extract(
      shape_obj.get(), py::Where{{}, "shape"});
  py::Ref dtype_obj = py::attr(o, "dtype");
  py::Ref name_obj = py::attr(dtype_obj.get(), "name");
  const std::string name = py::FromPy<std::string>::extract(name_obj.get(), py::Where{});
  const auto dtype = dtype_of_numpy_name(name);
  if (!dtype) {
    InvalidParameterError::new_err(
        fmt::format("unsupported numpy dtype '{}' (expected float64/float32/int64/int32/int16/"
                    "int8/uint64/uint32/uint16/uint8/bool)",
                    name))
        .raise();
  }
  // A big-endian >i4 array has the same dtype name, int32, as a little-endian one, so the name
  // lookup above says nothing of byte order and the order is settled here.
  py::Ref little = py::call_method(dtype_obj.get(), "newbyteorder", py::to_py("<").get());
  py::Ref kwargs = py::check(PyDict_New());
  // With copy=False astype returns the same array when the dtype already matches.
  py::check_status(PyDict_SetItemString(kwargs.get(), "copy", Py_False));
  py::Ref astype = py::attr(o, "astype");
  py::Ref args = py::tuple_of(little.get());
  py::Ref converted = py::call_with(astype.get(), args.get(), kwargs.get());
  // Row-major bytes of the logical shape: Fortran-ordered and strided arrays
  // are laid out anew here, contiguous ones pass through untouched.
  py::Ref numpy = py::import_module("numpy");
  py::Ref contiguous = py::call_method(numpy.get(), "ascontiguousarray", converted.get());
  std::vector<uint8_t> bytes;
  {
    const py::Buffer source(contiguous.get(), PyBUF_C_CONTIGUOUS);
    const auto* begin = static_cast<const uint8_t*>(source.data());
    bytes.assign(begin, begin + source.size());
  }
  std::vector<size_t> shape(dims.begin(), dims.end());
  return unwrap(TypedArray::make(std::move(shape), std::move(bytes), *dtype));
}

ElementType parse_element_type(std::string_view text) {
  auto parsed = ElementType::from_str(text);
  if (!parsed) InvalidParameterError::new_err(parsed.error().to_string()).raise();
  return *parsed;
}

}  // namespace kestrava::pyext

namespace kestrava::py {

pyext::ArrayArg FromPy<pyext::ArrayArg>::extract(PyObject* o, const Where& where) {
  // An object passes on its attributes alone, with no check that it is a numpy.ndarray; a lookup
  // that raises counts as missing.
  for (const char* name : {"shape", "dtype", "astype"})
    if (PyObject_HasAttrString(o, name) == 0) wrong_kind(where, "a numpy array", o);
  return {o};
}

}  // namespace kestrava::py
