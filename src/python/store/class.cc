/*
 * Gives Store methods access to the engine behind their object, refusing a closed or detached
 * store, and builds the Python class by letting the method groups add to one builder before
 * build() finishes it.
 */
#include "store/class.h"

#include "conversions/exceptions.h"

namespace kestrava::pyext {

Store& PyStore::engine() const {
  if (!store) closed_store_error().raise();
  // Must follow the closed check, since it dereferences store.
  if (const std::optional<TimeSeriesError>& detached = store->detached())
    unwrap(Status(fail(*detached)));
  return *store;
}

PyTypeObject* register_store() {
  StoreClass cls;
  add_lifecycle_methods(cls);
  add_adding_methods(cls);
  add_store_attribute_methods(cls);
  add_reading_methods(cls);
  add_listing_methods(cls);
  add_lookup_methods(cls);
  add_summary_methods(cls);
  add_association_methods(cls);
  add_reader_methods(cls);
  add_transaction_methods(cls);
  add_removing_methods(cls);
  add_deriving_methods(cls);
  add_maintenance_methods(cls);
  add_openapi_methods(cls);
  return cls.build();
}

}  // namespace kestrava::pyext
