// Buffer: a Python object's memory exported through the buffer protocol,
// held for the life of the value and released when it is dropped.
#pragma once

#include <Python.h>

#include <cstddef>

#include "binding/errors.h"

namespace kestrava::py {

class Buffer {
 public:
  // The export with PyBUF_* `flags`; ErrorSet when the object refuses it.
  Buffer(PyObject* o, int flags) { check_status(PyObject_GetBuffer(o, &view_, flags)); }
  ~Buffer() { PyBuffer_Release(&view_); }
  Buffer(const Buffer&) = delete;
  Buffer& operator=(const Buffer&) = delete;

  void* data() const { return view_.buf; }
  size_t size() const { return static_cast<size_t>(view_.len); }
  size_t itemsize() const { return static_cast<size_t>(view_.itemsize); }

 private:
  Py_buffer view_{};
};

}  // namespace kestrava::py
