// ChunkWriter: writes whole chunks of a fresh chunked dataset straight into
// the file, past the library's chunk cache and filter pipeline, encoded as
// that pipeline would encode them: the byte shuffle of the element bytes,
// then zlib at the policy's level, as the dataset's filters declare. A packed
// block is laid out a slab of whole chunks at a time anyway, so each chunk
// goes from the slab to the file without another copy (none at all when
// uncompressed) and without the cache's fill and eviction.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "error.h"
#include "storage/compression.h"
#include "storage/hdf5/handle.h"

namespace kestrava::hdf5 {

// The byte shuffle of the library's shuffle filter: byte b of element i of
// `in` (`bytes` long, elements of `item_size`) goes to out[b * count + i],
// count = bytes / item_size; the bytes past the last whole element stay at
// the end. With fewer than two elements or bytes per element `in` is copied
// as it is. `in` and `out` do not overlap.
void shuffle_bytes(const uint8_t* in, size_t bytes, size_t item_size, uint8_t* out);

class ChunkWriter {
 public:
  // For a dataset created with `policy` (the filters create_ds sets for it)
  // over elements of `item_size` bytes, in chunks of `chunk_bytes`.
  ChunkWriter(const Dataset& dataset, CompressionPolicy policy, size_t item_size,
              size_t chunk_bytes);

  // Writes the chunk that starts at `offset` (one coordinate per axis, each
  // a multiple of the chunk's extent on that axis) from `chunk`, which holds
  // the chunk's chunk_bytes in row-major order, the part past the dataset's
  // extent included. "hdf5: ..." when the library or zlib fails.
  Status write(std::span<const hsize_t> offset, const uint8_t* chunk);

 private:
  const Dataset& dataset_;
  CompressionPolicy policy_;
  size_t item_size_;
  size_t chunk_bytes_;
  size_t bound_ = 0;
  std::unique_ptr<uint8_t[]> shuffled_;
  std::unique_ptr<uint8_t[]> compressed_;
};

}  // namespace kestrava::hdf5
