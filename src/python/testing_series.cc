#include "testing_series.h"

#include <utility>

#include "binding/args.h"
#include "binding/class.h"
#include "single_time_series.h"

namespace kestrava::pyext {

namespace {

constexpr py::Param kSeriesParams[] = {py::arg("series")};
constexpr py::Signature kWithoutReference{"without_time_reference", "", py::Receiver::None,
                                          kSeriesParams};

// A copy of the series that records no time reference, as rows written
// before time references were recorded read back.
py::Ref without_time_reference(py::BoundArgs& args) {
  PyObject* o = args.raw(0);
  if (const auto* s = py::cast<PySingleTimeSeries>(o)) {
    SingleTimeSeries value = s->value;
    value.time_reference.reset();
    return py::make<PySingleTimeSeries>(std::move(value));
  }
  py::wrong_kind({"without_time_reference", "series"}, "a series", o);
}

}  // namespace

std::vector<PyMethodDef> series_hook_defs() {
  return {py::function_def<kWithoutReference, without_time_reference>(
      "Copy a series without its time reference.")};
}

}  // namespace kestrava::pyext
