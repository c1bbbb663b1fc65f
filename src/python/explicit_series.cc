#include "explicit_series.h"

#include <utility>
#include <vector>

#include <fmt/format.h>

#include "arrays.h"
#include "element_values.h"
#include "exceptions.h"
#include "instants.h"
#include "repr_text.h"
#include "series_arrow.h"
#include "types/time_reference.h"

namespace kestrava::pyext {

namespace {

std::string explicit_repr(std::string_view class_name, const ExplicitTimestampsSeries& s) {
  return fmt::format("{}(name={}, length={}, shape={}, time_reference={})", class_name,
                     debug_quoted(s.name), s.length, shape_text(s.data),
                     time_reference_text(s.time_reference));
}

}  // namespace

std::string SeriesTraits<NonSequentialTimeSeries>::repr(const NonSequentialTimeSeries& s) {
  return explicit_repr(kPythonName, s);
}

std::string SeriesTraits<PersistentTimeSeries>::repr(const PersistentTimeSeries& s) {
  return explicit_repr(kPythonName, s);
}

namespace {

// The constructor's and from_values' parameters: both classes share them.
constexpr auto kNewParams =
    with_descriptors(std::array{py::arg("timestamps"), py::arg("data"), py::arg("name")});
constexpr auto kFromValuesParams =
    with_descriptors(std::array{py::arg("timestamps"), py::arg("values"), py::arg("name")});

template <class V>
inline constexpr py::Signature kNew{SeriesTraits<V>::kPythonName, "", py::Receiver::None,
                                    kNewParams};
template <class V>
inline constexpr py::Signature kFromValues{"from_values", SeriesTraits<V>::kPythonName,
                                           py::Receiver::Cls, kFromValuesParams};

constexpr py::Param kAtParams[] = {py::arg("at")};
constexpr std::string_view kPersistent = SeriesTraits<PersistentTimeSeries>::kPythonName;
constexpr py::Signature kIndexAt{"index_at", kPersistent, py::Receiver::Self, kAtParams};
constexpr py::Signature kBreakpointAt{"breakpoint_at", kPersistent, py::Receiver::Self,
                                      kAtParams};
constexpr py::Signature kValueAt{"value_at", kPersistent, py::Receiver::Self, kAtParams};

// The arguments both ways of construction convert first, in the order the
// refusals rely on: the instants, the name and the descriptor keywords, each
// an extraction whose failure is noted with the argument's name.
struct StampArgs {
  std::vector<PyInstant> stamps;
  std::string name;
  DescriptorArgs descriptors;

  static StampArgs read(const py::BoundArgs& args) {
    auto stamps = args.get<std::vector<PyInstant>>(0);
    std::string name = args.get<std::string>(2);
    return {std::move(stamps), std::move(name), DescriptorArgs::from_args(args, 3)};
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
    V value = built_or_raise(V::make(std::move(instants), std::move(data), std::move(name)));
    value.set_descriptors(descriptors.resolve(element_type, std::move(spelling)));
    return value;
  }
};

template <class V>
PySeries<V> construct(py::BoundArgs& args) {
  StampArgs read = StampArgs::read(args);
  TypedArray data = typed_array_from_numpy(args.raw(1));
  std::optional<TimeReference> spelling = vector_reference(read.stamps);
  const ElementType scalars = ElementType::Scalar(data.dtype());
  return PySeries<V>(std::move(read).template build<V>(std::move(data), scalars, spelling));
}

template <class V>
py::Ref from_values(PyTypeObject*, py::BoundArgs& args) {
  StampArgs read = StampArgs::read(args);
  // The spelling is settled before the values are looked at.
  std::optional<TimeReference> spelling = vector_reference(read.stamps);
  const DecodedValues decoded = from_values_payload(args.raw(1), read.descriptors.element_type);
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

// What both classes add to the shared scheme.
template <class V>
py::ClassBuilder<PySeries<V>> explicit_class_builder(std::string_view doc) {
  constexpr auto A = py::Access::Free;
  py::ClassBuilder<PySeries<V>> b = series_class_builder<V>(doc);
  b.template constructor<kNew<V>, &construct<V>>()
      .template class_method<kFromValues<V>, &from_values<V>>(
          "A series of per-step composite values (tuples, linear and quadratic\n"
          "functions, piecewise-linear and step curves), one per timestamp, encoded\n"
          "into a float64 array; the element type is derived from the values.")
      .template property<A, &timestamps<V>>(
          "timestamps", "The instants as a new list of datetimes, spelled in the series'\n"
                        "time reference.")
      .template property<A, &length<V>>("length", "The number of timestamps.")
      .with(add_arrow_exchange<V>);
  return b;
}

// --- the step-function lookups -------------------------------------------------------------------

using PyPersistent = PyPersistentTimeSeries;

// The index of the breakpoint in force at the argument `at`. A wall clock
// is only comparable with wall clocks and an instant only with instants, so
// the spelling of `at` is checked against the series' before searching.
size_t governing_index(const PersistentTimeSeries& series, const py::BoundArgs& args) {
  const PyInstant at = args.get<PyInstant>(0);
  const TimeRange range{at.instant, at.instant, at.time_reference.is_zoneless()};
  unwrap(range.check_against(series.time_reference, "this series"));
  return built_or_raise(series.index_at(at.instant));
}

py::Ref index_at(const PyPersistent& self, py::BoundArgs& args) {
  return py::to_py(static_cast<uint64_t>(governing_index(self.value, args)));
}

py::Ref breakpoint_at(const PyPersistent& self, py::BoundArgs& args) {
  const size_t i = governing_index(self.value, args);
  return spell_instant(self.value.timestamps[i], self.value.time_reference);
}

py::Ref value_at(const PyPersistent& self, py::BoundArgs& args) {
  const size_t i = governing_index(self.value, args);
  const TypedArray step = built_or_raise(self.value.data.step(i));
  py::Ref array = numpy_from_typed(step);
  if (!step.shape().empty()) return array;
  // A scalar step reads back as numpy's own scalar, as data[i] would give.
  py::Ref empty = py::check(PyTuple_New(0));
  return py::check(PyObject_GetItem(array.get(), empty.get()));
}

}  // namespace

PyTypeObject* register_non_sequential_time_series() {
  return explicit_class_builder<NonSequentialTimeSeries>({}).build();
}

PyTypeObject* register_persistent_time_series() {
  constexpr auto A = py::Access::Free;
  return explicit_class_builder<PersistentTimeSeries>(
             "A step function: the value at breakpoint i holds from that breakpoint\n"
             "until breakpoint i + 1, the last one from its breakpoint on, and there\n"
             "is no value before the first breakpoint.")
      .method<kIndexAt, A, &index_at>(
          "The index into timestamps and data of the breakpoint in force at `at`:\n"
          "the last breakpoint not after it. `at` is aware for a series that records\n"
          "instants and naive for a zoneless one.")
      .method<kBreakpointAt, A, &breakpoint_at>(
          "The breakpoint in force at `at`, spelled as the series' timestamps are.")
      .method<kValueAt, A, &value_at>(
          "The value in force at `at`: a numpy scalar for a scalar series, else a\n"
          "new numpy array of one step's shape.")
      .build();
}

}  // namespace kestrava::pyext
