// The listing keywords as the store methods read them, so that every method
// reads a keyword the same way: the 14 keywords into a ListFilter, and a
// time_series_type argument into the engine type.
#pragma once

#include <Python.h>

#include <array>
#include <initializer_list>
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

// `lead` followed by the listing keywords from owner_id on, less those
// `lead` declares itself or the caller leaves out: the reader builders'
// parameters, which put their own first.
template <size_t N, size_t Out>
consteval std::array<py::Param, Out> with_listing_keywords(
    const std::array<py::Param, N>& lead, std::initializer_list<std::string_view> left_out) {
  std::array<py::Param, Out> out{};
  size_t at = 0;
  for (const py::Param& p : lead) out[at++] = p;
  for (const py::Param& p : kListKeywordParams) {
    bool skip = false;
    for (const py::Param& q : lead) skip = skip || q.name == p.name;
    for (std::string_view name : left_out) skip = skip || name == p.name;
    if (!skip) out[at++] = p;
  }
  if (at != Out) throw "the parameter count does not match the keywords kept";
  return out;
}

namespace list_keywords {

// Whether `Sig` declares the listing keyword `Name`. A signature declares
// each of the 14 but those its method names as omitted, so a keyword
// misspelt or forgotten in a signature fails to compile.
template <const py::Signature& Sig, py::ParamName Name, py::ParamName... Omitted>
consteval bool declared() {
  constexpr bool declared = py::find_param<Sig, Name>() < Sig.params.size();
  constexpr bool omitted = ((Name.view() == Omitted.view()) || ...);
  static_assert(declared != omitted,
                "a signature declares each listing keyword but the ones it omits");
  return declared;
}

// The keyword as T; nothing when omitted, not given or None.
template <py::ParamName Name, class T, py::ParamName... Omitted, const py::Signature& Sig>
std::optional<T> get_opt(const py::Args<Sig>& args) {
  if constexpr (declared<Sig, Name, Omitted...>()) {
    return args.template get_opt<Name, T>();
  } else {
    return std::nullopt;
  }
}

// The keyword's object (borrowed) for a conversion of its own; null when
// omitted, not given or None, except that a keyword the signature requires
// keeps None, which its conversion then refuses.
template <py::ParamName Name, py::ParamName... Omitted, const py::Signature& Sig>
PyObject* object(const py::Args<Sig>& args) {
  if constexpr (!declared<Sig, Name, Omitted...>()) {
    return nullptr;
  } else if constexpr (Sig.params[py::find_param<Sig, Name>()].required()) {
    return args.template raw<Name>();
  } else {
    return args.template given<Name>() ? args.template raw<Name>() : nullptr;
  }
}

}  // namespace list_keywords

// The listing keywords as a store method's argument handling leaves them:
// the plain kinds extracted, the four that need their own conversion still
// as the given objects (borrowed; null for not given), features already
// checked to be a dict.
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

  // The keywords of a signature that declares the 14 of them but those
  // named in `Omitted` (from_args<"interval">(args)), read in the order of
  // the fields above, whatever order the signature declares them in; an
  // omitted one stays unset. A value of the wrong kind (features that are no
  // dict included) is the binding's TypeError naming the keyword
  // (OverflowError for an integer out of range).
  template <py::ParamName... Omitted, const py::Signature& Sig>
  static ListKeywords from_args(const py::Args<Sig>& args) {
    using list_keywords::declared, list_keywords::get_opt, list_keywords::object;
    ListKeywords k;
    k.owner_id = get_opt<"owner_id", int64_t, Omitted...>(args);
    k.owner_category = get_opt<"owner_category", OwnerCategory, Omitted...>(args);
    k.owner_type = get_opt<"owner_type", std::string, Omitted...>(args);
    k.time_series_type = object<"time_series_type", Omitted...>(args);
    k.name = get_opt<"name", std::string, Omitted...>(args);
    k.name_glob = get_opt<"name_glob", std::string, Omitted...>(args);
    k.component_field = get_opt<"component_field", std::string, Omitted...>(args);
    k.zoneless = get_opt<"zoneless", bool, Omitted...>(args);
    k.resolution = object<"resolution", Omitted...>(args);
    k.interval = object<"interval", Omitted...>(args);
    k.initial_timestamp = get_opt<"initial_timestamp", PyInstant, Omitted...>(args);
    k.length = get_opt<"length", uint64_t, Omitted...>(args);
    if (auto features = get_opt<"features", py::DictArg, Omitted...>(args))
      k.features = features->object;
    // None is refused here: only the two bools say whether the match is exact.
    if constexpr (declared<Sig, "features_exact", Omitted...>())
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
