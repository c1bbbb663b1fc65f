// ForecastReader: a reader over the forecasts of one type and one resolution
// that share one window timeline. It is built once from catalog rows and then
// filled again and again through forecast_read with every forecast's
// window issued at one instant. Forecasts that read the same windows of the
// same array share one slot, so each such window is read once per fill. The
// reader owns its buffers and holds no reference to a Store.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "error.h"
#include "storage/backend.h"
#include "timestamps.h"
#include "types/element_type.h"
#include "types/hash.h"
#include "types/id.h"
#include "types/list_filter.h"
#include "types/period.h"
#include "types/time_reference.h"
#include "types/time_series.h"
#include "types/time_series_metadata.h"

namespace kestrava {

// The issue times of a reader: issue k is initial + k × interval; each
// window steps by resolution.
struct WindowTimeline {
  Instant initial;
  Period resolution;
  Period interval;
  uint64_t count = 0;
  friend bool operator==(const WindowTimeline&, const WindowTimeline&) = default;
};

// How a slot finds window k in its array.
struct WindowRead {
  // A dense forecast array: window k is position k along `axis`.
  struct Axis {
    size_t axis = 0;
    friend bool operator==(const Axis&, const Axis&) = default;
  };
  // A DeterministicSingleTimeSeries view over a SingleTimeSeries array:
  // window k is rows [k × interval_steps, k × interval_steps + horizon_steps).
  struct Strided {
    size_t interval_steps = 0;
    size_t horizon_steps = 0;
    friend bool operator==(const Strided&, const Strided&) = default;
  };
  std::variant<Axis, Strided> value;
  friend bool operator==(const WindowRead&, const WindowRead&) = default;
};

// One deduplicated window read, shared by every entry with the same array,
// read plan and element type.
struct WindowSlot {
  WindowRead read;
  // The range of windows [first, end) `block` holds, when it holds any.
  std::optional<std::pair<size_t, size_t>> cached_block;
  // The shape of one window: the array's shape without its count axis, or
  // [horizon steps, *element shape] for a view.
  std::vector<size_t> window_dims;
  // Dense arrays: the cached block of consecutive windows, the array with
  // its count axis cut to cached_block and moved first, row-major, so that
  // each window is one run of window_bytes.
  ByteBuffer block;
  // The window of the last read.
  ByteBuffer values;
  ElementType element_type = ElementType::Scalar(Dtype::F64);
  ContentHash data_hash;
  uint64_t count = 0;
  // How many consecutive windows one block read fetches (at least 1).
  size_t windows_per_block = 1;
  // Whether `values` holds the window of the last successful read.
  bool filled = false;

  // The element type's storage dtype: its own for scalars and tuples, f64
  // for the function and curve kinds.
  Dtype storage_dtype() const { return element_type.dtype(); }
  // The byte size of one window: max(1, product of window_dims) items.
  size_t window_bytes() const;
};

struct ForecastEntry {
  TimeSeriesId id;
  size_t slot = 0;
  friend bool operator==(const ForecastEntry&, const ForecastEntry&) = default;
};

struct ForecastReader {
  std::vector<WindowSlot> slots;
  std::vector<ForecastEntry> entries;
  // The forecasts' common spelling: absent when none has one, UTC when they
  // differ.
  std::optional<TimeReference> time_reference;
  WindowTimeline timeline;
  // The type the filter named; a Deterministic reader may hold views too.
  TimeSeriesType time_series_type = TimeSeriesType::Deterministic;

  // The issue time of window `index`; InvalidParameter past the count or
  // when the instant is not representable.
  Result<Instant> issue_time(uint64_t index) const;
};

class Store;

// A reader over every forecast `filter` matches: its type (Deterministic
// holding DeterministicSingleTimeSeries views too) and its resolution are
// required, and every match must share one window timeline. Entries are
// ordered by owner id, owner category, name and features; entries reading
// the same windows of the same array share a slot. Empty of values.
Result<ForecastReader> build_forecast_reader(Store& store, ListFilter filter);

// Fills every slot of `reader` with its window issued at `t`, pending
// arrays included. A failure clears `filled` on every slot; a cached block
// whose array the store no longer holds is NotFound.
Status forecast_read(const Store& store, ForecastReader& reader, Instant t);

namespace reader {

// Byte budget of one block of dense windows.
inline constexpr size_t kForecastBlockBytes = 1'048'576;

// The window timeline of a forecast row; IntegrityError "{type} missing
// {field}" for the first of initial_timestamp, resolution, interval and
// count that is absent.
Result<WindowTimeline> forecast_timeline(const TimeSeriesMetadata& row);

// Where the windows of `row` lie in its array of `shape`: the window dims
// and the read plan, after the checks that the array can serve `count`
// windows.
Result<std::pair<std::vector<size_t>, WindowRead>> entry_layout(const TimeSeriesMetadata& row,
                                                                std::span<const size_t> shape,
                                                                uint64_t count);

// The entries and slots of the rows in entry order, each row paired with its
// array's shape, checked against `timeline` and the reader's `type`.
Result<std::pair<std::vector<ForecastEntry>, std::vector<WindowSlot>>> build_forecast_entries(
    std::span<const std::pair<TimeSeriesMetadata, std::vector<size_t>>> rows,
    const WindowTimeline& timeline, TimeSeriesType type);

}  // namespace reader

}  // namespace kestrava
