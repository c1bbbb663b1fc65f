/*
 * Turns Python arguments into the three forecast classes and reads their fields back. Constructors
 * and from_values methods share one path: ForecastArgs::read converts the arguments in a fixed
 * order, the data comes from a numpy array or from encode, and finish runs a maker lambda, raises
 * its failure, attaches the descriptors and wraps the value. The makers move from the caller's
 * locals through references, so a maker is good for one call, made while those locals exist. The
 * representations share two field helpers, and forecast_class_builder registers the common
 * members.
 */
#include "series_forecast.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "convert_arrays.h"
#include "convert_element_values.h"
#include "exceptions.h"
#include "convert_instants.h"
#include "repr_text.h"
#include "series_arrow.h"
#include "types/time_series.h"

namespace kestrava::pyext {

// Takes digits and exponent from the scientific form, so rounding happens once, in to_chars; the
// rest just places the point and adds zeros. 12.5 comes as "1.25e+01", giving digits "125" and
// exponent 1, and leaves as "12.5".
std::string percentile_text(double v) {
  // NaN and the infinities have no digits to lay out, so they leave before the parsing below.
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
  // Zero lies below 1e-4 and would otherwise come out in exponent form as "0e0". The sign bit is
  // needed because -0.0 compares equal to 0.
  if (v == 0) return std::signbit(v) ? "-0.0" : "0.0";
  // The shortest round-tripping digits, read off the scientific form
  // "d.ddde±xx", then laid out again.
  char buf[64];
  // Without a precision, to_chars writes the shortest digits that read back to v. A double needs
  // at most 17 of them, so with sign, point and exponent the text has at most 24 characters and
  // fits the buffer.
  const auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  const std::string_view sci(buf, static_cast<size_t>(r.ptr - buf));
  const size_t e_at = sci.find('e');
  std::string_view mantissa = sci.substr(0, e_at);
  // atoi accepts the sign and leading zeros, so "+01" reads as 1 and "-05" as -5. The copy into a
  // string supplies the terminating zero that a string_view lacks.
  const int exponent = std::atoi(std::string(sci.substr(e_at + 1)).c_str());
  std::string sign;
  // The sign is set aside so that digits starts with the leading digit and the positions below are
  // the same for negative values.
  if (mantissa.front() == '-') {
    sign = "-";
    mantissa.remove_prefix(1);
  }
  std::string digits;
  for (const char c : mantissa) {
    if (c != '.') digits += c;
  }
  const double magnitude = std::fabs(v);
  // The lower bound itself stays positional: 0.0001 prints as "0.0001", while 0.00005 prints as
  // "5e-5".
  if (magnitude < 1e-4 || magnitude >= 1e16) {
    std::string out = sign + digits.substr(0, 1);
    // A lone digit gets no point: 1e16 prints as "1e16", 1.5e16 as "1.5e16".
    if (digits.size() > 1) out += "." + digits.substr(1);
    // Printing the exponent as an int drops the plus sign and the padding zero that to_chars
    // writes.
    return fmt::format("{}e{}", out, exponent);
  }
  const auto n = static_cast<int>(digits.size());
  // Below one, -exponent - 1 zeros stand between the point and the digits: 0.025 has digits "25"
  // and exponent -2, so one zero is added.
  if (exponent < 0) return sign + "0." + std::string(static_cast<size_t>(-exponent - 1), '0') + digits;
  // The value is whole when the point falls at or after the last digit. 1200 has digits "12" and
  // exponent 3, so 3 - 1 = 2 zeros go before ".0"; 12 has exponent 1 and needs none.
  if (exponent >= n - 1) {
    return sign + digits + std::string(static_cast<size_t>(exponent - (n - 1)), '0') + ".0";
  }
  // Here 0 <= exponent < n - 1, so digits remain on both sides of the point: 97.5 has digits "975"
  // and exponent 1, and two digits go before it.
  const auto whole = static_cast<size_t>(exponent + 1);
  return sign + digits.substr(0, whole) + "." + digits.substr(whole);
}

namespace {

// "name=..., initial_timestamp=..., count=..., horizon=..., interval=...,
// resolution=...", the opening every forecast representation shares.
std::string forecast_fields(const ForecastSeries& s) {
  return fmt::format("name={}, initial_timestamp={}, count={}, horizon={}, interval={}, resolution={}",
                     debug_quoted(s.name), s.initial_timestamp.to_string(), s.count,
                     s.horizon.to_iso8601(), s.interval.to_iso8601(), s.resolution.to_iso8601());
}

// Kept apart from forecast_fields so that a class can put its own fields between the two, as
// Probabilistic and Scenarios do.
std::string tail_fields(const ForecastSeries& s) {
  return fmt::format("shape={}, time_reference={}", shape_text(s.data),
                     time_reference_text(s.time_reference));
}

}  // namespace

std::string SeriesTraits<Deterministic>::repr(const Deterministic& s) {
  return fmt::format("Deterministic({}, {})", forecast_fields(s), tail_fields(s));
}

std::string SeriesTraits<Probabilistic>::repr(const Probabilistic& s) {
  // The percentiles become text before joining so that they get percentile_text's layout: 10 and
  // 50 show as [10.0, 50.0], and an empty vector as [].
  std::vector<std::string> shown;
  shown.reserve(s.percentiles.size());
  for (const double p : s.percentiles) shown.push_back(percentile_text(p));
  return fmt::format("Probabilistic({}, percentiles=[{}], {})", forecast_fields(s),
                     fmt::join(shown, ", "), tail_fields(s));
}

std::string SeriesTraits<Scenarios>::repr(const Scenarios& s) {
  return fmt::format("Scenarios({}, scenario_count={}, {})", forecast_fields(s),
                     s.scenario_count, tail_fields(s));
}

namespace {

// The arguments every forecast constructor and from_values convert, in the
// order the refusals rely on: the issue instant and the window count, the
// class's own extraction (percentiles, a scenario count), the name and the
// descriptor keywords, each noted with its argument's name on failure;
// then the three periods as plain objects, without notes.
struct ForecastArgs {
  // Holds the time reference as well as the instant: the makers use the instant, finish passes the
  // reference on to the descriptors.
  PyInstant start;
  uint64_t count = 0;
  std::string name;
  DescriptorArgs descriptors;
  Period resolution;
  Period horizon;
  Period interval;

