// Whole chunks of a chunked dataset moved straight between the file and a
// caller's buffer, past the library's chunk cache and filter pipeline, and
// encoded or decoded here as that pipeline would (the byte shuffle of the
// element bytes, zlib). A packed block is laid out or cut up a slab of whole
// chunks at a time anyway, so each chunk goes between the slab and the file
// without another copy (none at all when uncompressed) and without the
// cache's fill and eviction.
// - ChunkWriter writes the chunks of a fresh dataset created with a policy.
// - ChunkReader reads the chunks of any dataset whose pipeline holds only
//   the shuffle and deflate filters, whoever wrote them.
// - RowChunks serves single rows of a dataset whose chunks hold whole rows
//   from the last chunk it read, so a sweep through the rows (a point read
//   at every instant) decodes each chunk once and skips the library's
//   selection and conversion machinery, which dominate a read of one row.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "error.h"
#include "storage/compression.h"
#include "storage/hdf5/handle.h"
#include "storage/hdf5/typed_io.h"
#include "types/array.h"

struct z_stream_s;

namespace kestrava::hdf5 {

// The byte shuffle of the library's shuffle filter: byte b of element i of
// `in` (`bytes` long, elements of `item_size`) goes to out[b * count + i],
// count = bytes / item_size; the bytes past the last whole element stay at
// the end. With fewer than two elements or bytes per element `in` is copied
// as it is. `in` and `out` do not overlap.
void shuffle_bytes(const uint8_t* in, size_t bytes, size_t item_size, uint8_t* out);

// The inverse of shuffle_bytes: out[i * item_size + b] = in[b * count + i].
void unshuffle_bytes(const uint8_t* in, size_t bytes, size_t item_size, uint8_t* out);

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
  // One deflate stream for every chunk, reset between them: a stream made
  // and freed per chunk (as compress2 does) is a few hundred KiB the
  // allocator may map and clear afresh each time.
  struct EndStream {
    void operator()(z_stream_s* stream) const;
  };
  std::unique_ptr<z_stream_s, EndStream> stream_;
};

class ChunkReader {
 public:
  // A reader of `dataset` when its chunks can be read directly: it is
  // chunked, its chunk shape ends in `chunk_tail` (every axis but the first
  // whole), its elements are stored as h5_type(dtype) holds them, and its
  // pipeline holds no filter but shuffle and deflate. Nothing when one of
  // these fails: the caller reads through the library instead.
  static std::optional<ChunkReader> open(const Dataset& dataset, Dtype dtype,
                                         std::span<const uint64_t> chunk_tail);

  // Rows per chunk: the chunk's extent on the first axis.
  uint64_t chunk_rows() const { return chunk_rows_; }
  uint64_t chunk_bytes() const { return chunk_bytes_; }

  // Reads the chunk that starts at `offset`, decoded, into `out`
  // (chunk_bytes long, the part past the dataset's extent included). False
  // when the file stores no such chunk (nothing was ever written in it): the
  // caller reads through the library, which fills it in. A stored chunk
  // larger than its pipeline can make of chunk_bytes (checked before
  // anything is sized for it), or one that does not decode to chunk_bytes,
  // is the IntegrityError of `damaged`.
  Result<bool> read(std::span<const hsize_t> offset, uint8_t* out);

 private:
  enum class Filter : uint8_t { Shuffle, Deflate };
  ChunkReader(const Dataset& dataset, uint64_t chunk_rows, uint64_t chunk_bytes,
              std::vector<Filter> filters, size_t shuffle_size);

  const Dataset* dataset_;
  uint64_t chunk_rows_;
  uint64_t chunk_bytes_;
  std::vector<Filter> filters_;  // in pipeline (encoding) order
  size_t shuffle_size_;          // the element size the shuffle filter records
  std::vector<uint8_t> stored_;
  std::vector<uint8_t> between_[2];
};

// Replaces `out` with the selection `ranges` of `dataset` (one per axis,
// inside its extent), row-major, straight from the file when the selection
// is exactly one chunk that ChunkReader decodes and the file stores, and
// answers true. False, with `out` empty, in every other case: the caller
// reads through the library. ChunkReader::read's errors, with `out` empty.
Result<bool> read_whole_chunk(const Dataset& dataset, Dtype dtype, std::span<const Range> ranges,
                              std::vector<uint8_t>& out);

class RowChunks {
 public:
  // Rows of `row_bytes` of `dataset` (elements of `dtype`, every axis but
  // the first whole in `chunk_tail`, as ChunkReader::open takes them) when
  // its chunks can be read directly and each holds whole rows; nothing
  // otherwise.
  static std::optional<RowChunks> open(const Dataset& dataset, Dtype dtype,
                                       std::span<const uint64_t> chunk_tail, uint64_t row_bytes);

  // The row_bytes of row `row`, valid until the next call; a chunk is read
  // only when the row lies outside the one kept. Nothing when the file
  // stores no chunk there (the caller reads through the library, which
  // fills it in). ChunkReader::read's errors.
  Result<std::optional<std::span<const uint8_t>>> row(uint64_t row);

  uint64_t chunk_rows() const { return reader_.chunk_rows(); }

 private:
  RowChunks(ChunkReader reader, size_t axes, uint64_t row_bytes)
      : reader_(std::move(reader)), row_bytes_(row_bytes), offset_(axes, 0) {}

  ChunkReader reader_;
  uint64_t row_bytes_;
  // The offset of the chunk to read: its first row, then 0 on every other
  // axis.
  std::vector<hsize_t> offset_;
  // The first row of the chunk in `chunk_`, when one is there.
  std::optional<uint64_t> held_;
  std::vector<uint8_t> chunk_;
};

}  // namespace kestrava::hdf5
