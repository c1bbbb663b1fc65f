#include "test_hooks/series.h"

#include <utility>

#include "binding/args.h"
#include "binding/class.h"
#include "series/convert.h"

namespace kestrava::pyext {

namespace {

constexpr py::Param kSeriesParams[] = {py::arg("series")};
constexpr py::Signature kWithoutReference{"without_time_reference", "", py::Receiver::None,
                                          kSeriesParams,
    "Copy a series without its time reference."};

// A copy of the series that records no time reference, as rows written
// before time references were recorded read back.
py::Ref without_time_reference(py::Args<kWithoutReference>& args) {
  TimeSeriesData value = extract_time_series_data(args.raw<"series">());
  Descriptors descriptors = value.descriptors();
  descriptors.time_reference.reset();
  value.set_descriptors(std::move(descriptors));
  return time_series_data_to_py(std::move(value));
}

constexpr py::Signature kSeriesCopy{"series_copy", "", py::Receiver::None, kSeriesParams,
    "Copy a series through its engine value, as an add and a read do."};

// The series as the store takes it in and hands it back: its engine value
// copied out and moved into a new object.
py::Ref series_copy(py::Args<kSeriesCopy>& args) {
  return time_series_data_to_py(extract_time_series_data(args.raw<"series">()));
}

}  // namespace

std::vector<PyMethodDef> series_hook_defs() {
  return {py::function_def<kWithoutReference, without_time_reference>(),
          py::function_def<kSeriesCopy, series_copy>()};
}

}  // namespace kestrava::pyext
