/*
 * Shows an engine static reader to Python: the timeline its columns share, the column groups, and
 * the values of each group's last read. The describing methods build new dicts and lists from the
 * const reader, and group_values copies a group's buffer out as an array, so nothing here fills or
 * changes the reader. A group's position in the reader is the index that links its description to
 * its values.
 */
#include "readers/static.h"

#include <fmt/format.h>

#include "binding/class.h"
#include "conversions/arrays.h"
#include "conversions/exceptions.h"
#include "conversions/instants.h"
#include "readers/values.h"

namespace kestrava::pyext {

namespace {

constexpr py::Signature kGrid{"grid", "StaticReader", py::Receiver::Self, {},
    "The timeline as a dict: time_series_type, initial_timestamp (text),\n"
    "resolution (ISO 8601 text; None for timestamp and breakpoint timelines),\n"
    "length and time_reference."};
constexpr py::Signature kGroups{"groups", "StaticReader", py::Receiver::Self, {},
    "The column groups, one dict each in group_values order: dtype,\n"
    "element_type, element_shape and ids (the association ids of its columns)."};
constexpr py::Signature kTimestamps{"timestamps", "StaticReader", py::Receiver::Self, {},
    "Every instant of the timeline as a datetime, in the reader's spelling."};
constexpr py::Param kIndexParams[] = {py::arg("index")};
constexpr py::Signature kGroupValues{"group_values", "StaticReader", py::Receiver::Self,
                                     kIndexParams,
    "The values the last Store.static_read gave group `index` (an int, a\n"
    "position in groups()), as a new numpy array of shape [columns,\n"
    "*element_shape], one row per association id of the group.\n"
    "\n"
    "Raises:\n"
    "  InvalidParameterError: no such group, or the reader was never filled."};

// An empty vector gives an empty list, not None, so a group without element axes still reports a
// shape.
py::Ref sizes(const std::vector<size_t>& values) {
  return py::list_of(values, [](size_t v) { return py::to_py(uint64_t{v}); });
}

std::optional<Period> resolution_of(const Timeline& timeline) {
  // get_if yields null when the timeline holds another alternative than a grid. That becomes an
  // empty optional, which grid() turns into None and repr into the text "None".
  if (const auto* grid = std::get_if<Timeline::Grid>(&timeline.value)) return grid->resolution;
  return std::nullopt;
}

// A built reader's timeline is never empty.
Instant first_instant(const StaticReader& r) {
  const auto first = r.timeline.first();
  // An empty timeline at this point is a broken rule of the engine and not bad input, so it goes
  // to fatal and not to InvalidParameterError. The dereference below relies on that call not
  // returning.
  if (!first) fatal("a static reader was built over an empty timeline");
  return *first;
}

py::Ref grid(const PyStaticReader& self, py::BoundArgs&) {
  const StaticReader& r = self.reader;
  py::Ref d = py::check(PyDict_New());
  set_item(d.get(), "time_series_type", py::to_py(time_series_type::name(r.timeline.series_type())));
  set_item(d.get(), "initial_timestamp",
      py::to_py(render_catalog_timestamp(first_instant(r), r.time_reference)));
  const auto resolution = resolution_of(r.timeline);
  set_item(d.get(), "resolution", resolution ? py::to_py(resolution->to_iso8601()) : py::none());
  set_item(d.get(), "length", py::to_py(r.timeline.length()));
  set_item(d.get(), "time_reference",
      r.time_reference ? py::to_py(r.time_reference->as_storage_string()) : py::none());
  return d;
}

py::Ref groups(const PyStaticReader& self, py::BoundArgs&) {
  // The order of ids matters to callers: the id at position 2 owns row 2 of the array that
  // group_values returns for this group.
  return py::list_of(self.reader.groups, [](const StaticGroup& g) {
    py::Ref d = py::check(PyDict_New());
    set_item(d.get(), "dtype", py::to_py(dtype::name(g.storage_dtype())));
    set_item(d.get(), "element_type", py::to_py(g.element_type.to_string()));
    set_item(d.get(), "element_shape", sizes(g.element_shape));
    set_item(d.get(), "ids",
        py::list_of(g.ids, [](const TimeSeriesId& id) { return py::to_py(id.value); }));
    return d;
  });
}

py::Ref timestamps(const PyStaticReader& self, py::BoundArgs&) {
  const StaticReader& r = self.reader;
  std::vector<Instant> instants;
  instants.reserve(r.timeline.length());
  // Instants are asked for by position, which works alike for grids and for explicit timestamp
  // vectors. If one fails, unwrap raises and the list built so far is dropped.
  for (uint64_t i = 0; i < r.timeline.length(); ++i)
    instants.push_back(unwrap(r.timestamp_at(i)));
  return spell_instants(instants, r.time_reference);
}

// The group's last read as [columns, *element_shape]; a group without a
// completed read has no bytes, which the length check refuses (naming 0
// bytes) unless the shape holds no elements at all.
py::Ref group_values(const PyStaticReader& self, py::BoundArgs& args) {
  // The argument is fetched by position, so 0 must stay in step with the order of kIndexParams.
  const uint64_t index = args.get<uint64_t>(0);
  const auto& groups = self.reader.groups;
  // With 2 groups, 0 and 1 pass and 2 is refused; a reader without groups refuses every index. The
  // check must come before the group is referenced below.
  if (index >= groups.size())
    InvalidParameterError::new_err(fmt::format("group index {} out of range", index)).raise();
  const StaticGroup& g = groups[index];
  // The braces make a vector with one element, the column count; parentheses would make that many
  // zeros. Five ids with element shape [2, 3] give [5, 2, 3], and with an empty element shape [5].
  std::vector<size_t> shape{g.ids.size()};
  shape.insert(shape.end(), g.element_shape.begin(), g.element_shape.end());
  return last_read_array(std::move(shape), g.storage_dtype(), g.values, g.filled);
}

py::Ref repr(const PyStaticReader& self) {
  const StaticReader& r = self.reader;
  // Kept as an optional because an explicit timeline has no step to print; the format call below
  // picks the text.
  const auto resolution = resolution_of(r.timeline);
  return py::to_py(fmt::format(
      "StaticReader({}, initial_timestamp={}, resolution={}, length={}, groups={}, columns={})",
      time_series_type::name(r.timeline.series_type()), first_instant(r),
      resolution ? resolution->to_iso8601() : std::string("None"), r.timeline.length(),
      r.groups.size(), r.column_count()));
}

}  // namespace

PyTypeObject* register_static_reader() {
  using py::Access;
  return py::ClassBuilder<PyStaticReader>(
             "A prepared columnar reader over the static series sharing one timeline (a grid\n"
             "of one resolution for SingleTimeSeries, or one explicit timestamp vector for\n"
             "NonSequentialTimeSeries), built with Store.build_static_reader, driven with\n"
             "Store.static_read and read with group_values.")
      .method<kGrid, Access::Shared, &grid>()
      .method<kGroups, Access::Shared, &groups>()
      .method<kTimestamps, Access::Shared, &timestamps>()
      .method<kGroupValues, Access::Shared, &group_values>()
      .repr<Access::Shared, &repr>()
      .build();
}

py::Ref wrap_static_reader(StaticReader reader) {
  // The class has to exist before an object of it can be made. Repeated calls are harmless, since
  // the class is created once per process.
  register_static_reader();
  return py::make<PyStaticReader>(std::move(reader));
}

}  // namespace kestrava::pyext
