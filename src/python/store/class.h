// The Python class Store (binding type PyStore), the module's main entry
// point: a label, the engine store (empty once closed) and the read-only flag
// it was opened with. The methods are registered in groups, one file each.
#pragma once

#include <Python.h>

#include <optional>
#include <string>
#include <string_view>

#include "binding/class.h"
#include "store/store.h"

namespace kestrava::pyext {

struct PyStore {
  static constexpr std::string_view kPythonName = "Store";
  static constexpr std::string_view kBindingName = "kestrava_py::PyStore";
  static constexpr bool kThreadBound = true;

  PyStore(std::string label_text, Store engine_store, bool read_only_flag)
      : label(std::move(label_text)), store(std::move(engine_store)), read_only(read_only_flag) {}

  // The engine store, or TimeSeriesError "store is closed" once closed. A
  // method calls it only after converting all of its arguments, so a bad
  // argument on a closed store reports the argument. A store that lost its
  // array file when a save or compaction could not reopen it raises that
  // error instead, until it is closed.
  Store& engine() const;

  std::string label;
  // Mutable because reads, which hold only a shared borrow of the object,
  // still use the catalog connection's statement cache and the engine's
  // caches; the borrow counter keeps a write from running during a read.
  mutable std::optional<Store> store;
  bool read_only;
};

using StoreClass = py::ClassBuilder<PyStore>;

// The method groups; each adds its methods to the class being built.
void add_lifecycle_methods(StoreClass& cls);
void add_adding_methods(StoreClass& cls);
void add_store_attribute_methods(StoreClass& cls);
void add_reading_methods(StoreClass& cls);
void add_listing_methods(StoreClass& cls);
void add_lookup_methods(StoreClass& cls);
void add_summary_methods(StoreClass& cls);
void add_association_methods(StoreClass& cls);
void add_reader_methods(StoreClass& cls);
void add_transaction_methods(StoreClass& cls);
void add_removing_methods(StoreClass& cls);
void add_deriving_methods(StoreClass& cls);
void add_maintenance_methods(StoreClass& cls);
void add_openapi_methods(StoreClass& cls);

// Creates the class once per process and returns it.
PyTypeObject* register_store();

}  // namespace kestrava::pyext
