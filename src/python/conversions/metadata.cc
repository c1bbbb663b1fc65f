/*
 * Builds a Python dict from one catalog row, field by field, through small helpers that map an
 * absent optional to None. A Ref holds each value until its container has it, so a conversion that
 * throws also releases what was built so far. The row's time reference shapes the initial
 * timestamp and the listed timestamps alike, so both read in one spelling.
 */
#include "conversions/metadata.h"

#include <string_view>
#include <vector>

#include "binding/convert.h"
#include "conversions/enums.h"
#include "conversions/exceptions.h"
#include "conversions/features.h"
#include "conversions/instants.h"
#include "types/hash.h"

namespace kestrava::pyext {

namespace {

// PyDict_SetItemString takes its own reference, so the one held by value is dropped normally on
// return, unlike the list case below.
void set(PyObject* dict, const char* key, py::Ref value) {
  py::check_status(PyDict_SetItemString(dict, key, value.get()));
}

// An empty string is a present value and stays an empty str; only nullopt becomes None.
py::Ref opt_text(const std::optional<std::string>& v) {
  return v ? py::to_py(std::string_view(*v)) : py::none();
}

// Likewise a count of 0 becomes the int 0, not None.
py::Ref opt_count(const std::optional<uint64_t>& n) { return n ? py::to_py(*n) : py::none(); }

template <class T, class F>
py::Ref list_of(const std::vector<T>& items, F&& convert) {
  // The list starts with null slots, filled in order. If convert throws midway, the Ref frees the
  // partly filled list, which Python allows, and no caller sees it.
  py::Ref list = py::check(PyList_New(static_cast<Py_ssize_t>(items.size())));
  for (size_t i = 0; i < items.size(); ++i) {
    py::Ref item = convert(items[i]);
    // PyList_SetItem steals the reference even when it fails, hence release(); keeping it in item
    // as well would drop it twice.
    py::check_status(PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), item.release()));
  }
  return list;
}

}  // namespace

py::Ref period_or_none(const std::optional<Period>& p) {
  return p ? py::to_py(p->to_iso8601()) : py::none();
}

ContentHash parse_data_hash(std::string_view text) {
  const auto hash = hash::parse_hex_hash(text);
  if (!hash) InvalidParameterError::new_err("data_hash must be a 64-character hex string").raise();
  return *hash;
}

py::Ref metadata_to_dict(const TimeSeriesMetadata& row) {
  py::Ref d = py::check(PyDict_New());
  // Borrowed from d, which must stay alive until the last set call.
  PyObject* o = d.get();
  const auto& reference = row.time_reference;
  set(o, "owner_id", py::to_py(row.owner_id));
  set(o, "owner_type", py::to_py(std::string_view(row.owner_type)));
  set(o, "owner_category", py::to_py(owner_category_name(row.owner_category)));
  set(o, "time_series_type", py::to_py(time_series_type::name(row.time_series_type)));
  set(o, "name", py::to_py(std::string_view(row.name)));
  set(o, "data_hash", py::to_py(hash::hash_hex(row.data_hash)));
  set(o, "id", row.id ? py::to_py(row.id->value) : py::none());
  set(o, "initial_timestamp",
      row.initial_timestamp ? py::to_py(render_catalog_timestamp(*row.initial_timestamp, reference))
                            : py::none());
  set(o, "length", opt_count(row.length));
  set(o, "resolution", period_or_none(row.resolution));
  set(o, "horizon", period_or_none(row.horizon));
  set(o, "interval", period_or_none(row.interval));
  set(o, "count", opt_count(row.count));
  set(o, "percentiles",
      row.percentiles ? list_of(*row.percentiles, [](double p) { return py::to_py(p); })
                      : py::none());
  set(o, "element_type", py::to_py(row.element_type.to_string()));
  set(o, "element_shape", list_of(row.element_shape, [](size_t n) {
        // size_t and uint64_t can be distinct types of equal width on some platforms, so the cast
        // fixes which type to_py receives.
        return py::to_py(static_cast<uint64_t>(n));
      }));
  set(o, "timestamps", row.timestamps ? list_of(*row.timestamps, [&](const Instant& t) {
        return py::to_py(render_catalog_timestamp(t, reference));
      })
                                      : py::none());
  set(o, "features", features_to_dict(row.features));
  set(o, "units", opt_text(row.units));
  set(o, "quantity_kind", opt_text(row.quantity_kind));
  set(o, "unit_system", row.unit_system ? py::to_py(unit_system_name(*row.unit_system)) : py::none());
  set(o, "time_reference", reference ? py::to_py(reference->as_storage_string()) : py::none());
  set(o, "component_field", opt_text(row.component_field));
  set(o, "application_data", opt_text(row.application_data));
  return d;
}

}  // namespace kestrava::pyext
