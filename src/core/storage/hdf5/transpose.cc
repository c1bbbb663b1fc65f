#include "storage/hdf5/transpose.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <type_traits>

#if defined(__linux__)
#include <sys/mman.h>
#endif

namespace kestrava::hdf5 {

namespace {

// 32 MiB: rows enough that each column of a 9,000-column f64 block is read
// (or written) as a run of about 3.7 KiB per slab.
constexpr uint64_t kSlabBytes = uint64_t{32} << 20;

// How much of the start of a column's run gather_columns asks for ahead.
constexpr uint64_t kPrefetchBytes = 512;

// Columns per band: a band's elements of one row fill about one cache line.
uint64_t band_width(uint64_t e) { return std::max<uint64_t>(1, 64 / std::max<uint64_t>(e, 1)); }

// Calls f with the element size as a compile-time constant for the common
// sizes (0 stands for "given at run time").
template <class F>
void with_size(uint64_t e, F&& f) {
  switch (e) {
    case 8: f(std::integral_constant<uint64_t, 8>{}); break;
    case 4: f(std::integral_constant<uint64_t, 4>{}); break;
    case 2: f(std::integral_constant<uint64_t, 2>{}); break;
    case 1: f(std::integral_constant<uint64_t, 1>{}); break;
    default: f(std::integral_constant<uint64_t, 0>{}); break;
  }
}

}  // namespace

void gather_columns(std::span<const uint8_t* const> columns, uint64_t rows, uint64_t e,
                    uint8_t* out) {
  const uint64_t w = columns.size();
  const uint64_t band = band_width(e);
  with_size(e, [&]<uint64_t kSize>(std::integral_constant<uint64_t, kSize>) {
    const uint64_t size = kSize ? kSize : e;
    const uint64_t stride = w * size;
    // Each column's run starts cold, before the hardware has seen it stream:
    // the first lines of the runs two bands on are asked for ahead.
    const uint64_t lead = std::min<uint64_t>(rows * size, kPrefetchBytes);
    for (uint64_t j0 = 0; j0 < w; j0 += band) {
      const uint64_t j1 = std::min(w, j0 + band);
      for (uint64_t j = j0 + 2 * band; j < std::min(w, j1 + 2 * band); ++j)
        for (uint64_t b = 0; b < lead; b += 64) __builtin_prefetch(columns[j] + b);
      for (uint64_t j = j0; j < j1; ++j) {
        const uint8_t* from = columns[j];
        uint8_t* to = out + j * size;
        for (uint64_t t = 0; t < rows; ++t) std::memcpy(to + t * stride, from + t * size, size);
      }
    }
  });
}

void append_columns(const uint8_t* block, uint64_t rows, uint64_t row_bytes,
                    std::span<const uint64_t> offsets, uint64_t e,
                    std::span<std::vector<uint8_t>* const> columns) {
  // Each column's run is cut out into a small buffer that stays in the
  // core's cache and appended from there.
  constexpr uint64_t kPieceBytes = 4096;
  alignas(64) uint8_t piece[kPieceBytes];
  const uint64_t w = columns.size();
  const uint64_t band = band_width(e);
  with_size(e, [&]<uint64_t kSize>(std::integral_constant<uint64_t, kSize>) {
    const uint64_t size = kSize ? kSize : e;
    // An element wider than the piece goes over as it is.
    const uint64_t per_piece = std::max<uint64_t>(1, kPieceBytes / std::max<uint64_t>(size, 1));
    for (uint64_t k0 = 0; k0 < w; k0 += band) {
      const uint64_t k1 = std::min(w, k0 + band);
      for (uint64_t k = k0; k < k1; ++k) {
        const uint8_t* from = block + offsets[k];
        std::vector<uint8_t>& to = *columns[k];
        for (uint64_t t0 = 0; t0 < rows; t0 += per_piece) {
          const uint64_t n = std::min(per_piece, rows - t0);
          if (size > kPieceBytes) {
            to.insert(to.end(), from + t0 * row_bytes, from + t0 * row_bytes + size);
            continue;
          }
          for (uint64_t t = 0; t < n; ++t)
            std::memcpy(piece + t * size, from + (t0 + t) * row_bytes, size);
          to.insert(to.end(), piece, piece + n * size);
        }
      }
    }
  });
}

uint64_t slab_rows(uint64_t row_bytes, uint64_t chunk_rows, uint64_t n) {
  const uint64_t chunk = std::max<uint64_t>(1, chunk_rows);
  uint64_t rows = row_bytes == 0 ? n : std::max<uint64_t>(1, kSlabBytes / row_bytes);
  rows = std::max(chunk, rows / chunk * chunk);
  return std::min<uint64_t>(rows, std::max<uint64_t>(n, 1));
}

namespace {

constexpr size_t kHugePage = size_t{2} << 20;

}  // namespace

SlabBuffer::SlabBuffer(size_t bytes) {
#if defined(__linux__) && defined(MADV_HUGEPAGE)
  if (bytes >= kHugePage) {
    const size_t length = (bytes + kHugePage - 1) / kHugePage * kHugePage;
    void* p = ::mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p != MAP_FAILED) {
      // Only advice: without huge pages the mapping serves as it is.
      (void)::madvise(p, length, MADV_HUGEPAGE);
      data_ = static_cast<uint8_t*>(p);
      mapped_ = length;
      return;
    }
  }
#endif
  data_ = static_cast<uint8_t*>(::operator new(std::max<size_t>(bytes, 1)));
}

SlabBuffer::~SlabBuffer() {
#if defined(__linux__)
  if (mapped_ != 0) {
    ::munmap(data_, mapped_);
    return;
  }
#endif
  ::operator delete(data_);
}

}  // namespace kestrava::hdf5