  // The `between` hook lets a class convert its own argument in the middle of the sequence while
  // the rest is written once. The hook stores its result in a local of the caller, as ForecastArgs
  // has no field for it.
  template <const py::Signature& Sig, class Between>
  static ForecastArgs read(const py::Args<Sig>& args, Between&& between) {
    PyInstant start = args.template get<"initial_timestamp", PyInstant>();
    const auto count = args.template get<"count", uint64_t>();
    // Running the hook at this point means that a bad percentile list is reported after a bad
    // count but ahead of a bad name or period.
    between();
    std::string name = args.template get<"name", std::string>();
    DescriptorArgs descriptors = DescriptorArgs::from_args(args);
    // Of several bad periods, the first in the order resolution, horizon, interval is reported,
    // whatever their order in the signature.
    const Period resolution = pyany_to_period(args.template raw<"resolution">());
    const Period horizon = pyany_to_period(args.template raw<"horizon">());
    const Period interval = pyany_to_period(args.template raw<"interval">());
    return {start, count, std::move(name), std::move(descriptors), resolution, horizon, interval};
  }

  template <const py::Signature& Sig>
  static ForecastArgs read(const py::Args<Sig>& args) {
    // For signatures with nothing to convert between count and name, the hook does nothing.
    return read(args, [] {});
  }

