/*
 * Encodes a chunk with zlib, shuffled first if the policy asks, and stores the result through
 * H5Dwrite_chunk, so the bytes have to be what the dataset's own pipeline can decode. The
 * constructor allocates the scratch buffers once and later writes reuse them, so one writer cannot
 * serve two calls to write at the same time. The Guard is taken after the encoding, around the
 * library call alone.
 */
#include "storage/hdf5/chunk_writer.h"

#include <cstring>

#include <zlib.h>

#include <fmt/format.h>

namespace kestrava::hdf5 {

void shuffle_bytes(const uint8_t* in, size_t bytes, size_t item_size, uint8_t* out) {
  const size_t count = item_size == 0 ? 0 : bytes / item_size;
  if (item_size <= 1 || count <= 1) {
    if (bytes != 0) std::memcpy(out, in, bytes);
    return;
  }
  // With 10 bytes and item_size 4, count is 2: pass b = 1 copies in[1] and in[5] to out[2] and
  // out[3], and the tail goes to out[8] and out[9].
  for (size_t b = 0; b < item_size; ++b) {
    const uint8_t* from = in + b;
    uint8_t* to = out + b * count;
    for (size_t i = 0; i < count; ++i) to[i] = from[i * item_size];
  }
  const size_t whole = count * item_size;
  if (whole != bytes) std::memcpy(out + whole, in + whole, bytes - whole);
}

ChunkWriter::ChunkWriter(const Dataset& dataset, CompressionPolicy policy, size_t item_size,
                         size_t chunk_bytes)
    : dataset_(dataset), policy_(policy), item_size_(item_size), chunk_bytes_(chunk_bytes) {
  if (policy_.is_none()) return;
  // compressBound allows for input that grows when deflated, so compress2 has room for
  // incompressible chunks too.
  bound_ = compressBound(static_cast<uLong>(chunk_bytes_));
  compressed_ = std::make_unique_for_overwrite<uint8_t[]>(bound_);
  if (policy_.shuffle()) shuffled_ = std::make_unique_for_overwrite<uint8_t[]>(chunk_bytes_);
}

Status ChunkWriter::write(std::span<const hsize_t> offset, const uint8_t* chunk) {
  const uint8_t* bytes = chunk;
  size_t size = chunk_bytes_;
  if (!policy_.is_none()) {
    if (policy_.shuffle()) {
      shuffle_bytes(chunk, chunk_bytes_, item_size_, shuffled_.get());
      bytes = shuffled_.get();
    }
    uLongf packed = static_cast<uLongf>(bound_);
    const int status = compress2(compressed_.get(), &packed, bytes,
                                 static_cast<uLong>(chunk_bytes_), static_cast<int>(policy_.level()));
    if (status != Z_OK) return fail(map_h5(fmt::format("deflate of a chunk failed ({})", status)));
    bytes = compressed_.get();
    size = packed;
  }
  Guard guard;
  // Filter mask 0: every filter of the dataset's pipeline was applied.
  return check(H5Dwrite_chunk(dataset_.get(), H5P_DEFAULT, 0, offset.data(), size, bytes),
               "write chunk");
}

}  // namespace kestrava::hdf5
