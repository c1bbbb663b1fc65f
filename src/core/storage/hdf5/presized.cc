/*
 * Makes packed datasets at their full width and then fills one whole dataset per call. The first
 * function fixes names and widths. The caller then hands the second one hash per column and a
 * callback that yields rows, and that function transposes the columns into row-ordered slabs. Data
 * is written first, hash rows next and the in-memory index last, so an error on the way leaves the
 * index and column records as they were.
 */
#include "storage/hdf5/presized.h"

#include <algorithm>
#include <cstring>
#include <memory>

#include "storage/hdf5/format.h"
#include "storage/hdf5/typed_io.h"
#include "text.h"

namespace kestrava::hdf5 {

namespace {

// The slabs a fill gathers at once aim at this many bytes.
constexpr uint64_t kSlabBytes = uint64_t{16} << 20;

}  // namespace

// Asks for the whole remainder each time and reads back the width granted: if creation stops at
// 1,000 columns, a count of 2,500 gives 1,000, 1,000 and 500.
Result<std::vector<PresizedDataset>> presize_packed(Hdf5Backend& target, const PackKey& key,
                                                    size_t count) {
  std::vector<PresizedDataset> out;
  auto inner = target.lock();
  const std::string base =
      format::dataset_base_name(key.dtype, key.element_shape, key.n, key.group);
  size_t remaining = count;
  while (remaining > 0) {
    // The key's dataset count is only a first guess at the next number; names already taken are
    // stepped over.
    auto list = inner->packs.find(key);
    size_t k = list == inner->packs.end() ? 0 : list->second.size();
    std::string name = format::numbered_name(base, k);
    while (inner->datasets.contains(name)) name = format::numbered_name(base, ++k);
    KESTRAVA_TRY_VOID(inner->create_packed_dataset(name, key.dtype, key.element_shape, key.n,
                                                   key.group, remaining));
    auto state = inner->datasets.find(name);
    const size_t s = state == inner->datasets.end() ? 0 : state->second.columns.size();
    // Zero columns would leave the remainder unchanged and the loop would never end.
    if (s == 0) return integrity("packed dataset {} was created without columns", name);
    out.push_back({std::move(name), std::min(s, remaining)});
    remaining -= std::min(s, remaining);
  }
  return out;
}

// The callback runs while the target's lock is held, so it must not wait for that lock.
Status fill_packed(Hdf5Backend& target, const std::string& name,
                   std::span<const ContentHash> hashes, const ColumnRows& rows) {
  auto inner = target.lock();
  KESTRAVA_TRY(const DatasetState* state, inner->dataset_state(name));
  const uint64_t w = state->columns.size();
  if (hashes.size() != w)
    return integrity("packed dataset {} has {} columns but {} arrays were planned for it", name, w,
                     hashes.size());
  const Dtype dtype = state->dtype;
  const std::vector<size_t> element_shape = state->element_shape;
  const uint64_t n = state->length;
  const std::string hash_dataset = state->hash_dataset;
  const auto e = format::element_bytes(dtype, element_shape);
  uint64_t row_bytes = 0;
  if (!e || __builtin_mul_overflow(*e, w, &row_bytes))
    return integrity("packed dataset {} is too wide to fill", name);
  KESTRAVA_TRY(SharedDataset ds, inner->dataset(name));

  // Slabs of whole chunk rows: each chunk of the new dataset is compressed
  // and written once, never read back.
  const uint64_t chunk_rows = std::max<uint64_t>(1, format::packed_chunk_rows(w, *e, n));
  // A row of no bytes would divide by zero, so all rows then form one slab. With 8,000-byte rows
  // and chunks of 5 rows, 2,097 rows round down to 2,095; 8,760 rows then take five slabs, the
  // last of 380. A chunk row larger than the target size is still taken whole.
  uint64_t slab_rows = row_bytes == 0 ? n : std::max<uint64_t>(1, kSlabBytes / row_bytes);
  slab_rows = std::max(chunk_rows, slab_rows / chunk_rows * chunk_rows);
  slab_rows = std::min<uint64_t>(slab_rows, std::max<uint64_t>(n, 1));
  std::vector<uint8_t> slab(slab_rows * row_bytes);
  std::vector<size_t> want_shape{0};
  want_shape.insert(want_shape.end(), element_shape.begin(), element_shape.end());
  for (uint64_t t0 = 0; t0 < n; t0 += slab_rows) {
    const uint64_t t1 = std::min(n, t0 + slab_rows);
    const uint64_t count = t1 - t0;
    want_shape[0] = count;
    for (uint64_t j = 0; j < w; ++j) {
      KESTRAVA_TRY(const TypedArray part, rows(j, t0, t1));
      // The byte count is checked along with the shape because the copy below reads exactly that
      // many bytes.
      if (part.dtype() != dtype || part.shape() != want_shape ||
          part.bytes().size() != count * *e)
        return integrity("array {} does not fit column {} of {}: it is {} of shape {}, the "
                         "column holds {} of shape {}",
                         hash::hash_hex(hashes[j]), j, name, dtype::name(part.dtype()),
                         text::list(part.shape()), dtype::name(dtype), text::list(want_shape));
      const uint8_t* from = part.bytes().data();
      // Row t of column j lands at t * row_bytes + j * e: with three 8-byte columns, row 2 of
      // column 1 starts at byte 56.
      uint8_t* to = slab.data() + j * *e;
      for (uint64_t t = 0; t < count; ++t, from += *e, to += row_bytes) std::memcpy(to, from, *e);
    }
    std::vector<uint64_t> memory{count, w};
    std::vector<Range> ranges{{t0, t1}, {0, w}};
    for (size_t d : element_shape) {
      memory.push_back(d);
      ranges.push_back({0, d});
    }
    KESTRAVA_TRY_VOID(write_sel(*ds, dtype, std::span<const uint8_t>(slab.data(), count * row_bytes),
                                memory, ranges));
  }

  // The hash rows name only columns whose data is written.
  std::vector<uint8_t> hash_rows(w * format::kHashRowWidth);
  std::vector<std::string> hex(w);
  for (uint64_t j = 0; j < w; ++j) {
    hex[j] = hash::hash_hex(hashes[j]);
    std::memcpy(hash_rows.data() + j * format::kHashRowWidth, hex[j].data(), hex[j].size());
  }
  KESTRAVA_TRY(SharedDataset rows_ds, inner->dataset(hash_dataset));
  const uint64_t rows_memory[] = {w, format::kHashRowWidth};
  const Range rows_ranges[] = {{0, w}, {0, format::kHashRowWidth}};
  KESTRAVA_TRY_VOID(write_sel(*rows_ds, Dtype::Bool, hash_rows, rows_memory, rows_ranges));
  KESTRAVA_TRY(DatasetState * writable, inner->dataset_state_mut(name));
  for (uint64_t j = 0; j < w; ++j) {
    // A hash given twice ends up indexed at its last column.
    inner->index.insert_or_assign(hashes[j], Location::packed(name, j));
    writable->columns[j] = std::move(hex[j]);
  }
  return {};
}

}  // namespace kestrava::hdf5
