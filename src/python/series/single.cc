/*
 * Builds the regular-grid series for Python by three routes: a numpy array with its grid,
 * composite step values with the same grid, or one instant per step. The first two read their
 * shared arguments through GridArgs, obtain an array and an element type, and then consume the
 * GridArgs in build. The third leaves the grid to SingleTimeSeries::from_timestamps and attaches
 * the descriptors afterwards. The properties spell stored instants back in the series' time
 * reference, and registration joins all this with the Arrow exchange.
 */
#include "series/single.h"

#include <utility>
#include <vector>

#include <fmt/format.h>

#include "conversions/arrays.h"
#include "conversions/element_values.h"
#include "conversions/exceptions.h"
#include "conversions/instants.h"
#include "conversions/repr_text.h"
#include "series/arrow.h"
#include "types/codec.h"
#include "types/time_series.h"

namespace kestrava::pyext {

// The start is printed with to_string rather than spelled in the series' zone; the zone has its
// own field, which reads "unspecified" when there is none.
std::string SeriesTraits<SingleTimeSeries>::repr(const SingleTimeSeries& s) {
  return fmt::format(
      "SingleTimeSeries(name={}, initial_timestamp={}, length={}, resolution={}, shape={}, "
      "time_reference={})",
      debug_quoted(s.name), s.initial_timestamp.to_string(), s.length,
      s.resolution.to_iso8601(), shape_text(s.data), time_reference_text(s.time_reference));
}

namespace {

using Py = PySingleTimeSeries;

// The leading arguments of the constructor and from_values, which share
// their grid arguments; converted in the order the error messages rely on:
// the start instant, the name and the descriptor keywords as extractions
// (with notes), then the resolution as a plain object.
struct GridArgs {
  // Holds the time reference as well as the instant: the grid needs the one, the descriptors the
  // other.
  PyInstant start;
  std::string name;
  DescriptorArgs descriptors;
  Period resolution;

  // Names are looked up in Sig, so a signature used here must declare these arguments. With both a
  // bad name and a bad resolution, the name is the one reported.
  template <const py::Signature& Sig>
  static GridArgs read(const py::Args<Sig>& args) {
    PyInstant start = args.template get<"initial_timestamp", PyInstant>();
    std::string name = args.template get<"name", std::string>();
    DescriptorArgs descriptors = DescriptorArgs::from_args(args);
    // The object is passed unconverted because a resolution may be text or a timedelta.
    Period resolution = pyany_to_period(args.template raw<"resolution">());
    return {start, std::move(name), std::move(descriptors), resolution};
  }

