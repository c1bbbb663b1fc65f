/*
 * Moves whole chunks between memory and a dataset in their stored form, doing shuffle and deflate
 * here instead of in the HDF5 filter pipeline. ChunkWriter applies the filters of its policy and
 * stores the result; ChunkReader first checks in open that it can undo a dataset's layout, type
 * and filters, then read undoes them in reverse. read_whole_chunk and RowChunks build on the
 * reader, for a selection that is exactly one chunk and for row after row out of a kept chunk. An
 * empty optional or false means that this path has nothing to give, while an error means a failed
 * call or damaged data. Writer and reader reuse their buffers between calls, so one object must
 * not serve two calls at once.
 */
#include "storage/hdf5/direct_chunks.h"

#include <algorithm>
#include <cstring>
#include <utility>
#include <vector>

#include <zlib.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <fmt/format.h>

#include "storage/hdf5/dataset_check.h"
#include "storage/hdf5/typed_io.h"

namespace kestrava::hdf5 {

namespace {

#if defined(__SSE2__)
// Transposes the 8 x 8 bytes whose row r is the 8 bytes at in + r * in_stride
// into out, row r at out + r * out_stride: the shuffle of eight 8-byte
// elements, or its inverse, in a dozen byte unpacks.
void transpose_8x8(const uint8_t* in, size_t in_stride, uint8_t* out, size_t out_stride) {
  // Each load takes exactly 8 bytes, so the last row may end where the buffer ends.
  __m128i p[8];
  for (size_t r = 0; r < 8; ++r)
    p[r] = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(in + r * in_stride));
  // Each round of unpacks doubles the run of rows lying together for one column: a01 pairs rows 0
  // and 1, b0 holds columns 0 to 3 of rows 0 to 3, and c[0] holds all of column 0 followed by all
  // of column 1.
  const __m128i a01 = _mm_unpacklo_epi8(p[0], p[1]), a23 = _mm_unpacklo_epi8(p[2], p[3]);
  const __m128i a45 = _mm_unpacklo_epi8(p[4], p[5]), a67 = _mm_unpacklo_epi8(p[6], p[7]);
  const __m128i b0 = _mm_unpacklo_epi16(a01, a23), b1 = _mm_unpackhi_epi16(a01, a23);
  const __m128i b2 = _mm_unpacklo_epi16(a45, a67), b3 = _mm_unpackhi_epi16(a45, a67);
  const __m128i c[4] = {_mm_unpacklo_epi32(b0, b2), _mm_unpackhi_epi32(b0, b2),
                        _mm_unpacklo_epi32(b1, b3), _mm_unpackhi_epi32(b1, b3)};
  // The low half of c[k] is output row 2k and the high half is row 2k + 1. Each store writes 8
  // bytes only, so whatever lies between the rows of a wide stride is left alone.
  for (size_t k = 0; k < 4; ++k) {
    _mm_storel_epi64(reinterpret_cast<__m128i*>(out + 2 * k * out_stride), c[k]);
    _mm_storel_epi64(reinterpret_cast<__m128i*>(out + (2 * k + 1) * out_stride),
                     _mm_unpackhi_epi64(c[k], c[k]));
  }
}
#endif

// Elements first..count of the shuffle (or, with `inverse`, of its inverse).
void shuffle_from(const uint8_t* in, size_t count, size_t item_size, size_t first, bool inverse,
                  uint8_t* out) {
  // Byte b of every element goes into plane b, which is `count` bytes long: three 2-byte elements
  // a0 a1 b0 b1 c0 c1 become a0 b0 c0 a1 b1 c1. The planes are spaced by the full count even when
  // `first` skips elements already done.
  for (size_t b = 0; b < item_size; ++b) {
    for (size_t i = first; i < count; ++i) {
      if (inverse) {
        out[i * item_size + b] = in[b * count + i];
      } else {
        out[b * count + i] = in[i * item_size + b];
      }
    }
  }
}

void shuffle_or_inverse(const uint8_t* in, size_t bytes, size_t item_size, bool inverse,
                        uint8_t* out) {
  // An element size of 0 gives a count of 0 and so ends in the plain copy below, without a
  // division by zero.
  const size_t count = item_size == 0 ? 0 : bytes / item_size;
  // One-byte elements, or a single element, shuffle to themselves. The test of `bytes` keeps
  // memcpy from being called with null pointers for an empty input.
  if (item_size <= 1 || count <= 1) {
    if (bytes != 0) std::memcpy(out, in, bytes);
    return;
  }
  size_t done = 0;
#if defined(__SSE2__)
  // Takes eight elements at a time and leaves the rest to the loop in shuffle_from: with 20
  // elements, `done` stops at 16 and four remain. The planes are `count` bytes apart, so that is
  // the stride on the shuffled side and 8 on the other.
  if (item_size == 8) {
    for (; done + 8 <= count; done += 8) {
      if (inverse) {
        transpose_8x8(in + done, count, out + done * 8, 8);
      } else {
        transpose_8x8(in + done * 8, 8, out + done, count);
      }
    }
  }
#endif
  shuffle_from(in, count, item_size, done, inverse, out);
  // Bytes after the last whole element keep their place, as in the library's shuffle filter: of 20
  // bytes in 8-byte elements, 16 are shuffled and 4 copied.
  const size_t whole = count * item_size;
  if (whole != bytes) std::memcpy(out + whole, in + whole, bytes - whole);
}

}  // namespace

