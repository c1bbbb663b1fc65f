#include "test_hooks/removing.h"

#include <unordered_set>

#include "binding/args.h"
#include "binding/class.h"
#include "exceptions.h"
#include "store_class.h"
#include "test_hooks/store.h"

namespace kestrava::pyext {

namespace {

constexpr py::Param kViewParams[] = {py::arg("store"), py::arg("source")};
constexpr py::Signature kView{"insert_derived_view", "", py::Receiver::None, kViewParams};

// Inserts the DeterministicSingleTimeSeries row of an hourly SingleTimeSeries
// row `source` (windows of 4 steps issued every step, 2 windows), sharing its
// owner, name, resolution, features and array, as derivation would; the new
// id.
py::Ref insert_derived_view(py::Args<kView>& args) {
  Store& store = store_argument(args);
  const TimeSeriesId source{args.get<"source", int64_t>()};
  MetadataStore& catalog = store.catalog();
  auto row = unwrap(catalog.get_by_id(source));
  if (!row) unwrap(Status(fail(TimeSeriesError::not_found())));
  TimeSeriesMetadata view = std::move(*row);
  constexpr int64_t kHourMs = 3'600'000;
  view.id.reset();
  view.time_series_type = TimeSeriesType::DeterministicSingleTimeSeries;
  view.horizon = Period::fixed_millis(4 * kHourMs);
  view.interval = Period::fixed_millis(kHourMs);
  view.count = 2;
  std::unordered_set<ContentHash> written;
  return py::to_py(unwrap(catalog.insert_batched(view, written)).value);
}

}  // namespace

std::vector<PyMethodDef> removing_hook_defs() {
  return {py::function_def<kView, insert_derived_view>(
      "Inserts the derived forecast row of an hourly SingleTimeSeries row.")};
}

}  // namespace kestrava::pyext
