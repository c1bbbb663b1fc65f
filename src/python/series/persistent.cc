/*
 * Exposes a step-function series to Python with three lookups by time: the index, the instant and
 * the value of the breakpoint in force. The three go through governing_index, which converts the
 * argument, compares its spelling with the series' and then searches, so they refuse the same
 * inputs. Construction and representation come from explicit_series, and registration adds the
 * lookups to that shared builder.
 */
#include "series/persistent.h"

#include "conversions/arrays.h"
#include "conversions/exceptions.h"
#include "conversions/instants.h"
#include "series/explicit.h"

namespace kestrava::pyext {

std::string SeriesTraits<PersistentTimeSeries>::repr(const PersistentTimeSeries& s) {
  return explicit_series::repr(kPythonName, s);
}

namespace {

constexpr py::Param kAtParams[] = {py::arg("at")};
constexpr std::string_view kPersistent = SeriesTraits<PersistentTimeSeries>::kPythonName;

using PyPersistent = PyPersistentTimeSeries;

// The index of the breakpoint in force at the argument `at`. A wall clock
// is only comparable with wall clocks and an instant only with instants, so
// the spelling of `at` is checked against the series' before searching.
template <const py::Signature& Sig>
size_t governing_index(const PersistentTimeSeries& series, const py::Args<Sig>& args) {
  const PyInstant at = args.template get<"at", PyInstant>();
  // The range starts and ends at the same instant, so the range check serves for a single point.
  const TimeRange range{at.instant, at.instant, at.time_reference.is_zoneless()};
  // The search below is handed the instant without its time reference, so a mixed spelling has to
  // be refused here.
  unwrap(range.check_against(series.time_reference, "this series"));
  // Fails before the first breakpoint. With breakpoints at 01:00 and 04:00, 03:00 gives 0, 04:00
  // gives 1 and 09:00 still gives 1.
  return unwrap(series.index_at(at.instant));
}

constexpr py::Signature kIndexAt{"index_at", kPersistent, py::Receiver::Self, kAtParams,
    "The index into timestamps and data of the breakpoint in force at `at`: the\n"
    "last breakpoint not after it.\n"
    "\n"
    "Arguments:\n"
    "  at: a datetime: aware for a series that records instants, naive for a\n"
    "    zoneless one.\n"
    "Returns: an int.\n"
    "Raises:\n"
    "  InvalidParameterError: `at` before the first breakpoint, or spelled\n"
    "    otherwise than the series (aware against zoneless or the reverse)."};

py::Ref index_at(const PyPersistent& self, py::Args<kIndexAt>& args) {
  return py::to_py(static_cast<uint64_t>(governing_index(self.value, args)));
}

constexpr py::Signature kBreakpointAt{"breakpoint_at", kPersistent, py::Receiver::Self, kAtParams,
    "The breakpoint in force at `at`, spelled as the series' timestamps are.\n"
    "\n"
    "`at` is a datetime, as for index_at, which also says what is refused."};

py::Ref breakpoint_at(const PyPersistent& self, py::Args<kBreakpointAt>& args) {
  const size_t i = governing_index(self.value, args);
  // The series' reference, not that of `at`, decides how the result is spelled.
  return spell_instant(self.value.timestamps[i], self.value.time_reference);
}

constexpr py::Signature kValueAt{"value_at", kPersistent, py::Receiver::Self, kAtParams,
    "The value in force at `at`: a numpy scalar for a scalar series, else a new\n"
    "numpy array of one step's shape.\n"
    "\n"
    "`at` is a datetime, as for index_at, which also says what is refused."};

py::Ref value_at(const PyPersistent& self, py::Args<kValueAt>& args) {
  const size_t i = governing_index(self.value, args);
  // Taking a step drops the leading axis: data of shape (N, 3) gives shape (3), data of shape (N)
  // an empty shape.
  const TypedArray step = unwrap(self.value.data.step(i));
  py::Ref array = numpy_from_typed(step);
  if (!step.shape().empty()) return array;
  // A scalar step reads back as numpy's own scalar, as data[i] would give.
  py::Ref empty = py::check(PyTuple_New(0));
  // Indexing a zero-dimensional numpy array with the empty tuple extracts its element; returning
  // the array itself would give callers an ndarray instead.
  return py::check(PyObject_GetItem(array.get(), empty.get()));
}

}  // namespace

PyTypeObject* register_persistent_time_series() {
  constexpr auto A = py::Access::Free;
  return explicit_series::class_builder<PersistentTimeSeries>(
             "The values: shape (N,) or (N, *element axes), N = len(timestamps);\n"
             "data[i] holds from timestamps[i] until timestamps[i + 1].",
             "A step function: the value at breakpoint i holds from that breakpoint\n"
             "until breakpoint i + 1, the last one from its breakpoint on, and there\n"
             "is no value before the first breakpoint (a price that changes now and\n"
             "then). The breakpoints are the timestamps.")
      .method<kIndexAt, A, &index_at>()
      .method<kBreakpointAt, A, &breakpoint_at>()
      .method<kValueAt, A, &value_at>()
      .build();
}

}  // namespace kestrava::pyext
