// StaticReader: a columnar reader over many static series that share one
// timeline (a regular grid, one timestamp vector, or the union of their
// breakpoints). It is built once from catalog rows, its columns grouped by
// element type and element shape so that one backend call per group serves
// one instant, and then filled again and again through static_read. The
// reader owns its timeline and buffers and holds no reference to a Store; the
// functions at the end build and fill it over one.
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
#include "types/hash.h"
#include "storage/backend.h"
#include "store/read_window.h"
#include "timestamps.h"
#include "types/element_type.h"
#include "types/id.h"
#include "types/list_filter.h"
#include "types/period.h"
#include "types/time_reference.h"
#include "types/time_series.h"
#include "types/time_series_metadata.h"

namespace kestrava {

// The instants a reader sweeps.
struct Timeline {
  // Instant k is initial + k × resolution.
  struct Grid {
    Instant initial;
    Period resolution;
    uint64_t length = 0;
    friend bool operator==(const Grid&, const Grid&) = default;
  };
  // One strictly increasing vector shared by every column.
  struct Timestamps {
    std::vector<Instant> instants;
    friend bool operator==(const Timestamps&, const Timestamps&) = default;
  };
  // The distinct breakpoint vectors the columns reference, and their sorted,
  // duplicate-free union, which is the sweep.
  struct Breakpoints {
    std::vector<std::vector<Instant>> vectors;
    std::vector<Instant> merged;
    friend bool operator==(const Breakpoints&, const Breakpoints&) = default;
  };
  using Value = std::variant<Grid, Timestamps, Breakpoints>;

  Value value;

  // The number of steps: grid length, vector length or union length.
  uint64_t length() const;
  // The series type a timeline of this kind holds.
  TimeSeriesType series_type() const;
  // The first instant; nothing for an empty timeline (which no built reader
  // has).
  std::optional<Instant> first() const;

  friend bool operator==(const Timeline&, const Timeline&) = default;
};

// The columns of one element type and element shape.
struct StaticGroup {
  // The per-step element dims of the catalog rows; empty for scalars.
  std::vector<size_t> element_shape;
  std::vector<TimeSeriesId> ids;
  // The array of each column, parallel to ids.
  std::vector<ContentHash> data_hashes;
  // Breakpoint timelines: per column, its vector's position in
  // Timeline::Breakpoints::vectors; empty otherwise.
  std::vector<size_t> vector_indices;
  // Window readers: per column, the step of the window start inside the
  // column's own series; empty when every offset is 0.
  std::vector<size_t> offsets;
  // Scratch for the per-column rows of the current read; empty when every
  // column reads the same row.
  std::vector<size_t> rows;
  // The columns' arrays as one read, made at the first read and kept: the
  // backend keeps their placements in it from one read to the next.
  std::optional<PreparedRead> prepared;
  // After a read, every column's value at the read instant, column after
  // column, one time step of little-endian bytes each.
  ByteBuffer values;
  ElementType element_type = ElementType::Scalar(Dtype::F64);
  // Whether `values` holds the result of the last successful read.
  bool filled = false;

  // The dtype of the group's arrays: the element type's own for scalars and
  // tuples, f64 for the function and curve kinds.
  Dtype storage_dtype() const { return element_type.dtype(); }
  // The bytes of one column's time step: max(1, product of element_shape)
  // items of the storage dtype.
  size_t row_bytes() const;
};

struct StaticReader {
  std::vector<StaticGroup> groups;
  // Breakpoint timelines: per vector, the position of its last breakpoint at
  // or before the read instant; rebuilt by every read.
  std::vector<size_t> cursors;
  // The one spelling of the timeline: the columns' common reference, absent
  // when none has one, UTC when they differ.
  std::optional<TimeReference> time_reference;
  Timeline timeline;