  // The values argument encoded under [*outer, H, count]: H comes first
  // from the periods (so a bad period is worded by that division, not by
  // the validation that follows), then the codec's own checks.
  std::pair<TypedArray, ElementType> encode(PyObject* values, std::vector<size_t> outer) const {
    // Values that cannot be decoded are reported ahead of periods that do not divide. The method
    // is const and leaves the fields in place, since finish still needs them.
    const DecodedValues decoded = from_values_payload(values, descriptors.element_type);
    // H is horizon / resolution, so P1D over PT1H gives 24; a horizon that is not a whole number
    // of steps fails here.
    const uint64_t h = built_or_raise(time_series::compute_h(resolution, horizon));
    // `outer` is a copy, so appending leaves the caller's axes alone. Three percentiles with H =
    // 24 and count = 168 turn {3} into {3, 24, 168}; an empty `outer` gives {24, 168}, as
    // Deterministic needs.
    outer.push_back(static_cast<size_t>(h));
    outer.push_back(static_cast<size_t>(count));
    // The product of these axes is the number of values required, 24 * 168 = 4032 for {24, 168};
    // the element width becomes a further, last axis.
    return encode_step_values(decoded, outer);
  }

  // The validated value `make` builds from these fields, with its
  // descriptors resolved over `element_type` and the issue instant's
  // spelling.
  template <class V, class Make>
  PySeries<V> finish(const ElementType& element_type, Make&& make) && {
    // The maker receives this object as an lvalue and moves the name out of it, so the object is
    // spent once finish has run. A failed make raises here, so a wrong shape is reported ahead of
    // descriptors that do not fit.
    V value = built_or_raise(make(*this));
    // Relies on the makers leaving start and descriptors intact; they move the name, the data and
    // the percentiles but only read the rest.
    value.set_descriptors(descriptors.resolve(element_type, start.time_reference));
    return PySeries<V>(std::move(value));
  }
};

// --- Deterministic -------------------------------------------------------------------------------

auto make_deterministic(TypedArray& data) {
  // The array is captured by reference and moved from when finish calls the lambda. It must exist
  // until then, and a second call would find it already moved from.
  return [&data](ForecastArgs& a) {
    return Deterministic::make(a.start.instant, a.resolution, a.horizon, a.interval, a.count,
                               std::move(data), std::move(a.name));
  };
}

// The Scenarios constructor uses this same list, so a change here alters both classes.
constexpr auto kDeterministicParams = with_descriptors(std::array{
    py::arg("initial_timestamp"), py::arg("resolution"), py::arg("horizon"),
    py::arg("interval"), py::arg("count"), py::arg("data"), py::arg("name")});
// The other two classes refer to this text for the window grid, so the meaning of those arguments
// is kept here.
constexpr std::string_view kDeterministicNewDoc =
    "Arguments:\n"
    "  initial_timestamp: the first window's issue time, a datetime: aware for\n"
    "    instants, naive for wall-clock times (the forecast is then zoneless).\n"
    "  resolution: the step within a window, ISO 8601 duration text (\"PT1H\") or a\n"
    "    datetime.timedelta.\n"
    "  horizon: the length of one window, likewise (\"P1D\"); a whole number of\n"
    "    steps H = horizon / resolution.\n"
    "  interval: the time between two windows' issue times, likewise (\"PT1H\");\n"
    "    window k is issued at initial_timestamp + k * interval.\n"
    "  count: the number of windows (int).\n"
    "  data: a numpy array of shape (H, count), or (H, count, *element axes):\n"
    "    data[i, k] is step i of window k. Its dtype is float64, float32, int64,\n"
    "    int32, int16, int8, uint64, uint32, uint16, uint8 or bool; it is copied.\n"
    "  name: the series' name (str).\n"
    "Raises:\n"
    "  InvalidParameterError: a data shape that does not fit, a horizon that is\n"
    "    not a whole number of steps, a non-positive resolution or horizon, a\n"
    "    zero interval with more than one window, initial_timestamp no\n"
    "    datetime, malformed period text, an unsupported dtype.\n"
    "  TypeError: a period of another kind, a name that is not a str.";
constexpr py::Signature kDeterministicNew{"Deterministic", "", py::Receiver::None,
                                           kDeterministicParams, kDeterministicNewDoc};

PyDeterministic construct_deterministic(py::Args<kDeterministicNew>& args) {
  ForecastArgs a = ForecastArgs::read(args);
  TypedArray data = typed_array_from_numpy(args.get<"data", ArrayArg>().object);
  // The dtype is read before finish runs, because the maker moves the array away.
  const ElementType scalars = ElementType::Scalar(data.dtype());
  return std::move(a).finish<Deterministic>(scalars, make_deterministic(data));
}

constexpr auto kDeterministicValuesParams = with_descriptors(std::array{
    py::arg("initial_timestamp"), py::arg("resolution"), py::arg("horizon"),
    py::arg("interval"), py::arg("count"), py::arg("values"), py::arg("name")});
// In this order, value number i * count + k is step i of window k: with count = 2, value 5 is step
// 2 of window 1.
constexpr std::string_view kDeterministicValuesDoc =
    "A forecast of composite per-step values, encoded into a float64 array of\n"
    "shape (H, count, width); the element type is derived from the values.\n"
    "\n"
    "Arguments:\n"
    "  initial_timestamp, resolution, horizon, interval, count, name: as for the\n"
    "    constructor.\n"
    "  values: one composite value per step, in row-major order over the leading\n"
    "    axes (the window index fastest), in the forms SingleTimeSeries.from_values\n"
    "    takes.\n"
    "  element_type: optional; when given, the values must agree with it.\n"
    "Returns: a new Deterministic.\n"
    "Raises:\n"
    "  InvalidParameterError: as for the constructor, a number of values other\n"
    "    than H * count, values refused as SingleTimeSeries.from_values refuses\n"
    "    them.";
constexpr py::Signature kDeterministicFromValues{"from_values", "Deterministic",
                                                  py::Receiver::Cls, kDeterministicValuesParams,
                                                  kDeterministicValuesDoc};

py::Ref deterministic_from_values(PyTypeObject*, py::Args<kDeterministicFromValues>& args) {
  ForecastArgs a = ForecastArgs::read(args);
  // No outer axis is given, so the leading axes are just H and count. Both names refer to the
  // returned pair, which lives until the function ends and so outlasts the maker's reference to
  // data.
  auto [data, implied] = a.encode(args.raw<"values">(), {});
  return py::make<PyDeterministic>(
      std::move(a).finish<Deterministic>(implied, make_deterministic(data)));
}

// --- Probabilistic -------------------------------------------------------------------------------

template <const py::Signature& Sig>
ForecastArgs read_probabilistic(const py::Args<Sig>& args, std::vector<double>& percentiles) {
  // The vector is filled while read runs and is complete when read returns; the caller then uses
  // its size for the axes and passes the vector itself to the maker.
  return ForecastArgs::read(args, [&] {
    percentiles = args.template get<"percentiles", std::vector<double>>();
  });
}

auto make_probabilistic(std::vector<double>& percentiles, TypedArray& data) {
  // Capturing reference parameters by reference binds to the caller's vector and array, so the
  // lambda stays valid after this function returns, but not after the caller does.
  return [&](ForecastArgs& a) {
    return Probabilistic::make(a.start.instant, a.resolution, a.horizon, a.interval, a.count,
                               std::move(percentiles), std::move(data), std::move(a.name));
  };
}

constexpr auto kProbabilisticParams = with_descriptors(std::array{
    py::arg("initial_timestamp"), py::arg("resolution"), py::arg("horizon"),
    py::arg("interval"), py::arg("count"), py::arg("percentiles"), py::arg("data"),
    py::arg("name")});
constexpr std::string_view kProbabilisticNewDoc =
    "Arguments:\n"
    "  initial_timestamp, resolution, horizon, interval, count: the window grid,\n"
    "    as for Deterministic (see help(kestrava.Deterministic)).\n"
    "  percentiles: the P percentiles (a sequence of floats), finite and strictly\n"
    "    increasing, such as [10.0, 50.0, 90.0].\n"
    "  data: a numpy array of shape (P, H, count), or (P, H, count, *element\n"
    "    axes): data[p, i, k] is percentile p at step i of window k. Dtype\n"
    "    float64, float32, int64, int32, int16, int8, uint64, uint32, uint16,\n"
    "    uint8 or bool; it is copied.\n"
    "  name: the series' name (str).\n"
    "Raises: as for Deterministic; also InvalidParameterError for percentiles\n"
    "  that are not finite and strictly increasing.";
constexpr py::Signature kProbabilisticNew{"Probabilistic", "", py::Receiver::None,
                                           kProbabilisticParams, kProbabilisticNewDoc};

PyProbabilistic construct_probabilistic(py::Args<kProbabilisticNew>& args) {
  std::vector<double> percentiles;
  ForecastArgs a = read_probabilistic(args, percentiles);
  TypedArray data = typed_array_from_numpy(args.get<"data", ArrayArg>().object);
  const ElementType scalars = ElementType::Scalar(data.dtype());
  // Whether the percentiles and the array's shape are acceptable is left to Probabilistic::make,
  // and finish raises its refusal.
  return std::move(a).finish<Probabilistic>(scalars, make_probabilistic(percentiles, data));
}

constexpr auto kProbabilisticValuesParams = with_descriptors(std::array{
    py::arg("initial_timestamp"), py::arg("resolution"), py::arg("horizon"),
    py::arg("interval"), py::arg("count"), py::arg("percentiles"), py::arg("values"),
    py::arg("name")});
// The percentile axis runs slowest: with H = 24 and count = 2, the first 48 values belong to
// percentile 0 and value 48 starts percentile 1.
constexpr std::string_view kProbabilisticValuesDoc =
    "A probabilistic forecast of composite per-step values, encoded into a\n"
    "float64 array of shape (P, H, count, width); the element type is derived\n"
    "from the values.\n"
    "\n"
    "Arguments:\n"
    "  initial_timestamp, resolution, horizon, interval, count, percentiles,\n"
    "  name: as for the constructor.\n"
    "  values: one composite value per step, in row-major order over the leading\n"
    "    axes (the window index fastest), in the forms SingleTimeSeries.from_values\n"
    "    takes.\n"
    "  element_type: optional; when given, the values must agree with it.\n"
    "Returns: a new Probabilistic.\n"
    "Raises:\n"
    "  InvalidParameterError: as for the constructor, a number of values other\n"
    "    than P * H * count, values refused as SingleTimeSeries.from_values\n"
    "    refuses them.";
constexpr py::Signature kProbabilisticFromValues{"from_values", "Probabilistic",
                                                  py::Receiver::Cls, kProbabilisticValuesParams,
                                                  kProbabilisticValuesDoc};

py::Ref probabilistic_from_values(PyTypeObject*, py::Args<kProbabilisticFromValues>& args) {
  std::vector<double> percentiles;
  ForecastArgs a = read_probabilistic(args, percentiles);
  // The size has to be taken before finish, where the maker moves the vector away.
  auto [data, implied] = a.encode(args.raw<"values">(), {percentiles.size()});
  return py::make<PyProbabilistic>(
      std::move(a).finish<Probabilistic>(implied, make_probabilistic(percentiles, data)));
}

// --- Scenarios -----------------------------------------------------------------------------------

auto make_scenarios(uint64_t scenario_count, TypedArray& data) {
  // The count is a by-value parameter, so it is captured by copy; a reference to it would dangle
  // once this function returns. The array still belongs to the caller and is captured by
  // reference.
  return [scenario_count, &data](ForecastArgs& a) {
    return Scenarios::make(a.start.instant, a.resolution, a.horizon, a.interval, a.count,
                           scenario_count, std::move(data), std::move(a.name));
  };
}

constexpr std::string_view kScenariosNewDoc =
    "Arguments:\n"
    "  initial_timestamp, resolution, horizon, interval, count: the window grid,\n"
    "    as for Deterministic (see help(kestrava.Deterministic)).\n"
    "  data: a numpy array of shape (S, H, count), or (S, H, count, *element\n"
    "    axes), S being the number of scenarios: data[s, i, k] is scenario s at\n"
    "    step i of window k. Its dtype is float64, float32, int64, int32, int16,\n"
    "    int8, uint64, uint32, uint16, uint8 or bool; it is copied.\n"
    "  name: the series' name (str).\n"
    "Raises: as for Deterministic; also InvalidParameterError for data without\n"
    "  a scenario axis.";
// Deterministic's parameters suffice, because the number of scenarios is read from the array and
// so needs no argument.
constexpr py::Signature kScenariosNew{"Scenarios", "", py::Receiver::None, kDeterministicParams,
                                       kScenariosNewDoc};

PyScenarios construct_scenarios(py::Args<kScenariosNew>& args) {
  ForecastArgs a = ForecastArgs::read(args);
  TypedArray data = typed_array_from_numpy(args.get<"data", ArrayArg>().object);
  // The scenario count is the array's first axis, so there must be one.
  if (data.shape().empty()) {
    // Has to come before the read of shape()[0] below, which a zero-dimensional array does not
    // have.
    InvalidParameterError::new_err("Scenarios: data must have at least one axis").raise();
  }
  // Read while the array is still in place; a shape of (10, 24, 168) gives 10 scenarios.
  const uint64_t scenario_count = data.shape()[0];
  const ElementType scalars = ElementType::Scalar(data.dtype());
  return std::move(a).finish<Scenarios>(scalars, make_scenarios(scenario_count, data));
}

// A flat sequence of values has no axis to count scenarios on, so unlike in the constructor their
// number is an argument.
constexpr auto kScenariosValuesParams = with_descriptors(std::array{
    py::arg("initial_timestamp"), py::arg("resolution"), py::arg("horizon"),
    py::arg("interval"), py::arg("count"), py::arg("scenario_count"), py::arg("values"),
    py::arg("name")});
constexpr std::string_view kScenariosValuesDoc =
    "A scenario forecast of composite per-step values, encoded into a float64\n"
    "array of shape (S, H, count, width); the element type is derived from the\n"
    "values.\n"
    "\n"
    "Arguments:\n"
    "  initial_timestamp, resolution, horizon, interval, count, name: as for the\n"
    "    constructor.\n"
    "  scenario_count: the number of scenarios S (int).\n"
    "  values: one composite value per step, in row-major order over the leading\n"
    "    axes (the window index fastest), in the forms SingleTimeSeries.from_values\n"
    "    takes.\n"
    "  element_type: optional; when given, the values must agree with it.\n"
    "Returns: a new Scenarios.\n"
    "Raises:\n"
    "  InvalidParameterError: as for the constructor, a number of values other\n"
    "    than S * H * count, values refused as SingleTimeSeries.from_values\n"
    "    refuses them.";
constexpr py::Signature kScenariosFromValues{"from_values", "Scenarios", py::Receiver::Cls,
                                              kScenariosValuesParams, kScenariosValuesDoc};

py::Ref scenarios_from_values(PyTypeObject*, py::Args<kScenariosFromValues>& args) {
  uint64_t scenario_count = 0;
  // The hook replaces the initial 0 before read returns, at the place in the order that
  // percentiles have for Probabilistic.
  ForecastArgs a = ForecastArgs::read(
      args, [&] { scenario_count = args.get<"scenario_count", uint64_t>(); });
  // Ten scenarios with H = 24 and count = 168 give the axes {10, 24, 168}, and so 40320 values.
  // The same count goes to Scenarios::make below, which keeps the array and the stored number in
  // agreement.
  auto [data, implied] = a.encode(args.raw<"values">(), {static_cast<size_t>(scenario_count)});
  return py::make<PyScenarios>(
      std::move(a).finish<Scenarios>(implied, make_scenarios(scenario_count, data)));
}

// --- properties ----------------------------------------------------------------------------------

template <class V>
py::Ref initial_timestamp(const PySeries<V>& self) {
  return spell_instant(self.value.initial_timestamp, self.value.time_reference);
}
// With the member pointer as a template argument, one body serves the three periods, while each
// instantiation is a separate function that can be registered as a property.
template <class V, Period ForecastSeries::*Field>
py::Ref period(const PySeries<V>& self) {
  return py::to_py((self.value.*Field).to_iso8601());
}
template <class V>
py::Ref count(const PySeries<V>& self) {
  return py::to_py(self.value.count);
}

py::Ref percentiles(const PyProbabilistic& self) {
  // A fresh list is built on each read, so a caller that changes it leaves the series as it was.
  py::Ref out = py::check(PyList_New(0));
  for (const double p : self.value.percentiles) {
    py::Ref item = py::to_py(p);
    // PyList_Append takes a reference of its own, so item can release the one it holds at the end
    // of the turn.
    py::check_status(PyList_Append(out.get(), item.get()));
  }
  return out;
}

py::Ref scenario_count(const PyScenarios& self) { return py::to_py(self.value.scenario_count); }

// The constructor, from_values and the timing properties every forecast has.
template <class V, const py::Signature& New, auto Construct, const py::Signature& FromValues,
          auto FromValuesImpl>
py::ClassBuilder<PySeries<V>> forecast_class_builder(std::string_view summary) {
  constexpr auto A = py::Access::Free;
  py::ClassBuilder<PySeries<V>> b = series_class_builder<V>(summary);
  // The chain's result is dropped because the calls change b itself, which is then returned for
  // the class to extend. The template keyword is needed since the type of b depends on V.
  b.template constructor<New, Construct>()
      .template class_method<FromValues, FromValuesImpl>()
      .template property<A, &initial_timestamp<V>>(
          "initial_timestamp", "The first window's issue time, spelled in the series' time reference.")
      .template property<A, &period<V, &ForecastSeries::resolution>>(
          "resolution", "The step within a window as ISO 8601 duration text.")
      .template property<A, &period<V, &ForecastSeries::horizon>>(
          "horizon", "The length of one window as ISO 8601 duration text.")
      .template property<A, &period<V, &ForecastSeries::interval>>(
          "interval", "The time between two windows' issue times as ISO 8601 duration text.")
      .template property<A, &count<V>>("count", "The number of windows.");
  return b;
}

}  // namespace

PyTypeObject* register_deterministic() {
  // The example's shape follows from its periods: P1D / PT1H = 24 steps, and 7 * 24 = 168 hourly
  // issues in a week. Of the three forecast classes, this is the one that gets add_arrow_windows.
  return forecast_class_builder<Deterministic, kDeterministicNew, &construct_deterministic,
                                kDeterministicFromValues, &deterministic_from_values>(
             "A forecast: count windows of H = horizon / resolution steps each, window\n"
             "k issued at initial_timestamp + k * interval. A day-ahead forecast of\n"
             "hourly values issued every hour for a week:\n"
             "\n"
             "    Deterministic(datetime(2024, 1, 1, tzinfo=timezone.utc), \"PT1H\", \"P1D\",\n"
             "                  \"PT1H\", 168, np.zeros((24, 168)), \"load_forecast\")\n"
             "\n"
             "Windows overlap when the interval is shorter than the horizon; each keeps\n"
             "its own values.")
      .with(add_arrow_windows)
      .build();
}

PyTypeObject* register_probabilistic() {
  // Signatures and functions are passed as template arguments, so each signature must go with the
  // function whose Args parameter names it. The class's own property is chained on after the
  // common ones.
  return forecast_class_builder<Probabilistic, kProbabilisticNew, &construct_probabilistic,
                                kProbabilisticFromValues, &probabilistic_from_values>(
             "A forecast given as percentiles: for each of P percentiles, count windows\n"
             "of H = horizon / resolution steps, window k issued at initial_timestamp +\n"
             "k * interval, as for Deterministic.")
      .property<py::Access::Free, &percentiles>("percentiles",
                                                "The percentiles as a new list of floats.")
      .build();
}

PyTypeObject* register_scenarios() {
  // S can be read off data's first axis for either way of construction, since from_values puts its
  // scenario_count argument there.
  return forecast_class_builder<Scenarios, kScenariosNew, &construct_scenarios,
                                kScenariosFromValues, &scenarios_from_values>(
             "A forecast given as scenarios: for each of S scenarios (unnamed, numbered\n"
             "0 .. S-1), count windows of H = horizon / resolution steps, window k issued\n"
             "at initial_timestamp + k * interval, as for Deterministic. S is data's\n"
             "first axis.")
      .property<py::Access::Free, &scenario_count>("scenario_count",
                                                   "The number of scenarios.")
      .build();
}

}  // namespace kestrava::pyext
