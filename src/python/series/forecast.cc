/*
 * Builds the Python classes of the three forecast kinds and writes their representations.
 * Construction starts in ForecastArgs::read, which converts the arguments in a fixed order; the
 * constructors then take an array from numpy, while from_values goes through encode. Both end in
 * finish, which runs a make_* lambda to get the engine value and then sets its descriptors. Those
 * lambdas move the array and the name out of the caller's objects, so each is good for one run.
 * forecast_class_builder sets up the common members, and each register function adds what its
 * class has beyond them before building the type.
 */
#include "series/forecast.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "conversions/arrays.h"
#include "conversions/element_values.h"
#include "conversions/exceptions.h"
#include "conversions/instants.h"
#include "conversions/repr_text.h"
#include "series/arrow.h"
#include "types/time_series.h"

namespace kestrava::pyext {

std::string percentile_text(double v) {
  // The digit layout below suits finite, non-zero numbers, so the rest is answered first. Zero in
  // particular would fall into the scientific branch and come out as "0e0".
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
  // Negative zero compares equal to zero, so only its sign bit tells the two apart.
  if (v == 0) return std::signbit(v) ? "-0.0" : "0.0";
  // The shortest round-tripping digits, read off the scientific form
  // "d.ddde±xx", then laid out again.
  char buf[64];
  // The shortest scientific form of a double takes at most 24 characters, as in
  // "-1.2345678901234567e-308", so the buffer cannot run out and the error code needs no check.
  const auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  const std::string_view sci(buf, static_cast<size_t>(r.ptr - buf));
  const size_t e_at = sci.find('e');
  std::string_view mantissa = sci.substr(0, e_at);
  // The exponent text carries a sign and at least two digits, such as "+01" or "-05"; atoi accepts
  // both the plus and the padding. The copy into a string supplies the terminator that a view into
  // buf lacks.
  const int exponent = std::atoi(std::string(sci.substr(e_at + 1)).c_str());
  // The sign is set aside so that the digit count below covers digits alone; otherwise a negative
  // number would get its decimal point one place off.
  std::string sign;
  if (mantissa.front() == '-') {
    sign = "-";
    mantissa.remove_prefix(1);
  }
  // Without the point, the digits stand for d.ddd times ten to the exponent: 97.5 arrives as
  // "9.75e+01" and leaves digits "975" with exponent 1.
  std::string digits;
  for (const char c : mantissa) {
    if (c != '.') digits += c;
  }
  const double magnitude = std::fabs(v);
  // Very small and very large magnitudes keep the scientific form. The exponent is printed as a
  // plain integer, so 0.000015 gives "1.5e-5" and 1e16 gives "1e16", while 0.0001 is still laid
  // out as a decimal.
  if (magnitude < 1e-4 || magnitude >= 1e16) {
    std::string out = sign + digits.substr(0, 1);
    if (digits.size() > 1) out += "." + digits.substr(1);
    return fmt::format("{}e{}", out, exponent);
  }
  const auto n = static_cast<int>(digits.size());
  // Below one, the zeros after the point number one fewer than the exponent's size: 0.05 has
  // digits "5" and exponent -2, hence one zero and "0.05".
  if (exponent < 0) return sign + "0." + std::string(static_cast<size_t>(-exponent - 1), '0') + digits;
  // All digits lie left of the point, so zeros fill the remaining places and ".0" marks the number
  // as a float. For 10.0 the digits are "1" and the exponent is 1: one zero is added, giving
  // "10.0".
  if (exponent >= n - 1) {
    return sign + digits + std::string(static_cast<size_t>(exponent - (n - 1)), '0') + ".0";
  }
  // The point falls inside the digits, after exponent + 1 of them: "975" with exponent 1 splits
  // after two, giving "97.5". The branch above has taken the cases where nothing would be left for
  // the fraction.
  const auto whole = static_cast<size_t>(exponent + 1);
  return sign + digits.substr(0, whole) + "." + digits.substr(whole);
}

namespace {

// "name=..., initial_timestamp=..., count=..., horizon=..., interval=...,
// resolution=...", the opening every forecast representation shares.
std::string forecast_fields(const ForecastSeries& s) {
  // The timestamp is printed by the instant's own to_string, not in the series' spelling as the
  // initial_timestamp property gives it; the spelling is shown separately by tail_fields.
  return fmt::format("name={}, initial_timestamp={}, count={}, horizon={}, interval={}, resolution={}",
                     debug_quoted(s.name), s.initial_timestamp.to_string(), s.count,
                     s.horizon.to_iso8601(), s.interval.to_iso8601(), s.resolution.to_iso8601());
}

// The closing fields are kept apart from forecast_fields so that a class can put its own field
// between the two, as Probabilistic and Scenarios do.
std::string tail_fields(const ForecastSeries& s) {
  return fmt::format("shape={}, time_reference={}", shape_text(s.data),
                     time_reference_text(s.time_reference));
}

}  // namespace

std::string SeriesTraits<Deterministic>::repr(const Deterministic& s) {
  return fmt::format("Deterministic({}, {})", forecast_fields(s), tail_fields(s));
}

std::string SeriesTraits<Probabilistic>::repr(const Probabilistic& s) {
  std::vector<std::string> shown;
  shown.reserve(s.percentiles.size());
  // Each percentile is turned into text first so that whole numbers keep their fraction: 10, 50
  // and 90 are shown as [10.0, 50.0, 90.0].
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
  // Holds the instant, which goes to the engine's make, together with the spelling it was given
  // in, which finish passes on to the descriptors.
  PyInstant start;
  uint64_t count = 0;
  std::string name;
  DescriptorArgs descriptors;
  // The three periods have one type, so the compiler cannot catch a swap: the braced return in
  // read must list them in this order.
  Period resolution;
  Period horizon;
  Period interval;

  // `between` is the class's own extraction. It returns nothing and writes to variables of the
  // caller, which must therefore outlive the call.
  template <const py::Signature& Sig, class Between>
  static ForecastArgs read(const py::Args<Sig>& args, Between&& between) {
    // Each conversion is a statement of its own, which fixes the order. With several bad arguments
    // the first one converted here is the one reported, so moving a line changes which error the
    // caller sees.
    PyInstant start = args.template get<"initial_timestamp", PyInstant>();
    const auto count = args.template get<"count", uint64_t>();
    // Runs after the count and before the name, so bad percentiles are reported ahead of a bad
    // name.
    between();
    std::string name = args.template get<"name", std::string>();
    DescriptorArgs descriptors = DescriptorArgs::from_args(args);
    const Period resolution = pyany_to_period(args.template raw<"resolution">());
    const Period horizon = pyany_to_period(args.template raw<"horizon">());
    const Period interval = pyany_to_period(args.template raw<"interval">());
    return {start, count, std::move(name), std::move(descriptors), resolution, horizon, interval};
  }

  // For the classes and constructors that have no argument of their own to convert at that point.
  template <const py::Signature& Sig>
  static ForecastArgs read(const py::Args<Sig>& args) {
    return read(args, [] {});
  }

  // The values argument encoded under [*outer, H, count]: H comes first
  // from the periods (so a bad period is worded by that division, not by
  // the validation that follows), then the codec's own checks.
  std::pair<TypedArray, ElementType> encode(PyObject* values, std::vector<size_t> outer) const {
    // Decoding the payload precedes the division, so values that cannot be decoded are refused
    // before a horizon that does not fit the resolution.
    const DecodedValues decoded = from_values_payload(values, descriptors.element_type);
    const uint64_t h = unwrap(time_series::compute_h(resolution, horizon));
    // The grid axes go after the outer ones, and `outer` is taken by value so that it can be
    // extended. With three percentiles, a horizon of P1D, a resolution of PT1H and 168 windows,
    // [3] becomes [3, 24, 168], which calls for 12096 values.
    outer.push_back(static_cast<size_t>(h));
    outer.push_back(static_cast<size_t>(count));
    return encode_step_values(decoded, outer);
  }

  // The validated value `make` builds from these fields, with its
  // descriptors resolved over `element_type` and the issue instant's
  // spelling.
  template <class V, class Make>
  PySeries<V> finish(const ElementType& element_type, Make&& make) && {
    // `make` receives this object as an lvalue and moves the name out of it, so only the
    // descriptors and the start may be read afterwards. A refusal by the engine also comes before
    // any refusal from resolving the descriptors.
    V value = unwrap(make(*this));
    value.set_descriptors(descriptors.resolve(element_type, start.time_reference));
    return PySeries<V>(std::move(value));
  }
};

// The docstring paragraphs the from_values of the three forecast classes
// share: the window grid's arguments and the refusals of every forecast.
constexpr std::string_view kWindowGridDoc =
    "  initial_timestamp: the first window's issue time, a datetime: aware for\n"
    "    instants, naive for wall-clock times (the forecast is then zoneless).\n"
    "  resolution: the step within a window: ISO 8601 duration text (\"PT1H\") or\n"
    "    a datetime.timedelta.\n"
    "  horizon: the length of one window, likewise (\"P1D\"); a whole number H of\n"
    "    steps.\n"
    "  interval: the time between two windows' issue times, likewise; window k\n"
    "    is issued at initial_timestamp + k * interval.\n"
    "  count: the number of windows (int).\n";
// The refusals open with those of every forecast; each class ends the
// sentence with its own before the type errors close the list.
constexpr std::string_view kForecastRefusalsDoc =
    "Raises:\n"
    "  InvalidParameterError: a horizon that is not a whole number of steps, a\n"
    "    non-positive resolution or horizon, a zero interval with more than one\n"
    "    window, initial_timestamp no datetime, malformed period text, a number\n"
    "    of values other than the leading axes hold, values refused as\n"
    "    SingleTimeSeries.from_values refuses them; for the constructor, a data\n"
    "    shape that does not fit or an unsupported dtype";
// The docstring pieces are named constants because kForecastValuesDoc takes them as references to
// string_view objects, which a string literal cannot be.
constexpr std::string_view kForecastTypeErrorsDoc =
    "  TypeError: a period of another kind, a name that is not a str.";
// kForecastRefusalsDoc stops in mid-sentence; with nothing of its own to add, Deterministic only
// closes it.
constexpr std::string_view kDeterministicRefusalsDoc = ".\n";
// Carries on the open sentence, hence the leading semicolon, and has to end with a full stop and a
// newline for the type errors that follow.
constexpr std::string_view kPercentilesRefusalsDoc =
    "; percentiles that are\n"
    "    empty, not finite or not strictly increasing.\n";
constexpr std::string_view kScenarioAxisRefusalsDoc =
    "; data without a first\n"
    "    (scenario) axis.\n";

// A forecast's from_values docstring: its opening, the window grid, its own
// arguments, the descriptor keywords, what it returns and its refusals.
template <const std::string_view& Intro, const std::string_view& Args,
          const std::string_view& Returns, const std::string_view& Refusals>
constexpr std::string_view kForecastValuesDoc =
    py::kJoined<Intro, kWindowGridDoc, Args, kFromValuesDescriptorsDoc, Returns,
                kForecastRefusalsDoc, Refusals, kForecastTypeErrorsDoc>;

// --- Deterministic -------------------------------------------------------------------------------

auto make_deterministic(TypedArray& data) {
  // The capture refers to the caller's array, which must stay alive until finish has run; the
  // array is left moved-from. Instant and periods are copied or passed along, while the name is
  // moved out of the arguments.
  return [&data](ForecastArgs& a) {
    return Deterministic::make(a.start.instant, a.resolution, a.horizon, a.interval, a.count,
                               std::move(data), std::move(a.name));
  };
}

// This is the order in which callers pass arguments positionally. ForecastArgs::read looks them up
// by name and converts in a different order, with the count ahead of the three periods, so the two
// can change independently.
constexpr auto kDeterministicParams = with_descriptors(std::array{
    py::arg("initial_timestamp"), py::arg("resolution"), py::arg("horizon"),
    py::arg("interval"), py::arg("count"), py::arg("data"), py::arg("name")});
constexpr py::Signature kDeterministicNew{"Deterministic", "", py::Receiver::None,
                                           kDeterministicParams};

PyDeterministic construct_deterministic(py::Args<kDeterministicNew>& args) {
  ForecastArgs a = ForecastArgs::read(args);
  // The array is converted after all the other arguments, so a bad name or period is reported
  // before an unsupported dtype.
  TypedArray data = typed_array_from_numpy(args.get<"data", ArrayArg>().object);
  // A plain array implies a scalar element type of its own dtype; finish resolves the descriptor
  // keywords over it.
  const ElementType scalars = ElementType::Scalar(data.dtype());
  return std::move(a).finish<Deterministic>(scalars, make_deterministic(data));
}

constexpr auto kDeterministicValuesParams = with_descriptors(std::array{
    py::arg("initial_timestamp"), py::arg("resolution"), py::arg("horizon"),
    py::arg("interval"), py::arg("count"), py::arg("values"), py::arg("name")});
// Documents the constructor too, as its signature carries no text of its own. In the example, P1D
// over PT1H gives H = 24, and one issue an hour for seven days gives 168 windows, hence zeros((24,
// 168)).
constexpr std::string_view kDeterministicValuesIntro =
    "A forecast of composite per-step values (tuples, linear and quadratic\n"
    "functions, piecewise-linear and step curves), encoded into a float64 array\n"
    "of shape (H, count, width); the element type is derived from the values.\n"
    "\n"
    "The constructor, Deterministic(initial_timestamp, resolution, horizon,\n"
    "interval, count, data, name, *, ...), takes the same arguments with a\n"
    "numpy array `data` in place of `values` (the data property gives its\n"
    "layout); a day-ahead forecast of hourly values issued every hour for a\n"
    "week:\n"
    "\n"
    "    Deterministic(datetime(2024, 1, 1, tzinfo=timezone.utc), \"PT1H\", \"P1D\",\n"
    "                  \"PT1H\", 168, np.zeros((24, 168)), \"load_forecast\")\n"
    "\n"
    "Arguments:\n";
// The window index varies fastest: with a count of 168, entry 2 * 168 + 5 = 341 is step 2 of
// window 5.
constexpr std::string_view kDeterministicValuesArgs =
    "  values: H * count composite values, in row-major order over (H, count):\n"
    "    entry i * count + k is step i of window k. Each in the forms\n"
    "    SingleTimeSeries.from_values takes.\n"
    "  name: the series' name (str).\n";
constexpr std::string_view kDeterministicValuesReturns =
    "Returns: a new Deterministic.\n";
constexpr py::Signature kDeterministicFromValues{
    "from_values", "Deterministic", py::Receiver::Cls, kDeterministicValuesParams,
    kForecastValuesDoc<kDeterministicValuesIntro, kDeterministicValuesArgs,
                       kDeterministicValuesReturns, kDeterministicRefusalsDoc>};

py::Ref deterministic_from_values(PyTypeObject*, py::Args<kDeterministicFromValues>& args) {
  ForecastArgs a = ForecastArgs::read(args);
  // The empty list means no axis ahead of the grid, so the values are encoded under [H, count].
  // Unlike in the constructor, the element type comes from the values instead of a dtype.
  auto [data, implied] = a.encode(args.raw<"values">(), {});
  return py::make<PyDeterministic>(
      std::move(a).finish<Deterministic>(implied, make_deterministic(data)));
}

// --- Probabilistic -------------------------------------------------------------------------------

template <const py::Signature& Sig>
ForecastArgs read_probabilistic(const py::Args<Sig>& args, std::vector<double>& percentiles) {
  // Fills the caller's vector during the read, at the point where the class's own argument is due;
  // the constructor and from_values share it and so refuse in the same order.
  return ForecastArgs::read(args, [&] {
    percentiles = args.template get<"percentiles", std::vector<double>>();
  });
}

auto make_probabilistic(std::vector<double>& percentiles, TypedArray& data) {
  // Captures by reference are sound here because both parameters are themselves references to the
  // caller's objects, which outlive this function. Both are moved from when the lambda runs.
  return [&](ForecastArgs& a) {
    return Probabilistic::make(a.start.instant, a.resolution, a.horizon, a.interval, a.count,
                               std::move(percentiles), std::move(data), std::move(a.name));
  };
}

constexpr auto kProbabilisticParams = with_descriptors(std::array{
    py::arg("initial_timestamp"), py::arg("resolution"), py::arg("horizon"),
    py::arg("interval"), py::arg("count"), py::arg("percentiles"), py::arg("data"),
    py::arg("name")});
constexpr py::Signature kProbabilisticNew{"Probabilistic", "", py::Receiver::None,
                                           kProbabilisticParams};

PyProbabilistic construct_probabilistic(py::Args<kProbabilisticNew>& args) {
  std::vector<double> percentiles;
  ForecastArgs a = read_probabilistic(args, percentiles);
  TypedArray data = typed_array_from_numpy(args.get<"data", ArrayArg>().object);
  const ElementType scalars = ElementType::Scalar(data.dtype());
  return std::move(a).finish<Probabilistic>(scalars, make_probabilistic(percentiles, data));
}

constexpr auto kProbabilisticValuesParams = with_descriptors(std::array{
    py::arg("initial_timestamp"), py::arg("resolution"), py::arg("horizon"),
    py::arg("interval"), py::arg("count"), py::arg("percentiles"), py::arg("values"),
    py::arg("name")});
constexpr std::string_view kProbabilisticValuesIntro =
    "A forecast given as percentiles: for each of P percentiles, count windows\n"
    "of H steps. The values are composite per-step values, encoded into a\n"
    "float64 array of shape (P, H, count, width); the element type is derived\n"
    "from the values. The constructor, Probabilistic(initial_timestamp,\n"
    "resolution, horizon, interval, count, percentiles, data, name, *, ...),\n"
    "takes the same arguments with a numpy array `data` in place of `values`\n"
    "(the data property gives its layout).\n"
    "\n"
    "Arguments:\n";
// For H = 24 and a count of 168, percentile 1 at step 2 of window 5 is entry (1 * 24 + 2) * 168 +
// 5 = 4373.
constexpr std::string_view kProbabilisticValuesArgs =
    "  percentiles: the P percentiles, a sequence of floats, finite and\n"
    "    strictly increasing, such as [10.0, 50.0, 90.0].\n"
    "  values: P * H * count composite values, in row-major order over (P, H,\n"
    "    count): entry (p * H + i) * count + k is percentile p at step i of\n"
    "    window k. Each in the forms SingleTimeSeries.from_values takes.\n"
    "  name: the series' name (str).\n";
constexpr std::string_view kProbabilisticValuesReturns =
    "Returns: a new Probabilistic.\n";
constexpr py::Signature kProbabilisticFromValues{
    "from_values", "Probabilistic", py::Receiver::Cls, kProbabilisticValuesParams,
    kForecastValuesDoc<kProbabilisticValuesIntro, kProbabilisticValuesArgs,
                       kProbabilisticValuesReturns, kPercentilesRefusalsDoc>};

py::Ref probabilistic_from_values(PyTypeObject*, py::Args<kProbabilisticFromValues>& args) {
  std::vector<double> percentiles;
  ForecastArgs a = read_probabilistic(args, percentiles);
  // The braces build a one-element vector holding P, the leading axis, not a vector of P zeros.
  // The size is read here while the percentiles are still in place; finish moves them away.
  auto [data, implied] = a.encode(args.raw<"values">(), {percentiles.size()});
  return py::make<PyProbabilistic>(
      std::move(a).finish<Probabilistic>(implied, make_probabilistic(percentiles, data)));
}

// --- Scenarios -----------------------------------------------------------------------------------

auto make_scenarios(uint64_t scenario_count, TypedArray& data) {
  // The count is captured by value, since it is a by-value parameter that is gone once this
  // function returns; the array is a reference to the caller's object and can be captured as one.
  return [scenario_count, &data](ForecastArgs& a) {
    return Scenarios::make(a.start.instant, a.resolution, a.horizon, a.interval, a.count,
                           scenario_count, std::move(data), std::move(a.name));
  };
}

// Shares Deterministic's parameters: scenario_count is no constructor argument, because the
// array's first axis already gives it.
constexpr py::Signature kScenariosNew{"Scenarios", "", py::Receiver::None, kDeterministicParams};

PyScenarios construct_scenarios(py::Args<kScenariosNew>& args) {
  ForecastArgs a = ForecastArgs::read(args);
  TypedArray data = typed_array_from_numpy(args.get<"data", ArrayArg>().object);
  // The scenario count is the array's first axis, so there must be one.
  if (data.shape().empty()) {
    // A zero-dimensional array has an empty shape, and reading its first entry below would run
    // past the end.
    InvalidParameterError::new_err("Scenarios: data must have at least one axis").raise();
  }
  // Read before finish moves the array away. Data of shape (5, 24, 168) gives five scenarios.
  const uint64_t scenario_count = data.shape()[0];
  const ElementType scalars = ElementType::Scalar(data.dtype());
  return std::move(a).finish<Scenarios>(scalars, make_scenarios(scenario_count, data));
}

constexpr auto kScenariosValuesParams = with_descriptors(std::array{
    py::arg("initial_timestamp"), py::arg("resolution"), py::arg("horizon"),
    py::arg("interval"), py::arg("count"), py::arg("scenario_count"), py::arg("values"),
    py::arg("name")});
constexpr std::string_view kScenariosValuesIntro =
    "A forecast given as scenarios: for each of S scenarios (unnamed, numbered\n"
    "0 .. S-1), count windows of H steps. The values are composite per-step\n"
    "values, encoded into a float64 array of shape (S, H, count, width); the\n"
    "element type is derived from the values. The constructor,\n"
    "Scenarios(initial_timestamp, resolution, horizon, interval, count, data,\n"
    "name, *, ...), takes the same arguments with a numpy array `data` in place\n"
    "of `values` (the data property gives its layout) and without\n"
    "scenario_count, which it reads off data's first axis.\n"
    "\n"
    "Arguments:\n";
// The same layout as for percentiles, with the scenario in place of the percentile as the slowest
// index.
constexpr std::string_view kScenariosValuesArgs =
    "  scenario_count: the number of scenarios S (int).\n"
    "  values: S * H * count composite values, in row-major order over (S, H,\n"
    "    count): entry (s * H + i) * count + k is scenario s at step i of\n"
    "    window k. Each in the forms SingleTimeSeries.from_values takes.\n"
    "  name: the series' name (str).\n";
constexpr std::string_view kScenariosValuesReturns =
    "Returns: a new Scenarios.\n";
constexpr py::Signature kScenariosFromValues{
    "from_values", "Scenarios", py::Receiver::Cls, kScenariosValuesParams,
    kForecastValuesDoc<kScenariosValuesIntro, kScenariosValuesArgs,
                       kScenariosValuesReturns, kScenarioAxisRefusalsDoc>};

py::Ref scenarios_from_values(PyTypeObject*, py::Args<kScenariosFromValues>& args) {
  uint64_t scenario_count = 0;
  // No array exists yet to read the count from, so it is an argument here, converted between the
  // window count and the name.
  ForecastArgs a = ForecastArgs::read(
      args, [&] { scenario_count = args.get<"scenario_count", uint64_t>(); });
  auto [data, implied] = a.encode(args.raw<"values">(), {static_cast<size_t>(scenario_count)});
  return py::make<PyScenarios>(
      std::move(a).finish<Scenarios>(implied, make_scenarios(scenario_count, data)));
}

// --- properties ----------------------------------------------------------------------------------

template <class V>
py::Ref initial_timestamp(const PySeries<V>& self) {
  // Spelled from the stored time reference, so a time_reference keyword given at construction
  // decides how the instant reads back.
  return spell_instant(self.value.initial_timestamp, self.value.time_reference);
}
template <class V, Period ForecastSeries::*Field>
py::Ref period(const PySeries<V>& self) {
  // The member pointer picks the period at compile time, so one function serves all three
  // properties. The result is text even when a timedelta was given.
  return py::to_py((self.value.*Field).to_iso8601());
}
template <class V>
py::Ref count(const PySeries<V>& self) {
  return py::to_py(self.value.count);
}

py::Ref percentiles(const PyProbabilistic& self) {
  // A new list for every access, so changing it leaves the series alone. Growing it from empty
  // means that a failed conversion midway leaves no unfilled slot behind.
  py::Ref out = py::check(PyList_New(0));
  for (const double p : self.value.percentiles) {
    py::Ref item = py::to_py(p);
    // PyList_Append takes a reference of its own, so `item` can release its reference at the end
    // of each pass.
    py::check_status(PyList_Append(out.get(), item.get()));
  }
  return out;
}

py::Ref scenario_count(const PyScenarios& self) { return py::to_py(self.value.scenario_count); }

// The constructor, from_values and the timing properties every forecast
// has; `data_layout` opens the data property's docstring.
template <class V, const py::Signature& New, auto Construct, const py::Signature& FromValues,
          auto FromValuesImpl>
py::ClassBuilder<PySeries<V>> forecast_class_builder(std::string_view data_layout) {
  constexpr auto A = py::Access::Free;
  py::ClassBuilder<PySeries<V>> b = series_class_builder<V>(data_layout);
  // Each signature must come with the function written for it, since the function's parameter type
  // is py::Args of that very signature.
  b.template constructor<New, Construct>()
      .template class_method<FromValues, FromValuesImpl>()
      .template property<A, &initial_timestamp<V>>(
          "initial_timestamp",
          "The first window's issue time, spelled in the series' time reference.")
      .template property<A, &period<V, &ForecastSeries::resolution>>(
          "resolution", "The step within a window as ISO 8601 duration text.")
      .template property<A, &period<V, &ForecastSeries::horizon>>(
          "horizon",
          "The length of one window as ISO 8601 duration text: H = horizon /\n"
          "resolution steps.")
      .template property<A, &period<V, &ForecastSeries::interval>>(
          "interval",
          "The time between two windows' issue times as ISO 8601 duration text:\n"
          "window k is issued at initial_timestamp + k * interval. Windows overlap\n"
          "when the interval is shorter than the horizon; each keeps its own values.")
      .template property<A, &count<V>>("count",
                                       "The number of windows; len() gives the same.");
  // Returned unbuilt, so that the register functions can still add properties before they call
  // build.
  return b;
}

}  // namespace

