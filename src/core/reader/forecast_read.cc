// forecast_read: every slot of a forecast reader takes its window at
// one issue time. Dense arrays are read a block of windows at a time and
// served from the cached block while the array is still held; views read
// their rows of the underlying series. Every block and window copied is
// checked against the size its layout implies.
#include <algorithm>
#include <cstring>
#include <type_traits>

#include "reader/forecast_reader.h"
#include "reader/static_reader.h"
#include "store/store.h"

namespace kestrava {

namespace {

size_t product(std::span<const size_t> dims) {
  size_t n = 1;
  for (size_t d : dims) n *= d;
  return n;
}

// Fetches windows [first, end) of the slot's dense array, through the write
// buffer, checks the block's size and keeps it window by window in the
// slot's block: read in place, a window is `outer` runs one block row apart,
// a cache miss each once the blocks of many slots outgrow the caches.
Status load_block(const Store& store, WindowSlot& slot, size_t axis, size_t first, size_t end) {
  slot.cached_block.reset();
  slot.block.clear();
  const Dtype dtype = slot.storage_dtype();
  ByteBuffer fetched;
  KESTRAVA_TRY_VOID(store.arrays().read_window_block_into(slot.data_hash, dtype, axis, first,
                                                          end - first, fetched));
  const size_t windows = end - first;
  const size_t expected = product(slot.window_dims) * windows * dtype::item_size(dtype);
  if (fetched.size() != expected)
    return integrity("forecast block {}..{} of array {} holds {} bytes; its layout needs {}",
                     first, end, hash::hash_hex(slot.data_hash), fetched.size(), expected);
  // The fetched block holds `outer` rows of `windows` runs of `inner`
  // bytes; window j takes run j of every row.
  const std::span<const size_t> dims(slot.window_dims);
  const size_t outer = product(dims.first(std::min(axis, dims.size())));
  const size_t inner = product(dims.subspan(std::min(axis, dims.size()))) * dtype::item_size(dtype);
  slot.block.resize(expected);
  const auto move_runs = [&](auto run_bytes) {
    for (size_t o = 0; o < outer; ++o)
      for (size_t j = 0; j < windows; ++j)
        std::memcpy(slot.block.data() + (j * outer + o) * inner,
                    fetched.data() + (o * windows + j) * inner, run_bytes);
  };
  // Runs of one scalar of 8 bytes, the common case, move as single words.
  if (inner == sizeof(uint64_t)) {
    move_runs(std::integral_constant<size_t, sizeof(uint64_t)>{});
  } else {
    move_runs(inner);
  }
  slot.cached_block = std::pair{first, end};
  return {};
}

Status read_dense(const Store& store, WindowSlot& slot, size_t axis, size_t k) {
  const size_t per_block = std::max<size_t>(1, slot.windows_per_block);
  const size_t first = per_block * (k / per_block);
  const size_t end = std::min<size_t>(slot.count, first + per_block);
  if (slot.cached_block == std::pair{first, end}) {
    KESTRAVA_TRY(const bool held, store.arrays().contains(slot.data_hash));
    if (!held) {
      slot.cached_block.reset();
      slot.block.clear();
      return fail(TimeSeriesError::not_found());
    }
  } else {
    KESTRAVA_TRY_VOID(load_block(store, slot, axis, first, end));
  }

  // The block holds (end - first) windows of `window` bytes, one after
  // another.
  const size_t window = product(slot.window_dims) * dtype::item_size(slot.storage_dtype());
  const size_t windows = end - first;
  const size_t j = k - first;
  if (slot.block.size() != windows * window)
    return integrity("forecast block of array {} holds {} bytes; {} windows of {} need {}",
                     hash::hash_hex(slot.data_hash), slot.block.size(), windows, window,
                     windows * window);
  const auto* at = slot.block.data() + j * window;
  slot.values.assign(at, at + window);
  return {};
}

Status read_strided(const Store& store, WindowSlot& slot, const WindowRead::Strided& plan,
                    size_t k) {
  const size_t start = k * plan.interval_steps;
  const size_t end = start + plan.horizon_steps;
  const Dtype dtype = slot.storage_dtype();
  KESTRAVA_TRY(const TypedArray rows, store.arrays().get_slice(slot.data_hash, dtype, start, end));
  const size_t expected = product(slot.window_dims) * dtype::item_size(dtype);
  if (rows.bytes().size() != expected)
    return integrity("forecast window rows {}..{} of array {} hold {} bytes; the window needs {}",
                     start, end, hash::hash_hex(slot.data_hash), rows.bytes().size(), expected);
  slot.values.assign(rows.bytes().begin(), rows.bytes().end());
  return {};
}

Status read_slots(const Store& store, ForecastReader& reader, Instant t) {
  const WindowTimeline& timeline = reader.timeline;
  KESTRAVA_TRY(const uint64_t k, reader::index_on_grid(timeline.initial, timeline.interval,
                                                       timeline.count, t, "forecast window"));
  for (WindowSlot& slot : reader.slots) {
    slot.filled = false;
    if (const auto* axis = std::get_if<WindowRead::Axis>(&slot.read.value)) {
      KESTRAVA_TRY_VOID(read_dense(store, slot, axis->axis, static_cast<size_t>(k)));
    } else {
      KESTRAVA_TRY_VOID(read_strided(store, slot, std::get<WindowRead::Strided>(slot.read.value),
                                     static_cast<size_t>(k)));
    }
    slot.filled = true;
  }
  return {};
}

}  // namespace

Status forecast_read(const Store& store, ForecastReader& reader, Instant t) {
  auto done = read_slots(store, reader, t);
  if (!done)
    for (WindowSlot& slot : reader.slots) slot.filled = false;
  return done;
}

}  // namespace kestrava
