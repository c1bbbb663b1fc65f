// placement: where an array goes in the array file. The add path, the write
// buffer, the backend's own writes and the rewrite of a live set into a new
// file all ask this one policy, so an array lands in the same kind of place
// whichever of them writes it.
#pragma once

#include <cstddef>
#include <span>

#include "storage/backend.h"
#include "storage/pack_key.h"
#include "types/time_series.h"

namespace kestrava::placement {

// The layout the array of a series of `type` asks for: a forecast's array
// gets a dataset of its own, chunked along its window axis
// (time_series_type::window_axis); every other array is column-packed. A
// DeterministicSingleTimeSeries row holds its source's array, which asks for
// packed columns like the source does.
ArrayLayout layout_for(TimeSeriesType type);

// Whether an array of `shape` can never be spread over packed columns,
// whatever layout it asks for: one of empty shape has no rows, and one whose
// steps hold no elements would need a column of zero width, which no chunk
// can cover. Such an array gets a dataset of its own.
bool never_packed(std::span<const size_t> shape);

// The layout of `count` new packable arrays of `key` written into `target`.
// A lone array of a time axis (an irregular group) that no packed dataset of
// `target` serves yet would start a dataset of mostly free columns: it gets
// a dataset of its own. Anything else is packed. `target` is asked only
// about a lone array of an irregular group.
ArrayLayout packable_layout(const PackKey& key, size_t count, const StorageBackend& target);

}  // namespace kestrava::placement
