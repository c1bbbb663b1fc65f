// What the classes NonSequentialTimeSeries and PersistentTimeSeries share:
// static series on an explicit vector of instants, made from an array or
// from per-step values, with timestamps and length properties.
#pragma once

#include <Python.h>

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "binding/class.h"
#include "conversions/arrays.h"
#include "conversions/element_values.h"
#include "conversions/instants.h"
#include "series/arrow.h"
#include "series/common.h"
#include "types/static_series.h"
#include "types/time_reference.h"

namespace kestrava::pyext::explicit_series {

// "{class}(name=..., length=..., shape=..., time_reference=...)".
std::string repr(std::string_view class_name, const ExplicitTimestampsSeries& s);

// The arguments both ways of construction convert first, in the order the
// refusals rely on: the instants, the name and the descriptor keywords, each
// an extraction whose failure is noted with the argument's name.
struct StampArgs {
  std::vector<PyInstant> stamps;
  std::string name;
  DescriptorArgs descriptors;

  template <const py::Signature& Sig>
  static StampArgs read(const py::Args<Sig>& args) {
    auto stamps = args.template get<"timestamps", std::vector<PyInstant>>();
    std::string name = args.template get<"name", std::string>();
    return {std::move(stamps), std::move(name), DescriptorArgs::from_args(args)};
  }

  // The series over `data` (the instants taken in the order given, never
  // sorted), its descriptors resolved over `element_type` and the spelling
  // the instants share.
  template <class V>
  V build(TypedArray data, const ElementType& element_type,
          std::optional<TimeReference> spelling) && {
    std::vector<Instant> instants;
    instants.reserve(stamps.size());
    for (const auto& s : stamps) instants.push_back(s.instant);
    V value = unwrap(V::make(std::move(instants), std::move(data), std::move(name)));
    value.set_descriptors(descriptors.resolve(element_type, std::move(spelling)));
    return value;
  }
};

// The constructor's parameters, shared by both classes.
inline constexpr auto kNewParams =
    with_descriptors(std::array{py::arg("timestamps"), py::arg("data"), py::arg("name")});
template <class V>
inline constexpr py::Signature kNew{SeriesTraits<V>::kPythonName, "", py::Receiver::None,
                                    kNewParams};

template <class V>
PySeries<V> construct(py::Args<kNew<V>>& args) {
  StampArgs read = StampArgs::read(args);
  TypedArray data = typed_array_from_numpy(args.template get<"data", ArrayArg>().object);
  std::optional<TimeReference> spelling = vector_reference(read.stamps);
  const ElementType scalars = ElementType::Scalar(data.dtype());
  return PySeries<V>(std::move(read).template build<V>(std::move(data), scalars, spelling));
}

// from_values' parameters, shared by both classes.
inline constexpr auto kFromValuesParams =
    with_descriptors(std::array{py::arg("timestamps"), py::arg("values"), py::arg("name")});
inline constexpr std::string_view kFromValuesIntro =
    "A series of composite per-step values (tuples, linear and quadratic\n"
    "functions, piecewise-linear and step curves), one per timestamp, encoded\n"
    "into a float64 array of shape (N, width); the element type is derived from\n"
    "the values. The constructor takes the same arguments with a numpy array\n"
    "`data` in place of `values` (the data property gives its layout).\n"
    "\n"
    "Arguments:\n"
    "  timestamps: a list or tuple of datetimes, one per value, strictly\n"
    "    increasing, all aware (instants) or all naive (wall-clock times).\n"
    "  values: one entry per timestamp, in the forms SingleTimeSeries.from_values\n"
    "    takes.\n"
    "  name: the series' name (str).\n";
inline constexpr std::string_view kFromValuesOutro =
    "Returns: a new series of this class.\n"
    "Raises:\n"
    "  InvalidParameterError: a timestamp that is no datetime, mixed spellings,\n"
    "    timestamps out of order, a count of values (or of data's first axis)\n"
    "    other than of timestamps, values refused as SingleTimeSeries.from_values\n"
    "    refuses them; for the constructor, an unsupported dtype.";
template <class V>
inline constexpr py::Signature kFromValues{
    "from_values", SeriesTraits<V>::kPythonName, py::Receiver::Cls, kFromValuesParams,
    py::kJoined<kFromValuesIntro, kFromValuesDescriptorsDoc, kFromValuesOutro>};

template <class V>
py::Ref from_values(PyTypeObject*, py::Args<kFromValues<V>>& args) {
  StampArgs read = StampArgs::read(args);
  // The spelling is settled before the values are looked at.
  std::optional<TimeReference> spelling = vector_reference(read.stamps);
  const DecodedValues decoded =
      from_values_payload(args.template raw<"values">(), read.descriptors.element_type);
  const size_t leading[] = {codec::step_count(decoded)};
  auto [array, implied] = encode_step_values(decoded, leading);
  return py::make<PySeries<V>>(
      std::move(read).template build<V>(std::move(array), implied, std::move(spelling)));
}

template <class V>
py::Ref timestamps(const PySeries<V>& self) {
  return spell_instants(self.value.timestamps, self.value.time_reference);
}

template <class V>
py::Ref length(const PySeries<V>& self) {
  return py::to_py(self.value.length);
}

// What both classes add to the shared scheme; `data_layout` opens the data
// property's docstring and `doc` is the class docstring's body after the
// constructor's text signature.
template <class V>
py::ClassBuilder<PySeries<V>> class_builder(std::string_view data_layout,
                                            std::string_view doc = {}) {
  constexpr auto A = py::Access::Free;
  py::ClassBuilder<PySeries<V>> b = series_class_builder<V>(data_layout, doc);
  b.template constructor<kNew<V>, &construct<V>>()
      .template class_method<kFromValues<V>, &from_values<V>>()
      .template property<A, &timestamps<V>>(
          "timestamps", "The instants as a new list of datetimes, spelled in the series'\n"
                        "time reference.")
      .template property<A, &length<V>>("length",
                                        "The number of timestamps; len() gives the same.")
      .with(add_arrow_exchange<V>);
  return b;
}

}  // namespace kestrava::pyext::explicit_series
