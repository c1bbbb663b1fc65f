// The Store methods that resolve association ids (one row, many rows in the
// caller's order, an existence probe) and answer what a caller needs to know
// of a store before reading: owners, resolutions, intervals, forecast
// parameters and the array file's compression.
#include "conversions/enums.h"
#include "conversions/exceptions.h"
#include "conversions/instants.h"
#include "conversions/listing.h"
#include "conversions/metadata.h"
#include "store/class.h"
#include "summaries/summaries.h"
#include "timestamps.h"

namespace kestrava::pyext {

namespace {

// The names in these parameter tables are the strings the handlers look up, as in args.get<"id",
// int64_t>(), so a rename has to be made in both places. This table serves both get_metadata_by_id
// and association_exists.
constexpr py::Param kIdParams[] = {py::arg("id")};
constexpr py::Param kIdsParams[] = {py::arg("ids")};
// Only owner_category is required. The handler reads the two keywords raw, so that leaving one out
// or passing None can mean no restriction.
constexpr py::Param kOwnerIdsParams[] = {py::arg("owner_category"),
                                         py::kwonly("time_series_type", "None"),
                                         py::kwonly("resolution", "None")};
// Shared by get_resolutions and get_intervals, which both narrow by type alone.
constexpr py::Param kTypeParams[] = {py::opt("time_series_type", "None")};
constexpr py::Param kForecastParams[] = {py::kwonly("resolution", "None"),
                                         py::kwonly("interval", "None")};

constexpr py::Signature kGetById{"get_metadata_by_id", "Store", py::Receiver::Self, kIdParams,
    "The metadata dict of association `id` (its keys as list_metadata gives\n"
    "them), with its time axis under \"timestamps\" for a series stored on\n"
    "explicit instants; None when no association has that id."};
constexpr py::Signature kListByIds{"list_metadata_by_ids", "Store", py::Receiver::Self, kIdsParams,
    "The metadata dicts of the associations `ids` (a sequence of int), in the\n"
    "order given; a repeated id repeats its dict. \"timestamps\" is None in each.\n"
    "\n"
    "Raises:\n"
    "  NotFoundError: an id that no association has."};
constexpr py::Signature kExists{"association_exists", "Store", py::Receiver::Self, kIdParams,
    "Whether an association has the id `id` (an int)."};
constexpr py::Signature kOwnerIds{"list_owner_ids", "Store", py::Receiver::Self, kOwnerIdsParams,
    "The distinct ids of the owners of one category that have series, in the\n"
    "catalog's order.\n"
    "\n"
    "Arguments:\n"
    "  owner_category: an OwnerCategory.\n"
    "  time_series_type: only owners of series of this type (a TimeSeriesType or\n"
    "    its name; Deterministic includes the DeterministicSingleTimeSeries views).\n"
    "  resolution: only owners of series of this resolution (ISO 8601 text or a\n"
    "    timedelta).\n"
    "Returns: a list of int."};
constexpr py::Signature kResolutions{"get_resolutions", "Store", py::Receiver::Self, kTypeParams,
    "The distinct resolutions of the stored series as ISO 8601 texts (\"PT1H\"),\n"
    "in text order; only those of `time_series_type` (a TimeSeriesType or its\n"
    "name) when it is given."};
constexpr py::Signature kIntervals{"get_intervals", "Store", py::Receiver::Self, kTypeParams,
    "The distinct intervals of the stored forecasts as ISO 8601 texts, in text\n"
    "order; only those of `time_series_type` (a TimeSeriesType or its name) when\n"
    "it is given."};
constexpr py::Signature kForecastParameters{"get_forecast_parameters", "Store", py::Receiver::Self,
                                            kForecastParams,
    "The parameters of the first stored forecast of `resolution` and `interval`\n"
    "(each ISO 8601 text or a timedelta; any when not given), looked for among\n"
    "Deterministic, then its views, then Probabilistic, then Scenarios.\n"
    "\n"
    "Returns: a dict of horizon, interval and resolution (ISO 8601 texts), count\n"
    "(the number of windows) and initial_timestamp (a datetime); every value is\n"
    "None when no forecast matches."};
constexpr py::Signature kCompression{"get_compression", "Store", py::Receiver::Self, {},
    "How the array file stores arrays: a dict of compression (\"deflate\" or\n"
    "\"none\"), level (the deflate level, 0 to 9; 0 for none) and shuffle (bool).\n"
    "A store in memory reports \"none\"."};

// PyDict_SetItemString takes its own reference and does not steal the caller's. Holding value as a
// py::Ref therefore releases the caller's reference on return, on the error path too.
void set(PyObject* dict, const char* key, py::Ref value) {
  py::check_status(PyDict_SetItemString(dict, key, value.get()));
}

// An optional period argument, converted where given.
std::optional<Period> period_argument(PyObject* o) {
  // A null pointer stands for an argument left out and Py_None for one passed as None. Both become
  // nullopt, which places no restriction, so the converter only sees a real value.
  if (o == nullptr || o == Py_None) return std::nullopt;
  return pyany_to_period(o);
}

// An optional time_series_type argument, converted where given.
std::optional<TimeSeriesType> type_argument(PyObject* o) {
  // Omitted and None are again the same: get_resolutions() and get_resolutions(None) both cover
  // every type.
  if (o == nullptr || o == Py_None) return std::nullopt;
  return pyany_to_requested_type(o);
}

// Keeps the order of the vector. The text order promised for resolutions and intervals has to come
// from Summaries, since nothing is sorted here.
py::Ref period_texts(const std::vector<Period>& periods) {
  return py::list_of(periods, [](const Period& p) { return py::to_py(p.to_iso8601()); });
}

py::Ref get_metadata_by_id(const PyStore& self, py::Args<kGetById>& args) {
  // The int is converted before engine() is called, so an id of the wrong kind is reported ahead
  // of a closed store.
  const TimeSeriesId id{args.get<"id", int64_t>()};
  Store& store = self.engine();
  // Two outcomes are kept apart: unwrap raises when the lookup itself fails, while an id that no
  // association has leaves row empty and becomes None below.
  const auto row = unwrap(store.get_metadata_by_id(id));
  return row ? metadata_to_dict(*row) : py::none();
}

py::Ref list_metadata_by_ids(const PyStore& self, py::Args<kListByIds>& args) {
  // Read as plain integers first, then wrapped one by one in the id type the engine takes.
  const auto raw = args.get<"ids", std::vector<int64_t>>();
  std::vector<TimeSeriesId> ids;
  ids.reserve(raw.size());
  // Order and repeats are carried over as given: ids [7, 3, 7] stay three entries, and the result
  // has three dicts, the first and last for the same association. Removing duplicates here would
  // break that match by position.
  for (const int64_t id : raw) ids.push_back(TimeSeriesId{id});
  Store& store = self.engine();
  // An unknown id is an error here, raised by unwrap for the whole call, where get_metadata_by_id
  // would return None. A shorter list would no longer line up with the caller's ids.
  return py::list_of(unwrap(store.list_metadata_by_ids(ids)), metadata_to_dict);
}

py::Ref association_exists(const PyStore& self, py::Args<kExists>& args) {
  const TimeSeriesId id{args.get<"id", int64_t>()};
  Store& store = self.engine();
  // An id that does not exist is an ordinary False; only a failed query raises.
  return py::to_py_bool(unwrap(store.association_exists(id)));
}

py::Ref list_owner_ids(const PyStore& self, py::Args<kOwnerIds>& args) {
  // The arguments are converted in the order category, resolution, type, so when several are bad
  // the first of these is the one reported.
  const auto category = args.get<"owner_category", OwnerCategory>();
  const auto resolution = period_argument(args.raw<"resolution">());
  const auto type = type_argument(args.raw<"time_series_type">());
  Store& store = self.engine();
  // type and resolution are passed on as optionals, an empty one leaving that side of the
  // selection open. The ids come back as plain int64_t values and become Python ints.
  return py::list_of(unwrap(store.list_owner_ids(category, type, resolution)),
                     [](int64_t id) { return py::to_py(id); });
}

py::Ref get_resolutions(const PyStore& self, py::Args<kResolutions>& args) {
  const auto type = type_argument(args.raw<"time_series_type">());
  Store& store = self.engine();
  // The Summaries object is a temporary over the store; it lives to the end of this statement,
  // which covers both the query and the conversion to texts.
  return period_texts(unwrap(Summaries(store).get_resolutions(type)));
}

py::Ref get_intervals(const PyStore& self, py::Args<kIntervals>& args) {
  // Converted ahead of engine(), so a bad type name is reported first even on a closed store.
  const auto type = type_argument(args.raw<"time_series_type">());
  Store& store = self.engine();
  return period_texts(unwrap(Summaries(store).get_intervals(type)));
}

py::Ref get_forecast_parameters(const PyStore& self, py::Args<kForecastParameters>& args) {
  // Either period may be given alone; the one left out stays empty and matches any value.
  const auto resolution = period_argument(args.raw<"resolution">());
  const auto interval = period_argument(args.raw<"interval">());
  Store& store = self.engine();
  // Finding no forecast is not an error: the fields of p are then empty and the dict below still
  // gets its five keys, each holding None. Callers can index the dict without testing for a key.
  const ForecastParameters p =
      unwrap(Summaries(store).get_forecast_parameters(resolution, interval));
  py::Ref d = py::check(PyDict_New());
  set(d.get(), "horizon", period_or_none(p.horizon));
  set(d.get(), "interval", period_or_none(p.interval));
  set(d.get(), "count", py::to_py(p.count));
  set(d.get(), "resolution", period_or_none(p.resolution));
  // Always the UTC instant, a zoneless forecast's included.
  set(d.get(), "initial_timestamp",
      p.initial_timestamp ? py::to_py(timestamps::to_rfc3339(*p.initial_timestamp))
                          : py::none());
  return d;
}

py::Ref get_compression(const PyStore& self, py::Args<kCompression>&) {
  // There is no unwrap here because the engine returns the policy itself, not a result that may
  // hold an error. The policy is copied into a local, and the three entries below are read from
  // that one value.
  const CompressionPolicy policy = self.engine().get_compression();
  // A policy without compression is still described by all three keys, with "none" as the
  // compression, so the shape of the dict does not depend on the setting.
  py::Ref d = py::check(PyDict_New());
  set(d.get(), "compression", py::to_py(std::string_view(policy.is_none() ? "none" : "deflate")));
  set(d.get(), "level", py::to_py(static_cast<uint64_t>(policy.level())));
  set(d.get(), "shuffle", py::to_py_bool(policy.shuffle()));
  return d;
}

}  // namespace

// These handlers read the store through const PyStore& and are registered as Shared. A new lookup
// needs its signature, its handler and a line in this chain; without the line Python does not see
// it.
void add_lookup_methods(StoreClass& cls) {
  using py::Access;
  cls.method<kGetById, Access::Shared, &get_metadata_by_id>()
      .method<kListByIds, Access::Shared, &list_metadata_by_ids>()
      .method<kExists, Access::Shared, &association_exists>()
      .method<kOwnerIds, Access::Shared, &list_owner_ids>()
      .method<kResolutions, Access::Shared, &get_resolutions>()
      .method<kIntervals, Access::Shared, &get_intervals>()
      .method<kForecastParameters, Access::Shared, &get_forecast_parameters>()
      .method<kCompression, Access::Shared, &get_compression>();
}

}  // namespace kestrava::pyext
