// Writes into a live array file: every packed array written on its own gets
// a fresh dataset, and nothing already in the file changes by a single byte.

#include <algorithm>
#include <cstring>
#include <fstream>
#include <iterator>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "storage/hdf5/backend.h"
#include "storage/hdf5/typed_io.h"
#include "testing/arrays.h"
#include "testing/hdf5_inspect.h"
#include "testing/temp_dir.h"

namespace kestrava {
namespace {

using testing::Shape;

PackGroup hourly() { return PackGroup::regular(Period::fixed_millis(3'600'000)); }

using testing::filled;

ContentHash h(const TypedArray& a) { return hash::array_hash(a); }

std::unique_ptr<Hdf5Backend> open_rw(const std::string& path) {
  auto b = Hdf5Backend::open(path, false);
  EXPECT_TRUE(b) << b.error().to_string();
  return b ? std::move(*b) : nullptr;
}

void put(Hdf5Backend& b, const TypedArray& a, ArrayLayout layout = ArrayLayout::packed()) {
  auto written = b.put_array(h(a), a, hourly(), layout);
  ASSERT_TRUE(written) << written.error().to_string();
  EXPECT_TRUE(*written);
}

std::string dataset_of(const Hdf5Backend& b, const ContentHash& hash) {
  auto loc = b.locate(hash);
  EXPECT_TRUE(loc) << loc.error().to_string();
  return loc ? loc->path.substr(loc->path.rfind('/') + 1) : "";
}

TEST(LiveFile, LonePackedArraysGetDatasetsSizedToThem) {
  testing::TempDir tmp;
  const std::string path = tmp.file("a.h5").string();
  auto b = std::move(Hdf5Backend::create(path, CompressionPolicy::deflate(5, true)).value());
  struct Case {
    const char* what;
    TypedArray array;
    std::string dataset;
    Shape extent, chunk;
  };
  const Case cases[] = {
      {"a year of f64", filled({8760}, Dtype::F64, 0), "sts_f64_s_8760_PT1H", {8760, 1}, {4096, 1}},
      {"short u8", filled({100}, Dtype::U8, 0), "sts_u8_s_100_PT1H", {100, 1}, {100, 1}},
      {"64-byte elements", filled({20, 8}, Dtype::F64, 0), "sts_f64_8_20_PT1H", {20, 1, 8},
       {20, 1, 8}},
      {"2x3 elements", filled({4, 2, 3}, Dtype::I16, 0), "sts_i16_2x3_4_PT1H", {4, 1, 2, 3},
       {4, 1, 2, 3}},
      {"length 0", filled({0}, Dtype::F64, 0), "sts_f64_s_0_PT1H", {0, 1}, {1, 1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    put(*b, c.array);
    EXPECT_EQ(b->locate(h(c.array)).value(),
              ArrayLocation::packed("/time_series/single/" + c.dataset, 0));
    auto inner = b->lock();
    auto ds = inner->dataset(c.dataset).value();
    EXPECT_EQ(testing::extent_of(*ds).dims, c.extent);
    EXPECT_EQ(testing::props_of(*ds).chunk, c.chunk);
    EXPECT_EQ(testing::extent_of(*inner->dataset(c.dataset + "_h").value()).dims, (Shape{1, 64}));
  }
  EXPECT_EQ(b->stats(), (StorageStats{0, std::size(cases)}));

  // More arrays of one key: each gets the key's next number.
  const TypedArray more[] = {filled({8760}, Dtype::F64, 1), filled({8760}, Dtype::F64, 2),
                             filled({8760}, Dtype::F64, 3)};
  for (const auto& a : more) put(*b, a);
  const std::string base = "sts_f64_s_8760_PT1H";
  EXPECT_EQ(dataset_of(*b, h(more[0])), base + "__1");
  EXPECT_EQ(dataset_of(*b, h(more[2])), base + "__3");

  // Removing an array drops its dataset whole; the numbers go on past the
  // gap, and everything reads back after a reopen.
  ASSERT_TRUE(b->remove_array(h(more[1])));
  EXPECT_FALSE(testing::link_exists(b->lock()->single_group.get(), (base + "__2").c_str()));
  EXPECT_FALSE(testing::link_exists(b->lock()->single_group.get(), (base + "__2_h").c_str()));
  b.reset();
  b = open_rw(path);
  put(*b, filled({8760}, Dtype::F64, 4));
  EXPECT_EQ(dataset_of(*b, h(filled({8760}, Dtype::F64, 4))), base + "__4");
  EXPECT_EQ(b->stats(), (StorageStats{0, std::size(cases) + 3}));
  for (const auto& a : {more[0], more[2]}) EXPECT_EQ(b->get_array(h(a), Dtype::F64).value(), a);
  EXPECT_EQ(b->locate(h(more[1])).error().kind(), TimeSeriesError::Kind::NotFound);
}

// A file as the earlier writer and a bulk add leave it: a presized dataset
// with free columns, a block's dataset, a lone array, a standalone array
// and a time axis.
void fill_existing(const std::string& path, const CompressionPolicy& compression) {
  auto b = std::move(Hdf5Backend::create(path, compression).value());
  b->set_packed_placement(hdf5::PackedPlacement::FreeColumn);
  for (uint8_t i = 0; i < 3; ++i) put(*b, filled({8760}, Dtype::F64, i));
  b->set_packed_placement(hdf5::PackedPlacement::FreshDataset);
  std::vector<TypedArray> block;
  for (uint8_t i = 10; i < 14; ++i) block.push_back(filled({8760}, Dtype::F64, i));
  std::vector<ContentHash> hashes;
  std::vector<const TypedArray*> borrowed;
  for (const auto& a : block) {
    hashes.push_back(h(a));
    borrowed.push_back(&a);
  }
  ASSERT_TRUE(b->put_packed_block(hashes, borrowed, hourly()));
  put(*b, filled({24}, Dtype::F64, 20));
  put(*b, filled({9000}, Dtype::F64, 21), ArrayLayout::standalone());
  ContentHash axis{};
  axis.bytes[0] = 1;
  std::vector<Instant> instants;
  for (int64_t i = 0; i < 10000; ++i) instants.push_back(Instant::from_unix(i, 0).value());
  ASSERT_TRUE(b->put_timestamps(axis, instants));
}

TEST(LiveFile, ASinglePackedPutLeavesEveryExistingDatasetByteIdentical) {
  for (const auto& compression : {CompressionPolicy::deflate(3, true), CompressionPolicy::none()}) {
    SCOPED_TRACE(compression.is_none() ? "none" : "deflate");
    testing::TempDir tmp;
    const std::string path = tmp.file("a.h5").string();
    fill_existing(path, compression);
    const auto before = testing::dataset_footprints(path);
    ASSERT_EQ(before.size(), 8u);  // 3 packed + 3 hash rows, standalone, axis
    // The header and every chunk: 5 rows of 1,000 columns, 1,024 rows of 4.
    EXPECT_EQ(before.at("time_series/single/sts_f64_s_8760_PT1H").regions.size(), 1u + 1752);
    EXPECT_EQ(before.at("time_series/single/sts_f64_s_8760_PT1H__1").regions.size(), 1u + 9);
    const TypedArray year = filled({8760}, Dtype::F64, 30), day = filled({24}, Dtype::F64, 31);
    {
      auto b = open_rw(path);
      put(*b, year);  // its key's presized dataset has 997 free columns
      put(*b, day);
      ASSERT_TRUE(b->flush());
      EXPECT_EQ(dataset_of(*b, h(year)), "sts_f64_s_8760_PT1H__2");
      EXPECT_EQ(dataset_of(*b, h(day)), "sts_f64_s_24_PT1H__1");
      EXPECT_EQ(b->stats().free_columns, 997u);
    }
    const auto after = testing::dataset_footprints(path);
    EXPECT_EQ(after.size(), before.size() + 4);
    for (const auto& [name, footprint] : before) {
      ASSERT_TRUE(after.contains(name)) << name;
      EXPECT_EQ(after.at(name).regions, footprint.regions) << name;
      EXPECT_TRUE(after.at(name).bytes == footprint.bytes) << name;
    }
    auto b = open_rw(path);
    EXPECT_EQ(b->get_array(h(year), Dtype::F64).value(), year);
    EXPECT_EQ(b->get_array(h(filled({8760}, Dtype::F64, 1)), Dtype::F64).value(),
              filled({8760}, Dtype::F64, 1));
  }
}

TEST(LiveFile, TheComparisonSeesAColumnFilledInPlace) {
  // The placement a rewrite uses changes the presized dataset's chunks: the
  // check above would catch a live write that did the same.
  testing::TempDir tmp;
  const std::string path = tmp.file("a.h5").string();
  fill_existing(path, CompressionPolicy::deflate(3, true));
  const auto before = testing::dataset_footprints(path);
  {
    auto b = open_rw(path);
    b->set_packed_placement(hdf5::PackedPlacement::FreeColumn);
    put(*b, filled({8760}, Dtype::F64, 30));
  }
  const auto after = testing::dataset_footprints(path);
  const std::string base = "time_series/single/sts_f64_s_8760_PT1H";
  EXPECT_FALSE(after.at(base) == before.at(base));
  EXPECT_FALSE(after.at(base + "_h") == before.at(base + "_h"));
  EXPECT_EQ(after.size(), before.size());
}

}  // namespace
}  // namespace kestrava
