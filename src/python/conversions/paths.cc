/*
 * Reads a store's path argument into engine bytes plus readable text, and its catalog keyword into
 * a placement.
 */
#include "conversions/paths.h"

#include <fmt/format.h>

#include "conversions/exceptions.h"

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
  // An object's __fspath__ may also return bytes, which PyOS_FSPath accepts, so the result is
  // checked again.
  if (!PyUnicode_Check(text.get())) wrong_kind(where, kExpected, text.get());
  Ref encoded = check(PyUnicode_EncodeFSDefault(text.get()));
  char* data = nullptr;
  Py_ssize_t size = 0;
  check_status(PyBytes_AsStringAndSize(encoded.get(), &data, &size));
  // Copied because data points into the buffer that encoded owns.
  std::string bytes(data, static_cast<size_t>(size));
  // With a UTF-8 file system encoding on POSIX, a name holding U+DCFF encodes to the byte 0xff;
  // path keeps that byte while display shows U+FFFD.
  Ref shown = check(PyUnicode_DecodeUTF8(bytes.data(), size, "replace"));
  return {std::filesystem::path(bytes), utf8(shown.get())};
}

}  // namespace kestrava::py

namespace kestrava::pyext {

CatalogMode parse_catalog(const std::optional<std::string>& catalog, bool default_memory) {
  // Only a missing keyword takes the default; an empty string is refused like other unknown text.
  if (!catalog) return default_memory ? CatalogMode::Memory : CatalogMode::Attached;
  if (*catalog == "memory") return CatalogMode::Memory;
  if (*catalog == "attached") return CatalogMode::Attached;
  InvalidParameterError::new_err(
      fmt::format("unknown catalog '{}', expected 'attached' or 'memory'", *catalog))
      .raise();
}

}  // namespace kestrava::pyext
