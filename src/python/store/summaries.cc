// The Store methods that describe what a store holds without reading an
// array: a printed overview, grouped summaries, counts, an emptiness probe,
// the references of one array and the static consistency check.
#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "binding/calls.h"
#include "catalog_tables/association_tables.h"
#include "conversions/enums.h"
#include "conversions/exceptions.h"
#include "conversions/instants.h"
#include "conversions/metadata.h"
#include "store/class.h"
#include "summaries/summaries.h"

namespace kestrava::pyext {

namespace {

// `file` is keyword-only, as it is in Python's own print.
constexpr py::Param kShowParams[] = {py::kwonly("file", "None")};
// reading.cc has a constant of the same name. Each sits in an unnamed namespace, so the two do not
// clash, but a change to one does not reach the other.
constexpr py::Param kHashParams[] = {py::arg("data_hash")};
constexpr py::Param kConsistencyParams[] = {py::opt("resolution", "None")};

constexpr py::Signature kShow{"show", "Store", py::Receiver::Self, kShowParams,
    "Prints an overview of the store: its path and mode, the associations per\n"
    "type, the owners with series, the attachments and the parent/child edges.\n"
    "\n"
    "Arguments:\n"
    "  file: where to print (passed to print); the standard output by default.\n"
    "Returns: None."};
constexpr py::Signature kStaticSummary{"static_summary", "Store", py::Receiver::Self, {},
    "The static series grouped by owner type, owner category, type, name and\n"
    "grid: one dict per group with owner_type, owner_category, time_series_type,\n"
    "name, initial_timestamp (RFC 3339 text), resolution (ISO 8601 text),\n"
    "time_step_count and count (the group's number of associations)."};
constexpr py::Signature kForecastSummary{"forecast_summary", "Store", py::Receiver::Self, {},
    "The forecasts grouped by owner type, owner category, type, name and window\n"
    "configuration: one dict per group with owner_type, owner_category,\n"
    "time_series_type, name, initial_timestamp, resolution, horizon, interval,\n"
    "window_count and count (the group's number of associations)."};
constexpr py::Signature kCountsByType{"counts_by_type", "Store", py::Receiver::Self, {},
    "The number of associations of each type present, as a dict of type name\n"
    "(such as \"SingleTimeSeries\") to int; empty for an empty store."};
constexpr py::Signature kDistinctArrays{"num_distinct_arrays", "Store", py::Receiver::Self, {},
    "The number of distinct arrays the associations reference (an array several\n"
    "associations share counts once)."};
constexpr py::Signature kCountsDetailed{"time_series_counts_detailed", "Store", py::Receiver::Self,
                                        {},
    "A dict of four ints: components_with_time_series and\n"
    "supplemental_attributes_with_time_series (distinct owner ids per\n"
    "category), static_time_series_count and forecast_count (distinct arrays of\n"
    "static and forecast associations)."};
constexpr py::Signature kCounts{"get_time_series_counts", "Store", py::Receiver::Self, {},
    "A dict of three ints: components_with_time_series (distinct owners of\n"
    "either category), static_time_series and forecasts (associations)."};
constexpr py::Signature kIsEmpty{"is_empty", "Store", py::Receiver::Self, {},
    "True when the store holds no series, attachment, edge or store attribute."};
constexpr py::Signature kArrayReferences{"count_array_references", "Store", py::Receiver::Self,
                                         kHashParams,
    "The associations that use the array whose content hash is `data_hash` (64\n"
    "hexadecimal digits): a dict of sts (SingleTimeSeries) and dst (views\n"
    "derived by transform_single_time_series); 0 and 0 for an unknown hash.\n"
    "\n"
    "Raises:\n"
    "  InvalidParameterError: data_hash is not 64 hexadecimal digits."};
constexpr py::Signature kConsistency{"check_static_consistency", "Store", py::Receiver::Self,
                                     kConsistencyParams,
    "Checks that the SingleTimeSeries of each resolution share one grid.\n"
    "\n"
    "Arguments:\n"
    "  resolution: only this resolution (ISO 8601 text or a timedelta).\n"
    "Returns: one dict per resolution (in text order) with resolution,\n"
    "  initial_timestamp (RFC 3339 text) and length.\n"
    "Raises:\n"
    "  IntegrityError: two series of one resolution differ in initial timestamp\n"
    "    or length (the message names both)."};

// PyDict_SetItemString takes its own reference to the value and does not steal one, so `value` can
// safely release its reference on return. The key must be null-terminated, and setting a key twice
// replaces the first value.
void set(PyObject* dict, const char* key, py::Ref value) {
  py::check_status(PyDict_SetItemString(dict, key, value.get()));
}

py::Ref text(std::string_view v) { return py::to_py(v); }

// RFC 3339 of the UTC instant with "+00:00".
py::Ref instant_text(Instant t) { return py::to_py(timestamps::to_rfc3339(t)); }

// Uses the UTC part only, so the offset a series was recorded with is not shown: 12:00 at +02:00
// comes out as 10:00 with +00:00. A group without a timestamp gives None, not an empty text.
py::Ref opt_instant(const std::optional<timestamps::OffsetDateTime>& t) {
  return t ? instant_text(t->utc) : py::none();
}

// Builds the dict for one group of static_summary. The keys are part of the Python interface and
// are listed in kStaticSummary's docstring, so the two have to change together. Python dicts keep
// insertion order, so callers see the keys in the order of these lines.
py::Ref static_row(const StaticSummaryRow& r) {
  py::Ref d = py::check(PyDict_New());
  set(d.get(), "owner_type", text(r.owner_type));
  set(d.get(), "owner_category", text(owner_category_name(r.owner_category)));
  set(d.get(), "time_series_type", text(time_series_type::name(r.time_series_type)));
  set(d.get(), "name", text(r.name));
  set(d.get(), "initial_timestamp", opt_instant(r.initial_timestamp));
  set(d.get(), "resolution", period_or_none(r.resolution));
  set(d.get(), "time_step_count", py::to_py(r.length));
  set(d.get(), "count", py::to_py(r.count));
  // The reference passes to the caller. If a set above raises, `d` releases the partly filled
  // dict.
  return d;
}

// The forecast counterpart of static_row: horizon, interval and window_count stand where that one
// has time_step_count. The periods go through period_or_none, so one that is absent shows as None
// and the key is still there.
py::Ref forecast_row(const ForecastSummaryRow& r) {
  py::Ref d = py::check(PyDict_New());
  set(d.get(), "owner_type", text(r.owner_type));
  set(d.get(), "owner_category", text(owner_category_name(r.owner_category)));
  set(d.get(), "time_series_type", text(time_series_type::name(r.time_series_type)));
  set(d.get(), "name", text(r.name));
  set(d.get(), "initial_timestamp", opt_instant(r.initial_timestamp));
  set(d.get(), "resolution", period_or_none(r.resolution));
  set(d.get(), "horizon", period_or_none(r.horizon));
  set(d.get(), "interval", period_or_none(r.interval));
  set(d.get(), "window_count", py::to_py(r.window_count));
  set(d.get(), "count", py::to_py(r.count));
  return d;
}

// A dict of (key, count) in the order given.
template <size_t N>
py::Ref counts_dict(const std::array<std::pair<const char*, int64_t>, N>& entries) {
  // N is deduced from the array at each call. The keys are plain C strings because `set` hands
  // them straight to the C API.
  py::Ref d = py::check(PyDict_New());
  for (const auto& [key, count] : entries) set(d.get(), key, py::to_py(count));
  return d;
}

// "s" unless the number is exactly 1.
std::string_view plural(int64_t n) { return n == 1 ? "" : "s"; }

// The overview show prints: the store line, the series totals with one
// line per type present, the owners, attachments and edges.
std::string overview(const PyStore& self, Store& store) {
  // All the counts are fetched before any text is built, so a failing query raises with nothing
  // half written. They are separate queries, so the figures agree only as long as the store does
  // not change between them.
  const auto by_type = unwrap(Summaries(store).counts_by_type());
  const DetailedTimeSeriesCounts detailed = unwrap(Summaries(store).time_series_counts_detailed());
  const int64_t arrays = unwrap(Summaries(store).num_distinct_arrays());
  // The empty filter counts every attachment, and the one below does the same for the edges.
  const int64_t attachments =
      unwrap(AssociationTables(store).count_supplemental_attribute_associations({}));
  const int64_t edges = unwrap(AssociationTables(store).count_parent_child_associations({}));

  // The store is shown by its label, and the mode comes from the wrapper's read_only flag. Neither
  // needs a query.
  std::string out = fmt::format("Store: {} ({})\n", self.label,
                                self.read_only ? "read-only" : "read-write");
  // Only the series part is shortened for a store without associations. The owner, attachment and
  // edge lines still follow, since a store can hold attachments or edges without any series.
  if (by_type.empty()) {
    out += "Time series: none\n";
  } else {
    // The total is the sum over the types, while the array count is a query of its own because
    // associations can share arrays. With counts of 3 and 1 over two arrays the line reads "4
    // associations over 2 distinct arrays".
    int64_t total = 0;
    for (const auto& [type, count] : by_type) total += count;
    out += fmt::format("Time series: {} association{} over {} distinct array{}\n", total,
                       plural(total), arrays, plural(arrays));
    // The type lines follow the Python enumeration's order.
    std::vector<std::pair<std::string_view, int64_t>> lines;
    // kMembers drives the order and by_type only supplies the numbers. A type missing from
    // kMembers would still be part of the total but would get no line of its own.
    for (const auto& [name, type] : TimeSeriesTypeTraits::kMembers) {
      // The projection compares only the type in each (type, count) pair. The scan is linear,
      // which is fine for a list with one entry per type.
      const auto it = std::ranges::find(by_type, type, &std::pair<TimeSeriesType, int64_t>::first);
      // Types with no associations are skipped, so the widths below are measured on the printed
      // lines alone.
      if (it != by_type.end()) lines.emplace_back(name, it->second);
    }
    // A first pass finds the widest name and the widest count, and the second prints with them, so
    // the columns line up without a fixed width.
    size_t name_width = 0;
    size_t count_width = 0;
    for (const auto& [name, count] : lines) {
      name_width = std::max(name_width, name.size());
      // formatted_size gives the length of the number as text without building it. For counts of 5
      // and 120 the width is 3, and the 5 is printed with two spaces before it.
      count_width = std::max(count_width, fmt::formatted_size("{}", count));
    }
    // Names are set left and counts right. Each inner {} takes its width from the argument after
    // the value, so every value must be followed directly by its own width.
    for (const auto& [name, count] : lines)
      out += fmt::format("  {:<{}}  {:>{}}\n", name, name_width, count, count_width);
  }
  out += fmt::format("Owners with time series: {} component{}, {} supplemental attribute{}\n",
                     detailed.components, plural(detailed.components),
                     detailed.supplemental_attributes, plural(detailed.supplemental_attributes));
  out += fmt::format("Supplemental attribute attachments: {}\n", attachments);
  // There is no newline at the end, because print adds one.
  out += fmt::format("Parent/child edges: {}", edges);
  return out;
}

// The file object is taken raw and not checked here. An object that cannot be written to fails
// inside print, with Python's own error.
py::Ref show(const PyStore& self, py::Args<kShow>& args) {
  PyObject* file = args.given<"file">() ? args.raw<"file">() : nullptr;
  Store& store = self.engine();
  // The text is complete before print is looked up, so a failing query leaves no partial output
  // behind.
  const std::string body = overview(self, store);
  // Printing goes through Python's print and not through C++ output, so it follows a redirected
  // sys.stdout, as in a notebook or under a test's capture.
  py::Ref builtins = py::import_module("builtins");
  py::Ref print = py::attr(builtins.get(), "print");
  py::Ref text_object = py::to_py(body);
  py::Ref positional = py::tuple_of(text_object.get());
  // Stays empty unless a file was given. print is then called without keywords and picks its own
  // default.
  py::Ref keywords;
  if (file != nullptr) {
    keywords = py::check(PyDict_New());
    py::check_status(PyDict_SetItemString(keywords.get(), "file", file));
  }
  // print's result is not used. An exception from it, such as one raised by the file's write, must
  // reach the caller and not be lost.
  py::call_with(print.get(), positional.get(), keywords.get());
  return py::none();
}

py::Ref static_summary(const PyStore& self, py::Args<kStaticSummary>&) {
  // The engine does the grouping and list_of turns each row into a dict with static_row, so an
  // empty store gives an empty list.
  return py::list_of(unwrap(Summaries(self.engine()).static_summary()), static_row);
}

py::Ref forecast_summary(const PyStore& self, py::Args<kForecastSummary>&) {
  return py::list_of(unwrap(Summaries(self.engine()).forecast_summary()), forecast_row);
}

// Types without associations have no key, so callers should look up with a default. The order is
// the engine's, not the enumeration order that `overview` sorts its lines into.
py::Ref counts_by_type(const PyStore& self, py::Args<kCountsByType>&) {
  py::Ref d = py::check(PyDict_New());
  // The type name is copied into a std::string to get the null-terminated key that `set` needs.
  // The copy lives to the end of the statement, which is long enough because the dict makes its
  // own key object.
  for (const auto& [type, count] : unwrap(Summaries(self.engine()).counts_by_type()))
    set(d.get(), std::string(time_series_type::name(type)).c_str(), py::to_py(count));
  return d;
}

py::Ref num_distinct_arrays(const PyStore& self, py::Args<kDistinctArrays>&) {
  return py::to_py(unwrap(Summaries(self.engine()).num_distinct_arrays()));
}

// The last two figures count distinct arrays, so associations that share an array add only one.
// Owners are split by category, unlike in get_time_series_counts.
py::Ref time_series_counts_detailed(const PyStore& self, py::Args<kCountsDetailed>&) {
  const DetailedTimeSeriesCounts c = unwrap(Summaries(self.engine()).time_series_counts_detailed());
  return counts_dict(std::array<std::pair<const char*, int64_t>, 4>{{
      {"components_with_time_series", c.components},
      {"supplemental_attributes_with_time_series", c.supplemental_attributes},
      {"static_time_series_count", c.static_arrays},
      {"forecast_count", c.forecast_arrays},
  }});
}

// Shares the key components_with_time_series with the detailed counts, but with another meaning:
// here it covers owners of either category. If one component and one supplemental attribute each
// have a static series on the same array, this gives 2 owners and 2 static series, while the
// detailed dict gives 1, 1 and 1 static array.
py::Ref get_time_series_counts(const PyStore& self, py::Args<kCounts>&) {
  const TimeSeriesCounts c = unwrap(Summaries(self.engine()).get_time_series_counts());
  return counts_dict(std::array<std::pair<const char*, int64_t>, 3>{{
      {"components_with_time_series", c.owners},
      {"static_time_series", c.static_rows},
      {"forecasts", c.forecast_rows},
  }});
}

py::Ref is_empty(const PyStore& self, py::Args<kIsEmpty>&) {
  // Uses the bool conversion so that Python gets True or False and not an int.
  return py::to_py_bool(unwrap(Summaries(self.engine()).is_empty()));
}

py::Ref count_array_references(const PyStore& self, py::Args<kArrayReferences>& args) {
  // Malformed text is refused before the store is queried, so the 0 and 0 of an unknown hash
  // cannot be mistaken for a mistyped one of the wrong length.
  const ContentHash hash = parse_data_hash(args.get<"data_hash", std::string>());
  const ArrayReferenceCounts c = unwrap(Summaries(self.engine()).count_array_references(hash));
  return counts_dict(std::array<std::pair<const char*, int64_t>, 2>{{
      {"sts", c.single},
      {"dst", c.views},
  }});
}

py::Ref check_static_consistency(const PyStore& self, py::Args<kConsistency>& args) {
  // Converted without the argument's note, as the listing keywords are.
  std::optional<Period> resolution;
  // Converted only when given. Otherwise the optional stays empty, and static_grids checks each
  // resolution in the store, not a single one.
  if (args.given<"resolution">()) resolution = pyany_to_period(args.raw<"resolution">());
  Store& store = self.engine();
  // The check itself happens inside static_grids, which fails if two series disagree. What comes
  // back is one agreed grid per resolution, so the lambda has only to format it.
  return py::list_of(unwrap(Summaries(store).static_grids(resolution, std::nullopt)),
                     [](const StaticGrid& g) {
                       py::Ref d = py::check(PyDict_New());
                       set(d.get(), "resolution", py::to_py(g.resolution.to_iso8601()));
                       set(d.get(), "initial_timestamp", instant_text(g.initial_timestamp));
                       set(d.get(), "length", py::to_py(g.length));
                       // The start goes through instant_text and not opt_instant, since a grid has
                       // a definite first timestamp, while a summary row may have none.
                       return d;
                     });
}

}  // namespace

// None of these methods changes the store, so all are Shared and can run beside the read methods.
// That includes `show`, which calls back into Python code through print while the store is still
// held.
void add_summary_methods(StoreClass& cls) {
  using py::Access;
  cls.method<kShow, Access::Shared, &show>()
      .method<kStaticSummary, Access::Shared, &static_summary>()
      .method<kForecastSummary, Access::Shared, &forecast_summary>()
      .method<kCountsByType, Access::Shared, &counts_by_type>()
      .method<kDistinctArrays, Access::Shared, &num_distinct_arrays>()
      .method<kCountsDetailed, Access::Shared, &time_series_counts_detailed>()
      .method<kCounts, Access::Shared, &get_time_series_counts>()
      .method<kIsEmpty, Access::Shared, &is_empty>()
      .method<kArrayReferences, Access::Shared, &count_array_references>()
      .method<kConsistency, Access::Shared, &check_static_consistency>();
}

}  // namespace kestrava::pyext
