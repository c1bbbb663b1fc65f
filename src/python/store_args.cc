/*
 * Converts values between Python and the engine without touching a store, so callers can run it
 * before they check that the store is open. On the way in, listing arguments are first gathered by
 * position into ListKeywords and then turned into a ListFilter, while single values such as a
 * type, a hash or a catalog mode have their own parsers. On the way out, a metadata row becomes a
 * dict. Failures leave as raised Python exceptions, so a returned result is complete.
 */
#include "store_args.h"

#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "binding/convert.h"
#include "enums.h"
#include "exceptions.h"
#include "feature_dicts.h"
#include "hash.h"
#include "storage/common.h"

namespace kestrava::pyext {

namespace {

// The seven type names in the Python order, joined by ", ".
std::string type_names() {
  // The views point at names in the static member table, so they stay valid through the join
  // below.
  std::vector<std::string_view> names;
  for (const auto& [name, type] : TimeSeriesTypeTraits::kMembers) names.push_back(name);
  return fmt::format("{}", fmt::join(names, ", "));
}

// PyDict_SetItemString takes its own reference, so `value` drops its one on return. A failed
// insertion raises, which lets callers chain calls without checking each.
void set(PyObject* dict, const char* key, py::Ref value) {
  py::check_status(PyDict_SetItemString(dict, key, value.get()));
}

// Presence decides, not content: a stored empty text stays a str and only a missing one becomes
// None.
py::Ref opt_text(const std::optional<std::string>& v) {
  return v ? py::to_py(std::string_view(*v)) : py::none();
}

// A stored count of 0 comes out as 0; None is kept for no count at all.
py::Ref opt_count(const std::optional<uint64_t>& n) { return n ? py::to_py(*n) : py::none(); }

template <class T, class F>
py::Ref list_of(const std::vector<T>& items, F&& convert) {
  // The list starts with empty slots. If `convert` raises halfway, the Ref frees the partly filled
  // list, which Python allows, and no partial list reaches the caller.
  py::Ref list = py::check(PyList_New(static_cast<Py_ssize_t>(items.size())));
  for (size_t i = 0; i < items.size(); ++i) {
    py::Ref item = convert(items[i]);
    // PyList_SetItem takes over the reference even when it fails, so the item must be released to
    // it; keeping ownership here would free the item twice.
    py::check_status(PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), item.release()));
  }
  return list;
}

}  // namespace

py::Ref period_or_none(const std::optional<Period>& p) {
  return p ? py::to_py(p->to_iso8601()) : py::none();
}

// Reads fourteen consecutive arguments, from `first` to `first + 13`, purely by position. With
// `first` at 2, for example, owner_id is argument 2 and features argument 14. The offsets must
// follow the order of the declared keyword parameters, so a keyword inserted in the middle shifts
// every later offset.
ListKeywords ListKeywords::from_args(const py::BoundArgs& args, size_t first) {
  ListKeywords k;
  // These fields hold plain pointers without a reference of their own, so the ListKeywords must
  // not outlive `args`. Their conversion waits for build_list_filter.
  auto object = [&](size_t i) -> PyObject* { return args.given(i) ? args.raw(i) : nullptr; };
  k.owner_id = args.get_opt<int64_t>(first);
  k.owner_category = args.get_opt<OwnerCategory>(first + 1);
  k.owner_type = args.get_opt<std::string>(first + 2);
  k.time_series_type = object(first + 3);
  k.name = args.get_opt<std::string>(first + 4);
  k.name_glob = args.get_opt<std::string>(first + 5);
  k.component_field = args.get_opt<std::string>(first + 6);
  k.zoneless = args.get_opt<bool>(first + 7);
  k.resolution = object(first + 8);
  k.interval = object(first + 9);
  k.initial_timestamp = args.get_opt<PyInstant>(first + 10);
  k.length = args.get_opt<uint64_t>(first + 11);
  k.features = object(first + 12);
  // None is refused here: only the two bools say whether the match is exact.
  k.features_exact = args.get_or<bool>(first + 13, false);
  return k;
}

// A keyword that was not given leaves its filter field empty, which places no restriction on it.
// Conversions run in the order type, resolution, interval, features, and the first bad value
// raises: a wrong resolution is reported even if features is wrong too.
ListFilter build_list_filter(const ListKeywords& k) {
  // Raw objects can be null when not given or None when passed explicitly, and both count as
  // absent.
  auto given = [](PyObject* o) { return o != nullptr && o != Py_None; };
  ListFilter filter;
  if (given(k.time_series_type)) {
    filter.time_series_type = pyany_to_requested_type(k.time_series_type);
  }
  if (given(k.resolution)) filter.resolution = pyany_to_period(k.resolution);
  if (given(k.interval)) filter.interval = pyany_to_period(k.interval);
  // With features_exact, features_from_dict runs even for a missing or None dict, because exact
  // matching without features is itself a restriction, to series that have none. Without the flag,
  // an absent dict leaves features unrestricted.
  if (k.features_exact) {
    filter.features = features_from_dict(k.features);
    filter.features_exact = true;
  } else if (given(k.features)) {
    filter.features = features_from_dict(k.features);
  }
  filter.owner_id = k.owner_id;
  filter.owner_category = k.owner_category;
  filter.owner_type = k.owner_type;
  filter.name = k.name;
  filter.name_glob = k.name_glob;
  filter.component_field = k.component_field;
  filter.zoneless = k.zoneless;
  if (k.initial_timestamp) filter.initial_timestamp = k.initial_timestamp->instant;
  filter.length = k.length;
  return filter;
}

// Every key is set on every call, with None for an absent value, so Python code can index any key
// without testing for it first.
py::Ref metadata_to_dict(const TimeSeriesMetadata& row) {
  py::Ref d = py::check(PyDict_New());
  PyObject* o = d.get();
  // The initial timestamp and the timestamps list are both rendered with this one reference, so
  // the texts within a dict agree with each other.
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

// Tries an enum member first, then a type name. An unknown name raises InvalidParameterError,
// since the kind of argument was right, while an object that is neither, such as a list, raises
// TypeError.
TimeSeriesType pyany_to_requested_type(PyObject* o) {
  if (auto type = engine_time_series_type(o)) return *type;
  if (PyUnicode_Check(o)) {
    const std::string text = py::utf8(o);
    if (auto type = time_series_type::parse(text)) return *type;
    InvalidParameterError::new_err(
        fmt::format("{} '{}' is not a time series type; expected one of {}", "time_series_type",
                    text, type_names()))
        .raise();
  }
  py::raise(PyExc_TypeError, fmt::format("{} must be a TimeSeriesType or one of its names ({})",
                                         "time_series_type", type_names()));
}

// A text that does not parse, for example one of 63 digits, raises before the empty result could
// be dereferenced.
ContentHash parse_data_hash(std::string_view text) {
  const auto hash = common::parse_hex_hash(text);
  if (!hash) InvalidParameterError::new_err("data_hash must be a 64-character hex string").raise();
  return *hash;
}

// `default_memory` matters only when no catalog was named; an explicit "attached" wins over it.
// Names are compared exactly, so "Memory" is refused.
CatalogMode parse_catalog(const std::optional<std::string>& catalog, bool default_memory) {
  if (!catalog) return default_memory ? CatalogMode::Memory : CatalogMode::Attached;
  if (*catalog == "memory") return CatalogMode::Memory;
  if (*catalog == "attached") return CatalogMode::Attached;
  InvalidParameterError::new_err(
      fmt::format("unknown catalog '{}', expected 'attached' or 'memory'", *catalog))
      .raise();
}

}  // namespace kestrava::pyext
