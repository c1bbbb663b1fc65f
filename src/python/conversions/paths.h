// Where a store lives, as the Store class methods take it: a path (a str or
// an os.PathLike that gives a str, kept as the file system's bytes for the
// engine and as readable text for the object's label) and the catalog
// placement keyword.
#pragma once

#include <Python.h>

#include <filesystem>
#include <optional>
#include <string>

#include "binding/convert.h"
#include "store/catalog_mode.h"

namespace kestrava::pyext {

struct StorePath {
  // The bytes os.fsencode gives, so a name that is not valid UTF-8 (read
  // back with surrogate escapes) names the same file again.
  std::filesystem::path path;
  // Those bytes as UTF-8, each invalid sequence shown as U+FFFD.
  std::string display;
};

// The catalog placement of create/open: no text gives Memory when
// `default_memory` is set, else Attached; "memory" and "attached" exactly;
// InvalidParameterError for any other text.
CatalogMode parse_catalog(const std::optional<std::string>& catalog, bool default_memory);

}  // namespace kestrava::pyext

namespace kestrava::py {

// A str, or an object with __fspath__ returning a str; anything else
// (bytes included) is the binding's TypeError. Errors raised by __fspath__
// itself propagate unchanged.
template <>
struct FromPy<pyext::StorePath> {
  static pyext::StorePath extract(PyObject* o, const Where& where);
};

}  // namespace kestrava::py
