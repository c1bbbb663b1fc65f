// forecast_read: every slot of a forecast reader takes its window at
// one issue time. Dense arrays are read a block of windows at a time and
// served from the cached block while the array is still held; views read
// their rows of the underlying series. Every block and window copied is
// checked against the size its layout implies.
#include <algorithm>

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

// Fetches windows [first, end) of the slot's dense array into its block,
// through the write buffer, and checks the block's size.
Status load_block(const Store& store, WindowSlot& slot, size_t axis, size_t first, size_t end) {
  slot.cached_block.reset();
  const Dtype dtype = slot.storage_dtype();
  KESTRAVA_TRY_VOID(store.arrays().read_window_block_into(slot.data_hash, dtype, axis, first,
                                                          end - first, slot.block));
  const size_t expected = product(slot.window_dims) * (end - first) * dtype::item_size(dtype);
  if (slot.block.size() != expected) {
    const size_t got = slot.block.size();
    slot.block.clear();
    return integrity("forecast block {}..{} of array {} holds {} bytes; its layout needs {}",
                     first, end, hash::hash_hex(slot.data_hash), got, expected);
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

  // The block is the array with its count axis cut to [first, end): each
  // outer index holds (end - first) runs of `inner` bytes, one per window.
  const std::span<const size_t> dims(slot.window_dims);
  const size_t outer = product(dims.first(std::min(axis, dims.size())));
  const size_t inner = product(dims.subspan(std::min(axis, dims.size()))) *
                       dtype::item_size(slot.storage_dtype());
  const size_t windows = end - first;
  const size_t j = k - first;
  if (slot.block.size() != outer * windows * inner)
    return integrity("forecast block of array {} holds {} bytes; {} windows of {} x {} need {}",
                     hash::hash_hex(slot.data_hash), slot.block.size(), windows, outer, inner,
                     outer * windows * inner);
  slot.values.clear();
  for (size_t o = 0; o < outer; ++o) {
    const auto* at = slot.block.data() + (o * windows + j) * inner;
    slot.values.insert(slot.values.end(), at, at + inner);
  }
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
