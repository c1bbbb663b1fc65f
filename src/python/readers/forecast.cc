/*
 * Shows an engine forecast reader to Python: its timeline, its entries and the window bytes of the
 * last read. The methods take the wrapped reader by const reference and build new Python objects,
 * so nothing here fills or changes it. Window values are reached in two hops, from an entry index
 * to the entry and from the entry's slot number to the slot's buffer, which lets several entries
 * share one window.
 */
#include "readers/forecast.h"

#include <fmt/format.h>

#include "binding/class.h"
#include "conversions/exceptions.h"
#include "conversions/instants.h"
#include "readers/values.h"

namespace kestrava::pyext {

namespace {

constexpr py::Signature kTimeline{"timeline", "ForecastReader", py::Receiver::Self, {},
    "The window timeline as a dict: initial_timestamp (text), resolution and\n"
    "interval (ISO 8601 text), count (windows), time_series_type and\n"
    "time_reference."};
constexpr py::Signature kEntries{"entries", "ForecastReader", py::Receiver::Self, {},
    "The association id of every entry, in entry_values order."};
constexpr py::Signature kNumSlots{"num_slots", "ForecastReader", py::Receiver::Self, {},
    "How many distinct window reads serve the entries."};
constexpr py::Signature kTimestamps{"timestamps", "ForecastReader", py::Receiver::Self, {},
    "Every issue time of the timeline as a datetime, in the reader's spelling."};
constexpr py::Param kIndexParams[] = {py::arg("index")};
constexpr py::Signature kEntrySlot{"entry_slot", "ForecastReader", py::Receiver::Self, kIndexParams,
    "The slot entry `index` reads from; entries of one slot read the same\n"
    "window of the same array."};
constexpr py::Signature kEntryValues{"entry_values", "ForecastReader", py::Receiver::Self,
                                     kIndexParams,
    "The window the last Store.forecast_read gave entry `index` (an int, a\n"
    "position in entries()), as a new numpy array shaped as one window of the\n"
    "series' array: its data without the window axis ([steps, *element axes]\n"
    "for a Deterministic, with the percentile or scenario axis first for a\n"
    "Probabilistic or Scenarios).\n"
    "\n"
    "Raises:\n"
    "  InvalidParameterError: no such entry, or the reader was never filled."};

py::Ref timeline(const PyForecastReader& self, py::Args<kTimeline>&) {
  const ForecastReader& r = self.reader;
  py::Ref d = py::check(PyDict_New());
  // The text is rendered under the reader's time reference, while repr prints the same instant
  // without it, so the two can read differently.
  set_item(d.get(), "initial_timestamp",
           py::to_py(render_catalog_timestamp(r.timeline.initial, r.time_reference)));
  set_item(d.get(), "resolution", py::to_py(r.timeline.resolution.to_iso8601()));
  set_item(d.get(), "interval", py::to_py(r.timeline.interval.to_iso8601()));
  set_item(d.get(), "count", py::to_py(r.timeline.count));
  set_item(d.get(), "time_series_type", py::to_py(time_series_type::name(r.time_series_type)));
  // A reader without a time reference still gets the key, with None as its value, so callers can
  // look it up without testing for it.
  set_item(d.get(), "time_reference",
           r.time_reference ? py::to_py(r.time_reference->as_storage_string()) : py::none());
  return d;
}

py::Ref entries(const PyForecastReader& self, py::Args<kEntries>&) {
  return py::list_of(self.reader.entries,
                     [](const ForecastEntry& e) { return py::to_py(e.id.value); });
}

py::Ref num_slots(const PyForecastReader& self, py::Args<kNumSlots>&) {
  // The braces make a narrowing conversion a compile error instead of a silent cut.
  return py::to_py(uint64_t{self.reader.slots.size()});
}

py::Ref timestamps(const PyForecastReader& self, py::Args<kTimestamps>&) {
  const ForecastReader& r = self.reader;
  std::vector<Instant> instants;
  instants.reserve(r.timeline.count);
  // Each issue time comes from the engine by its index, not by adding up intervals here. A failure
  // leaves through unwrap, so no partial list is returned.
  for (uint64_t i = 0; i < r.timeline.count; ++i) instants.push_back(unwrap(r.issue_time(i)));
  return spell_instants(instants, r.time_reference);
}

// Shared bounds check of the methods that take an index. The signature is a template parameter
// because the argument type is tied to it, and entry_slot and entry_values each have their own.
// The returned reference points into the reader, so it must not outlive it.
template <const py::Signature& Sig>
const ForecastEntry& entry_at(const ForecastReader& r, const py::Args<Sig>& args) {
  const auto index = args.template get<"index", uint64_t>();
  // The index is unsigned, so one comparison covers the range: with 3 entries, 0 to 2 pass and 3
  // is refused. With no entries every index is refused.
  if (index >= r.entries.size())
    InvalidParameterError::new_err(fmt::format("entry index {} out of range", index)).raise();
  return r.entries[index];
}

py::Ref entry_slot(const PyForecastReader& self, py::Args<kEntrySlot>& args) {
  return py::to_py(uint64_t{entry_at(self.reader, args).slot});
}

// The entry's window from the last read, shaped as its slot's window dims.
py::Ref entry_values(const PyForecastReader& self, py::Args<kEntryValues>& args) {
  const ForecastEntry& entry = entry_at(self.reader, args);
  // The slot number comes from the entry and not from the caller, so entry_at has not checked it;
  // at() throws on a bad one instead of reading past the slots.
  const WindowSlot& slot = self.reader.slots.at(entry.slot);
  // The filled flag belongs to the slot, so entries that share a slot become readable together.
  return last_read_array(slot.window_dims, slot.storage_dtype(), slot.values, slot.filled);
}

py::Ref repr(const PyForecastReader& self) {
  const ForecastReader& r = self.reader;
  return py::to_py(fmt::format(
      "ForecastReader(time_series_type={}, initial_timestamp={}, resolution={}, interval={}, "
      "count={}, entries={})",
      time_series_type::name(r.time_series_type), r.timeline.initial, r.timeline.resolution,
      r.timeline.interval, r.timeline.count, r.entries.size()));
}

}  // namespace

PyTypeObject* register_forecast_reader() {
  using py::Access;
  return py::ClassBuilder<PyForecastReader>(
             "A prepared per-entry window reader over dense forecasts of one type sharing one\n"
             "window timeline, built with Store.build_forecast_reader, driven with\n"
             "Store.forecast_read and read with entry_values.")
      .method<kTimeline, Access::Shared, &timeline>()
      .method<kEntries, Access::Shared, &entries>()
      .method<kNumSlots, Access::Shared, &num_slots>()
      .method<kEntrySlot, Access::Shared, &entry_slot>()
      .method<kTimestamps, Access::Shared, &timestamps>()
      .method<kEntryValues, Access::Shared, &entry_values>()
      .repr<Access::Shared, &repr>()
      .build();
}

py::Ref wrap_forecast_reader(ForecastReader reader) {
  // Makes sure the class exists before an object of it is made; once it has been created, the call
  // just returns it.
  register_forecast_reader();
  return py::make<PyForecastReader>(std::move(reader));
}

}  // namespace kestrava::pyext
