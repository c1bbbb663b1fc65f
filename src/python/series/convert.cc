/*
 * Converts between Python series objects and engine values. Both ways in go through series_value,
 * which tries the six classes in turn and applies the caller's function to the wrapped value; the
 * way out picks the class from the variant's alternative.
 */
#include "series/convert.h"

#include <utility>
#include <variant>

#include "binding/class.h"
#include "conversions/exceptions.h"
#include "series/forecast.h"
#include "series/nonsequential.h"
#include "series/persistent.h"
#include "series/single.h"

namespace kestrava::pyext {

namespace {

// `f` applied to the value of the first class in the list whose object `o`
// is; nothing when it is none of them.
template <class R, class V, class... Rest, class F>
std::optional<R> from_series_object(PyObject* o, const F& f) {
  // A null cast means another class, so the search moves on to the rest of the list.
  if (const auto* s = py::cast<PySeries<V>>(o)) return R(f(s->value));
  if constexpr (sizeof...(Rest) > 0) {
    return from_series_object<R, Rest...>(o, f);
  } else {
    return std::nullopt;
  }
}

template <class R, class F>
R series_value(PyObject* o, const F& f) {
  auto value = from_series_object<R, SingleTimeSeries, NonSequentialTimeSeries,
                                  PersistentTimeSeries, Deterministic, Probabilistic, Scenarios>(
      o, f);
  // This branch has to leave by raising, because the return below dereferences the optional.
  if (!value) {
    InvalidParameterError::new_err(
        "time_series must be SingleTimeSeries, NonSequentialTimeSeries, PersistentTimeSeries, "
        "Deterministic, Probabilistic, or Scenarios")
        .raise();
  }
  return std::move(*value);
}

}  // namespace

TimeSeriesData extract_time_series_data(PyObject* o) {
  return series_value<TimeSeriesData>(o, [](const auto& v) { return TimeSeriesData(v); });
}

RequestSeries borrow_time_series(PyObject* o) {
  return series_value<RequestSeries>(o, [](const auto& v) { return RequestSeries::borrow(v); });
}

py::Ref time_series_data_to_py(TimeSeriesData data) {
  return std::visit(
      [](auto&& value) -> py::Ref {
        using V = std::decay_t<decltype(value)>;
        // The decayed alternative type selects the Python class, so a new alternative needs a
        // matching PySeries class.
        return py::make<PySeries<V>>(std::move(value));
      },
      std::move(data.value));
}

}  // namespace kestrava::pyext
