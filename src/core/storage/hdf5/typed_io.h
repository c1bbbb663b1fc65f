// Typed dataset I/O: creating the array file's datasets with their layout and
// filters, and moving little-endian element bytes of a run-time Dtype through
// hyperslab selections.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "error.h"
#include "storage/compression.h"
#include "storage/hdf5/handle.h"
#include "types/array.h"
#include "types/hash.h"

namespace kestrava::hdf5 {

// The half-open index range start..end on one axis; empty when end <= start.
struct Range {
  uint64_t start = 0;
  uint64_t end = 0;
  uint64_t extent() const { return end > start ? end - start : 0; }
  friend bool operator==(const Range&, const Range&) = default;
};

// A hyperslab selection: per axis a start and a count, stride and block 1.
struct Selection {
  std::vector<hsize_t> start;
  std::vector<hsize_t> count;
  // Whether some axis selects nothing.
  bool empty() const;
};

// The predefined little-endian HDF5 type of a dtype (bool is u8). The id is
// the library's own and must not be closed. Call with a Guard held.
hid_t h5_type(Dtype d);

// The dtype whose HDF5 type equals `type`, trying every dtype but bool in
// code order; nothing for a type outside the table or a failed comparison.
std::optional<Dtype> dtype_of(hid_t type);

// Creates dataset `name` in `parent` with the dtype's type and a fixed extent
// of `shape` (scalar for an empty shape). With `chunk`: chunked exactly so,
// and the policy's filters (shuffle, then deflate even at level 0). Without:
// no filters, compact from 1 to 57,344 bytes, contiguous otherwise. Object
// times are not tracked. Library failures are "hdf5: ...".
Result<Dataset> create_ds(hid_t parent, std::string_view name, Dtype dtype,
                          std::span<const uint64_t> shape,
                          std::optional<std::span<const uint64_t>> chunk,
                          const CompressionPolicy& compression);

// The hyperslab of `ranges`, one per axis. Cannot fail.
Selection sel(std::span<const Range> ranges);

// Writes the first product(memory_shape) elements of `bytes` into the
// selection `ranges`, whose shape must equal `memory_shape`. A buffer too
// short (or an overflowing shape) is "shape error: ..." before anything is
// written; a selection off the dataset, a shape mismatch and library
// failures are "hdf5: ...". An empty selection writes nothing.
Status write_sel(const Dataset& dataset, Dtype dtype, std::span<const uint8_t> bytes,
                 std::span<const uint64_t> memory_shape, std::span<const Range> ranges);

// The elements of the selection `ranges`, converted to `dtype`, in row-major
// order of the selection's shape; empty for an empty selection. A selection
// off the dataset and library failures are "hdf5: ...".
Result<std::vector<uint8_t>> read_sel(const Dataset& dataset, Dtype dtype,
                                      std::span<const Range> ranges);

// read_sel into the front of `out`, which the caller sized to at least the
// selection's bytes (a shorter buffer is "hdf5: ..." and nothing is read);
// answers how many bytes the selection filled.
Result<size_t> read_sel_into(const Dataset& dataset, Dtype dtype, std::span<const Range> ranges,
                             std::span<uint8_t> out);

// The dataset's dimensions; none for a scalar dataset. "hdf5: ..." on failure.
Result<std::vector<size_t>> dims(const Dataset& dataset);

// Every element of the dataset converted to `dtype`, row-major.
Result<std::vector<uint8_t>> read_all(const Dataset& dataset, Dtype dtype);

// Whether a standalone dataset's stored type agrees with the dtype the
// catalog expects: storage::check_dtype's mismatch error when a known stored
// dtype differs (u8 is accepted for bool); passes when the stored type is
// outside the table or cannot be read.
Status check_standalone_dtype(const Dataset& dataset, const ContentHash& hash,
                              Dtype expected);

}  // namespace kestrava::hdf5
