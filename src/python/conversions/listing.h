// The listing keywords as the store methods read them, so that every method
// reads a keyword the same way: the 14 keywords into a ListFilter, and a
// time_series_type argument into the engine type.
#pragma once

#include <Python.h>

#include <array>
#include <optional>
#include <string>

#include "binding/args.h"
#include "binding/ref.h"
#include "conversions/enums.h"
#include "conversions/instants.h"
#include "types/list_filter.h"
#include "types/time_series.h"

namespace kestrava::pyext {

// The 14 listing keywords as a signature declares them: keyword-only, in
// this order, features_exact defaulting to False and the others to None.
inline constexpr std::array<py::Param, 14> kListKeywordParams = {
    py::kwonly("owner_id", "None"),          py::kwonly("owner_category", "None"),
    py::kwonly("owner_type", "None"),        py::kwonly("time_series_type", "None"),
    py::kwonly("name", "None"),              py::kwonly("name_glob", "None"),
    py::kwonly("component_field", "None"),   py::kwonly("zoneless", "None"),
    py::kwonly("resolution", "None"),        py::kwonly("interval", "None"),
    py::kwonly("initial_timestamp", "None"), py::kwonly("length", "None"),
    py::kwonly("features", "None"),          py::kwonly("features_exact", "False"),
};

// The listing keywords as a store method's argument handling leaves them:
// the plain kinds extracted, the four that need their own conversion still
// as the given objects (borrowed; null or None for not given), features
// already checked to be a dict.
struct ListKeywords {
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

  // The keywords of a signature that declares the 14 of them, read in the
  // order of the fields above; a value of the wrong kind (features that are
  // no dict included) is the binding's TypeError naming the keyword
  // (OverflowError for an integer out of range).
  template <const py::Signature& Sig>
  static ListKeywords from_args(const py::Args<Sig>& args) {
    ListKeywords k;
    k.owner_id = args.template get_opt<"owner_id", int64_t>();
    k.owner_category = args.template get_opt<"owner_category", OwnerCategory>();
    k.owner_type = args.template get_opt<"owner_type", std::string>();
    k.time_series_type = args.template raw<"time_series_type">();
    k.name = args.template get_opt<"name", std::string>();
    k.name_glob = args.template get_opt<"name_glob", std::string>();
    k.component_field = args.template get_opt<"component_field", std::string>();
    k.zoneless = args.template get_opt<"zoneless", bool>();
    k.resolution = args.template raw<"resolution">();
    k.interval = args.template raw<"interval">();
    k.initial_timestamp = args.template get_opt<"initial_timestamp", PyInstant>();
    k.length = args.template get_opt<"length", uint64_t>();
    if (auto features = args.template get_opt<"features", py::DictArg>())
      k.features = features->object;
    // None is refused here: only the two bools say whether the match is exact.
    k.features_exact = args.template get_or<"features_exact", bool>(false);
    return k;
  }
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
