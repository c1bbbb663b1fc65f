// The two copies between the layout a packed dataset keeps (step-major: one
// row per step, one element per column) and the arrays callers hold (each
// column's elements step after step). Both walk narrow bands of columns down
// all the rows they are given, so that each column is read or written as one
// run of a few KiB and each row is touched a cache line at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace kestrava::hdf5 {

// Lays `rows` steps of `columns` out step-major in `out`: element t of column
// j (the `e` bytes at columns[j] + t * e) lands at (t * columns.size() + j) * e.
void gather_columns(std::span<const uint8_t* const> columns, uint64_t rows, uint64_t e,
                    uint8_t* out);

// The inverse for some of a block's columns, appended: `block` holds `rows`
// rows of `row_bytes`, and column k, the `e` bytes at offsets[k] of every
// row, goes to the end of *columns[k] step after step. offsets and columns
// are parallel. A column reserved to its full size up front is thus filled
// without being cleared first.
void append_columns(const uint8_t* block, uint64_t rows, uint64_t row_bytes,
                    std::span<const uint64_t> offsets, uint64_t e,
                    std::span<std::vector<uint8_t>* const> columns);

// The rows a slab of a packed dataset's block holds when it is laid out (or
// cut up) a slab at a time: about kSlabBytes of rows, at least one and a whole
// number of `chunk_rows`, at most `n`. Long runs per column are what keeps the
// copies above fast; the bound keeps the slab's memory small beside the block.
uint64_t slab_rows(uint64_t row_bytes, uint64_t chunk_rows, uint64_t n);

// The memory a slab is laid out or cut up in, uninitialised. A slab of a few
// MiB is mapped on its own and asked for huge pages where the system offers
// them: a row-major slab is walked a column band at a time, every row of it
// on a different 4 KiB page, and huge pages spare those page walks.
class SlabBuffer {
 public:
  explicit SlabBuffer(size_t bytes);
  ~SlabBuffer();
  SlabBuffer(const SlabBuffer&) = delete;
  SlabBuffer& operator=(const SlabBuffer&) = delete;

  uint8_t* data() const { return data_; }

 private:
  uint8_t* data_ = nullptr;
  size_t mapped_ = 0;  // bytes mapped; 0 when data_ came from operator new
};

}  // namespace kestrava::hdf5
