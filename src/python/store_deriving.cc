// The Store method that derives forecast views from the stored
// SingleTimeSeries; the engine plans and writes them.
#include "binding/class.h"
#include "convert_instants.h"
#include "enums.h"
#include "exceptions.h"
#include "store_class.h"

namespace kestrava::pyext {

namespace {

// The first two parameters are required and may be passed by position. The other two must be named
// and default to None, which means no restriction.
constexpr py::Param kTransformParams[] = {py::arg("horizon"), py::arg("interval"),
                                          py::kwonly("owner_category", "None"),
                                          py::kwonly("resolution", "None")};
// Carries no docstring, unlike the signatures of the listing and transaction methods; the text is
// given at registration instead.
constexpr py::Signature kTransform{"transform_single_time_series", "Store", py::Receiver::Self,
                                   kTransformParams};

// All four arguments are converted before engine() is called, so a malformed horizon is reported
// even on a closed store.
py::Ref transform_single_time_series(PyStore& self, py::Args<kTransform>& args) {
  const auto category = args.get_opt<"owner_category", OwnerCategory>();
  const Period horizon = pyany_to_period(args.raw<"horizon">());
  const Period interval = pyany_to_period(args.raw<"interval">());
  std::optional<Period> resolution;
  // Converted only when given; otherwise the optional stays empty and series of every resolution
  // qualify.
  if (args.given<"resolution">()) resolution = pyany_to_period(args.raw<"resolution">());
  Store& store = self.engine();
  return py::to_py(
      unwrap(store.transform_single_time_series(horizon, interval, category, resolution)));
}

}  // namespace

// Registered as Exclusive because the engine writes the new views into the store.
void add_deriving_methods(StoreClass& cls) {
  cls.method<kTransform, py::Access::Exclusive, &transform_single_time_series>(
      "Derives a DeterministicSingleTimeSeries view of every SingleTimeSeries (of\n"
      "owner_category and resolution when given): windows of `horizon` issued every\n"
      "`interval` over the series' own array, which is shared, not copied. Returns how\n"
      "many views were written; a series that already has that view is skipped.");
}

}  // namespace kestrava::pyext
