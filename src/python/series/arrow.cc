/*
 * Turns series into pyarrow tables and back, and a Deterministic into one table per forecast
 * window. Writing reduces instants to exact milliseconds, puts descriptors into schema metadata
 * and joins both with the data. Reading splits a table into parts, checks the rows, builds the
 * series and sets its descriptors last. What cannot be kept exactly is refused, not rounded. The
 * templates serve three static series classes, of which SingleTimeSeries takes its own branches
 * because it stores a resolution instead of a timestamp per row.
 */
#include "series/arrow.h"

#include <optional>
#include <span>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "binding/calls.h"
#include "conversions/arrays.h"
#include "conversions/arrow.h"
#include "conversions/exceptions.h"
#include "conversions/instants.h"
#include "types/time_series.h"

namespace kestrava::pyext {

namespace {

template <class V>
constexpr bool kIsSingle = std::is_same_v<V, SingleTimeSeries>;

// The axes of one step: the array's shape after its `leading` axes.
std::span<const size_t> element_axes(const TypedArray& array, size_t leading) {
  // Shape [24, 3] with one leading axis gives [3], and shape [24] gives an empty span. The span
  // does not own the sizes, so it must not outlive the array.
  const auto& shape = array.shape();
  if (shape.size() <= leading) return {};
  return std::span<const size_t>(shape).subspan(leading);
}

// The metadata every table of a series carries, whatever its class.
ArrowMetadata series_metadata(std::string_view type_name, const std::string& name,
                              const Descriptors& d, std::span<const size_t> element_shape) {
  ArrowMetadata m;
  m["time_series_type"] = std::string(type_name);
  m["name"] = name;
  m["element_type"] = d.element_type.to_string();
  m["element_shape"] = json_int_list(element_shape);
  // An unset descriptor leaves its key out, so a reader of the table can tell a missing value from
  // an empty text. The time reference below is written in either case.
  if (d.units) m["units"] = *d.units;
  if (d.quantity_kind) m["quantity_kind"] = *d.quantity_kind;
  if (d.unit_system) m["unit_system"] = std::string(unit_system_name(*d.unit_system));
  if (d.component_field) m["component_field"] = *d.component_field;
  if (d.application_data) m["application_data"] = *d.application_data;
  m["time_reference"] = time_reference_text(d.time_reference);
  return m;
}

// Being noreturn matters to the callers: table_resolution and on_grid go on to use a value right
// after the test that may end here.
[[noreturn]] void refuse(std::string message) {
  InvalidParameterError::new_err(std::move(message)).raise();
}

// --- static series --------------------------------------------------------------------------------

// The milliseconds of a regular series' grid, refused where to_arrow
// refuses an instant or the resolution.
std::vector<int64_t> grid_millis(const SingleTimeSeries& s) {
  const Period& step = s.resolution;
  // A fixed step gives a monotonic grid: when its last instant is
  // representable, every one is, and each is the anchor's milliseconds plus
  // whole steps. Anything else walks the grid instant by instant.
  if (step.is_fixed() && s.length > 0 &&
      time_series::grid_instant(step, s.initial_timestamp, s.length - 1, "grid")) {
    // Checked before the step is cut to whole milliseconds; a finer part would be lost, and the
    // error would grow with every row.
    require_whole_millis(step, "resolution");
    const int64_t anchor = exact_millis(std::span(&s.initial_timestamp, 1)).front();
    const int64_t step_ms = step.span().whole_millis();
    std::vector<int64_t> out(s.length);
    // An anchor at 1,000 ms and a step of one hour give 1,000, then 3,601,000, then 7,201,000.
    for (uint64_t i = 0; i < s.length; ++i) out[i] = anchor + static_cast<int64_t>(i) * step_ms;
    return out;
  }
  // Steps without a fixed length, empty series and grids that run out of range come here. The walk
  // precedes the resolution check, so its failure is the one reported when both would fail.
  const std::vector<Instant> grid = unwrap(s.timestamps());
  require_whole_millis(step, "resolution");
  return exact_millis(grid);
}

template <class V>
inline constexpr py::Signature kToArrow{"to_arrow", SeriesTraits<V>::kPythonName,
                                        py::Receiver::Self, {},
    "The series as a new pyarrow.Table of two columns: timestamp (millisecond\n"
    "timestamps whose zone spells the time reference) and value (the stored\n"
    "numbers; a fixed-size list per element axis), with every descriptor in the\n"
    "schema metadata. Needs pyarrow.\n"
    "\n"
    "Raises:\n"
    "  ImportError: pyarrow is not installed.\n"
    "  InvalidParameterError: instants or a resolution finer than a millisecond\n"
    "    (refused rather than rounded)."};
template <class V>
py::Ref to_arrow(const PySeries<V>& self, py::Args<kToArrow<V>>&) {
  const V& s = self.value;
  std::vector<int64_t> millis;
  if constexpr (kIsSingle<V>) {
    millis = grid_millis(s);
  } else {
    millis = exact_millis(s.timestamps);
  }
  ArrowMetadata metadata =
      series_metadata(SeriesTraits<V>::kPythonName, s.name, s, element_axes(s.data, 1));
  // from_arrow reads this key back through table_resolution, so a written table needs no
  // resolution argument. The other classes have no step to record.
  if constexpr (kIsSingle<V>) metadata["resolution"] = s.resolution.to_iso8601();
  return arrow_table(millis, s.time_reference, s.data, metadata);
}

// The resolution of a table read as a SingleTimeSeries: the argument when
// given, else the metadata's, else none.
std::optional<Period> table_resolution(PyObject* given, const ArrowMetadata& metadata) {
  // An explicit None counts as not given. A real argument returns before the metadata is looked
  // at, so a malformed recorded resolution cannot get in its way.
  if (given != nullptr && given != Py_None) return pyany_to_period(given);
  const auto it = metadata.find("resolution");
  if (it == metadata.end()) return std::nullopt;
  auto period = Period::from_iso8601(it->second);
  if (!period) refuse(period.error().to_string());
  return *period;
}

// The rows of a table as a regular series anchored at its first row: every
// row must sit exactly on the grid of `resolution`. The caller has checked
// that every row is a representable instant.
SingleTimeSeries on_grid(std::span<const int64_t> millis, TypedArray array, std::string name,
                         const Period& resolution) {
  if (millis.empty()) {
    refuse(
        "a SingleTimeSeries is anchored at its first timestamp, and this table has no rows; give "
        "the anchor another way, or read it as a NonSequentialTimeSeries");
  }
  const Instant anchor = *instant_of_millis(millis.front());
  // Row i against grid step i: the grid's own arithmetic decides what is
  // wrong with a row that differs (a step past the representable range, or
  // a row off the grid).
  auto refuse_row = [&](size_t i) {
    unwrap(time_series::grid_instant(resolution, anchor, i, "grid"));
    refuse(fmt::format("the timestamps do not sit on a {} grid anchored at {}",
                       resolution.to_iso8601(), anchor));
  };
  if (resolution.is_fixed()) {
    // Grid arithmetic uses a fixed step's whole milliseconds.
    const int64_t step = resolution.span().whole_millis();
    // An overflow counts as a mismatch, because no row can hold such a value; the builtins report
    // it where plain signed arithmetic would be undefined. For rows 0, 3,600,000 and 7,300,000
    // with a one-hour step, row 2 should be 7,200,000 and is refused.
    for (size_t i = 0; i < millis.size(); ++i) {
      int64_t expected = 0;
      if (__builtin_mul_overflow(static_cast<int64_t>(i), step, &expected) ||
          __builtin_add_overflow(expected, millis.front(), &expected) || expected != millis[i]) {
        refuse_row(i);
      }
    }
  } else {
    // Such a step has no single length in milliseconds, so each row is compared with the engine's
    // instant for its index, counted from the anchor and not from the row before.
    for (size_t i = 0; i < millis.size(); ++i) {
      const auto t = time_series::grid_instant(resolution, anchor, i, "grid");
      if (!t || *t != *instant_of_millis(millis[i])) refuse_row(i);
    }
  }
  return SingleTimeSeries(anchor, resolution, millis.size(), std::move(array), std::move(name));
}

// Both parameter lists are named constants because the signature below takes them as spans, which
// own nothing. There are two since only SingleTimeSeries accepts a resolution.
constexpr auto kFromArrowParams =
    with_descriptors(std::array{py::arg("table"), py::kwonly("name", "None")});
constexpr auto kSingleFromArrowParams = with_descriptors(std::array{
    py::arg("table"), py::kwonly("name", "None"), py::kwonly("resolution", "None")});

// The parameter arrays differ in length and so in type; turning both into spans gives the
// conditional one common type.
template <class V>
inline constexpr py::Signature kFromArrow{
    "from_arrow", SeriesTraits<V>::kPythonName, py::Receiver::Cls,
    kIsSingle<V> ? std::span<const py::Param>(kSingleFromArrowParams)
                 : std::span<const py::Param>(kFromArrowParams),
    "A series read from a pyarrow.Table with timestamp and value columns, as\n"
    "to_arrow writes it. Needs pyarrow.\n"
    "\n"
    "Arguments:\n"
    "  table: the pyarrow.Table; timestamps in s, ms, us or ns are read exactly.\n"
    "  name: the series' name, when the schema metadata records none.\n"
    "  resolution (SingleTimeSeries only): the grid's step, when the metadata\n"
    "    records none; the rows must sit on it.\n"
    "  the descriptor keywords: as for the constructor; they win over the\n"
    "    schema metadata.\n"
    "Returns: a new series of this class.\n"
    "Raises:\n"
    "  ImportError: pyarrow is not installed.\n"
    "  InvalidParameterError: nulls, parts below a millisecond, rows off the\n"
    "    grid, no name or resolution where one is needed."};

// The class argument goes unused because V already fixes which class is built. Keyword values are
// collected first, then the table is taken apart, and the name is settled before any row is
// examined.
template <class V>
py::Ref from_arrow(PyTypeObject*, py::Args<kFromArrow<V>>& args) {
  std::optional<std::string> name = args.template get_opt<"name", std::string>();
  const DescriptorArgs given = DescriptorArgs::from_args(args);
  ArrowParts parts = arrow_parts(args.template raw<"table">());
  std::string series_name = arrow_name(parts.metadata, std::move(name));
  // Has to run before instants are made from the rows, since on_grid dereferences the result of
  // instant_of_millis without testing it.
  check_representable(parts.millis);
  TypedArray array = typed_array_from_numpy(parts.values.get());
  // Read now because the array is moved into the series below, after which its dtype could no
  // longer be relied on.
  const ElementType scalars = ElementType::Scalar(array.dtype());
  std::optional<V> value;
  if constexpr (kIsSingle<V>) {
    const auto resolution = table_resolution(args.template raw<"resolution">(), parts.metadata);
    if (resolution) {
      value.emplace(on_grid(parts.millis, std::move(array), std::move(series_name), *resolution));
    } else {
      // With no resolution from either source, the engine builds the series from the timestamps
      // alone, and its refusal is raised if it cannot.
      value.emplace(unwrap(SingleTimeSeries::from_timestamps(
          arrow_instant_vec(parts.millis), std::move(array), std::move(series_name))));
    }
  } else {
    value.emplace(unwrap(
        V::make(arrow_instant_vec(parts.millis), std::move(array), std::move(series_name))));
  }
  // Keywords and metadata are merged before anything is resolved, so the series receives one
  // complete set of descriptors. This follows construction because the calls above take only rows,
  // array and name.
  const DescriptorArgs texts = arrow_descriptor_args(parts, given);
  value->set_descriptors(texts.resolve(scalars, std::nullopt));
  return py::make<PySeries<V>>(std::move(*value));
}

// --- forecast windows -----------------------------------------------------------------------------

// Refuses two windows whose issue times spell one dict key (a repeated hour
// of a zone): the dict would silently keep only the later table.
void refuse_shared_keys(PyObject* keys, std::span<const Instant> starts,
                        const std::optional<TimeReference>& reference) {
  // Maps each key to the index of the window that first used it. A Python dict is used so that
  // keys clash here exactly when they would in the result; comparing the instants would miss it,
  // as they differ. In a Central European autumn, 00:30 and 01:30 UTC can both read 02:30.
  py::Ref seen = py::check(PyDict_New());
  for (size_t k = 0; k < starts.size(); ++k) {
    // A borrowed reference, kept alive by the list, so it is not put into a Ref that would release
    // it.
    PyObject* key = PyList_GetItem(keys, static_cast<Py_ssize_t>(k));
    if (key == nullptr) throw py::ErrorSet{};
    PyObject* earlier = PyDict_GetItemWithError(seen.get(), key);
    // A null result means either a new key or a failed lookup, and only the pending error tells
    // them apart.
    if (earlier == nullptr && PyErr_Occurred() != nullptr) throw py::ErrorSet{};
    if (earlier != nullptr) {
      const auto j = static_cast<size_t>(PyLong_AsUnsignedLongLong(earlier));
      py::Ref local = py::check(PyObject_Str(key));
      refuse(fmt::format(
          "forecast windows {} and {} are issued at {} and {}, which both read {} in {}; a dict "
          "keyed by issue time would keep only one of them, so to_arrow_windows refuses rather "
          "than drop a window",
          j, k, starts[j], starts[k], py::utf8(local.get()),
          time_reference_text(reference)));
    }
    py::Ref index = py::to_py(static_cast<uint64_t>(k));
    py::check_status(PyDict_SetItem(seen.get(), key, index.get()));
  }
}

constexpr py::Signature kToArrowWindows{"to_arrow_windows", "Deterministic", py::Receiver::Self, {},
    "The windows as a dict from each window's issue time (a datetime spelled in\n"
    "the series' time reference) to a new pyarrow.Table of that window, laid out\n"
    "as SingleTimeSeries.to_arrow lays out a series, in window order. Needs\n"
    "pyarrow.\n"
    "\n"
    "Raises:\n"
    "  ImportError: pyarrow is not installed.\n"
    "  InvalidParameterError: two windows whose issue times read as one local\n"
    "    time (refused rather than one dropped), or instants finer than a\n"
    "    millisecond."};

py::Ref to_arrow_windows(const PyDeterministic& self, py::Args<kToArrowWindows>&) {
  // Imported first, so a missing pyarrow is reported before any data is copied.
  py::Ref pyarrow = import_pyarrow();
  const Deterministic& f = self.value;
  const auto& reference = f.time_reference;

  // One window-major copy [count, H, *E]; each window is then a contiguous slice.
  py::Ref numpy = py::import_module("numpy");
  py::Ref data = numpy_from_typed(f.data);
  py::Ref zero = py::to_py(int64_t{0});
  py::Ref one = py::to_py(int64_t{1});
  // The stored array has steps first and windows second: [24, 7, 3] becomes [7, 24, 3]. The swap
  // alone gives a view with changed strides, so the next call is what lays each window out in one
  // piece.
  py::Ref swapped = py::call_method(data.get(), "swapaxes", zero.get(), one.get());
  py::Ref windows = py::call_method(numpy.get(), "ascontiguousarray", swapped.get());
  const std::span<const size_t> element_shape = element_axes(f.data, 2);

  std::vector<Instant> starts;
  starts.reserve(f.count);
  for (uint64_t k = 0; k < f.count; ++k) starts.push_back(unwrap(f.window_start(k)));
  py::Ref keys = spell_instants(starts, reference);
  // Done before the first table is built, so a clash is found without converting any window.
  refuse_shared_keys(keys.get(), starts, reference);

  ArrowMetadata base = series_metadata("Deterministic", f.name, f, element_shape);
  base["resolution"] = f.resolution.to_iso8601();
  base["horizon"] = f.horizon.to_iso8601();
  base["interval"] = f.interval.to_iso8601();
  base["count"] = std::to_string(f.count);

  py::Ref out = py::check(PyDict_New());
  for (uint64_t k = 0; k < f.count; ++k) {
    const std::vector<int64_t> millis = exact_millis(unwrap(f.window_timestamps(k)));
    // Copied per window because issue_time differs, while the other entries describe the whole
    // forecast and are the same in each table.
    ArrowMetadata metadata = base;
    metadata["issue_time"] = render_catalog_timestamp(starts[k], reference);
    py::Ref values = py::check(PySequence_GetItem(windows.get(), static_cast<Py_ssize_t>(k)));
    py::Ref column = arrow_column(pyarrow.get(), values.get(), element_shape);
    py::Ref table =
        arrow_table_from_column(pyarrow.get(), millis, reference, column.get(), metadata);
    // Borrowed from the list, unlike the new reference PySequence_GetItem returns above.
    // PyDict_SetItem takes references of its own, so the table's Ref can be released at the end of
    // the pass.
    PyObject* key = PyList_GetItem(keys.get(), static_cast<Py_ssize_t>(k));
    if (key == nullptr) throw py::ErrorSet{};
    py::check_status(PyDict_SetItem(out.get(), key, table.get()));
  }
  return out;
}

}  // namespace

template <class V>
void add_arrow_exchange(py::ClassBuilder<PySeries<V>>& builder) {
  constexpr auto A = py::Access::Free;
  builder.template method<kToArrow<V>, A, &to_arrow<V>>()
      .template class_method<kFromArrow<V>, &from_arrow<V>>();
}

// The template's body is in this source file, so each class needs its instantiation here; using it
// for another class elsewhere would fail to link.
template void add_arrow_exchange<SingleTimeSeries>(py::ClassBuilder<PySingleTimeSeries>&);
template void add_arrow_exchange<NonSequentialTimeSeries>(
    py::ClassBuilder<PyNonSequentialTimeSeries>&);
template void add_arrow_exchange<PersistentTimeSeries>(py::ClassBuilder<PyPersistentTimeSeries>&);

void add_arrow_windows(py::ClassBuilder<PyDeterministic>& builder) {
  builder.method<kToArrowWindows, py::Access::Free, &to_arrow_windows>();
}

}  // namespace kestrava::pyext
