// The Store methods that build columnar readers from a filter and fill them
// at one instant.
#include "binding/class.h"
#include "conversions/exceptions.h"
#include "conversions/instants.h"
#include "conversions/listing.h"
#include "reader/forecast_reader.h"
#include "reader/static_reader.h"
#include "readers/forecast.h"
#include "readers/static.h"
#include "store/class.h"

namespace kestrava::pyext {

namespace {

// The four parameters here are the method's own, and the listing keywords are joined to them with
// "interval" left out. The two numbers move together with the list: 4 and 15 here, 2 and 13 for
// the forecast reader, a difference of 11 both times. Only resolution may be passed by position,
// as in build_static_reader("PT1H", name=...).
constexpr auto kBuildStaticReaderParams = with_listing_keywords<4, 15>(
    {py::opt("resolution", "None"), py::kwonly("window_start", "None"),
     py::kwonly("window_length", "None"), py::kwonly("time_series_type", "None")},
    {"interval"});
constexpr py::Signature kBuildStaticReader{"build_static_reader", "Store", py::Receiver::Self,
                                           kBuildStaticReaderParams,
    "Prepares a StaticReader over every static series the filter keywords (see\n"
    "list_metadata; no interval) select, all on one timeline: SingleTimeSeries of\n"
    "one resolution on one shared grid, NonSequentialTimeSeries on one timestamp\n"
    "vector, or PersistentTimeSeries over the union of their breakpoints.\n"
    "\n"
    "Arguments:\n"
    "  resolution: the SingleTimeSeries' step (ISO 8601 text or a timedelta);\n"
    "    required for them, refused for the other two types.\n"
    "  window_start: a datetime on every selected grid where the timeline starts,\n"
    "    so series on different grids can be swept together (SingleTimeSeries).\n"
    "  window_length: the timeline's number of steps from window_start; by\n"
    "    default as far as every selected series reaches.\n"
    "  time_series_type: SingleTimeSeries (the default),\n"
    "    NonSequentialTimeSeries or PersistentTimeSeries.\n"
    "Returns: a StaticReader; fill it with Store.static_read:\n"
    "\n"
    "    reader = store.build_static_reader(\"PT1H\", name=\"max_active_power\")\n"
    "    for when in reader.timestamps():\n"
    "        store.static_read(reader, when)\n"
    "        loads = reader.group_values(0)  # one row per id of groups()[0]\n"
    "\n"
    "Raises:\n"
    "  InvalidParameterError: nothing matches, the series do not share one\n"
    "    timeline (the message says how to narrow the filter), a window that a\n"
    "    series does not cover, or a resolution missing or refused."};

constexpr py::Param kStaticReadParams[] = {py::arg("reader"), py::arg("when")};
constexpr py::Signature kStaticRead{"static_read", "Store", py::Receiver::Self, kStaticReadParams,
    "Fills every column of `reader` with its value at `when`.\n"
    "\n"
    "Arguments:\n"
    "  reader: a StaticReader built from this store.\n"
    "  when: a datetime on the reader's timeline, spelled as its series are\n"
    "    (naive for zoneless series).\n"
    "Returns: None; read the values with reader.group_values(i).\n"
    "Raises:\n"
    "  InvalidParameterError: `when` off the timeline or spelled otherwise."};

// The window is read before the listing keywords, so a call with a bad one
// of each reports the window.
py::Ref build_static_reader(const PyStore& self, py::Args<kBuildStaticReader>& args) {
  // Both window values stay optional, so an omitted one reaches the engine as unset and not as an
  // invented start or length.
  const auto start = args.get_opt<"window_start", PyInstant>();
  const auto length = args.get_opt<"window_length", uint64_t>();
  // "interval" must be the same name that kBuildStaticReaderParams leaves out, because the
  // signature has no such argument to read.
  ListFilter filter = build_list_filter(ListKeywords::from_args<"interval">(args));
  Store& store = self.engine();
  ReadWindow window;
  // The start and its spelling are set together: the instant alone no longer tells whether the
  // caller gave a naive or an aware datetime. With no start, both keep the defaults of ReadWindow.
  if (start) {
    window.start = start->instant;
    window.zoneless = start->time_reference.is_zoneless();
  }
  // Set outside the branch, so a window_length without a window_start is still passed on for the
  // engine to judge.
  window.len = length;
  // The filter is moved into the build and must not be used after this line.
  return wrap_static_reader(unwrap(build_static_reader_over(store, std::move(filter), window)));
}

// The conversion of a fill method's `reader` argument: the object itself
// when it is a `PyReader`, else TypeError naming `method` and `expected`.
template <class PyReader>
auto reader_of(std::string_view method, std::string_view expected) {
  // The lambda outlives this call, so it captures the two views by value. The text they point at
  // must live on too, which holds for the string literals both callers pass.
  return [=](PyObject* o) {
    // The object is returned and not the cast pointer, because fill_reader needs the Python object
    // to take its borrow on.
    if (py::cast<PyReader>(o) == nullptr) py::wrong_kind({method, "reader", "Store"}, expected, o);
    return o;
  };
}

// The body of static_read and forecast_read. The reader is borrowed
// exclusively for the whole call; `when_arg` converts the instant inside the
// borrow, and its spelling is checked against the reader's timeline before
// the store is looked at; then `fill` (store, engine reader, instant) runs.
template <class PyReader, class When, class Fill>
py::Ref fill_reader(const PyStore& self, PyObject* reader, When when_arg, Fill fill) {
  // The store itself is held only Shared by the fill methods, so this borrow is what keeps two
  // fills off one reader. It spans the spelling check and the fill, so the columns or entries are
  // not open to another borrow while they are half written.
  return py::with_access<PyReader, py::Access::Exclusive>(reader, [&](PyReader& r) -> py::Ref {
    // By now the reader has passed its type check and been borrowed, so a problem with the reader
    // is reported ahead of a bad `when`.
    const PyInstant when = when_arg();
    // A single instant is put as a range with equal ends so that the range's own spelling check
    // can be used. A naive `when` at t becomes {t, t, true}, an aware one {t, t, false}.
    const TimeRange at{when.instant, when.instant, when.time_reference.is_zoneless()};
    unwrap(at.check_against(r.reader.time_reference, "this reader's timeline"));
    Store& store = self.engine();
    // The spelling has been settled above, so `fill` gets the bare instant. Whether that instant
    // lies on the timeline is left to it.
    unwrap(fill(store, r.reader, when.instant));
    return py::none();
  });
}

// Arguments are taken by position here, unlike in forecast_read: 0 is `reader` and 1 is `when`, in
// the order of kStaticReadParams. Reordering that list would silently swap them.
py::Ref static_read(const PyStore& self, py::BoundArgs& args) {
  PyObject* reader = args.convert(0, reader_of<PyStaticReader>("static_read", "StaticReader"));
  // The first lambda delays the conversion of `when` until fill_reader holds the reader. The
  // static_read called in the second takes a store, a reader and an instant, so it is the engine's
  // overload and not a recursion.
  return fill_reader<PyStaticReader>(
      self, reader, [&] { return args.get<PyInstant>(1); },
      [](Store& store, StaticReader& r, Instant t) { return static_read(store, r, t); });
}

// Both own parameters are required and come first, so they can be passed by position. "interval"
// is left out as it is for the static reader.
constexpr auto kBuildForecastReaderParams = with_listing_keywords<2, 13>(
    {py::arg("time_series_type"), py::arg("resolution")}, {"interval"});
constexpr py::Signature kBuildForecastReader{"build_forecast_reader", "Store", py::Receiver::Self,
                                             kBuildForecastReaderParams,
    "Prepares a ForecastReader over every forecast the filter keywords (see\n"
    "list_metadata; no interval) select, all on one window timeline. Entries\n"
    "that read the same windows of one array share a slot.\n"
    "\n"
    "Arguments:\n"
    "  time_series_type: Deterministic (its derived views included),\n"
    "    Probabilistic or Scenarios (a TimeSeriesType or its name).\n"
    "  resolution: the forecasts' step (ISO 8601 text or a timedelta).\n"
    "Returns: a ForecastReader; fill it with Store.forecast_read:\n"
    "\n"
    "    reader = store.build_forecast_reader(\"Deterministic\", \"PT1H\")\n"
    "    for issued in reader.timestamps():\n"
    "        store.forecast_read(reader, issued)\n"
    "        window = reader.entry_values(0)  # the window of entries()[0]\n"
    "\n"
    "Raises:\n"
    "  InvalidParameterError: nothing matches, or the forecasts do not share one\n"
    "    window timeline."};

constexpr py::Param kForecastReadParams[] = {py::arg("reader"), py::arg("when")};
constexpr py::Signature kForecastRead{"forecast_read", "Store", py::Receiver::Self,
                                      kForecastReadParams,
    "Fills every entry of `reader` with its window issued at `when`.\n"
    "\n"
    "Arguments:\n"
    "  reader: a ForecastReader built from this store.\n"
    "  when: a datetime, an issue time of the reader's timeline, spelled as the\n"
    "    timeline is.\n"
    "Returns: None; read the windows with reader.entry_values(i).\n"
    "Raises:\n"
    "  InvalidParameterError: `when` is no issue time of the timeline or is\n"
    "    spelled otherwise."};

// The type and resolution are required: None is handed to their conversions,
// which refuse it, so the filter always names both.
py::Ref build_forecast_reader(const PyStore& self, py::Args<kBuildForecastReader>& args) {
  // The type and resolution are read along with the listing keywords, so nothing has to be added
  // to the filter afterwards.
  ListFilter filter = build_list_filter(ListKeywords::from_args<"interval">(args));
  Store& store = self.engine();
  // The build_forecast_reader called here takes the engine store and a ListFilter, which makes it
  // another overload than the enclosing function. The filter is moved and is spent after this.
  return wrap_forecast_reader(unwrap(build_forecast_reader(store, std::move(filter))));
}

py::Ref forecast_read(const PyStore& self, py::Args<kForecastRead>& args) {
  // Only the type of the object is checked at this point. The borrow follows in fill_reader, and
  // `when` is converted after that.
  PyObject* reader =
      args.convert<"reader">(reader_of<PyForecastReader>("forecast_read", "ForecastReader"));
  return fill_reader<PyForecastReader>(
      self, reader, [&] { return args.get<"when", PyInstant>(); },
      [](Store& store, ForecastReader& r, Instant t) { return forecast_read(store, r, t); });
}

}  // namespace

// The two fills are Shared as well, because what they change is the reader, not the store, and
// fill_reader borrows the reader exclusively. Several readers can thus be filled from one store
// under shared access.
void add_reader_methods(StoreClass& cls) {
  using py::Access;
  cls.method<kBuildStaticReader, Access::Shared, &build_static_reader>()
      .method<kStaticRead, Access::Shared, &static_read>()
      .method<kBuildForecastReader, Access::Shared, &build_forecast_reader>()
      .method<kForecastRead, Access::Shared, &forecast_read>();
}

}  // namespace kestrava::pyext
