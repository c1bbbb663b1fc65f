/*
 * Guards the way from the Python Store object to the engine and assembles the Python class from
 * groups of methods. Bound methods get their engine through PyStore::engine(), which raises when
 * the store is closed or detached, so they need no such checks of their own. Registration passes
 * one class builder through each group in turn and builds the type at the end. The class docstring
 * holds the rules those methods share, which lets their own docstrings refer to it.
 */
#include "store_class.h"

#include "exceptions.h"

namespace kestrava::pyext {

// Being const yet returning a mutable Store&, this also serves methods bound with a const
// PyStore&, such as the listing methods. Call it after the arguments are converted, so that a bad
// argument is reported before a closed store. The reference is meant for the current call: asking
// again on the next call repeats both checks.
Store& PyStore::engine() const {
  // An empty pointer means the store was closed. This test has to come first, because the next one
  // dereferences the pointer.
  if (!store) closed_store_error().raise();
  // detached() yields an error when the engine store can no longer be used. Wrapping it in a
  // failed Status sends it through unwrap, so it is raised in the same way as any failed engine
  // call and the return below is not reached.
  if (const std::optional<TimeSeriesError>& detached = store->detached())
    unwrap(Status(fail(*detached)));
  return *store;
}

// The class docstring: what a store is, and what its methods share.
constexpr std::string_view kStoreDoc =
    "A store of time series: an HDF5 array file with a SQLite catalog beside it\n"
    "(path + \".sqlite\"), or wholly in memory. Identical arrays are stored once.\n"
    "\n"
    "Make one with Store.create, Store.open, Store.open_copy or\n"
    "Store.open_without_catalog, and close it with close() or a with block:\n"
    "\n"
    "    with Store.create(\"system.h5\") as store:\n"
    "        id = store.add_time_series(1, \"ThermalGenerator\",\n"
    "                                   OwnerCategory.Component, series)\n"
    "        series = store.read_by_id(id)\n"
    "\n"
    "A store object may only be used on the thread that made it.\n"
    "\n"
    "Every series is filed as an association: an owner (owner_id, owner_type,\n"
    "owner_category), the series' name and type, its grid or window parameters,\n"
    "its descriptors and optional features (a dict of str to int, float, bool or\n"
    "str). Each add returns the association's id (an int), by which it is read\n"
    "back or removed.\n"
    "\n"
    "Filter keywords (list_metadata, has_any_time_series, list_names,\n"
    "list_owner_types, remove_by_filter, export_time_series_associations_openapi\n"
    "and, all but interval, the reader builders); each one given narrows the\n"
    "selection, and none given selects every association:\n"
    "  owner_id: int; owner_category: an OwnerCategory; owner_type: str.\n"
    "  time_series_type: a TimeSeriesType or its name; Deterministic also\n"
    "    selects the views derived by transform_single_time_series.\n"
    "  name: the exact name; name_glob: a GLOB pattern such as \"load_*\".\n"
    "  component_field: str.\n"
    "  zoneless: True selects the series of wall-clock times, False the others.\n"
    "  resolution, interval: ISO 8601 duration text (\"PT1H\") or a timedelta.\n"
    "  initial_timestamp: a datetime, compared as an instant.\n"
    "  length: the length of the stored array's first axis (int).\n"
    "  features: a dict; each given feature must be present with an equal value\n"
    "    of the same kind (1, 1.0 and True differ).\n"
    "  features_exact: True: the whole feature set must equal features (or be\n"
    "    empty when features is not given).\n"
    "\n"
    "Metadata dicts (list_metadata, get_metadata_by_id, list_metadata_by_ids)\n"
    "describe one association each, with the keys owner_id, owner_type,\n"
    "owner_category, time_series_type, name, data_hash (the array's SHA-256, 64\n"
    "hexadecimal digits), id, initial_timestamp (text), length, resolution,\n"
    "horizon, interval (ISO 8601 texts), count, percentiles, element_type,\n"
    "element_shape, timestamps, features, units, quantity_kind, unit_system,\n"
    "time_reference, component_field and application_data; a key that does\n"
    "not apply holds None.\n"
    "\n"
    "Attachment keywords (the *supplemental_attribute* methods and\n"
    "count_components_with_attributes, list_components_with_attributes):\n"
    "component_id and attribute_id (int), component_types and attribute_types\n"
    "(a list of type names, any of which matches). Edge keywords (the\n"
    "parent/child methods, list_children, list_parents): parent_id, child_id,\n"
    "parent_types, child_types, alike.\n"
    "\n"
    "Besides their own, the methods raise: TimeSeriesError \"store is closed\"\n"
    "on a closed store (after the arguments are checked), ReadOnlyStoreError for\n"
    "a write on a store opened read-only, StorageError for a failure of the\n"
    "catalog database, IntegrityError for a file that contradicts itself, and\n"
    "TypeError (with a note naming the argument) for an argument of the wrong\n"
    "kind.";

// Each add_ function receives the builder by reference and adds its own methods to it. A new group
// of methods needs a call here, or its methods will not appear on the Python class.
PyTypeObject* register_store() {
  StoreClass cls(kStoreDoc);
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
  // Building comes last because the type is made from what the builder has gathered by then;
  // methods added afterwards would come too late.
  return cls.build();
}

}  // namespace kestrava::pyext