// The two buffers must not overlap, since output is written while input is still to be read.
void shuffle_bytes(const uint8_t* in, size_t bytes, size_t item_size, uint8_t* out) {
  shuffle_or_inverse(in, bytes, item_size, false, out);
}

// Restores the input of shuffle_bytes only when given the same `bytes` and `item_size`, which
// together fix where the planes lie.
void unshuffle_bytes(const uint8_t* in, size_t bytes, size_t item_size, uint8_t* out) {
  shuffle_or_inverse(in, bytes, item_size, true, out);
}

ChunkWriter::ChunkWriter(const Dataset& dataset, CompressionPolicy policy, size_t item_size,
                         size_t chunk_bytes)
    : dataset_(dataset), policy_(policy), item_size_(item_size), chunk_bytes_(chunk_bytes) {
  // Without compression, write hands the caller's bytes straight to the library, so no buffer is
  // needed.
  if (policy_.is_none()) return;
  // The most that zlib can make of one chunk, incompressible data included, so one deflate call
  // has room to finish.
  bound_ = compressBound(static_cast<uLong>(chunk_bytes_));
  compressed_ = std::make_unique_for_overwrite<uint8_t[]>(bound_);
  if (policy_.shuffle()) shuffled_ = std::make_unique_for_overwrite<uint8_t[]>(chunk_bytes_);
}

// deflateEnd frees what zlib allocated inside the stream, and delete frees the struct itself, so
// both are needed, in this order.
void ChunkWriter::EndStream::operator()(z_stream_s* stream) const {
  deflateEnd(stream);
  delete stream;
}

// `chunk` must hold chunk_bytes_ bytes, also for a chunk that reaches past the dataset's extent,
// because HDF5 stores edge chunks at full size. `offset` has one entry per axis, counted in
// elements.
Status ChunkWriter::write(std::span<const hsize_t> offset, const uint8_t* chunk) {
  const uint8_t* bytes = chunk;
  size_t size = chunk_bytes_;
  if (!policy_.is_none()) {
    if (policy_.shuffle()) {
      shuffle_bytes(chunk, chunk_bytes_, item_size_, shuffled_.get());
      bytes = shuffled_.get();
    }
    // The settings compress2 uses, so the chunks are the bytes it (and the
    // library's deflate filter) would make.
    int status = Z_OK;
    // The stream is set up at the first compressed chunk and only reset for later ones, which
    // keeps its level and its memory.
    if (!stream_) {
      auto stream = std::make_unique<z_stream>();
      status = deflateInit2(stream.get(), static_cast<int>(policy_.level()), Z_DEFLATED, MAX_WBITS,
                            8, Z_DEFAULT_STRATEGY);
      // Ownership passes to stream_ only after a successful init, so deflateEnd does not run on a
      // stream that was never set up.
      if (status == Z_OK) stream_.reset(stream.release());
    } else {
      status = deflateReset(stream_.get());
    }
    if (status == Z_OK) {
      // zlib declares its input pointer without const by default, but deflate only reads through
      // it.
      stream_->next_in = const_cast<Bytef*>(bytes);
      stream_->avail_in = static_cast<uInt>(chunk_bytes_);
      stream_->next_out = compressed_.get();
      stream_->avail_out = static_cast<uInt>(bound_);
      status = deflate(stream_.get(), Z_FINISH);
      if (status == Z_STREAM_END) status = Z_OK;
    }
    if (status != Z_OK) return fail(map_h5(fmt::format("deflate of a chunk failed ({})", status)));
    bytes = compressed_.get();
    // The reset before each chunk sets total_out back to zero, so it counts this chunk alone.
    size = stream_->total_out;
  }
  Guard guard;
  // Filter mask 0: every filter of the dataset's pipeline was applied.
  return check(H5Dwrite_chunk(dataset_.get(), H5P_DEFAULT, 0, offset.data(), size, bytes),
               "write chunk");
}


