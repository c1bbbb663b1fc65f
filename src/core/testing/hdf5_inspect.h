// What the HDF5 library itself reports about a dataset (layout, chunk shape,
// filter pipeline, extents) and about links, for tests that check the array
// file's layout through the library's own property queries.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "storage/hdf5/handle.h"

namespace kestrava::testing {

using Shape = std::vector<uint64_t>;

// A dataset's creation properties.
struct Props {
  H5D_layout_t layout = H5D_LAYOUT_ERROR;
  Shape chunk;
  // (filter id, deflate level or 0) in pipeline order.
  std::vector<std::pair<H5Z_filter_t, unsigned>> filters;
  // Whether the object header carries access, change or birth times.
  bool track_times = true;
};
Props props_of(const hdf5::Dataset& ds);

// The dataset's current and maximum extents, and whether it is scalar.
struct Extent {
  Shape dims, max;
  bool scalar = false;
};
Extent extent_of(const hdf5::Dataset& ds);

bool link_exists(hid_t group, const char* name);

// Where one dataset lies in its file, with the bytes found there: the first
// chunk of its object header (which holds a compact dataset's data) and
// each stored chunk or its contiguous data, in the library's chunk order.
struct Footprint {
  // (file offset, length) of each region, then the regions' bytes.
  std::vector<std::pair<uint64_t, uint64_t>> regions;
  std::vector<uint8_t> bytes;
  friend bool operator==(const Footprint&, const Footprint&) = default;
};

// The footprint of every dataset of the closed file at `path`, by path.
std::map<std::string, Footprint> dataset_footprints(const std::string& path);

}  // namespace kestrava::testing
