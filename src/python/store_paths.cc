#include "store_paths.h"

namespace kestrava::py {

pyext::StorePath FromPy<pyext::StorePath>::extract(PyObject* o, const Where& where) {
  constexpr std::string_view kExpected = "str or os.PathLike";
  if (!PyUnicode_Check(o)) {
    // Asked of the type, as os.fspath does, so an instance attribute named
    // __fspath__ does not count.
    auto* type = reinterpret_cast<PyObject*>(Py_TYPE(o));
    if (PyObject_HasAttrString(type, "__fspath__") == 0) wrong_kind(where, kExpected, o);
  }
  Ref text = check(PyOS_FSPath(o));
  if (!PyUnicode_Check(text.get())) wrong_kind(where, kExpected, text.get());
  Ref encoded = check(PyUnicode_EncodeFSDefault(text.get()));
  char* data = nullptr;
  Py_ssize_t size = 0;
  check_status(PyBytes_AsStringAndSize(encoded.get(), &data, &size));
  std::string bytes(data, static_cast<size_t>(size));
  Ref shown = check(PyUnicode_DecodeUTF8(bytes.data(), size, "replace"));
  return {std::filesystem::path(bytes), utf8(shown.get())};
}

}  // namespace kestrava::py