  // The instant at `index` of the timeline; InvalidParameter past its end
  // or when a grid step is not representable.
  Result<Instant> timestamp_at(uint64_t index) const;
  // The number of columns over all groups.
  size_t column_count() const;
};

// What the number paired with each matched row means when groups are built.
enum class PairKind : uint8_t {
  // Always 0.
  Plain,
  // The position of the row's breakpoint vector.
  VectorIndex,
  // The window start's step offset inside the row's series.
  StepOffset,
};

class Store;

// A reader over every static series `filter` matches (SingleTimeSeries when
// it names no type), over the grid they share, their one timestamp vector or
// the union of their breakpoints; a window with a start sweeps a grid from
// there instead, each column at its own offset. The reader is empty of
// values. Consumes the filter.
Result<StaticReader> build_static_reader_over(Store& store, ListFilter filter,
                                              const ReadWindow& window);

// Fills every group of `reader` with its columns' values at `t`, pending
// arrays included. A failure clears `filled` on every group.
Status static_read(const Store& store, StaticReader& reader, Instant t);

namespace reader {

// The grid of a SingleTimeSeries row: (resolution, initial timestamp,
// length). InvalidParameter for another type; IntegrityError "SingleTimeSeries
// missing {}" for the first absent column.
using Grid = Timeline::Grid;
Result<Grid> grid_of(const TimeSeriesMetadata& row);

// "(initial, resolution, length)" with the initial instant as RFC 3339 text
// with whole seconds and "Z".
std::string describe_grid(const Grid& grid);

// The instant's RFC 3339 text with whole seconds and "Z", as the build
// messages write instants.
std::string build_text(Instant t);

// The index of `t` on the grid initial + k × period of `length` steps:
// refused off a single-point grid, before or off the grid's steps, and at or
// past its extent. `label` names the grid in the messages.
Result<uint64_t> index_on_grid(Instant initial, const Period& period, uint64_t length, Instant t,
                               std::string_view label);

// The grid every row shares; refused when there are no rows or a row's grid
// differs from the first row's, naming that row and both grids.
Result<Timeline> regular_timeline(std::span<const TimeSeriesMetadata> rows);

// The grid of a window from `start` over rows of `resolution`, with each row
// paired with the start's step offset inside it. `len` sets the window's
// extent; without it the window runs to the earliest end among the rows.
Result<std::pair<Timeline, std::vector<std::pair<TimeSeriesMetadata, size_t>>>> window_timeline(
    std::vector<TimeSeriesMetadata> rows, const Period& resolution, Instant start, bool zoneless,
    std::optional<uint64_t> len);

// build_groups_inner with every row paired with 0.
Result<StaticReader> build_groups(Timeline timeline, std::vector<TimeSeriesMetadata> rows);

// Checks every row against the timeline (or the window), fixes the reader's
// spelling, sorts and groups the rows by element type and shape and sizes
// every buffer; the reader, empty of values.
Result<StaticReader> build_groups_inner(Timeline timeline,
                                        std::vector<std::pair<TimeSeriesMetadata, size_t>> rows,
                                        PairKind kind);

// The one spelling of the rows' instants, for a reader named `reader_name`:
// their common time reference, absent when none has one, UTC when they
// differ. InvalidParameter naming the first zoneless row and the first row
// recording instants when both kinds are there. `rows` is not empty.
Result<std::optional<TimeReference>> common_reference(
    std::span<const TimeSeriesMetadata* const> rows, std::string_view reader_name);

// Orders rows into their column order: element type (variant order, scalars
// by dtype code, tuples by arity then dtype code), element shape, owner id,
// owner category, name, features. True when a goes before b.
bool column_before(const TimeSeriesMetadata& a, const TimeSeriesMetadata& b);
// The order of series within one column group, and of forecast reader
// entries: owner id, owner category, name, features. True when a goes first.
bool owner_before(const TimeSeriesMetadata& a, const TimeSeriesMetadata& b);

}  // namespace reader

namespace store {

// The sorted union of the vectors, each instant once.
std::vector<Instant> merge_breakpoints(std::span<const std::vector<Instant>> vectors);

}  // namespace store

}  // namespace kestrava
