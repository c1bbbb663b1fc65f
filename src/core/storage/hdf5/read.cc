// The read half of Hdf5Backend: whole arrays, slices, batches of arrays, one
// row of many arrays, forecast window blocks, shapes and time axes. Reads
// never change the file; the only state they leave behind is dataset handles
// in the cache.
#include <algorithm>
#include <cstring>
#include <map>
#include <set>
#include <unordered_map>
#include <utility>

#include "log/log.h"
#include "storage/check_dtype.h"
#include "storage/hdf5/backend.h"
#include "storage/hdf5/dataset_check.h"
#include "storage/hdf5/direct_chunks.h"
#include "storage/hdf5/file.h"
#include "storage/hdf5/format.h"
#include "storage/hdf5/ranges.h"
#include "storage/hdf5/selection.h"
#include "storage/hdf5/typed_io.h"
#include "storage/slice.h"
#include "text.h"

namespace kestrava {
namespace {

using hdf5::DatasetState;
using hdf5::FileState;
using hdf5::Location;
using hdf5::PointReadPlan;
using hdf5::Range;

constexpr auto kInfo = log::Level::Info;

// The bytes one column holds at one row. An element axis of length 0 makes
// it 0: such a column holds nothing, and cutting it must take nothing.
Result<size_t> element_width(const DatasetState& state) {
  size_t w = dtype::item_size(state.dtype);
  for (size_t d : state.element_shape)
    if (__builtin_mul_overflow(w, d, &w))
      return integrity("an element of shape {} does not fit in memory",
                       text::list(state.element_shape));
  return w;
}

// The array `shape`/`dtype` over `bytes`; a disagreement is stored data that
// contradicts its own bookkeeping.
Result<TypedArray> make_array(std::vector<size_t> shape, std::vector<uint8_t> bytes, Dtype dtype) {
  return as_integrity_error(TypedArray::make(std::move(shape), std::move(bytes), dtype));
}

// The slice message of the range index..index+1, exact even for the largest
// index, whose end passes 64 bits.
std::unexpected<TimeSeriesError> row_out_of_bounds(size_t index, size_t len) {
  return invalid("slice {}..{} out of bounds for length {}", index,
                 static_cast<unsigned __int128>(index) + 1, len);
}

// Where one requested hash lives, found before any data is read.
struct Placement {
  const ContentHash* hash;
  const Location* location;
  // The packed dataset's bookkeeping; null for a standalone array.
  const DatasetState* state = nullptr;
};

// Looks `hash` up: NotFound when absent; for a packed array its dataset's
// bookkeeping must exist and hold `dtype`. A standalone array's dtype is
// checked when it is read.
Result<Placement> place(const FileState& inner, const ContentHash& hash, Dtype dtype) {
  auto it = inner.index.find(hash);
  if (it == inner.index.end()) return fail(TimeSeriesError::not_found());
  Placement p{&hash, &it->second};
  if (it->second.is_packed()) {
    KESTRAVA_TRY(p.state, inner.dataset_state(it->second.name));
    KESTRAVA_TRY_VOID(storage::check_dtype(hash, p.state->dtype, dtype));
  }
  return p;
}

// The logical shape of a stored array; a packed one's comes from the
// bookkeeping without touching the file.
Result<std::vector<size_t>> array_shape_locked(FileState& inner, const ContentHash& hash) {
  auto it = inner.index.find(hash);
  if (it == inner.index.end()) return fail(TimeSeriesError::not_found());
  const Location& loc = it->second;
  if (loc.is_packed()) {
    KESTRAVA_TRY(const DatasetState* state, inner.dataset_state(loc.name));
    return hdf5::logical_shape(state->length, state->element_shape);
  }
  KESTRAVA_TRY(auto ds, inner.dataset(loc.name));
  return hdf5::dims(*ds);
}

// The one read of a single array: the whole of it, or rows `rows` of axis 0.
Result<TypedArray> read_locked(FileState& inner, const ContentHash& hash, Dtype dtype,
                               std::optional<Range> rows) {
  KESTRAVA_SPAN(span, kInfo, log::target::kHdf5, "read_locked",
                {"dtype", dtype::debug_name(dtype)});
  KESTRAVA_TRY(Placement p, place(inner, hash, dtype));
  const Location& loc = *p.location;
  if (!loc.is_packed()) {
    KESTRAVA_TRY(auto ds, inner.dataset(loc.name));
    KESTRAVA_TRY_VOID(hdf5::check_standalone_dtype(*ds, hash, dtype));
    KESTRAVA_TRY(std::vector<size_t> dims, hdf5::dims(*ds));
    if (!rows) {
      KESTRAVA_TRY(auto bytes, hdf5::read_all(*ds, dtype));
      return make_array(std::move(dims), std::move(bytes), dtype);
    }
    KESTRAVA_TRY_VOID(storage::check_slice(rows->start, rows->end, dims.empty() ? 0 : dims[0]));
    // A zero-dimensional array has no axis to slice: refused as the memory
    // backend refuses it, so both backends answer alike.
    if (dims.empty()) return fail(storage::check_window(dims, 0, 0, 0).error());
    const std::span<const size_t> rest(dims.begin() + 1, dims.end());
    KESTRAVA_TRY(auto bytes, hdf5::read_sel(*ds, dtype, hdf5::standalone_ranges(*rows, rest)));
    return make_array(hdf5::logical_shape(rows->extent(), rest), std::move(bytes), dtype);
  }
  const DatasetState& state = *p.state;
  const Range r = rows.value_or(Range{0, state.length});
  KESTRAVA_TRY_VOID(storage::check_slice(r.start, r.end, state.length));
  KESTRAVA_TRY(auto ds, inner.dataset(loc.name));
  KESTRAVA_TRY(auto bytes, hdf5::read_sel(*ds, state.dtype,
                                          hdf5::packed_ranges(r, loc.column, state.element_shape)));
  return make_array(hdf5::logical_shape(r.extent(), state.element_shape), std::move(bytes),
                    state.dtype);
}

// The columns of one packed dataset that a read_arrays call asked for, and
// how many of the asked arrays each column still has to give: the last one
// takes the column's bytes, the others a copy.
struct DatasetRead {
  const DatasetState* state = nullptr;
  std::map<size_t, std::vector<uint8_t>> columns;
  std::map<size_t, size_t> uses;
};

Result<std::vector<TypedArray>> read_arrays_locked(FileState& inner,
                                                   std::span<const ContentHash> hashes,
                                                   std::span<const Dtype> dtypes) {
  KESTRAVA_TRY_VOID(storage::check_read_arrays_lengths(hashes.size(), dtypes.size()));
  std::vector<Placement> placed;
  placed.reserve(hashes.size());
  for (size_t i = 0; i < hashes.size(); ++i) {
    KESTRAVA_TRY(Placement p, place(inner, hashes[i], dtypes[i]));
    placed.push_back(p);
  }
  std::map<std::string_view, DatasetRead> reads;
  for (const Placement& p : placed)
    if (p.state) ++reads[p.location->name].uses[p.location->column];

  for (auto& [name, read] : reads) {
    KESTRAVA_TRY(const DatasetState* state, inner.dataset_state(name));
    KESTRAVA_TRY(size_t width, element_width(*state));
    KESTRAVA_TRY(auto ds, inner.dataset(name));
    read.state = state;
    std::set<size_t> columns;
    for (const auto& [column, uses] : read.uses) columns.insert(column);
    KESTRAVA_TRY_VOID(hdf5::read_columns(*ds, state->dtype, state->element_shape, state->length,
                                         state->columns.size(), width, columns, read.columns));
  }

  std::vector<TypedArray> out;
  out.reserve(hashes.size());
  for (size_t i = 0; i < placed.size(); ++i) {
    const Placement& p = placed[i];
    if (!p.state) {
      KESTRAVA_TRY(auto array, read_locked(inner, hashes[i], dtypes[i], std::nullopt));
      out.push_back(std::move(array));
      continue;
    }
    auto read = reads.find(p.location->name);
    if (read == reads.end()) fatal("dataset read above");
    auto column = read->second.columns.find(p.location->column);
    if (column == read->second.columns.end()) fatal("column read above");
    size_t& uses = read->second.uses[p.location->column];
    std::vector<uint8_t> bytes = --uses == 0 ? std::move(column->second) : column->second;
    const DatasetState& state = *read->second.state;
    KESTRAVA_TRY(auto array, make_array(hdf5::logical_shape(state.length, state.element_shape),
                                        std::move(bytes), state.dtype));
    out.push_back(std::move(array));
  }
  return out;
}

// The rows of packed dataset `dataset` (of `state`, columns of `width`
// bytes) straight from its chunks, when they can be read so.
std::optional<hdf5::RowChunks> direct_rows(const hdf5::Dataset& dataset, const DatasetState& state,
                                           size_t width) {
  uint64_t row_bytes = 0;
  if (__builtin_mul_overflow(uint64_t{state.columns.size()}, uint64_t{width}, &row_bytes))
    return std::nullopt;
  std::vector<uint64_t> tail{state.columns.size()};
  tail.insert(tail.end(), state.element_shape.begin(), state.element_shape.end());
  return hdf5::RowChunks::open(dataset, state.dtype, tail, row_bytes);
}

// The placements of `hashes` read as `dtype` at the index's generation.
// Every hash is placed (NotFound) and every packed dataset's dtype checked
// before anything is read.
Status make_plan(FileState& inner, std::span<const ContentHash> hashes, Dtype dtype,
                 PointReadPlan& plan) {
  plan.dataset_of.resize(hashes.size(), SIZE_MAX);
  plan.column.resize(hashes.size(), 0);
  std::unordered_map<std::string_view, size_t> position;
  size_t last = SIZE_MAX;
  for (size_t i = 0; i < hashes.size(); ++i) {
    auto it = inner.index.find(hashes[i]);
    if (it == inner.index.end()) return fail(TimeSeriesError::not_found());
    const Location& loc = it->second;
    if (!loc.is_packed()) {
      plan.standalone.push_back(i);
      continue;
    }
    size_t d = last;
    if (d == SIZE_MAX || plan.datasets[d] != loc.name) {
      auto [at, added] = position.try_emplace(loc.name, plan.datasets.size());
      d = at->second;
      if (added) {
        KESTRAVA_TRY(const DatasetState* state, inner.dataset_state(loc.name));
        KESTRAVA_TRY_VOID(storage::check_dtype(hashes[i], state->dtype, dtype));
        KESTRAVA_TRY(const size_t width, element_width(*state));
        KESTRAVA_TRY(auto handle, inner.dataset(loc.name));
        plan.widths.push_back(width);
        plan.datasets.push_back(loc.name);
        plan.rows.push_back(direct_rows(*handle, *state, width));
        plan.handles.push_back(std::move(handle));
        plan.top.push_back(0);
      }
    }
    plan.dataset_of[i] = d;
    plan.column[i] = loc.column;
    if (__builtin_add_overflow(plan.packed_bytes, plan.widths[d], &plan.packed_bytes))
      return integrity("a point read of {} arrays does not fit in memory", hashes.size());
    plan.top[d] = std::max(plan.top[d], loc.column);
    last = d;
  }
  for (size_t i = 0; i < hashes.size();) {
    const size_t d = plan.dataset_of[i];
    size_t run = 1;
    if (d != SIZE_MAX)
      while (i + run < hashes.size() && plan.dataset_of[i + run] == d &&
             plan.column[i + run] == plan.column[i] + run)
        ++run;
    plan.runs.push_back(run);
    PointReadPlan::RunCopy copy{d, 0, 0};
    if (d != SIZE_MAX &&
        (__builtin_mul_overflow(plan.column[i], plan.widths[d], &copy.from) ||
         __builtin_mul_overflow(run, plan.widths[d], &copy.bytes)))
      return integrity("a point read of {} arrays does not fit in memory", hashes.size());
    plan.copies.push_back(copy);
    i += run;
  }
  plan.dtype = dtype;
  plan.generation = inner.index.generation();
  plan.owner = &inner;
  plan.valid = true;
  ++inner.point_plans_made;
  return {};
}

// The plan of an unprepared read: the previous call's when it was made for
// the same list, dtype and index generation, else a new one. A failure keeps
// no plan.
Result<PointReadPlan*> point_plan(FileState& inner, std::span<const ContentHash> hashes,
                                  Dtype dtype) {
  static_assert(sizeof(ContentHash) == 32);
  PointReadPlan& cached = inner.point_plan;
  if (cached.valid && cached.generation == inner.index.generation() && cached.dtype == dtype &&
      cached.hashes.size() == hashes.size() &&
      (hashes.empty() ||
       std::memcmp(cached.hashes.data(), hashes.data(), hashes.size() * sizeof(ContentHash)) == 0))
    return &cached;
  PointReadPlan plan;
  KESTRAVA_TRY_VOID(make_plan(inner, hashes, dtype, plan));
  plan.hashes.assign(hashes.begin(), hashes.end());
  cached = std::move(plan);
  return &cached;
}

// The plan `read` keeps while it was made from this state's index at its
// present generation, else a new one put in its place. The list stays with
// `read`, so the plan holds no copy of it. A failure keeps the old state,
// which the next read finds out of date again.
Result<PointReadPlan*> prepared_plan(FileState& inner, PreparedRead& read) {
  auto* kept = dynamic_cast<PointReadPlan*>(read.state.get());
  if (kept && kept->valid && kept->owner == &inner &&
      kept->generation == inner.index.generation() && kept->dtype == read.dtype())
    return kept;
  auto plan = std::make_shared<PointReadPlan>();
  KESTRAVA_TRY_VOID(make_plan(inner, read.hashes(), read.dtype(), *plan));
  inner.prepared_plans.keep(plan);
  read.state = plan;
  return plan.get();
}

// One read of a packed dataset at one row, from column 0 through the highest
// column asked there: `row_bytes` views the row where it was read straight
// from its chunk, else `bytes`, the columns read through the library.
struct RowRead {
  size_t dataset = 0;
  size_t row = 0;
  size_t top = 0;
  size_t width = 0;
  std::vector<uint8_t> bytes;
  std::span<const uint8_t> row_bytes;
};

struct RowKeyHash {
  size_t operator()(const std::pair<size_t, size_t>& k) const noexcept {
    return k.first * 0x9E3779B97F4A7C15ull ^ k.second;
  }
};

// The point reads: replaces `out` with row `row_of(i)` of the i-th array. With
// one row for every column (`same_row`) each packed dataset is read once;
// otherwise once per dataset and distinct row. A failure leaves `out` empty.
// `planned` is the hashes' plan, or the error of making it.
template <class RowOf>
Status read_rows_into(FileState& inner, const Result<PointReadPlan*>& planned,
                      std::span<const ContentHash> hashes, Dtype dtype, RowOf row_of,
                      bool same_row, ByteBuffer& out);

template <class RowOf>
Status read_rows_locked(FileState& inner, const Result<PointReadPlan*>& planned,
                        std::span<const ContentHash> hashes, Dtype dtype, RowOf row_of,
                        bool same_row, ByteBuffer& out) {
  auto done = read_rows_into(inner, planned, hashes, dtype, row_of, same_row, out);
  if (!done) out.clear();
  return done;
}

// read_rows_locked, leaving `out` as it goes on a failure.
template <class RowOf>
Status read_rows_into(FileState& inner, const Result<PointReadPlan*>& planned,
                      std::span<const ContentHash> hashes, Dtype dtype, RowOf row_of,
                      bool same_row, ByteBuffer& out) {
  if (!planned) return fail(planned.error());
  PointReadPlan* plan = *planned;

  std::vector<RowRead> reads;
  // Per column, its read; with one row for all, the dataset's position is it.
  std::vector<size_t> read_of;
  if (same_row) {
    const size_t row = hashes.empty() ? 0 : row_of(0);
    reads.resize(plan->datasets.size());
    for (size_t d = 0; d < reads.size(); ++d) reads[d] = RowRead{d, row, plan->top[d], 0, {}, {}};
  } else {
    read_of.resize(hashes.size(), SIZE_MAX);
    std::unordered_map<std::pair<size_t, size_t>, size_t, RowKeyHash> keyed;
    size_t last = SIZE_MAX;
    for (size_t i = 0; i < hashes.size(); ++i) {
      const size_t d = plan->dataset_of[i];
      if (d == SIZE_MAX) continue;
      const size_t row = row_of(i);
      size_t r = last;
      if (r == SIZE_MAX || reads[r].dataset != d || reads[r].row != row) {
        auto [at, added] = keyed.try_emplace({d, row}, reads.size());
        r = at->second;
        if (added) reads.push_back(RowRead{d, row, 0, 0, {}, {}});
      }
      reads[r].top = std::max(reads[r].top, plan->column[i]);
      read_of[i] = r;
      last = r;
    }
  }

  for (RowRead& read : reads) {
    const std::string& name = plan->datasets[read.dataset];
    KESTRAVA_TRY(const DatasetState* state, inner.dataset_state(name));
    if (read.row >= state->length)
      return invalid("index {} out of bounds for dataset {} length {}", read.row, name,
                     state->length);
    KESTRAVA_TRY(read.width, element_width(*state));
    // Rows of one dataset go straight from its chunks while they are
    // stored; an unwritten chunk reads as the library fills it in.
    // With one row for every column a dataset has one read, so its row is
    // viewed where it was decoded; otherwise another row of the same
    // dataset may replace the kept chunk, so the row is copied, and a
    // dataset of several rows a chunk reads through the library, whose
    // cache keeps more than one chunk.
    std::optional<hdf5::RowChunks>& direct = plan->rows[read.dataset];
    if (direct && (same_row || direct->chunk_rows() == 1)) {
      KESTRAVA_TRY(auto row, direct->row(read.row));
      if (row && same_row) {
        read.row_bytes = *row;
        continue;
      }
      if (row) {
        const size_t used = std::min<size_t>(row->size(), (read.top + 1) * read.width);
        read.bytes.assign(row->begin(), row->begin() + used);
        read.row_bytes = read.bytes;
        continue;
      }
    }
    auto ranges = hdf5::packed_ranges({read.row, read.row + 1}, 0, state->element_shape);
    ranges[1] = Range{0, uint64_t{read.top} + 1};
    KESTRAVA_TRY(read.bytes, hdf5::read_sel(*plan->handles[read.dataset], state->dtype, ranges));
    read.row_bytes = read.bytes;
  }

  // Every column a read serves lies at or below its top one, in columns of
  // the width the plan cut its copies by.
  for (const RowRead& r : reads) {
    if ((static_cast<unsigned __int128>(r.top) + 1) * r.width > r.row_bytes.size())
      return integrity("column {} out of row bounds for dataset {}", r.top,
                       plan->datasets[r.dataset]);
    if (r.width != plan->widths[r.dataset])
      return integrity("dataset {} changed its element width from {} to {} bytes",
                       plan->datasets[r.dataset], plan->widths[r.dataset], r.width);
  }
  // The standalone rows are read first, so the bytes of the whole answer
  // are known and `out` is sized once; then every run goes in by one copy.
  std::vector<TypedArray> standalone_rows;
  size_t total = plan->packed_bytes;
  for (const size_t i : plan->standalone) {
    const size_t row = row_of(i);
    if (row == SIZE_MAX) {
      // row + 1 does not exist, and no array is that long.
      KESTRAVA_TRY(auto shape, array_shape_locked(inner, hashes[i]));
      return row_out_of_bounds(row, shape.empty() ? 0 : shape[0]);
    }
    KESTRAVA_TRY(auto array, read_locked(inner, hashes[i], dtype, Range{row, row + 1}));
    total += array.bytes().size();
    standalone_rows.push_back(std::move(array));
  }
  // A sweep asks for the same bytes every time: `out` keeps its size from
  // the last read, and only a new size clears or fills anything.
  out.resize(total);
  uint8_t* to = out.data();
  size_t next_standalone = 0;
  if (same_row) {
    // One copy per run; a run of one scalar of 8 bytes, common where a
    // repeated array breaks the runs, is a single word.
    for (const PointReadPlan::RunCopy& copy : plan->copies) {
      std::span<const uint8_t> from;
      if (copy.dataset == SIZE_MAX) {
        from = standalone_rows[next_standalone++].bytes();
      } else {
        from = reads[copy.dataset].row_bytes.subspan(copy.from, copy.bytes);
      }
      if (from.size() == sizeof(uint64_t)) {
        std::memcpy(to, from.data(), sizeof(uint64_t));
      } else if (!from.empty()) {
        std::memcpy(to, from.data(), from.size());
      }
      to += from.size();
    }
    return {};
  }
  size_t i = 0;
  for (const size_t length : plan->runs) {
    const size_t stop = i + length;
    while (i < stop) {
      const size_t d = plan->dataset_of[i];
      if (d == SIZE_MAX) {
        const auto& bytes = standalone_rows[next_standalone++].bytes();
        if (!bytes.empty()) std::memcpy(to, bytes.data(), bytes.size());
        to += bytes.size();
        ++i;
        continue;
      }
      // A run of the plan goes out in one copy per read its columns' rows
      // lie in.
      const size_t read = read_of[i];
      size_t run = 1;
      while (i + run < stop && read_of[i + run] == read) ++run;
      const RowRead& r = reads[read];
      if (r.width != 0)
        std::memcpy(to, r.row_bytes.data() + plan->column[i] * r.width, run * r.width);
      to += run * r.width;
      i += run;
    }
  }
  return {};
}

Status read_window_block_locked(FileState& inner, const ContentHash& hash, Dtype dtype,
                                size_t count_axis, size_t window_start, size_t count,
                                ByteBuffer& out) {
  KESTRAVA_TRY(Placement p, place(inner, hash, dtype));
  const Location& loc = *p.location;
  KESTRAVA_TRY(auto ds, inner.dataset(loc.name));
  std::vector<size_t> shape;
  std::vector<Range> ranges;
  Dtype read_as = dtype;
  if (!loc.is_packed()) {
    KESTRAVA_TRY_VOID(hdf5::check_standalone_dtype(*ds, hash, dtype));
    KESTRAVA_TRY(shape, hdf5::dims(*ds));
    KESTRAVA_TRY_VOID(storage::check_window(shape, count_axis, window_start, count));
    ranges = hdf5::window_ranges(shape, count_axis, window_start, count);
    // A block of a forecast is laid out a chunk of windows at a time: a
    // block that is one whole chunk goes straight from the file.
    KESTRAVA_TRY(const bool whole, hdf5::read_whole_chunk(*ds, dtype, ranges, out));
    if (whole) return {};
  } else {
    const DatasetState& state = *p.state;
    shape = hdf5::logical_shape(state.length, state.element_shape);
    KESTRAVA_TRY_VOID(storage::check_window(shape, count_axis, window_start, count));
    // The logical axes of a column, with the column axis put in after the
    // first.
    auto logical = hdf5::window_ranges(shape, count_axis, window_start, count);
    ranges = hdf5::packed_ranges(logical[0], loc.column, state.element_shape);
    std::copy(logical.begin() + 1, logical.end(), ranges.begin() + 2);
    read_as = state.dtype;
  }
  // The caller's buffer is left alone until every check has passed.
  out.clear();
  KESTRAVA_TRY(auto bytes, hdf5::read_sel(*ds, read_as, ranges));
  out.insert(out.end(), bytes.begin(), bytes.end());
  return {};
}

}  // namespace

Result<TypedArray> Hdf5Backend::get_array(const ContentHash& hash, Dtype dtype) const {
  KESTRAVA_SPAN(span, kInfo, log::target::kHdf5, "get_array", {"dtype", dtype::debug_name(dtype)});
  auto inner = lock();
  return read_locked(*inner, hash, dtype, std::nullopt);
}

Result<TypedArray> Hdf5Backend::get_slice(const ContentHash& hash, Dtype dtype, size_t start,
                                          size_t end) const {
  KESTRAVA_SPAN(span, kInfo, log::target::kHdf5, "get_slice", {"dtype", dtype::debug_name(dtype)},
                {"range", fmt::format("{}..{}", start, end)}, {"start", start}, {"end", end});
  auto inner = lock();
  return read_locked(*inner, hash, dtype, Range{start, end});
}

Result<std::vector<TypedArray>> Hdf5Backend::read_arrays(std::span<const ContentHash> hashes,
                                                         std::span<const Dtype> dtypes) const {
  KESTRAVA_SPAN(span, kInfo, log::target::kHdf5, "read_arrays",
                {"dtypes", [&] {
                   std::vector<std::string_view> names;
                   for (Dtype d : dtypes) names.push_back(dtype::debug_name(d));
                   return fmt::format("[{}]", fmt::join(names, ", "));
                 }()},
                {"n", hashes.size()});
  auto inner = lock();
  return read_arrays_locked(*inner, hashes, dtypes);
}

Status Hdf5Backend::read_index_into(std::span<const ContentHash> hashes, Dtype dtype,
                                    size_t index, ByteBuffer& out) const {
  KESTRAVA_SPAN(span, kInfo, log::target::kHdf5, "read_index_into",
                {"dtype", dtype::debug_name(dtype)}, {"n", hashes.size()});
  auto inner = lock();
  return read_rows_locked(*inner, point_plan(*inner, hashes, dtype), hashes, dtype,
                          [index](size_t) { return index; }, true, out);
}

Status Hdf5Backend::read_indices_into(std::span<const ContentHash> hashes, Dtype dtype,
                                      std::span<const size_t> indices, ByteBuffer& out) const {
  KESTRAVA_TRY_VOID(storage::check_read_indices_lengths(hashes.size(), indices.size()));
  auto inner = lock();
  return read_rows_locked(*inner, point_plan(*inner, hashes, dtype), hashes, dtype,
                          [indices](size_t i) { return indices[i]; }, false, out);
}

Status Hdf5Backend::read_prepared_into(PreparedRead& read, size_t index,
                                       std::span<const size_t> indices, ByteBuffer& out) const {
  const std::span<const ContentHash> hashes = read.hashes();
  if (!indices.empty())
    KESTRAVA_TRY_VOID(storage::check_read_indices_lengths(hashes.size(), indices.size()));
  auto inner = lock();
  const Result<PointReadPlan*> plan = prepared_plan(*inner, read);
  if (indices.empty())
    return read_rows_locked(*inner, plan, hashes, read.dtype(), [index](size_t) { return index; },
                            true, out);
  return read_rows_locked(*inner, plan, hashes, read.dtype(),
                          [indices](size_t i) { return indices[i]; }, false, out);
}

Status Hdf5Backend::read_window_block_into(const ContentHash& hash, Dtype dtype,
                                           size_t count_axis, size_t window_start, size_t count,
                                           ByteBuffer& out) const {
  KESTRAVA_SPAN(span, kInfo, log::target::kHdf5, "read_window_block_into",
                {"dtype", dtype::debug_name(dtype)}, {"len", count});
  auto inner = lock();
  return read_window_block_locked(*inner, hash, dtype, count_axis, window_start, count, out);
}

Result<std::vector<size_t>> Hdf5Backend::array_shape(const ContentHash& hash) const {
  auto inner = lock();
  return array_shape_locked(*inner, hash);
}

Result<bool> Hdf5Backend::contains(const ContentHash& hash) const {
  return lock()->index.contains(hash);
}

Result<std::vector<Instant>> Hdf5Backend::get_timestamps(const ContentHash& hash) const {
  std::vector<int64_t> millis;
  {
    auto inner = lock();
    if (!inner->time_axes.contains(hash)) return fail(TimeSeriesError::not_found());
    const std::string name = hdf5::format::time_axis_name(hash);
    // The group lists the axis (the index holds it): a dataset that does not
    // open is damage, not absence.
    auto ds = hdf5::open_dataset(inner->timestamps_group.get(), name);
    if (!ds)
      return fail(hdf5::open_failure(
          inner->timestamps_group.get(), name, ds.error(),
          TimeSeriesError::integrity(fmt::format("missing dataset {}", name))));
    KESTRAVA_TRY_VOID(
        hdf5::check_dataset(*ds, hdf5::DatasetForm::time_axis(), inner->compression));
    KESTRAVA_TRY(auto bytes, hdf5::read_all(*ds, Dtype::I64));
    millis.resize(bytes.size() / sizeof(int64_t));
    if (!millis.empty()) std::memcpy(millis.data(), bytes.data(), millis.size() * sizeof(int64_t));
  }
  return timestamps::from_millis(millis);
}

std::vector<ContentHash> Hdf5Backend::timestamp_hashes() const {
  auto inner = lock();
  return {inner->time_axes.begin(), inner->time_axes.end()};
}

std::vector<std::string> Hdf5Backend::verify(std::span<const ArrayRef> refs) const {
  return storage::verify_arrays(*this, refs);
}

}  // namespace kestrava