// Keeps a pointer to the dataset, which therefore has to outlive the reader.
ChunkReader::ChunkReader(const Dataset& dataset, uint64_t chunk_rows, uint64_t chunk_bytes,
                         std::vector<Filter> filters, size_t shuffle_size)
    : dataset_(&dataset),
      chunk_rows_(chunk_rows),
      chunk_bytes_(chunk_bytes),
      filters_(std::move(filters)),
      shuffle_size_(shuffle_size) {}

// `chunk_tail` is the expected chunk extent on every axis after the first; the first is taken from
// the dataset. Each mismatch returns nothing instead of an error, and failed library calls have
// their error stack cleared so that no stale entry remains.
std::optional<ChunkReader> ChunkReader::open(const Dataset& dataset, Dtype dtype,
                                             std::span<const uint64_t> chunk_tail) {
  Guard guard;
  const hid_t raw = H5Dget_create_plist(dataset.get());
  if (raw < 0) {
    H5Eclear2(H5E_DEFAULT);
    return std::nullopt;
  }
  Plist dcpl(raw);
  if (H5Pget_layout(dcpl.get()) != H5D_CHUNKED) return std::nullopt;
  std::vector<hsize_t> chunk(chunk_tail.size() + 1);
  // H5Pget_chunk returns the dataset's rank, so a rank other than that of `chunk_tail` plus one is
  // turned down here.
  if (H5Pget_chunk(dcpl.get(), static_cast<int>(chunk.size()), chunk.data()) !=
      static_cast<int>(chunk.size())) {
    H5Eclear2(H5E_DEFAULT);
    return std::nullopt;
  }
  for (size_t i = 0; i < chunk_tail.size(); ++i)
    if (chunk[i + 1] != chunk_tail[i]) return std::nullopt;
  const Type type(H5Dget_type(dataset.get()));
  // Raw chunks bypass the library's type conversion, so the stored type has to be the one in
  // memory already. H5Tequal gives 0 for different types and a negative value on failure; both are
  // turned down.
  if (!type.valid() || H5Tequal(type.get(), h5_type(dtype)) <= 0) {
    H5Eclear2(H5E_DEFAULT);
    return std::nullopt;
  }
  const size_t item = dtype::item_size(dtype);
  uint64_t bytes = item;
  for (hsize_t d : chunk)
    if (__builtin_mul_overflow(bytes, uint64_t{d}, &bytes)) return std::nullopt;
  const int count = H5Pget_nfilters(dcpl.get());
  // The filter mask of a chunk has 32 bits, and read shifts it by the filter's index.
  if (count < 0 || count > 32) {
    H5Eclear2(H5E_DEFAULT);
    return std::nullopt;
  }
  std::vector<Filter> filters;
  size_t shuffle_size = item;
  for (int i = 0; i < count; ++i) {
    unsigned flags = 0, config = 0;
    // Goes in as the room in `cd` and comes back as the number of values that the filter carries.
    size_t values = 4;
    unsigned cd[4] = {};
    const H5Z_filter_t id =
        H5Pget_filter2(dcpl.get(), static_cast<unsigned>(i), &flags, &values, cd, 0, nullptr, &config);
    if (id == H5Z_FILTER_DEFLATE) {
      filters.push_back(Filter::Deflate);
    } else if (id == H5Z_FILTER_SHUFFLE) {
      filters.push_back(Filter::Shuffle);
      // The first value of a shuffle filter is the element size it works with, which is what the
      // inverse has to use; the size of `dtype` stands in when it is absent or zero.
      if (values >= 1 && cd[0] != 0) shuffle_size = cd[0];
    } else {
      H5Eclear2(H5E_DEFAULT);
      return std::nullopt;
    }
  }
  return ChunkReader(dataset, chunk[0], bytes, std::move(filters), shuffle_size);
}

