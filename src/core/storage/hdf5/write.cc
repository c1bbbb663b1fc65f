// The mutating half of Hdf5Backend: storing arrays as packed columns or
// datasets of their own, whole blocks as fresh packed datasets, time axes,
// and removing them again. The file is always written before the state that
// mirrors it, so a failed write never leaves an index entry behind.
#include <algorithm>
#include <bit>
#include <cstring>
#include <memory>
#include <span>
#include <unordered_set>

#include <fmt/format.h>

#include "log/log.h"
#include "storage/hdf5/backend.h"
#include "storage/hdf5/dataset_check.h"
#include "storage/hdf5/direct_chunks.h"
#include "storage/hdf5/file.h"
#include "storage/hdf5/format.h"
#include "storage/hdf5/ranges.h"
#include "storage/hdf5/transpose.h"
#include "storage/hdf5/typed_io.h"
#include "storage/placement.h"
#include "text.h"

namespace kestrava {

namespace hdf5 {

namespace {

using HashRow = std::array<uint8_t, format::kHashRowWidth>;

// Puts the hash's hex text into a fixed-width row, cutting longer text and leaving the rest of a
// shorter one zero. A hex digit is never a zero byte, so a filled row cannot be mistaken for that
// of a free column.
HashRow hash_row(const std::string& hex) {
  HashRow row{};
  std::memcpy(row.data(), hex.data(), std::min(hex.size(), row.size()));
  return row;
}

std::string group_debug(const PackGroup& g) {
  return g.is_regular() ? fmt::format("Regular({})", g.resolution().to_iso8601())
                        : fmt::format("Irregular({})", hash::hash_hex(g.time_axis()));
}

std::string layout_debug(const ArrayLayout& l) {
  switch (l.kind) {
    case ArrayLayout::Kind::Packed: return "Packed";
    case ArrayLayout::Kind::Standalone: return "Standalone";
    case ArrayLayout::Kind::StandaloneWindowed:
      return fmt::format("StandaloneWindowed {{ count_axis: {} }}", l.count_axis);
  }
  // Reached only if `kind` holds none of the enumerators.
  return "?";
}

std::string axis_debug(std::optional<size_t> axis) {
  return axis ? fmt::format("Some({})", *axis) : std::string("None");
}

// The column count of a new packed dataset. An element too large to count
// in 64 bits gets the minimum of one column.
uint64_t new_packed_columns(Dtype dtype, std::span<const size_t> element_shape,
                            std::optional<uint64_t> requested) {
  // An element size that overflows becomes UINT64_MAX, which makes packed_columns settle on the
  // smallest count.
  auto e = format::element_bytes(dtype, element_shape);
  return format::packed_columns(requested, e.value_or(UINT64_MAX));
}

std::vector<uint64_t> to_u64(std::span<const size_t> v) { return {v.begin(), v.end()}; }

// [n, columns, *element_shape].
std::vector<uint64_t> packed_extent(size_t n, uint64_t columns,
                                    std::span<const size_t> element_shape) {
  std::vector<uint64_t> out{n, columns};
  out.insert(out.end(), element_shape.begin(), element_shape.end());
  return out;
}

}  // namespace

// Returns the open handle for a dataset, from the cache when it has one. Otherwise it opens the
// dataset, checks it against the form the state expects and caches it only after the check passes,
// so a cached handle needs no second check.
Result<SharedDataset> FileState::dataset(std::string_view name) {
  if (auto it = handles.find(std::string(name)); it != handles.end()) return it->second;
  auto opened = open_dataset(single_group.get(), name);
  if (!opened)
    return fail(open_failure(single_group.get(), name, opened.error(),
                             TimeSeriesError::integrity(fmt::format("missing dataset {}", name))));
  // Checked once per open: the cache (and a point-read plan) keep the
  // checked handle. A dataset this process made since the last flush holds
  // what it wrote, and may not have reached the file yet: only what the file
  // held before is checked.
  if (!made_since_flush(name))
    KESTRAVA_TRY_VOID(check_dataset(*opened, form_of(name), compression));
  // Shared ownership lets a caller go on using the dataset after keep_handle has emptied the cache
  // or the entry was erased.
  auto shared = std::make_shared<const Dataset>(std::move(*opened));
  keep_handle(std::string(name), shared);
  return shared;
}

// Decides what shape and type a dataset must have from the in-memory state. A name ending in the
// hash-row suffix counts as hash rows only if the packed dataset it belongs to is known and
// records exactly this name; any name not matched falls through to the standalone form.
DatasetForm FileState::form_of(std::string_view name) const {
  if (auto it = datasets.find(std::string(name)); it != datasets.end()) {
    const DatasetState& state = it->second;
    return DatasetForm::packed(state.dtype, state.element_shape, state.length,
                               state.columns.size());
  }
  if (name.ends_with(format::kHashRowSuffix)) {
    const std::string_view packed = name.substr(0, name.size() - format::kHashRowSuffix.size());
    auto it = datasets.find(std::string(packed));
    if (it != datasets.end() && it->second.hash_dataset == name)
      return DatasetForm::hash_rows(it->second.columns.size());
  }
  return DatasetForm::standalone();
}

// create_packed_dataset records only the packed dataset's name in `unflushed`, so a hash-row
// dataset is looked up by that name, with its suffix removed.
bool FileState::made_since_flush(std::string_view name) const {
  if (unflushed.contains(std::string(name))) return true;
  if (!name.ends_with(format::kHashRowSuffix)) return false;
  return unflushed.contains(
      std::string(name.substr(0, name.size() - format::kHashRowSuffix.size())));
}

// Caps the handles the cache holds by emptying it completely when it is full, rather than picking
// an entry to evict. The next use of a dropped dataset opens it again through dataset().
void FileState::keep_handle(std::string name, SharedDataset ds) {
  // Handles still in use live on in their holders.
  if (handles.size() >= kMaxOpenDatasets) handles.clear();
  handles.insert_or_assign(std::move(name), std::move(ds));
}

// The pointer leads into `datasets` and must not be used after the dataset is dropped.
Result<const DatasetState*> FileState::dataset_state(std::string_view name) const {
  auto it = datasets.find(std::string(name));
  if (it == datasets.end()) return integrity("dataset {} missing", name);
  return &it->second;
}

Result<DatasetState*> FileState::dataset_state_mut(std::string_view name) {
  auto it = datasets.find(std::string(name));
  if (it == datasets.end()) return integrity("dataset {} missing", name);
  return &it->second;
}

// Makes the data dataset and its companion of hash rows, then registers both in memory.
// Registration waits until both exist, so a failure leaves no state behind. `requested` is only a
// wish: the format decides the final column count, and callers that depend on an exact number must
// check it.
Status FileState::create_packed_dataset(const std::string& name, Dtype dtype,
                                        std::span<const size_t> element_shape, size_t n,
                                        const PackGroup& group, std::optional<size_t> requested) {
  const uint64_t column_count = new_packed_columns(dtype, element_shape, requested);
  const uint64_t e = format::element_bytes(dtype, element_shape).value_or(UINT64_MAX);
  auto extent = packed_extent(n, column_count, element_shape);
  // A chunk spans all columns and the whole element shape; only the time axis is split. One chunk
  // therefore holds data of several arrays, which is why removing a single array does not rewrite
  // it.
  auto chunk =
      packed_extent(format::packed_chunk_rows(column_count, e, n), column_count, element_shape);
  KESTRAVA_TRY(Dataset data, create_ds(single_group.get(), name, dtype, extent, chunk, compression));
  const std::string rows_name = format::hash_row_name(name);
  const uint64_t rows_extent[] = {column_count, format::kHashRowWidth};
  // One row of 64 bytes per column, stored as raw u8. No chunk is given, so the compression policy
  // has no effect, and up to 896 columns (896 * 64 = 57,344 bytes) the dataset is compact. Rows
  // not yet written read as zeros, which marks their columns free.
  auto rows = create_ds(single_group.get(), rows_name, Dtype::Bool, rows_extent, std::nullopt,
                        compression);
  if (!rows) {
    // Closed before the unlink, because HDF5 keeps an unlinked object's space in use while a
    // handle to it is open.
    data.reset();
    (void)unlink(single_group.get(), name);
    return fail(std::move(rows).error());
  }
  keep_handle(name, std::make_shared<const Dataset>(std::move(data)));
  unflushed.insert(name);
  // An empty string in `columns` means a free column, so a new dataset starts with all of them
  // free.
  datasets.insert_or_assign(
      name, DatasetState{rows_name, {element_shape.begin(), element_shape.end()},
                         std::vector<std::string>(column_count), n, dtype});
  // Inserted at its sorted place, so that ensure_free_packed tries the datasets of a key in name
  // order.
  auto& list = packs[PackKey{dtype, {element_shape.begin(), element_shape.end()}, n, group}];
  list.insert(std::lower_bound(list.begin(), list.end(), name), name);
  return {};
}

// Stores an array in a dataset named after its hash. `window_axis` only influences the chunk
// shape. The index entry is made last, after the data is in the file, and a failed write takes the
// new dataset out again.
Status FileState::put_standalone(const ContentHash& hash, const TypedArray& array,
                                 std::optional<size_t> window_axis) {
  KESTRAVA_SPAN(span, log::Level::Info, log::target::kHdf5, "put_standalone",
                {"window_axis", axis_debug(window_axis)}, {"bytes", array.bytes().size()});
  std::string name = format::standalone_name(hash);
  // The name comes from the content hash, so an existing dataset already holds this array and only
  // the index entry is needed. This is also how an array comes back after a removal that left its
  // dataset in the file.
  if (standalone.contains(name)) {
    index.insert_or_assign(hash, Location::standalone(std::move(name)));
    return {};
  }
  const auto& shape = array.shape();
  // Without a chunk shape the dataset cannot carry filters, so it is created below with no
  // compression.
  auto chunk = format::standalone_chunk(shape, dtype::item_size(array.dtype()), window_axis);
  std::optional<std::span<const uint64_t>> chunk_span;
  if (chunk) chunk_span = std::span<const uint64_t>(*chunk);
  auto extent = to_u64(shape);
  KESTRAVA_TRY(Dataset ds, create_ds(single_group.get(), name, array.dtype(), extent, chunk_span,
                                     chunk ? compression : CompressionPolicy::none()));
  // An array without bytes needs no write; the dataset's extent alone records its shape.
  if (!array.bytes().empty()) {
    std::vector<Range> whole;
    for (size_t d : shape) whole.push_back({0, d});
    auto written = write_sel(ds, array.dtype(), array.bytes(), extent, whole);
    if (!written) {
      ds.reset();
      (void)unlink(single_group.get(), name);
      return written;
    }
  }
  standalone.insert(name);
  unflushed.insert(name);
  // Last, because the name is moved into the location after both sets have copied it.
  index.insert_or_assign(hash, Location::standalone(std::move(name)));
  return {};
}

// Writes the single row that belongs to `column`. Passing no row writes 64 zeros, which marks the
// column free; the other rows stay untouched.
Status FileState::write_hash_row(std::string_view hash_dataset, size_t column,
                                 std::optional<std::span<const uint8_t, 64>> row) {
  KESTRAVA_TRY(SharedDataset ds, dataset(hash_dataset));
  static constexpr HashRow kZero{};
  std::span<const uint8_t> bytes = row ? std::span<const uint8_t>(*row) : std::span(kZero);
  const uint64_t memory[] = {1, format::kHashRowWidth};
  const Range ranges[] = {{column, uint64_t{column} + 1}, {0, format::kHashRowWidth}};
  return write_sel(*ds, Dtype::Bool, bytes, memory, ranges);
}

// Removes an array by the cheapest means that keeps flushed data intact: it drops a whole new
// packed dataset, clears one hash row, only forgets a standalone dataset, or unlinks it. An
// unknown hash is not an error. For example, a new packed dataset of three columns with two free
// holds only this array and goes whole. The caller must already have exclusive use of the state
// and have begun the write.
Status FileState::remove_array_locked(const ContentHash& hash) {
  auto it = index.find(hash);
  if (it == index.end()) return {};
  // A copy, because the index entry it comes from is erased below while the name is still needed.
  const Location loc = it->second;
  if (loc.is_packed()) {
    KESTRAVA_TRY(DatasetState * state, dataset_state_mut(loc.name));
    // The index and the dataset state must agree. A column out of range means the in-memory state
    // is corrupt, so the process stops instead of indexing past the end.
    if (loc.column >= state->columns.size())
      fatal(fmt::format("index entry names column {} of dataset {}, which has {}", loc.column,
                        loc.name, state->columns.size()));
    // A live file's dataset made since the last flush, left without a stored
    // array, goes whole: no committed row can reference it.
    if (live() && unflushed.contains(loc.name) &&
        state->free_count() + 1 == state->columns.size())
      return drop_packed_dataset(loc.name);
    // Otherwise only the hash row changes: a zero first byte marks the column
    // free on the next open. The column's bytes stay as they are, since the
    // chunks holding them may also hold the columns of live arrays, and
    // rewriting those chunks is what a killed process could tear; compaction
    // drops them.
    KESTRAVA_TRY_VOID(write_hash_row(state->hash_dataset, loc.column, std::nullopt));
    // Only after the zero row is written: if that write fails, the column stays taken and the
    // array stays indexed. Once cleared, the column can be given to another array.
    state->columns[loc.column].clear();
    index.erase(hash);
    return {};
  }
  if (live() && !unflushed.contains(loc.name)) {
    // The dataset stays; its name in `standalone` lets a later put of the
    // same array take it back.
    index.erase(hash);
    return {};
  }
  // The cached handle goes first, so that it does not keep the unlinked dataset's space in use.
  handles.erase(loc.name);
  KESTRAVA_TRY_VOID(unlink(single_group.get(), loc.name));
  // Reached only when the unlink succeeded; after a failure the array is still indexed and its
  // dataset still listed.
  standalone.erase(loc.name);
  unflushed.erase(loc.name);
  index.erase(hash);
  return {};
}

// Finds a packed dataset of this key with room for one more array, taking the first that has a
// free column. If all are full or there are none, it creates one with the format's default column
// count.
Result<std::string> FileState::ensure_free_packed(const PackKey& key) {
  auto it = packs.find(key);
  if (it != packs.end()) {
    for (const std::string& name : it->second) {
      auto state = datasets.find(name);
      if (state != datasets.end() && state->second.first_free()) return name;
    }
  }
  // The number of datasets already listed becomes the number of the new one: with two full
  // datasets, k is 2.
  const size_t k = it == packs.end() ? 0 : it->second.size();
  std::string name = format::numbered_name(
      format::dataset_base_name(key.dtype, key.element_shape, key.n, key.group), k);
  KESTRAVA_TRY_VOID(
      create_packed_dataset(name, key.dtype, key.element_shape, key.n, key.group, std::nullopt));
  return name;
}

}  // namespace hdf5

// Stores one array and answers whether it was new. The layout picks the path: a standalone
// dataset, a fresh packed dataset of one column, or a free column in a shared packed dataset.
Result<bool> Hdf5Backend::put_array(const ContentHash& hash, const TypedArray& array,
                                    const PackGroup& group, const ArrayLayout& layout) {
  KESTRAVA_SPAN(span, log::Level::Info, log::target::kHdf5, "put_array",
                {"group", hdf5::group_debug(group)}, {"layout", hdf5::layout_debug(layout)},
                {"bytes", array.bytes().size()});
  auto inner = lock();
  KESTRAVA_TRY_VOID(inner->begin_write());
  return settled(*inner, [&]() -> Result<bool> {
    // Arrays are identified by their hash alone, so a known hash is answered without comparing or
    // writing bytes.
    if (inner->index.contains(hash)) return false;
    // Tested before the windowed layout, so a shape that is never packed is stored without a
    // window axis, whatever layout was asked for.
    if (layout.kind == ArrayLayout::Kind::Standalone || placement::never_packed(array.shape())) {
      KESTRAVA_TRY_VOID(inner->put_standalone(hash, array, std::nullopt));
      return true;
    }
    if (layout.kind == ArrayLayout::Kind::StandaloneWindowed) {
      KESTRAVA_TRY_VOID(inner->put_standalone(hash, array, layout.count_axis));
      return true;
    }
    KESTRAVA_SPAN(packed_span, log::Level::Info, log::target::kHdf5, "put_packed",
                  {"group", hdf5::group_debug(group)}, {"bytes", array.bytes().size()});
    const PackKey key = PackKey::of(array, group);
    // Uses the path for blocks with a block of one: a single hash, a single array and position 0.
    if (inner->placement == hdf5::PackedPlacement::FreshDataset) {
      const size_t only[] = {0};
      const TypedArray* arrays[] = {&array};
      KESTRAVA_TRY_VOID(inner->put_fresh_packed(key, std::span(&hash, 1), arrays, only));
      return true;
    }
    // This may create a dataset, so the state and the handle are looked up only afterwards.
    KESTRAVA_TRY(std::string name, inner->ensure_free_packed(key));
    KESTRAVA_TRY(const hdf5::DatasetState* state, inner->dataset_state(name));
    auto column = state->first_free();
    if (!column) return integrity("no free slot in newly-ensured dataset");
    KESTRAVA_TRY(hdf5::SharedDataset ds, inner->dataset(name));
    // The memory shape must match the selection axis for axis, so the single column stays as an
    // axis of length 1. With n = 24 and element shape [3] it is [24, 1, 3].
    auto memory = hdf5::packed_extent(key.n, 1, key.element_shape);
    auto ranges = hdf5::packed_ranges({0, key.n}, *column, key.element_shape);
    // The column before its hash row: a hash row names only written data.
    KESTRAVA_TRY_VOID(hdf5::write_sel(*ds, array.dtype(), array.bytes(), memory, ranges));
    std::string hex = hash::hash_hex(hash);
    const auto row = hdf5::hash_row(hex);
    KESTRAVA_TRY_VOID(inner->write_hash_row(state->hash_dataset, *column, std::span(row)));
    // The column is claimed in memory only after both writes succeeded. If either fails it remains
    // free, and a later array can overwrite what was written.
    KESTRAVA_TRY(hdf5::DatasetState * writable, inner->dataset_state_mut(name));
    writable->columns[*column] = std::move(hex);
    inner->index.insert_or_assign(hash, hdf5::Location::packed(std::move(name), *column));
    return true;
  });
}

// True even when every dataset of the key is full. drop_packed_dataset removes a key together with
// its last dataset, so no key stays behind with an empty list.
bool Hdf5Backend::has_pack_group(const PackKey& key) const {
  return lock()->packs.contains(key);
}

namespace {

// One piece of a block: a fresh packed dataset holding `pairs` in columns
// 0..w-1. Answers nothing; the caller records what was stored.
Status write_piece(hdf5::FileState& inner, const std::string& name, const PackKey& key, uint64_t e,
                   std::span<const ContentHash> hashes, BorrowedArrays arrays,
                   std::span<const size_t> pairs) {
  // One column is requested per array; whether the format granted exactly that many is checked
  // further down.
  const uint64_t w = pairs.size();
  KESTRAVA_TRY_VOID(
      inner.create_packed_dataset(name, key.dtype, key.element_shape, key.n, key.group, w));
  // Rejects sizes that do not fit in 64 bits before they are used for buffers and offsets. With e
  // at UINT64_MAX, the value for an uncountable element, n = 2 already overflows. The dataset
  // exists by now, and put_fresh_packed drops it when this fails.
  uint64_t column_bytes = 0, total = 0;
  if (__builtin_mul_overflow(uint64_t{key.n}, e, &column_bytes) ||
      __builtin_mul_overflow(column_bytes, w, &total))
    return integrity("packed block of {} arrays of {} bytes is too large", w, column_bytes);
  std::vector<const uint8_t*> columns(pairs.size());
  for (size_t j = 0; j < pairs.size(); ++j) {
    const TypedArray& a = *arrays[pairs[j]];
    // A shorter array would be read past its end by the copy below. Extra bytes are accepted and
    // ignored.
    if (a.bytes().size() < column_bytes)
      return integrity("array holds {} bytes but its shape {} describes {} bytes", a.bytes().size(),
                       text::list(a.shape()), column_bytes);
    columns[j] = a.bytes().data();
  }
  // The block goes out in slabs of whole chunk rows, each laid out in one
  // reused buffer (a block-sized buffer would cost as much in fresh-page
  // faults as the copy itself), and from there chunk by chunk to the file.
  KESTRAVA_TRY(hdf5::SharedDataset ds, inner.dataset(name));
  KESTRAVA_TRY(const hdf5::DatasetState* state, inner.dataset_state(name));
  // The format may settle on a different column count than requested, but the row layout below is
  // only right for exactly w columns.
  if (state->columns.size() != w)
    return integrity("packed dataset {} has {} columns for a piece of {} arrays", name,
                     state->columns.size(), w);
  // The bytes of one time step across all columns.
  const uint64_t row_bytes = w * e;
  // Must come from the same inputs as in create_packed_dataset, so that each write covers exactly
  // one stored chunk. The minimum of 1 keeps the rounding below from dividing by zero.
  const uint64_t chunk_rows =
      std::max<uint64_t>(1, hdf5::format::packed_chunk_rows(w, e, key.n));
  const uint64_t slab_rows = hdf5::slab_rows(row_bytes, chunk_rows, key.n);
  // Room for the last chunk's rows past the length, which it stores as zeros.
  const uint64_t buffer_rows = (slab_rows + chunk_rows - 1) / chunk_rows * chunk_rows;
  hdf5::SlabBuffer slab_owner(buffer_rows * row_bytes);
  uint8_t* slab = slab_owner.data();
  hdf5::ChunkWriter writer(*ds, inner.compression, dtype::item_size(key.dtype),
                           chunk_rows * row_bytes);
  // One coordinate for time, one for the column and one per element axis. Only the time coordinate
  // changes, because a chunk spans all the others.
  std::vector<hsize_t> offset(2 + key.element_shape.size(), 0);
  std::vector<const uint8_t*> from(columns.size());
  for (uint64_t t0 = 0; t0 < key.n; t0 += slab_rows) {
    const uint64_t rows = std::min(slab_rows, key.n - t0);
    // Moves each column's source pointer to the first row of this slab; a row takes e bytes in
    // every column.
    for (size_t j = 0; j < columns.size(); ++j) from[j] = columns[j] + t0 * e;
    hdf5::gather_columns(from, rows, e, slab);
    for (uint64_t r = 0; r < rows; r += chunk_rows) {
      // The last chunk may reach past the data. With 10 rows and chunks of 4, the chunk at r = 8
      // needs rows 10 and 11 cleared, or it would store leftovers from an earlier slab in the
      // reused buffer.
      if (r + chunk_rows > rows)
        std::memset(slab + rows * row_bytes, 0, (r + chunk_rows - rows) * row_bytes);
      // The chunk's position in the whole dataset, not in the slab.
      offset[0] = t0 + r;
      KESTRAVA_TRY_VOID(writer.write(offset, slab + r * row_bytes));
    }
  }

  // Hash rows are written in one go and only after all the data, so they never name columns whose
  // chunks are still missing. Row j belongs to the array in column j.
  std::vector<uint8_t> rows(w * hdf5::format::kHashRowWidth);
  for (size_t j = 0; j < pairs.size(); ++j) {
    std::string hex = hash::hash_hex(hashes[pairs[j]]);
    std::memcpy(rows.data() + j * hdf5::format::kHashRowWidth, hex.data(), hex.size());
  }
  KESTRAVA_TRY(hdf5::SharedDataset rows_ds, inner.dataset(state->hash_dataset));
  const uint64_t rows_memory[] = {w, hdf5::format::kHashRowWidth};
  const hdf5::Range rows_ranges[] = {{0, w}, {0, hdf5::format::kHashRowWidth}};
  return hdf5::write_sel(*rows_ds, Dtype::Bool, rows, rows_memory, rows_ranges);
}

// Every array of a block must have the first array's shape: equal byte
// sizes alone would let a [2, 3] array be written as a [6] column.
Status check_block_shapes(std::span<const ContentHash> hashes, BorrowedArrays arrays) {
  // Starts at the second array, so an empty block or a block of one passes.
  for (size_t i = 1; i < arrays.size(); ++i)
    if (arrays[i]->shape() != arrays[0]->shape())
      return integrity("packed block array {} at position {} has shape {}, but the block holds "
                       "arrays of shape {}",
                       hash::hash_hex(hashes[i]), i, text::list(arrays[i]->shape()),
                       text::list(arrays[0]->shape()));
  return {};
}

}  // namespace

namespace hdf5 {

// Picks a number for a fresh dataset, starting at the count of listed ones and moving past names
// in use or dropped earlier. If datasets 0, 1 and 2 existed and 1 was dropped, the count is 2,
// that name is taken, and the result is number 3.
std::string FileState::next_packed_name(const PackKey& key) const {
  const std::string base =
      format::dataset_base_name(key.dtype, key.element_shape, key.n, key.group);
  auto list = packs.find(key);
  size_t k = list == packs.end() ? 0 : list->second.size();
  std::string name = format::numbered_name(base, k);
  while (datasets.contains(name) || dropped_names.contains(name))
    name = format::numbered_name(base, ++k);
  return name;
}

// Writes the arrays at `positions` into a new packed dataset and then records them in the state
// and the index. Nothing is indexed until the whole piece is in the file, so a failure only has to
// drop the dataset.
Result<std::string> FileState::put_fresh_packed(const PackKey& key,
                                                std::span<const ContentHash> hashes,
                                                BorrowedArrays arrays,
                                                std::span<const size_t> positions) {
  const uint64_t e = format::element_bytes(key.dtype, key.element_shape).value_or(UINT64_MAX);
  std::string name = next_packed_name(key);
  if (auto s = write_piece(*this, name, key, e, hashes, arrays, positions); !s) {
    // If the creation itself failed, nothing was registered and there is nothing to drop. The
    // result of the drop is ignored so that the caller sees the original error.
    if (datasets.contains(name)) (void)drop_packed_dataset(name);
    return fail(std::move(s).error());
  }
  KESTRAVA_TRY(DatasetState * state, dataset_state_mut(name));
  for (size_t j = 0; j < positions.size(); ++j) {
    const ContentHash& h = hashes[positions[j]];
    // Column j holds the array at positions[j], the same order in which write_piece laid them out.
    state->columns[j] = hash::hash_hex(h);
    index.insert_or_assign(h, Location::packed(name, j));
  }
  // A fresh dataset is not written again; a read opens it anew.
  handles.erase(name);
  handles.erase(state->hash_dataset);
  return name;
}

// Forgets a packed dataset and all arrays in it, then unlinks it and its hash rows. `name` must
// not refer to a string inside `datasets` or `packs`, because those entries are erased before its
// last use.
Status FileState::drop_packed_dataset(const std::string& name) {
  auto it = datasets.find(name);
  if (it == datasets.end()) return integrity("dataset {} missing", name);
  // Moved out before the entry is erased, since the hashes and the name of the hash-row dataset
  // are still needed.
  const DatasetState state = std::move(it->second);
  datasets.erase(it);
  for (const std::string& hex : state.columns) {
    // Empty means a free column, which has no index entry.
    if (hex.empty()) continue;
    if (auto hash = hash::parse_hex_hash(hex)) index.erase(*hash);
  }
  // The dataset's state does not record its pack group, so its key cannot be rebuilt and the lists
  // are searched instead.
  for (auto list = packs.begin(); list != packs.end(); ++list) {
    auto at = std::find(list->second.begin(), list->second.end(), name);
    if (at == list->second.end()) continue;
    list->second.erase(at);
    if (list->second.empty()) packs.erase(list);
    // A name is listed under one key, and the iterator may just have been invalidated by the
    // erase, so the loop must end here.
    break;
  }
  handles.erase(name);
  handles.erase(state.hash_dataset);
  // A point read's plan may hold the dataset open.
  release_point_plans();
  unflushed.erase(name);
  // Recorded before the unlinks, so next_packed_name passes over this name even if one of them
  // fails.
  dropped_names.insert(name);
  // Both unlinks are attempted even if the first fails; the first error is the one returned.
  Status data = unlink(single_group.get(), name);
  Status rows = unlink(single_group.get(), state.hash_dataset);
  return data ? rows : data;
}

}  // namespace hdf5

// Stores a block of arrays and answers, per position, whether that array was newly stored. For
// hashes A, B, A with B already stored, the flags are true, false, false. On failure it returns an
// error instead of flags and takes back what this call had stored.
Result<std::vector<bool>> Hdf5Backend::put_packed_block(std::span<const ContentHash> hashes,
                                                        BorrowedArrays arrays,
                                                        const PackGroup& group) {
  KESTRAVA_SPAN(span, log::Level::Info, log::target::kHdf5, "put_packed_block",
                {"group", hdf5::group_debug(group)}, {"n", hashes.size()});
  auto inner = lock();
  KESTRAVA_TRY_VOID(inner->begin_write());
  KESTRAVA_TRY_VOID(storage::check_packed_block(hashes, arrays));
  KESTRAVA_TRY_VOID(check_block_shapes(hashes, arrays));
  return settled(*inner, [&]() -> Result<std::vector<bool>> {

    std::vector<bool> flags(hashes.size(), false);
    std::vector<size_t> fresh;
    std::unordered_set<ContentHash> seen;
    // Keeps the positions of arrays that are neither stored already nor repeated earlier in the
    // block.
    for (size_t i = 0; i < hashes.size(); ++i)
      if (!inner->index.contains(hashes[i]) && seen.insert(hashes[i]).second) fresh.push_back(i);
    if (fresh.empty()) return flags;

    std::vector<ContentHash> stored;
    // Used for standalone arrays, which are stored one at a time. Errors while undoing are ignored
    // so that the first failure is the one reported.
    auto undo = [&](TimeSeriesError error) -> Result<std::vector<bool>> {
      for (const ContentHash& h : stored) (void)inner->remove_array_locked(h);
      return fail(std::move(error));
    };

    const TypedArray& first = *arrays[fresh.front()];
    if (placement::never_packed(first.shape())) {
      // The block's arrays all share this shape (checked above).
      for (size_t i : fresh) {
        if (auto s = inner->put_standalone(hashes[i], *arrays[i], std::nullopt); !s)
          return undo(std::move(s).error());
        stored.push_back(hashes[i]);
        flags[i] = true;
      }
      return flags;
    }

    const PackKey key = PackKey::of(first, group);
    const uint64_t e =
        hdf5::format::element_bytes(key.dtype, key.element_shape).value_or(UINT64_MAX);
    // Asking for UINT64_MAX columns yields the most the format allows for this element size, and
    // that is the piece size. With a cap of 1,000, a block of 2,500 new arrays becomes pieces of
    // 1,000, 1,000 and 500.
    const uint64_t cap = hdf5::format::packed_columns(UINT64_MAX, e);
    std::vector<std::string> created;
    for (size_t begin = 0; begin < fresh.size(); begin += cap) {
      std::span<const size_t> piece(fresh.data() + begin,
                                    std::min<size_t>(cap, fresh.size() - begin));
      auto name = inner->put_fresh_packed(key, hashes, arrays, piece);
      if (!name) {
        // The earlier pieces' datasets hold nothing else: they go whole.
        for (const std::string& made : created) (void)inner->drop_packed_dataset(made);
        return fail(std::move(name).error());
      }
      // Remembered so that a later failing piece can drop this one; the failing piece cleans up
      // after itself in put_fresh_packed.
      created.push_back(std::move(*name));
      for (size_t i : piece) flags[i] = true;
    }
    return flags;
  });
}

Status Hdf5Backend::remove_array(const ContentHash& hash) {
  hdf5::FileState& inner = exclusive();
  KESTRAVA_TRY_VOID(inner.begin_write());
  return settled(inner, [&] { return inner.remove_array_locked(hash); });
}

// Stores a time axis as 64-bit milliseconds and answers whether it was new. The hash alone
// identifies the axis, so the caller must pass the hash that belongs to these timestamps.
Result<bool> Hdf5Backend::put_timestamps(const ContentHash& hash,
                                         std::span<const Instant> timestamps) {
  hdf5::FileState& inner = exclusive();
  std::vector<int64_t> millis;
  millis.reserve(timestamps.size());
  for (const Instant& t : timestamps) millis.push_back(t.unix_millis());
  KESTRAVA_TRY_VOID(inner.begin_write());
  return settled(inner, [&]() -> Result<bool> {
    if (inner.time_axes.contains(hash)) return false;
    // An axis retired by remove_timestamps is taken back without touching the file.
    if (inner.retired_axes.erase(hash) != 0) {
      // Removed earlier but left in the file: the dataset holds this very axis.
      inner.time_axes.insert(hash);
      return true;
    }
    const std::string name = hdf5::format::time_axis_name(hash);
    const uint64_t extent[] = {millis.size()};
    auto chunk_len = hdf5::format::time_axis_chunk(millis.size());
    // The 0 is only a filler: without a chunk length, `chunk_span` stays unset and the value never
    // reaches create_ds.
    const uint64_t chunk[] = {chunk_len.value_or(0)};
    std::optional<std::span<const uint64_t>> chunk_span;
    if (chunk_len) chunk_span = std::span<const uint64_t>(chunk);
    KESTRAVA_TRY(hdf5::Dataset ds,
                 hdf5::create_ds(inner.timestamps_group.get(), name, Dtype::I64, extent, chunk_span,
                                 chunk_len ? inner.compression : CompressionPolicy::none()));
    // An empty axis is stored as a dataset of extent 0, with nothing to write.
    if (!millis.empty()) {
      std::vector<uint8_t> bytes(millis.size() * sizeof(int64_t));
      static_assert(std::endian::native == std::endian::little,
                    "time axes are copied as little-endian bytes");
      std::memcpy(bytes.data(), millis.data(), bytes.size());
      const hdf5::Range whole[] = {{0, millis.size()}};
      if (auto s = hdf5::write_sel(ds, Dtype::I64, bytes, extent, whole); !s) {
        // Closed before the unlink, so that the half-made dataset does not stay in use.
        ds.reset();
        (void)hdf5::unlink(inner.timestamps_group.get(), name);
        return fail(std::move(s).error());
      }
    }
    // Only after the write succeeded, so a failed put leaves the axis unknown and it can be tried
    // again.
    inner.time_axes.insert(hash);
    inner.unflushed.insert(name);
    return true;
  });
}

// Removes a time axis; an unknown hash is not an error. Only an axis made since the last flush, or
// one in a file that is not live, is actually unlinked.
Status Hdf5Backend::remove_timestamps(const ContentHash& hash) {
  hdf5::FileState& inner = exclusive();
  KESTRAVA_TRY_VOID(inner.begin_write());
  if (inner.time_axes.erase(hash) == 0) return {};
  const std::string name = hdf5::format::time_axis_name(hash);
  // As for arrays (remove_array_locked): a live file keeps what it held at
  // the last flush.
  if (inner.live() && !inner.unflushed.contains(name)) {
    // Lets put_timestamps recognise that the dataset is still in the file and reuse it, instead of
    // creating one under a name already taken.
    inner.retired_axes.insert(hash);
    return {};
  }
  inner.unflushed.erase(name);
  return settled(inner, [&] { return hdf5::unlink(inner.timestamps_group.get(), name); });
}

}  // namespace kestrava
