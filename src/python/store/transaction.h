// The Python class Transaction (binding type PyTransaction): the context
// manager Store.transaction() returns. It holds a Python reference to its
// Store object, not a hold on the engine store, so nothing stays borrowed
// between __enter__ and __exit__.
#pragma once

#include <Python.h>

#include <string_view>

#include "binding/class.h"
#include "binding/ref.h"

namespace kestrava::pyext {

struct PyTransaction {
  static constexpr std::string_view kPythonName = "Transaction";
  static constexpr std::string_view kBindingName = "kestrava_py::PyTransaction";
  static constexpr bool kThreadBound = true;

  explicit PyTransaction(py::Ref store_object) : store(std::move(store_object)) {}

  // The Store object the transaction was made from.
  py::Ref store;
};

// Creates the class once per process and returns it.
PyTypeObject* register_transaction();

}  // namespace kestrava::pyext
