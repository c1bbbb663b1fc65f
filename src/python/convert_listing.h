// The listing keywords as the store methods read them, so that every method
// reads a keyword the same way: the 14 keywords into a ListFilter, and a
// time_series_type argument into the engine type.
#pragma once

#include <Python.h>

#include <optional>
#include <string>

#include "binding/args.h"
#include "binding/ref.h"
#include "convert_instants.h"
#include "store/list_filter.h"
#include "types/time_series.h"

namespace kestrava::pyext {

// The listing keywords as a store method's argument handling leaves them:
// the plain kinds extracted, the four that need their own conversion still
// as the given objects (borrowed; null or None for not given).
struct ListKeywords {
  // How many consecutive parameters from_args reads.
  static constexpr size_t kCount = 14;

  std::optional<int64_t> owner_id;
  std::optional<OwnerCategory> owner_category;
  std::optional<std::string> owner_type;
  PyObject* time_series_type = nullptr;
  std::optional<std::string> name;
  std::optional<std::string> name_glob;
  std::optional<std::string> component_field;
  std::optional<bool> zoneless;
  PyObject* resolution = nullptr;
  PyObject* interval = nullptr;
  std::optional<PyInstant> initial_timestamp;
  std::optional<uint64_t> length;
  PyObject* features = nullptr;
  bool features_exact = false;

  // The keywords from consecutive parameters starting at `first`, in the
  // order of the fields above; a value of the wrong kind is the binding's
  // TypeError naming the keyword (OverflowError for an integer out of range).
  static ListKeywords from_args(const py::BoundArgs& args, size_t first);
};

// The engine filter of the keywords: time_series_type, resolution and
// interval converted in that order, then the features (an exact filter with
// the empty map when features_exact is set and no features are given; no
// feature condition when neither is given), then the rest copied. The first
// failure is raised and nothing is built.
ListFilter build_list_filter(const ListKeywords& keywords);

// The engine type of a time_series_type argument: a TimeSeriesType member,
// or one of the seven names (exact); InvalidParameterError for another text,
// TypeError for any other kind of object (an int included).
TimeSeriesType pyany_to_requested_type(PyObject* o);

}  // namespace kestrava::pyext