PyTypeObject* register_deterministic() {
  // Only this class adds to_arrow_windows; it has no properties beyond the common ones.
  return forecast_class_builder<Deterministic, kDeterministicNew, &construct_deterministic,
                                kDeterministicFromValues, &deterministic_from_values>(
             "The values: shape (H, count), or (H, count, *element axes) for steps of\n"
             "several numbers, H = horizon / resolution steps per window: data[i, k]\n"
             "is step i of window k, at initial_timestamp + k * interval + i *\n"
             "resolution, and data[:, k] is window k.")
      .with(add_arrow_windows)
      .build();
}

PyTypeObject* register_probabilistic() {
  // The percentiles property is added here because the common builder knows only the fields that
  // every forecast has.
  return forecast_class_builder<Probabilistic, kProbabilisticNew, &construct_probabilistic,
                                kProbabilisticFromValues, &probabilistic_from_values>(
             "The values: shape (P, H, count), or (P, H, count, *element axes), P =\n"
             "len(percentiles), H = horizon / resolution steps per window:\n"
             "data[p, i, k] is percentile p's value at step i of window k, and\n"
             "data[p] is a Deterministic's data for that percentile.")
      .property<py::Access::Free, &percentiles>(
          "percentiles",
          "The P percentiles as a new list of floats, finite and strictly\n"
          "increasing, in the order of data's first axis; their scale is the\n"
          "caller's (neither 0 to 100 nor 0 to 1 is imposed).")
      .build();
}

PyTypeObject* register_scenarios() {
  // scenario_count is readable as a property even though only from_values accepts it as an
  // argument.
  return forecast_class_builder<Scenarios, kScenariosNew, &construct_scenarios,
                                kScenariosFromValues, &scenarios_from_values>(
             "The values: shape (S, H, count), or (S, H, count, *element axes), S =\n"
             "scenario_count, H = horizon / resolution steps per window:\n"
             "data[s, i, k] is scenario s's value at step i of window k, and data[s]\n"
             "is a Deterministic's data for that scenario. The constructor reads S\n"
             "off data's first axis.")
      .property<py::Access::Free, &scenario_count>(
          "scenario_count",
          "The number S of scenarios (unnamed, numbered 0 .. S-1): data's first axis.")
      .build();
}

}  // namespace kestrava::pyext
