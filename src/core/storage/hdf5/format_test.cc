#include "storage/hdf5/format.h"

#include <gtest/gtest.h>

namespace kestrava::hdf5::format {
namespace {

TEST(CompressionText, EveryPolicyRoundTrips) {
  std::vector<CompressionPolicy> policies = {CompressionPolicy::none()};
  for (unsigned level = 0; level <= 9; ++level)
    for (bool shuffle : {false, true}) policies.push_back(CompressionPolicy::deflate(level, shuffle));
  for (const auto& p : policies) {
    std::string text = compression_text(p);
    EXPECT_EQ(parse_compression(text), p) << text;
  }
  EXPECT_EQ(compression_text(CompressionPolicy::none()), "none");
  EXPECT_EQ(compression_text(CompressionPolicy::deflate(4, false)), "deflate:4:noshuffle");
  EXPECT_EQ(compression_text(CompressionPolicy::deflate(3, true)), "deflate:3:shuffle");
}

TEST(CompressionText, ReadsStoredTextsLeniently) {
  const auto fallback = CompressionPolicy::deflate(3, true);
  struct Case {
    std::optional<std::string_view> text;
    CompressionPolicy policy;
  };
  const Case cases[] = {
      {std::nullopt, fallback},
      {"none", CompressionPolicy::none()},
      {"deflate:7:noshuffle", CompressionPolicy::deflate(7, false)},
      {"deflate:+7:shuffle", CompressionPolicy::deflate(7, true)},
      {"deflate:5:", CompressionPolicy::deflate(5, true)},
      {"deflate:0009:noshuffle", CompressionPolicy::deflate(9, false)},
      {"deflate:2:noshuffle:extra", CompressionPolicy::deflate(2, false)},
      {"deflate:2:noshuffle:", CompressionPolicy::deflate(2, false)},
      {"deflate:2:NOSHUFFLE", CompressionPolicy::deflate(2, true)},
      {"deflate:2:anything", CompressionPolicy::deflate(2, true)},
      // Refused texts fall back to deflate 3 with shuffle.
      {"deflate:5", fallback},
      {"deflate:10:shuffle", fallback},
      {"deflate:256:noshuffle", fallback},
      {"deflate::noshuffle", fallback},
      {"deflate:-1:noshuffle", fallback},
      {"deflate:++1:noshuffle", fallback},
      {"gzip:5:shuffle", fallback},
      {"Deflate:5:noshuffle", fallback},
      {"None", fallback},
      {"none ", fallback},
      {"", fallback},
  };
  for (const auto& c : cases)
    EXPECT_EQ(parse_compression(c.text), c.policy) << (c.text ? *c.text : "<absent>");
}

TEST(Names, FollowTheFileLayout) {
  ContentHash h{};
  h.bytes[0] = 0xab;
  std::string hex = "ab" + std::string(62, '0');
  EXPECT_EQ(standalone_name(h), "arr_" + hex);
  EXPECT_EQ(time_axis_name(h), "tsv_" + hex);
  EXPECT_EQ(numbered_name("sts_f64_s_8760_PT1H", 0), "sts_f64_s_8760_PT1H");
  EXPECT_EQ(numbered_name("sts_f64_s_8760_PT1H", 1), "sts_f64_s_8760_PT1H__1");
  EXPECT_EQ(hash_row_name(numbered_name("sts_f64_s_8760_PT1H", 1)), "sts_f64_s_8760_PT1H__1_h");
  EXPECT_EQ(single_path("arr_x"), "/time_series/single/arr_x");
  EXPECT_EQ(inner_group_path(kTimestampsGroup), "time_series/timestamps");
}

TEST(PackedColumns, DefaultCapAndMinimum) {
  EXPECT_EQ(packed_columns(std::nullopt, 8), 1000u);
  EXPECT_EQ(packed_columns(std::nullopt, 1), 1000u);
  EXPECT_EQ(packed_columns(0, 8), 1u);
  EXPECT_EQ(packed_columns(7, 8), 7u);
  EXPECT_EQ(packed_columns(5000, 8), 5000u);
  EXPECT_EQ(packed_columns(std::nullopt, 2048), 512u);  // 1 MiB / 2 KiB
  EXPECT_EQ(packed_columns(std::nullopt, 1'600'000), 1u);
  EXPECT_EQ(packed_columns(std::nullopt, 0), 1000u);
  EXPECT_EQ(packed_columns(std::nullopt, UINT64_MAX), 1u);
}

TEST(PackedChunkRows, AimAtThirtyTwoKiBOfRows) {
  struct Case {
    uint64_t columns, element_bytes, n, rows;
  };
  const Case cases[] = {
      {1000, 8, 8760, 5},        // row 8,000 bytes: ceil(32768/8000)
      {1000, 8, 3, 3},           // never more rows than the series has
      {1000, 8, 0, 1},           // nor fewer than one
      {1000, 1, 8760, 33},       // u8: ceil(32768/1000)
      {1000, 64, 8760, 1},       // row 64,000 bytes
      {4096, 8, 100, 1},         // row exactly 32,768 bytes
      {4095, 8, 100, 2},         // one column less: 32,760 bytes
      {1, 0, 100, 100},          // zero-byte element counts as one byte
      {UINT64_MAX, 2, 100, 1},   // overflowing row size
  };
  for (const auto& c : cases)
    EXPECT_EQ(packed_chunk_rows(c.columns, c.element_bytes, c.n), c.rows)
        << c.columns << " x " << c.element_bytes << " n=" << c.n;
}

TEST(StandaloneChunk, CompactBoundaryAndWindows) {
  using Shape = std::vector<size_t>;
  using Chunk = std::optional<std::vector<uint64_t>>;
  struct Case {
    Shape shape;
    size_t item;
    std::optional<size_t> axis;
    Chunk chunk;
  };
  const Case cases[] = {
      {{7168}, 8, std::nullopt, std::nullopt},                   // 57,344 bytes: compact
      {{57345}, 1, std::nullopt, std::vector<uint64_t>{57345}},  // one byte more: one chunk
      {{0, 100000}, 8, std::nullopt, std::nullopt},              // empty axis
      {{}, 8, std::nullopt, std::nullopt},                       // scalar
      {{24, 50, 365}, 8, 2, std::vector<uint64_t>{24, 50, 109}},
      {{24, 5000, 365}, 8, 2, std::vector<uint64_t>{24, 5000, 1}},
      {{48, 365}, 8, 1, std::vector<uint64_t>{48, 365}},
      {{48, 365}, 8, 2, std::vector<uint64_t>{48, 365}},  // not an axis: whole array
      {{100000}, 8, 0, std::vector<uint64_t>{100000}},    // 1-D: window of one item
      {{7168}, 8, 0, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(standalone_chunk(c.shape, c.item, c.axis), c.chunk);
}

TEST(TimeAxisChunk, Boundaries) {
  EXPECT_EQ(time_axis_chunk(0), std::nullopt);
  EXPECT_EQ(time_axis_chunk(7168), std::nullopt);
  EXPECT_EQ(time_axis_chunk(7169), 7169u);
  EXPECT_EQ(time_axis_chunk(131072), 131072u);
  EXPECT_EQ(time_axis_chunk(200000), 131072u);
}

}  // namespace
}  // namespace kestrava::hdf5::format
