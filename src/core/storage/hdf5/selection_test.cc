#include "storage/hdf5/selection.h"

#include <cstring>

#include <gtest/gtest.h>

namespace kestrava::hdf5 {
namespace {

TEST(ColumnRuns, ReadsDenseColumnsTogetherAndSparseOnesApart) {
  const struct {
    std::set<size_t> columns;
    std::vector<Range> runs;
  } cases[] = {
      {{}, {}},
      {{7}, {{7, 8}}},
      {{3, 4, 8}, {{3, 9}}},  // span 6 <= 9
      {{2, 7}, {{2, 8}}},     // span 6 <= 6: the boundary still reads once
      {{3, 8}, {{3, 9}}},
      {{0, 10}, {{0, 1}, {10, 11}}},  // span 11 > 6
      {{0, 1, 2, 999}, {{0, 1}, {1, 2}, {2, 3}, {999, 1000}}},
      {{0, 999}, {{0, 1}, {999, 1000}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.columns));
    EXPECT_EQ(column_runs(c.columns), c.runs);
  }
}

TEST(CutColumns, TakesEachWantedColumnRowByRow) {
  // Columns 3..5 of a scalar i32 dataset of length 2: the block is
  // [[30, 40, 50], [31, 41, 51]]; column 3 is elements 0 and 3, column 5
  // elements 2 and 5.
  const std::vector<int32_t> values = {30, 40, 50, 31, 41, 51};
  std::vector<uint8_t> block(values.size() * 4);
  std::memcpy(block.data(), values.data(), block.size());
  std::map<size_t, std::vector<uint8_t>> out;
  cut_columns(block, {3, 6}, 2, 4, {3, 5}, out);
  auto as_i32 = [](const std::vector<uint8_t>& b) {
    std::vector<int32_t> v(b.size() / 4);
    std::memcpy(v.data(), b.data(), b.size());
    return v;
  };
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(as_i32(out.at(3)), (std::vector<int32_t>{30, 31}));
  EXPECT_EQ(as_i32(out.at(5)), (std::vector<int32_t>{50, 51}));
}

TEST(CutColumns, KeepsWholeElementsOfAnElementShape) {
  // Two rows, run of columns 0..2, elements of three u8 each.
  const std::vector<uint8_t> block = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
  std::map<size_t, std::vector<uint8_t>> out;
  cut_columns(block, {0, 2}, 2, 3, {1}, out);
  EXPECT_EQ(out.at(1), (std::vector<uint8_t>{4, 5, 6, 10, 11, 12}));
}

TEST(CutColumns, AMisSizedBlockIsAFatalError) {
  std::map<size_t, std::vector<uint8_t>> out;
  EXPECT_THROW(cut_columns(std::vector<uint8_t>(5), {0, 2}, 2, 1, {0}, out), FatalError);
}

}  // namespace
}  // namespace kestrava::hdf5
