// The Python class StaticReader (binding type PyStaticReader): the Python face
// of an engine static reader. It owns the reader, is filled through
// Store.static_read and hands out its timeline, groups and buffers.
#pragma once

#include <Python.h>

#include <string_view>

#include "binding/ref.h"
#include "reader/static_reader.h"

namespace kestrava::pyext {

struct PyStaticReader {
  static constexpr std::string_view kPythonName = "StaticReader";
  static constexpr std::string_view kBindingName = "kestrava_py::PyStaticReader";
  static constexpr bool kThreadBound = true;

  explicit PyStaticReader(StaticReader engine_reader) : reader(std::move(engine_reader)) {}

  StaticReader reader;
};

// Creates the class once per process and returns it.
PyTypeObject* register_static_reader();

// A new StaticReader object holding `reader`, bound to the calling thread.
py::Ref wrap_static_reader(StaticReader reader);

}  // namespace kestrava::pyext