  // The series over `data` with `length` steps, its descriptors resolved
  // from the keywords over `element_type` and the start's spelling.
  Py build(TypedArray data, uint64_t length, const ElementType& element_type) && {
    // The name is moved out here, which is why build can be called just on an rvalue: a GridArgs
    // is spent afterwards.
    SingleTimeSeries value(start.instant, resolution, length, std::move(data), std::move(name));
    value.set_descriptors(descriptors.resolve(element_type, start.time_reference));
    return Py(std::move(value));
  }
};

// This is the positional order for Python callers. It differs from the conversion order in
// GridArgs::read, where name comes before resolution.
constexpr auto kNewParams = with_descriptors(std::array{
    py::arg("initial_timestamp"), py::arg("resolution"), py::arg("data"), py::arg("name")});
// Carries no text of its own; the constructor is described within the from_values documentation.
constexpr py::Signature kNew{"SingleTimeSeries", "", py::Receiver::None, kNewParams};

Py construct(py::Args<kNew>& args) {
  // The grid arguments are converted before data, so a bad start or resolution is reported ahead
  // of an unsupported dtype.
  GridArgs grid = GridArgs::read(args);
  TypedArray data = typed_array_from_numpy(args.get<"data", ArrayArg>().object);
  // Length and dtype are read before the build call. Argument evaluation order is unspecified, so
  // reading them inside that call could see an array already moved from.
  const uint64_t length = data.leading_length();
  const ElementType scalars = ElementType::Scalar(data.dtype());
  return std::move(grid).build(std::move(data), length, scalars);
}

constexpr auto kFromValuesParams = with_descriptors(std::array{
    py::arg("initial_timestamp"), py::arg("resolution"), py::arg("values"), py::arg("name")});
// The text is split so that the shared description of the descriptor keywords can stand between
// the arguments and the results.
constexpr std::string_view kFromValuesIntro =
    "A series of composite per-step values (tuples, linear and quadratic\n"
    "functions, piecewise-linear and step curves), encoded into a float64 array\n"
    "of shape (N, width); the element type is derived from the values.\n"
    "\n"
    "The constructor, SingleTimeSeries(initial_timestamp, resolution, data,\n"
    "name, *, ...), takes the same arguments with a numpy array `data` in place\n"
    "of `values` (the data property gives its layout); a year of hourly load:\n"
    "\n"
    "    SingleTimeSeries(datetime(2024, 1, 1, tzinfo=timezone.utc), \"PT1H\",\n"
    "                     np.zeros(8760), \"max_active_power\", units=\"MW\")\n"
    "\n"
    "Arguments:\n"
    "  initial_timestamp: the first instant, a datetime: aware (UTC, a fixed\n"
    "    offset or a zoneinfo zone) for instants, naive for wall-clock times\n"
    "    (the series is then zoneless).\n"
    "  resolution: the step: ISO 8601 duration text (\"PT15M\", \"PT1H\", \"P1D\",\n"
    "    \"P1M\") or a datetime.timedelta.\n"
    "  values: one entry per step, each one of: a sequence of numbers (a\n"
    "    tuple); a dict of \"proportional\" and \"constant\" (a linear function),\n"
    "    with \"quadratic\" too (a quadratic function); a list of {\"x\": ..,\n"
    "    \"y\": ..} points (a piecewise-linear curve); a dict of \"x\" and \"y\" lists\n"
    "    (a step curve).\n"
    "  name: the series' name (str).\n";
constexpr std::string_view kFromValuesOutro =
    "Returns: a new SingleTimeSeries.\n"
    "Raises:\n"
    "  InvalidParameterError: initial_timestamp is no datetime or its UTC offset\n"
    "    is not a whole number of minutes; malformed resolution text; plain\n"
    "    numbers (give them as the constructor's data), no values and no\n"
    "    element_type, values that disagree with each other or with\n"
    "    element_type; for the constructor, an unsupported dtype.\n"
    "  TypeError: a resolution of another kind, a name that is not a str.\n"
    "The store checks the rest (a positive resolution, the element axes) when\n"
    "the series is added.";
constexpr py::Signature kFromValues{
    "from_values", "SingleTimeSeries", py::Receiver::Cls, kFromValuesParams,
    py::kJoined<kFromValuesIntro, kFromValuesDescriptorsDoc, kFromValuesOutro>};

py::Ref from_values(PyTypeObject*, py::Args<kFromValues>& args) {
  GridArgs grid = GridArgs::read(args);
  // The element_type keyword goes along because an empty list says nothing about its type; without
  // the keyword such a list is refused.
  const DecodedValues decoded =
      from_values_payload(args.raw<"values">(), grid.descriptors.element_type);
  // The single leading axis is the number of steps, so 24 tuples of 3 numbers become an array of
  // shape (24, 3).
  const size_t leading[] = {codec::step_count(decoded)};
  auto [array, implied] = encode_step_values(decoded, leading);
  // The element type found while encoding takes the place of the scalar type the constructor uses.
  return py::make<Py>(std::move(grid).build(std::move(array), leading[0], implied));
}

constexpr auto kFromTimestampsParams =
    with_descriptors(std::array{py::arg("timestamps"), py::arg("data"), py::arg("name")});
constexpr std::string_view kFromTimestampsIntro =
    "A series whose grid is inferred from one instant per step: a fixed step,\n"
    "or a whole number of calendar months.\n"
    "\n"
    "Arguments:\n"
    "  timestamps: a list or tuple of datetimes, at least two, strictly\n"
    "    increasing, all aware or all naive.\n"
    "  data: a numpy array whose first axis has one entry per timestamp, as\n"
    "    the data property describes it.\n"
    "  name: the series' name (str).\n";
constexpr std::string_view kFromTimestampsOutro =
    "Returns: a new SingleTimeSeries.\n"
    "Raises:\n"
    "  InvalidParameterError: fewer than two timestamps, a count other than\n"
    "    data's first axis, instants on no regular grid (store those as a\n"
    "    NonSequentialTimeSeries), mixed spellings.";
constexpr py::Signature kFromTimestamps{
    "from_timestamps", "SingleTimeSeries", py::Receiver::Cls, kFromTimestampsParams,
    py::kJoined<kFromTimestampsIntro, kDescriptorKeywordsDoc, kFromTimestampsOutro>};

py::Ref from_timestamps(PyTypeObject*, py::Args<kFromTimestamps>& args) {
  const auto stamps = args.get<"timestamps", std::vector<PyInstant>>();
  std::string name = args.get<"name", std::string>();
  const DescriptorArgs descriptors = DescriptorArgs::from_args(args);
  // Has to read stamps: the instants copied below leave their time references behind.
  std::optional<TimeReference> reference = vector_reference(stamps);
  TypedArray data = typed_array_from_numpy(args.get<"data", ArrayArg>().object);
  std::vector<Instant> instants;
  instants.reserve(stamps.size());
  for (const auto& s : stamps) instants.push_back(s.instant);
  // The step is inferred from the instants alone: 00:00, 01:00 and 02:00 give one hour, while 1
  // January, 1 February and 1 March have unequal gaps in days and give one calendar month. An
  // irregular grid or a count that differs from data's first axis fails here, before the
  // descriptors are resolved.
  SingleTimeSeries value = unwrap(
      SingleTimeSeries::from_timestamps(instants, std::move(data), std::move(name)));
  // The element type is taken from the finished value, since data has been moved into it.
  value.set_descriptors(descriptors.resolve(value.element_type, std::move(reference)));
  return py::make<Py>(std::move(value));
}

py::Ref initial_timestamp(const Py& self) {
  return spell_instant(self.value.initial_timestamp, self.value.time_reference);
}
py::Ref resolution(const Py& self) { return py::to_py(self.value.resolution.to_iso8601()); }
py::Ref length(const Py& self) { return py::to_py(self.value.length); }
py::Ref timestamps(const Py& self) {
  // Each read builds one datetime per step, 8760 of them for a year of hourly steps, so a caller
  // that loops should keep the list.
  const std::vector<Instant> grid = unwrap(self.value.timestamps());
  return spell_instants(grid, self.value.time_reference);
}

}  // namespace

PyTypeObject* register_single_time_series() {
  constexpr auto A = py::Access::Free;
  return series_class_builder<SingleTimeSeries>(
             "The values: shape (N,) for N steps, or (N, *element axes) for steps of\n"
             "several numbers; data[i] belongs to initial_timestamp + i * resolution\n"
             "(calendar months for a month resolution).")
      .constructor<kNew, &construct>()
      .class_method<kFromValues, &from_values>()
      .class_method<kFromTimestamps, &from_timestamps>()
      .property<A, &initial_timestamp>(
          "initial_timestamp", "The first grid instant, spelled in the series' time reference.")
      .property<A, &resolution>("resolution", "The grid step as ISO 8601 duration text.")
      .property<A, &length>("length", "The number of steps N; len() gives the same.")
      .property<A, &timestamps>(
          "timestamps",
          "Every grid instant as a new list of datetimes, spelled in the series'\n"
          "time reference; month steps are counted from the first instant.")
      .with(add_arrow_exchange<SingleTimeSeries>)
      .build();
}

}  // namespace kestrava::pyext