// `out` must have room for chunk_bytes() bytes. False means that no stored chunk was found at
// `offset`, and `out` is then untouched.
Result<bool> ChunkReader::read(std::span<const hsize_t> offset, uint8_t* out) {
  Guard guard;
  hsize_t size = 0;
  if (H5Dget_chunk_storage_size(dataset_->get(), offset.data(), &size) < 0) {
    H5Eclear2(H5E_DEFAULT);
    return false;
  }
  if (size == 0) return false;
  // Deflate may grow what it cannot shrink, but never past zlib's bound; the
  // other pipelines store a chunk as it is. The size is checked before
  // anything is sized for it.
  const bool deflated = std::ranges::find(filters_, Filter::Deflate) != filters_.end();
  const uint64_t most = deflated ? compressBound(static_cast<uLong>(chunk_bytes_)) : chunk_bytes_;
  if (size > most || (!deflated && size != chunk_bytes_))
    return fail(damaged(dataset_->get(),
                        fmt::format("stores a chunk of {} bytes where {} {} bytes were expected",
                                    size, deflated ? "at most" : "exactly", most)));
  // The library sets bit i of this mask when filter i was not applied to the chunk.
  uint32_t skipped = 0;
  if (filters_.empty()) {
    KESTRAVA_TRY_VOID(check(H5Dread_chunk(dataset_->get(), H5P_DEFAULT, offset.data(), &skipped, out),
                            "read chunk"));
    return true;
  }
  // The buffer only ever grows, so it may be longer than this chunk; `size` says how much of it
  // counts.
  if (stored_.size() < size) stored_.resize(size);
  KESTRAVA_TRY_VOID(check(
      H5Dread_chunk(dataset_->get(), H5P_DEFAULT, offset.data(), &skipped, stored_.data()),
      "read chunk"));
  // The filters undone in reverse order, each into `out` when it is the last
  // to undo, else into one of two scratch buffers.
  std::span<const uint8_t> data(stored_.data(), size);
  size_t remaining = 0;
  // For [shuffle, deflate] with nothing skipped this gives 2: deflate, at index 1, is undone first
  // into a scratch buffer, then shuffle, at index 0, into `out`.
  for (size_t i = 0; i < filters_.size(); ++i) remaining += (skipped >> i & 1u) == 0;
  for (size_t i = filters_.size(); i-- > 0;) {
    if ((skipped >> i & 1u) != 0) continue;
    --remaining;
    uint8_t* to = out;
    // Neither step works in place, so the target is the scratch buffer that does not hold the
    // current input.
    if (remaining != 0) {
      std::vector<uint8_t>& scratch =
          between_[0].data() == data.data() ? between_[1] : between_[0];
      if (scratch.size() < chunk_bytes_) scratch.resize(chunk_bytes_);
      to = scratch.data();
    }
    if (filters_[i] == Filter::Deflate) {
      // Goes in as the room at `to` and comes back as the bytes produced. A stream that inflates
      // to more ends in an error status, and one that inflates to less is caught by the length.
      uLongf length = static_cast<uLongf>(chunk_bytes_);
      const int status =
          uncompress(to, &length, data.data(), static_cast<uLong>(data.size()));
      if (status != Z_OK || length != chunk_bytes_)
        return fail(damaged(dataset_->get(), fmt::format(
            "stores a chunk of {} bytes that does not inflate to the {} of its chunk (zlib {})",
            data.size(), chunk_bytes_, status)));
    } else {
      // The size can still be wrong here if deflate was skipped for this chunk, as the check above
      // then allowed anything up to zlib's bound.
      if (data.size() != chunk_bytes_)
        return fail(damaged(dataset_->get(),
                            fmt::format("stores a shuffled chunk of {} bytes where {} were "
                                        "expected",
                                        data.size(), chunk_bytes_)));
      unshuffle_bytes(data.data(), chunk_bytes_, shuffle_size_, to);
    }
    data = std::span<const uint8_t>(to, chunk_bytes_);
  }
  // True only if every filter was skipped, so that the data still lies in stored_ as it was read.
  if (data.data() != out) {
    if (data.size() != chunk_bytes_)
      return fail(damaged(dataset_->get(), fmt::format("stores a chunk of {} bytes where {} were "
                                                       "expected",
                                                       data.size(), chunk_bytes_)));
    std::memcpy(out, data.data(), chunk_bytes_);
  }
  return true;
}

