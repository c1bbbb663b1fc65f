// The store hooks of kestrava_testing: what a store holds below the public
// methods (the content hash of each row, where an array sits in the array
// file), so the tests can see arrays shared between rows.
#pragma once

#include <Python.h>

#include <vector>

#include "binding/args.h"
#include "store/class.h"

namespace kestrava::pyext {

// The engine store of a hook's `store` argument, which must be a Store.
template <const py::Signature& Sig>
Store& store_argument(const py::Args<Sig>& args) {
  PyObject* o = args.template raw<"store">();
  PyStore* store = py::cast<PyStore>(o);
  if (store == nullptr) py::wrong_kind({"", "store"}, "Store", o);
  return store->engine();
}

// The hooks' method definitions (no terminating entry).
std::vector<PyMethodDef> store_hook_defs();

}  // namespace kestrava::pyext
