#include "storage/hdf5/transpose.h"

#include <cstdint>
#include <vector>

#include <gtest/gtest.h>

namespace kestrava::hdf5 {
namespace {

// Byte b of element (t, j): a pattern no two nearby elements share.
uint8_t pattern(uint64_t t, uint64_t j, uint64_t b) {
  return static_cast<uint8_t>(j * 31 + t * 7 + b * 3 + 1);
}

struct Shape {
  uint64_t columns;
  uint64_t rows;
  uint64_t e;
};

// Element sizes with a fixed-width copy and two without; column counts below,
// at and across a band of columns, and one row or none.
constexpr Shape kShapes[] = {{1, 1, 8},   {3, 5, 8},  {9, 4, 8},   {17, 3, 4}, {40, 2, 2},
                             {70, 3, 1},  {5, 4, 24}, {11, 2, 3},  {4, 0, 8},  {130, 7, 8}};

// A step-major block of `s` holding pattern(t, j, b) in every element.
std::vector<uint8_t> block_of(const Shape& s) {
  std::vector<uint8_t> block;
  for (uint64_t t = 0; t < s.rows; ++t)
    for (uint64_t j = 0; j < s.columns; ++j)
      for (uint64_t b = 0; b < s.e; ++b) block.push_back(pattern(t, j, b));
  return block;
}

// Every other column, from the last back to the first: the order of the
// outputs follows the offsets, not the block.
std::vector<uint64_t> every_other_column_backwards(const Shape& s) {
  std::vector<uint64_t> chosen;
  for (uint64_t j = s.columns; j-- > 0;)
    if (j % 2 == 0) chosen.push_back(j);
  return chosen;
}

::testing::Message describe(const Shape& s) {
  return ::testing::Message() << s.columns << " columns, " << s.rows << " rows, e " << s.e;
}

TEST(GatherColumns, PutsElementTOfColumnJAtRowTColumnJ) {
  for (const Shape& s : kShapes) {
    SCOPED_TRACE(describe(s));
    std::vector<std::vector<uint8_t>> columns(s.columns);
    std::vector<const uint8_t*> pointers;
    for (uint64_t j = 0; j < s.columns; ++j) {
      for (uint64_t t = 0; t < s.rows; ++t)
        for (uint64_t b = 0; b < s.e; ++b) columns[j].push_back(pattern(t, j, b));
      pointers.push_back(columns[j].data());
    }
    std::vector<uint8_t> out(s.rows * s.columns * s.e + 1, 0xEE);
    gather_columns(pointers, s.rows, s.e, out.data());
    for (uint64_t t = 0; t < s.rows; ++t)
      for (uint64_t j = 0; j < s.columns; ++j)
        for (uint64_t b = 0; b < s.e; ++b)
          ASSERT_EQ(out[(t * s.columns + j) * s.e + b], pattern(t, j, b))
              << "t " << t << " j " << j << " b " << b;
    EXPECT_EQ(out.back(), 0xEE) << "wrote past the block";
  }
}

// Appending keeps what a column holds and adds the block's rows after it, two
// slabs in a row as a read does, through runs longer than the piece buffer
// and elements wider than it.
TEST(AppendColumns, AddsTheChosenColumnsOfEveryRowAfterWhatIsThere) {
  std::vector<Shape> shapes(std::begin(kShapes), std::end(kShapes));
  shapes.push_back({3, 1100, 8});
  shapes.push_back({2, 3, 5000});
  shapes.push_back({9, 700, 6});
  for (const Shape& s : shapes) {
    SCOPED_TRACE(describe(s));
    const uint64_t row_bytes = s.columns * s.e;
    const std::vector<uint8_t> block = block_of(s);
    const std::vector<uint64_t> chosen = every_other_column_backwards(s);
    std::vector<uint64_t> offsets;
    std::vector<std::vector<uint8_t>> outs(chosen.size(), std::vector<uint8_t>{0xEE});
    std::vector<std::vector<uint8_t>*> columns;
    for (size_t k = 0; k < chosen.size(); ++k) {
      offsets.push_back(chosen[k] * s.e);
      columns.push_back(&outs[k]);
    }
    append_columns(block.data(), s.rows, row_bytes, offsets, s.e, columns);
    append_columns(block.data(), s.rows, row_bytes, offsets, s.e, columns);
    for (size_t k = 0; k < chosen.size(); ++k) {
      ASSERT_EQ(outs[k].size(), 1 + 2 * s.rows * s.e);
      EXPECT_EQ(outs[k].front(), 0xEE);
      for (uint64_t copy = 0; copy < 2; ++copy)
        for (uint64_t t = 0; t < s.rows; ++t)
          for (uint64_t b = 0; b < s.e; ++b)
            ASSERT_EQ(outs[k][1 + (copy * s.rows + t) * s.e + b], pattern(t, chosen[k], b))
                << "column " << chosen[k] << " copy " << copy << " t " << t << " b " << b;
    }
  }
}

TEST(SlabRows, WholeChunksOfAboutThirtyTwoMebibytesWithinTheLength) {
  const struct {
    uint64_t row_bytes, chunk_rows, n, rows;
  } cases[] = {
      {72'000, 1, 8'760, 466},          // 33,554,432 / 72,000
      {8'000, 5, 8'760, 4'190},         // 4,194 rounded down to whole chunks
      {8'000, 5, 100, 100},             // the whole length fits
      {uint64_t{64} << 20, 1, 10, 1},   // a row beyond the slab: one row
      {uint64_t{40} << 20, 4, 10, 4},   // ... or one chunk
      {0, 1, 24, 24},                   // rows of no bytes: all at once
      {8, 1, 0, 1},                     // no rows at all still gets a slab of one
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.row_bytes << " bytes a row, chunks of "
                                      << c.chunk_rows << ", " << c.n << " rows");
    EXPECT_EQ(slab_rows(c.row_bytes, c.chunk_rows, c.n), c.rows);
  }
}

}  // namespace
// Small buffers come from the heap, larger ones from a mapping of whole huge
// pages; every byte asked for is there to write and read back either way.
TEST(SlabBuffer, HoldsEveryByteAskedFor) {
  for (size_t bytes : {size_t{0}, size_t{1}, size_t{4096}, (size_t{2} << 20) - 1,
                       size_t{2} << 20, (size_t{5} << 20) + 3}) {
    SCOPED_TRACE(bytes);
    SlabBuffer buffer(bytes);
    ASSERT_NE(buffer.data(), nullptr);
    for (size_t i = 0; i < bytes; ++i) buffer.data()[i] = static_cast<uint8_t>(i * 13 + 5);
    size_t wrong = 0;
    for (size_t i = 0; i < bytes; ++i)
      wrong += buffer.data()[i] != static_cast<uint8_t>(i * 13 + 5);
    EXPECT_EQ(wrong, 0u);
  }
}

}  // namespace kestrava::hdf5
