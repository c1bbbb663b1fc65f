/*
 * Carries time series values across the Python boundary in both directions: a value is copied out
 * of one of six wrapper classes, or an engine value is moved into a new wrapper chosen by the
 * variant's active alternative.
 */
#include "convert_series.h"

#include <utility>
#include <variant>

#include "binding/class.h"
#include "exceptions.h"
#include "series_nonsequential.h"
#include "series_persistent.h"
#include "series_forecast.h"
#include "series_single.h"

namespace kestrava::pyext {

namespace {

// The first class in the list whose object `o` is, its value copied out.
template <class V, class... Rest>
std::optional<TimeSeriesData> copy_value(PyObject* o) {
  // Copied, not moved: the Python object keeps its own value and stays usable afterwards.
  if (const auto* s = py::cast<PySeries<V>>(o)) return TimeSeriesData(V(s->value));
  // Stops the recursion: once the last class fails to match, Rest is empty and nullopt leaves the
  // error to the caller.
  if constexpr (sizeof...(Rest) > 0) {
    return copy_value<Rest...>(o);
  } else {
    return std::nullopt;
  }
}

}  // namespace

TimeSeriesData extract_time_series_data(PyObject* o) {
  auto value = copy_value<SingleTimeSeries, NonSequentialTimeSeries, PersistentTimeSeries,
                          Deterministic, Probabilistic, Scenarios>(o);
  if (!value) {
    InvalidParameterError::new_err(
        "time_series must be SingleTimeSeries, NonSequentialTimeSeries, PersistentTimeSeries, "
        "Deterministic, Probabilistic, or Scenarios")
        .raise();
  }
  return std::move(*value);
}

py::Ref time_series_data_to_py(TimeSeriesData data) {
  return std::visit(
      [](auto&& value) -> py::Ref {
        using V = std::decay_t<decltype(value)>;
        return py::make<PySeries<V>>(std::move(value));
      },
      std::move(data.value));
}

}  // namespace kestrava::pyext
