// The Store method that derives forecast views from the stored
// SingleTimeSeries; the engine plans and writes them.
#include "binding/class.h"
#include "conversions/enums.h"
#include "conversions/exceptions.h"
#include "conversions/instants.h"
#include "store/class.h"

namespace kestrava::pyext {

namespace {

constexpr py::Param kTransformParams[] = {py::arg("horizon"), py::arg("interval"),
                                          py::kwonly("owner_category", "None"),
                                          py::kwonly("resolution", "None")};
constexpr py::Signature kTransform{"transform_single_time_series", "Store", py::Receiver::Self,
                                   kTransformParams,
    "Derives a DeterministicSingleTimeSeries view of each SingleTimeSeries: a\n"
    "forecast whose windows of `horizon` are issued every `interval` over the\n"
    "series' own array, which is shared, not copied. A series that already has\n"
    "that view is skipped.\n"
    "\n"
    "Arguments:\n"
    "  horizon: the length of a window, ISO 8601 text (\"P1D\") or a timedelta;\n"
    "    a whole number of the series' steps, not longer than the series.\n"
    "  interval: the time between two windows' issue times, likewise; a whole\n"
    "    number of steps, not longer than the horizon.\n"
    "  owner_category: only the series of this OwnerCategory.\n"
    "  resolution: only the series of this resolution.\n"
    "Returns: the number of views written.\n"
    "Raises:\n"
    "  InvalidParameterError: a horizon or interval that does not fit a series,\n"
    "    an owner that has a Deterministic of that name (the two are exclusive),\n"
    "    or a view at that interval with another horizon.\n"
    "  IntegrityError: series of one resolution that do not share one grid."};

py::Ref transform_single_time_series(PyStore& self, py::Args<kTransform>& args) {
  // Read first although it is third in the signature, so a bad owner_category is reported ahead of
  // a bad horizon.
  const auto category = args.get_opt<"owner_category", OwnerCategory>();
  // The raw object is passed on because a period may be ISO 8601 text or a timedelta, and
  // pyany_to_period sorts out which.
  const Period horizon = pyany_to_period(args.raw<"horizon">());
  const Period interval = pyany_to_period(args.raw<"interval">());
  // Stays empty when the keyword is omitted or None, which means no restriction by resolution and
  // is different from a period of zero.
  std::optional<Period> resolution;
  if (args.given<"resolution">()) resolution = pyany_to_period(args.raw<"resolution">());
  // Asked for after the last conversion, so argument errors come before "store is closed".
  Store& store = self.engine();
  // Whether the periods fit a series is for the engine to judge, as it depends on the stored data:
  // on an hourly series "P1D" is 24 steps and "PT6H" is 6, while "PT90M" is no whole number of
  // steps.
  return py::to_py(
      unwrap(store.transform_single_time_series(horizon, interval, category, resolution)));
}

}  // namespace

void add_deriving_methods(StoreClass& cls) {
  // Exclusive because the call writes views into the store.
  cls.method<kTransform, py::Access::Exclusive, &transform_single_time_series>();
}

}  // namespace kestrava::pyext