// Serves a selection only when it is exactly one chunk. With chunks of [1024, 3], rows 2048 to
// 3072 of all three columns are read at offset [2048, 0], while rows 1000 to 2024 give false
// because 1000 is no multiple of 1024.
Result<bool> read_whole_chunk(const Dataset& dataset, Dtype dtype, std::span<const Range> ranges,
                              std::vector<uint8_t>& out) {
  out.clear();
  if (ranges.empty() || ranges[0].extent() == 0) return false;
  std::vector<uint64_t> tail;
  for (const Range& r : ranges.subspan(1)) tail.push_back(r.extent());
  std::optional<ChunkReader> reader = ChunkReader::open(dataset, dtype, tail);
  // open has compared every axis but the first, so the first is compared here.
  if (!reader || reader->chunk_rows() != ranges[0].extent()) return false;
  std::vector<hsize_t> offset;
  for (const Range& r : ranges) {
    // The chunk's own offset: a multiple of its extent on every axis.
    if (r.extent() == 0 || r.start % r.extent() != 0) return false;
    offset.push_back(r.start);
  }
  out.resize(reader->chunk_bytes());
  auto read = reader->read(offset, out.data());
  // Clears the sized buffer, so that a caller never takes its filler or half-decoded bytes for
  // data.
  if (!read || !*read) out.clear();
  return read;
}

std::optional<RowChunks> RowChunks::open(const Dataset& dataset, Dtype dtype,
                                         std::span<const uint64_t> chunk_tail,
                                         uint64_t row_bytes) {
  std::optional<ChunkReader> reader = ChunkReader::open(dataset, dtype, chunk_tail);
  uint64_t bytes = 0;
  // A chunk has to be made of whole rows: its row count times `row_bytes` must give its full size,
  // or the row offsets computed in row would be wrong.
  if (!reader || row_bytes == 0 ||
      __builtin_mul_overflow(reader->chunk_rows(), row_bytes, &bytes) ||
      bytes != reader->chunk_bytes())
    return std::nullopt;
  return RowChunks(std::move(*reader), chunk_tail.size() + 1, row_bytes);
}

// The span points into the kept chunk and holds only until a row of another chunk is asked for. An
// empty optional means that the row's chunk has no storage.
Result<std::optional<std::span<const uint8_t>>> RowChunks::row(uint64_t row) {
  // With 1024 rows to a chunk, row 2500 lies in the chunk that starts at 2048, at 452 * row_bytes_
  // bytes into it.
  const uint64_t first = row - row % reader_.chunk_rows();
  if (held_ != first) {
    // Forgotten before the read, so that a failed read, which may have overwritten part of the
    // buffer, is not taken for the earlier chunk on the next call.
    held_.reset();
    if (chunk_.size() != reader_.chunk_bytes()) chunk_.resize(reader_.chunk_bytes());
    offset_[0] = first;
    KESTRAVA_TRY(const bool stored, reader_.read(offset_, chunk_.data()));
    if (!stored) return std::nullopt;
    held_ = first;
  }
  return std::span<const uint8_t>(chunk_.data() + (row - first) * row_bytes_, row_bytes_);
}

}  // namespace kestrava::hdf5
