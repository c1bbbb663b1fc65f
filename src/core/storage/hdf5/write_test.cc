/*
 * Exercises how the HDF5 backend writes arrays, blocks of arrays and time axes, by storing them in
 * a real file and then inspecting that file. The fixture gives each test a new file; tests write
 * through the backend, then compare dataset names, columns, layouts, filters, raw bytes and stats
 * with expected values. Many tests close and reopen the file midway, which shows that the
 * backend's state can be rebuilt from disk alone. Lone packed arrays get a fresh dataset by
 * default, so tests about reusing columns must call fill_free_columns() before their first write.
 */
#include <cstring>
#include <numeric>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "storage/hdf5/backend.h"
#include "storage/hdf5/file.h"
#include "storage/hdf5/format.h"
#include "storage/hdf5/typed_io.h"
#include "testing/arrays.h"
#include "testing/hdf5_inspect.h"
#include "testing/temp_dir.h"

namespace kestrava {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::StartsWith;
using testing::Shape;
using Kind = TimeSeriesError::Kind;
using F = std::vector<std::pair<H5Z_filter_t, unsigned>>;

// 3,600,000 ms is one hour, which appears as the PT1H suffix in the dataset names expected below.
PackGroup hourly() { return PackGroup::regular(Period::fixed_millis(3'600'000)); }

using testing::filled;

// Negative values give instants before 1970, which the time axis tests rely on.
Instant ms(int64_t millis) { return Instant::at(1970, 1, 1).plus_millis(millis).value(); }

ContentHash h(const TypedArray& a) { return hash::array_hash(a); }

// `count` distinct u8 arrays of one shape, with their hashes and the
// borrowed list a block write takes.
struct Block {
  // The pointers are taken in a second loop, once `arrays` has stopped growing, because a
  // push_back that reallocates would leave them dangling. For the same reason a copy of a Block
  // would still point into the original's arrays. The fill value is cut to 8 bits, so it starts
  // repeating after 256 arrays.
  Block(size_t count, std::vector<size_t> shape) {
    for (size_t i = 0; i < count; ++i) arrays.push_back(filled(shape, Dtype::U8, static_cast<uint8_t>(i)));
    for (const auto& a : arrays) {
      hashes.push_back(h(a));
      borrowed.push_back(&a);
    }
  }
  std::vector<TypedArray> arrays;
  std::vector<ContentHash> hashes;
  std::vector<const TypedArray*> borrowed;
};

// Each test works on one file under tmp_. Helpers that take the backend lock read through that
// guard and don't call dataset(), which would lock a second time.
class WritePath : public ::testing::Test {
 protected:
  void SetUp() override { reopen_new(CompressionPolicy::deflate(5, true)); }
  // The old backend is dropped first, so that the file is closed before it is removed and created
  // anew.
  void reopen_new(CompressionPolicy c) {
    b_.reset();
    std::filesystem::remove(path());
    b_ = std::move(Hdf5Backend::create(path(), c).value());
    b_->set_packed_placement(placement_);
  }
  // Writes out and closes the file, then builds a new backend from it, so later checks see just
  // what was persisted. The placement is set again because the new object doesn't inherit it from
  // the old one.
  void reopen() {
    b_.reset();
    auto b = Hdf5Backend::open(path(), false);
    ASSERT_TRUE(b) << b.error().to_string();
    b_ = std::move(*b);
    b_->set_packed_placement(placement_);
  }
  // Places lone packed arrays as a rewrite of the store does, into free
  // columns of presized datasets, from now on and after every reopen.
  void fill_free_columns() {
    placement_ = hdf5::PackedPlacement::FreeColumn;
    b_->set_packed_placement(placement_);
  }
  std::string path() const { return tmp_.file("w.h5").string(); }

  // Stores an array that must not be stored yet: a false result, meaning the hash was already
  // there, fails the test. Returns the hash for later lookups.
  ContentHash put(const TypedArray& a, ArrayLayout layout = ArrayLayout::packed(),
                  PackGroup group = hourly()) {
    auto written = b_->put_array(h(a), a, group, layout);
    EXPECT_TRUE(written) << written.error().to_string();
    EXPECT_TRUE(written.value_or(false));
    return h(a);
  }
  // The (dataset name, column) of a packed array; fails the test otherwise.
  std::pair<std::string, size_t> where(const ContentHash& hash) {
    // A standalone array has no column and yields SIZE_MAX, which can't match an expected column.
    // The name is whatever follows the last slash of the path.
    auto loc = b_->locate(hash);
    EXPECT_TRUE(loc) << loc.error().to_string();
    if (!loc) return {};
    std::string name = loc->path.substr(loc->path.rfind('/') + 1);
    return {name, loc->kind == ArrayLocation::Kind::Packed ? loc->column : SIZE_MAX};
  }
  // The lock is held just for the lookup, not while the caller uses the returned handle. A failed
  // lookup fails the test and returns null.
  hdf5::SharedDataset dataset(std::string_view name) {
    auto ds = b_->lock()->dataset(name);
    EXPECT_TRUE(ds) << ds.error().to_string();
    return ds ? *ds : nullptr;
  }
  std::vector<uint8_t> read_whole(std::string_view name, Dtype d) {
    return hdf5::read_all(*dataset(name), d).value();
  }
  // Column `c` of packed dataset `name`, as the file holds it.
  std::vector<uint8_t> column(std::string_view name, size_t c) {
    auto inner = b_->lock();
    const auto& state = inner->datasets.at(std::string(name));
    // Packed datasets are laid out as time, column, then the element axes. For 2x3 elements of
    // length 4 the selection is {0,4}, {c,c+1}, {0,2}, {0,3}, which gives the bytes of one array
    // in its own order.
    std::vector<hdf5::Range> r{{0, state.length}, {c, c + 1}};
    for (size_t d : state.element_shape) r.push_back({0, d});
    return hdf5::read_sel(*inner->dataset(name).value(), state.dtype, r).value();
  }
  // Row `c` of the companion dataset holds the hash of the array in column `c` as 64 hex
  // characters. A free column has 64 zero bytes there instead.
  std::string hash_row(std::string_view name, size_t c) {
    auto inner = b_->lock();
    const auto& state = inner->datasets.at(std::string(name));
    const hdf5::Range r[] = {{c, c + 1}, {0, 64}};
    auto bytes = hdf5::read_sel(*inner->dataset(state.hash_dataset).value(), Dtype::U8, r).value();
    return {bytes.begin(), bytes.end()};
  }

  // Members are destroyed in reverse order, so the backend goes before the directory object that
  // provides its path.
  testing::TempDir tmp_;
  std::unique_ptr<Hdf5Backend> b_;
  // Kept in the fixture so that reopen() can hand it to the next backend.
  hdf5::PackedPlacement placement_ = hdf5::PackedPlacement::FreshDataset;
};

// Stores one array per case in the same file and checks the dataset's layout, chunk shape, filters
// and content. The packed cases differ in dtype, element shape or length, so each starts its own
// dataset and lands in column 0.
TEST_F(WritePath, DatasetLayoutsChunksAndFiltersAtEveryBoundary) {
  fill_free_columns();  // the packed cases show presized datasets
  const F filters{{H5Z_FILTER_SHUFFLE, 0}, {H5Z_FILTER_DEFLATE, 5}};
  struct Case {
    const char* what;
    TypedArray array;
    ArrayLayout layout;
    std::string dataset;  // "arr" for the array's standalone name
    Shape extent;
    H5D_layout_t kind;
    Shape chunk;
    F filters;
  };
  // Up to 57,344 bytes (7,168 f64) a standalone array is compact, beyond that chunked. Windowed
  // chunks hold as many whole windows as fit in 1 MiB: 24 x 50 f64 is 9,600 bytes per window, so
  // 109 fit. The packed chunk lengths agree with the fewest rows that reach 32 KiB, at least 1 and
  // at most the array length where that isn't 0: 1,000 f64 columns make 8,000 bytes per row, so 5
  // rows; 1,000 u8 columns need 33.
  const Case cases[] = {
      {"standalone 57,344 bytes", filled({7168}, Dtype::F64, 0), ArrayLayout::standalone(), "arr",
       {7168}, H5D_COMPACT, {}, {}},
      {"standalone 57,352 bytes", filled({7169}, Dtype::F64, 0), ArrayLayout::standalone(), "arr",
       {7169}, H5D_CHUNKED, {7169}, filters},
      {"standalone 57,345 bytes", filled({57345}, Dtype::U8, 0), ArrayLayout::standalone(), "arr",
       {57345}, H5D_CHUNKED, {57345}, filters},
      {"standalone empty axis", filled({0, 3}, Dtype::F64, 0), ArrayLayout::standalone(), "arr",
       {0, 3}, H5D_CONTIGUOUS, {}, {}},
      {"windowed along 2", filled({24, 50, 365}, Dtype::F64, 0), ArrayLayout::standalone_windowed(2),
       "arr", {24, 50, 365}, H5D_CHUNKED, {24, 50, 109}, filters},
      // Windows of 640,000 bytes: one per chunk.
      {"windowed, wide windows", filled({2, 40000, 3}, Dtype::F64, 1),
       ArrayLayout::standalone_windowed(2), "arr", {2, 40000, 3}, H5D_CHUNKED, {2, 40000, 1},
       filters},
      {"windowed, one chunk", filled({48, 365}, Dtype::F64, 0), ArrayLayout::standalone_windowed(1),
       "arr", {48, 365}, H5D_CHUNKED, {48, 365}, filters},
      {"windowed past the rank", filled({48, 366}, Dtype::F64, 0),
       ArrayLayout::standalone_windowed(2), "arr", {48, 366}, H5D_CHUNKED, {48, 366}, filters},
      // Arrays of empty shape are never packed.
      {"empty shape asked packed", filled({}, Dtype::F64, 0), ArrayLayout::packed(), "arr", {},
       H5D_COMPACT, {}, {}},
      {"packed f64", filled({8760}, Dtype::F64, 0), ArrayLayout::packed(), "sts_f64_s_8760_PT1H",
       {8760, 1000}, H5D_CHUNKED, {5, 1000}, filters},
      {"packed f64 short", filled({3}, Dtype::F64, 0), ArrayLayout::packed(), "sts_f64_s_3_PT1H",
       {3, 1000}, H5D_CHUNKED, {3, 1000}, filters},
      {"packed u8", filled({100}, Dtype::U8, 0), ArrayLayout::packed(), "sts_u8_s_100_PT1H",
       {100, 1000}, H5D_CHUNKED, {33, 1000}, filters},
      {"packed u8 short", filled({10}, Dtype::U8, 0), ArrayLayout::packed(), "sts_u8_s_10_PT1H",
       {10, 1000}, H5D_CHUNKED, {10, 1000}, filters},
      {"packed 64-byte elements", filled({20, 8}, Dtype::F64, 0), ArrayLayout::packed(),
       "sts_f64_8_20_PT1H", {20, 1000, 8}, H5D_CHUNKED, {1, 1000, 8}, filters},
      {"packed one-column elements", filled({1, 200000}, Dtype::F64, 0), ArrayLayout::packed(),
       "sts_f64_200000_1_PT1H", {1, 1, 200000}, H5D_CHUNKED, {1, 1, 200000}, filters},
      {"packed 2x3 elements", filled({4, 2, 3}, Dtype::I16, 0), ArrayLayout::packed(),
       "sts_i16_2x3_4_PT1H", {4, 1000, 2, 3}, H5D_CHUNKED, {3, 1000, 2, 3}, filters},
      {"packed length 0", filled({0}, Dtype::F64, 0), ArrayLayout::packed(), "sts_f64_s_0_PT1H",
       {0, 1000}, H5D_CHUNKED, {1, 1000}, filters},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const ContentHash hash = put(c.array, c.layout);
    // A standalone dataset is named from its hash, which is known only once the array exists, so
    // the table holds a marker instead.
    std::string name = c.dataset == "arr" ? hdf5::format::standalone_name(hash) : c.dataset;
    auto ds = dataset(name);
    ASSERT_TRUE(ds);
    auto props = testing::props_of(*ds);
    EXPECT_EQ(props.layout, c.kind);
    EXPECT_EQ(props.chunk, c.chunk);
    EXPECT_EQ(props.filters, c.filters);
    EXPECT_FALSE(props.track_times);
    EXPECT_EQ(testing::extent_of(*ds).dims, c.extent);
    if (c.dataset == "arr") {
      EXPECT_EQ(read_whole(name, c.array.dtype()), c.array.bytes());
    } else {
      EXPECT_EQ(where(hash), std::make_pair(name, size_t{0}));
      EXPECT_EQ(column(name, 0), c.array.bytes());
      EXPECT_EQ(hash_row(name, 0), hash::hash_hex(hash));
      auto rows = dataset(name + "_h");
      auto row_props = testing::props_of(*rows);
      // extent[1] is the column count. 896 rows of 64 bytes are 57,344 bytes, the same compact
      // limit as for standalone arrays.
      EXPECT_EQ(row_props.layout, c.extent[1] <= 896 ? H5D_COMPACT : H5D_CONTIGUOUS);
      EXPECT_EQ(row_props.filters, F{});
      EXPECT_EQ(testing::extent_of(*rows).dims, (Shape{c.extent[1], 64}));
    }
  }
}

// Creates packed datasets directly with a requested column count and checks how it is adjusted. No
// request gives 1,000 columns, a request of 0 becomes 1, and a row may not exceed 1 MiB.
TEST_F(WritePath, HashRowLayoutFollowsTheRequestedColumnCount) {
  struct Case {
    std::optional<size_t> requested;
    Dtype dtype;
    std::vector<size_t> element_shape;
    uint64_t columns;
    H5D_layout_t rows_layout;
  };
  // For 64 f64 the element is 512 bytes, so 1,048,576 / 512 = 2,048 columns replace the 5,000
  // requested. For 524,289 u8 just one element fits in 1 MiB, so 5 becomes 1.
  const Case cases[] = {
      {896, Dtype::F64, {}, 896, H5D_COMPACT},     {897, Dtype::F64, {}, 897, H5D_CONTIGUOUS},
      {0, Dtype::F64, {}, 1, H5D_COMPACT},         {std::nullopt, Dtype::U8, {}, 1000, H5D_CONTIGUOUS},
      {5000, Dtype::F64, {64}, 2048, H5D_CONTIGUOUS},  // capped at 1 MiB per row
      {5, Dtype::U8, {524289}, 1, H5D_COMPACT},   // an element above 512 KiB
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    // The name is passed in as it stands and needs only to be unique here; it says f64_s even in
    // the cases with another dtype or element shape. Using i + 1 as the length also keeps the keys
    // apart.
    const std::string name = fmt::format("sts_f64_s_{}_PT1H", i + 1);
    auto inner = b_->lock();
    ASSERT_TRUE(inner->create_packed_dataset(name, c.dtype, c.element_shape, i + 1, hourly(),
                                             c.requested));
    EXPECT_EQ(inner->datasets.at(name).columns.size(), c.columns) << name;
    auto rows = inner->dataset(name + "_h").value();
    EXPECT_EQ(testing::props_of(*rows).layout, c.rows_layout) << name;
    EXPECT_EQ(testing::extent_of(*rows).dims, (Shape{c.columns, 64}));
    // All-zero hash rows mean that every column of a new dataset starts out free.
    EXPECT_THAT(read_all(*rows, Dtype::U8).value(), ::testing::Each(0));
  }
}

// Instants are stored as 8-byte millisecond counts, so the compact limit of 57,344 bytes falls at
// 7,168 of them. Longer axes are chunked, with a chunk capped at 131,072 values, which is 1 MiB.
TEST_F(WritePath, TimeAxisLayoutAtEveryBoundary) {
  struct Case {
    size_t length;
    H5D_layout_t kind;
    Shape chunk;
  };
  const F filters{{H5Z_FILTER_SHUFFLE, 0}, {H5Z_FILTER_DEFLATE, 5}};
  const Case cases[] = {{0, H5D_CONTIGUOUS, {}},
                        {1, H5D_COMPACT, {}},
                        {7168, H5D_COMPACT, {}},
                        {7169, H5D_CHUNKED, {7169}},
                        {200000, H5D_CHUNKED, {131072}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.length);
    std::vector<Instant> instants;
    for (size_t i = 0; i < c.length; ++i)
      instants.push_back(ms(static_cast<int64_t>(i) * 1000 - 1));
    ContentHash hash{};
    // The two bytes only have to differ between cases: 7,168 gives (140, 28), 7,169 gives (141,
    // 28) and 200,000 gives (204, 28) after the cut to 8 bits.
    hash.bytes[0] = static_cast<uint8_t>(c.length % 251);
    hash.bytes[1] = static_cast<uint8_t>(c.length / 251);
    ASSERT_TRUE(b_->put_timestamps(hash, instants).value());
    // A second write under the same hash is ignored even though its list is empty; the extent
    // check below would show it if the axis had been replaced.
    EXPECT_FALSE(b_->put_timestamps(hash, {}).value());
    auto inner = b_->lock();
    auto ds = hdf5::open_dataset(inner->timestamps_group.get(), hdf5::format::time_axis_name(hash)).value();
    auto props = testing::props_of(ds);
    EXPECT_EQ(props.layout, c.kind);
    EXPECT_EQ(props.chunk, c.chunk);
    EXPECT_EQ(props.filters, c.chunk.empty() ? F{} : filters);
    EXPECT_EQ(testing::extent_of(ds).dims, Shape{c.length});
    auto bytes = read_all(ds, Dtype::I64).value();
    ASSERT_EQ(bytes.size(), c.length * 8);
    for (size_t i = 0; i < std::min<size_t>(c.length, 3); ++i) {
      int64_t v;
      std::memcpy(&v, bytes.data() + i * 8, 8);
      // The first value is -1, so the sign of times before 1970 must survive storage.
      EXPECT_EQ(v, static_cast<int64_t>(i) * 1000 - 1);
    }
  }
}

TEST_F(WritePath, StoringAStoredHashWritesNothingWhateverTheLayout) {
  const TypedArray a = filled({10}, Dtype::F64, 1);
  put(a, ArrayLayout::packed());
  for (auto layout : {ArrayLayout::packed(), ArrayLayout::standalone(),
                      ArrayLayout::standalone_windowed(0)}) {
    // Even a different array under the same hash is not looked at.
    EXPECT_FALSE(b_->put_array(h(a), filled({3}, Dtype::U8, 9), hourly(), layout).value());
  }
  // The stats are the number of free packed columns, then the number of array datasets; hash-row
  // datasets aren't counted. The lone array sits in a dataset one column wide, so nothing is free.
  EXPECT_EQ(b_->stats(), (StorageStats{0, 1}));
  EXPECT_EQ(column("sts_f64_s_10_PT1H", 0), a.bytes());
}

TEST_F(WritePath, PlacementScansDatasetsInByteOrderAndReusesTheLowestFreeColumn) {
  fill_free_columns();
  const PackKey key{Dtype::F64, {}, 4, hourly()};
  const std::string base =
      hdf5::format::dataset_base_name(key.dtype, key.element_shape, key.n, key.group);
  {
    // Eleven one-column datasets: the base name, then __1 to __10.
    auto inner = b_->lock();
    // One column each, so every put fills a dataset and the order of the names shows the order of
    // the scan.
    for (size_t k = 0; k <= 10; ++k)
      ASSERT_TRUE(inner->create_packed_dataset(hdf5::format::numbered_name(base, k), key.dtype,
                                               key.element_shape, key.n, key.group, 1));
  }
  std::vector<ContentHash> hashes;
  // Twelve arrays for eleven columns: the last one forces a new dataset.
  for (uint8_t i = 0; i < 12; ++i) hashes.push_back(put(filled({4}, Dtype::F64, i)));
  std::vector<std::string> order;
  for (size_t i = 0; i < 11; ++i) order.push_back(where(hashes[i]).first);
  EXPECT_THAT(order, ElementsAre(base, base + "__1", base + "__10", base + "__2", base + "__3",
                                 base + "__4", base + "__5", base + "__6", base + "__7",
                                 base + "__8", base + "__9"));
  // All full: the next dataset is numbered by the count of the key's datasets.
  EXPECT_EQ(where(hashes[11]), std::make_pair(base + "__11", size_t{0}));
  // Twelve datasets; the newest has 1,000 columns with one in use, and the others are full.
  EXPECT_EQ(b_->stats(), (StorageStats{999, 12}));

  // A freed column of an earlier dataset is filled before later free ones.
  ASSERT_TRUE(b_->remove_array(hashes[3]));  // in __2
  ASSERT_TRUE(b_->remove_array(hashes[1]));  // in __1
  // Only the hash row is zeroed: the column's chunk also holds live columns,
  // so its bytes stay for compaction to drop.
  EXPECT_EQ(column(base + "__1", 0), filled({4}, Dtype::F64, 1).bytes());
  EXPECT_EQ(hash_row(base + "__1", 0), std::string(64, '\0'));
  // Reopening discards the in-memory record of free columns, so the placements below depend on the
  // hash rows in the file.
  reopen();  // the zero hash rows are what marks the columns free
  EXPECT_EQ(where(hashes[2]), std::make_pair(base + "__10", size_t{0}));
  EXPECT_EQ(where(put(filled({4}, Dtype::F64, 100))).first, base + "__1");
  // "__11" (1,000 columns, 999 free) sorts before "__2": byte order, not numbers.
  EXPECT_EQ(where(put(filled({4}, Dtype::F64, 101))), std::make_pair(base + "__11", size_t{1}));
  // The two removals raised the free count to 1,001 and the two puts brought it back to 999. The
  // column in "__2" is still free, since "__11" came before it.
  EXPECT_EQ(b_->stats(), (StorageStats{999, 12}));
}

TEST_F(WritePath, FreedColumnsOfOneDatasetAreReusedLowestFirstAcrossAReopen) {
  fill_free_columns();
  std::vector<ContentHash> hashes;
  // These take columns 0 to 5 of one 1,000-column dataset, leaving 994 free.
  for (uint8_t i = 0; i < 6; ++i) hashes.push_back(put(filled({4}, Dtype::F64, i)));
  const std::string name = "sts_f64_s_4_PT1H";
  ASSERT_TRUE(b_->remove_array(hashes[4]));
  ASSERT_TRUE(b_->remove_array(hashes[1]));
  ASSERT_TRUE(b_->remove_array(hashes[1]));  // absent now: still fine
  // 994 plus the two freed columns. The repeated removal must not count column 1 twice.
  EXPECT_EQ(b_->stats(), (StorageStats{996, 1}));
  reopen();
  EXPECT_EQ(b_->stats(), (StorageStats{996, 1}));
  const TypedArray x = filled({4}, Dtype::F64, 50), y = filled({4}, Dtype::F64, 60);
  EXPECT_EQ(where(put(x)), std::make_pair(name, size_t{1}));
  EXPECT_EQ(where(put(y)), std::make_pair(name, size_t{4}));
  // With 1 and 4 filled again, the lowest free column is 6, the first one never used.
  EXPECT_EQ(where(put(filled({4}, Dtype::F64, 70))), std::make_pair(name, size_t{6}));
  EXPECT_EQ(column(name, 1), x.bytes());
  EXPECT_EQ(column(name, 5), filled({4}, Dtype::F64, 5).bytes());
  reopen();
  EXPECT_EQ(where(h(y)), std::make_pair(name, size_t{4}));
  EXPECT_EQ(where(hashes[5]), std::make_pair(name, size_t{5}));
  // A removed array stored again goes to a free column like any other.
  EXPECT_EQ(where(put(filled({4}, Dtype::F64, 1))), std::make_pair(name, size_t{7}));
}

TEST_F(WritePath, RemovingEveryArrayOfAPresizedDatasetKeepsTheDatasetAndTheKey) {
  fill_free_columns();
  const TypedArray empty_column = filled({0}, Dtype::F64, 0);
  const ContentHash e = put(empty_column);  // n = 0: removal only zeroes the hash row
  const TypedArray a = filled({4}, Dtype::F64, 1);
  const ContentHash ha = put(a);
  const ContentHash solo = put(filled({5}, Dtype::F64, 9), ArrayLayout::standalone());
  // Two presized datasets with 999 free columns each, plus the standalone dataset, which adds no
  // columns.
  EXPECT_EQ(b_->stats(), (StorageStats{1998, 3}));
  for (const auto& hash : {e, ha, solo}) ASSERT_TRUE(b_->remove_array(hash));
  // Both packed datasets stay, now with 1,000 free columns each, while removing the standalone
  // array unlinks its dataset.
  EXPECT_EQ(b_->stats(), (StorageStats{2000, 2}));
  EXPECT_TRUE(b_->has_pack_group(PackKey::of(a, hourly())));
  EXPECT_TRUE(b_->has_pack_group(PackKey::of(empty_column, hourly())));
  EXPECT_FALSE(testing::link_exists(b_->lock()->single_group.get(),
                                    hdf5::format::standalone_name(solo).c_str()));
  EXPECT_EQ(b_->locate(solo).error().kind(), Kind::NotFound);
  reopen();
  EXPECT_EQ(b_->stats(), (StorageStats{2000, 2}));
  EXPECT_TRUE(b_->has_pack_group(PackKey::of(a, hourly())));
  // Stored again, the standalone array gets a new dataset of the same name.
  put(filled({5}, Dtype::F64, 9), ArrayLayout::standalone());
  EXPECT_EQ(b_->stats(), (StorageStats{2000, 3}));
}

TEST_F(WritePath, TimeAxesAreStoredOnceAndUnlinkedOnRemoval) {
  ContentHash axis{};
  axis.bytes[7] = 7;
  // A sub-millisecond part goes toward the earlier millisecond.
  const std::vector<Instant> instants{Instant::from_unix(-1, 995'500'000).value(), ms(9)};
  EXPECT_TRUE(b_->put_timestamps(axis, instants).value());
  {
    auto inner = b_->lock();
    auto ds = hdf5::open_dataset(inner->timestamps_group.get(), hdf5::format::time_axis_name(axis));
    auto bytes = hdf5::read_all(ds.value(), Dtype::I64).value();
    int64_t v[2];
    ASSERT_EQ(bytes.size(), sizeof v);
    std::memcpy(v, bytes.data(), sizeof v);
    EXPECT_EQ(v[0], -5);
    EXPECT_EQ(v[1], 9);
  }
  EXPECT_FALSE(b_->put_timestamps(axis, {}).value());
  ASSERT_TRUE(b_->remove_timestamps(axis));
  // Removing an axis that is already gone succeeds as well.
  ASSERT_TRUE(b_->remove_timestamps(axis));
  EXPECT_FALSE(testing::link_exists(b_->lock()->timestamps_group.get(),
                                    hdf5::format::time_axis_name(axis).c_str()));
  // Once removed, the hash counts as new again, so even an empty axis is written and reported as
  // such.
  EXPECT_TRUE(b_->put_timestamps(axis, {}).value());
  reopen();
  EXPECT_THAT(b_->lock()->time_axes, ElementsAre(axis));
}

// A block skips hashes that are already stored or that occur earlier in the same block, and puts
// the rest side by side in a new dataset exactly as wide as their number.
TEST_F(WritePath, BlocksGetFreshDatasetsSizedToThePiece) {
  const TypedArray lone = filled({4}, Dtype::F64, 200);
  put(lone);  // the base dataset, one column wide
  std::vector<TypedArray> arrays;
  for (uint8_t i = 0; i < 3; ++i) arrays.push_back(filled({4}, Dtype::F64, i));
  // Of five entries, `lone` is already stored and the second arrays[1] repeats an earlier one.
  // Three remain and take columns 0 to 2, with no gaps for those skipped.
  std::vector<ContentHash> hashes{h(arrays[0]), h(arrays[1]), h(lone), h(arrays[1]), h(arrays[2])};
  std::vector<const TypedArray*> borrowed{&arrays[0], &arrays[1], &lone, &arrays[1], &arrays[2]};
  auto flags = b_->put_packed_block(hashes, borrowed, hourly());
  ASSERT_TRUE(flags) << flags.error().to_string();
  EXPECT_THAT(*flags, ElementsAre(true, true, false, false, true));
  const std::string name = "sts_f64_s_4_PT1H__1";
  for (size_t j = 0; j < 3; ++j) {
    EXPECT_EQ(where(h(arrays[j])), std::make_pair(name, j));
    EXPECT_EQ(column(name, j), arrays[j].bytes());
    EXPECT_EQ(hash_row(name, j), hash::hash_hex(h(arrays[j])));
  }
  EXPECT_EQ(testing::extent_of(*dataset(name)).dims, (Shape{4, 3}));
  EXPECT_EQ(testing::props_of(*dataset(name)).chunk, (Shape{4, 3}));
  // The one-column dataset of `lone` and the three-column one of the block, both full.
  EXPECT_EQ(b_->stats(), (StorageStats{0, 2}));
  // Everything stored already: nothing is created.
  EXPECT_THAT(b_->put_packed_block(hashes, borrowed, hourly()).value(),
              ElementsAre(false, false, false, false, false));
  EXPECT_EQ(b_->stats(), (StorageStats{0, 2}));
  reopen();
  EXPECT_EQ(where(h(arrays[2])), std::make_pair(name, size_t{2}));
  // A lone put gets the next dataset of its own.
  EXPECT_EQ(where(put(filled({4}, Dtype::F64, 99))), std::make_pair(std::string("sts_f64_s_4_PT1H__2"), size_t{0}));
}

TEST_F(WritePath, BlocksWiderThanTheColumnCapSpillIntoFullDatasets) {
  // 300,000-byte elements: three columns per dataset.
  const Block block(7, {2, 300000});
  // The names bind by position, so they depend on the order in which Block declares its members.
  const auto& [arrays, hashes, borrowed] = block;
  auto flags = b_->put_packed_block(hashes, borrowed, hourly());
  ASSERT_TRUE(flags) << flags.error().to_string();
  EXPECT_THAT(*flags, ::testing::Each(true));
  const std::string base = "sts_u8_300000_2_PT1H";
  // A row holds at most 1 MiB, and 1,048,576 / 300,000 leaves room for three elements, so seven
  // arrays split into 3 + 3 + 1.
  const std::pair<std::string, size_t> expected[] = {
      {base, 0}, {base, 1}, {base, 2}, {base + "__1", 0}, {base + "__1", 1}, {base + "__1", 2},
      {base + "__2", 0}};
  for (size_t i = 0; i < arrays.size(); ++i) {
    EXPECT_EQ(where(hashes[i]), expected[i]) << i;
    EXPECT_EQ(column(expected[i].first, expected[i].second), arrays[i].bytes()) << i;
  }
  EXPECT_EQ(b_->stats(), (StorageStats{0, 3}));
  // The last piece is one column wide rather than three, which is why no free columns are
  // reported.
  EXPECT_EQ(testing::extent_of(*dataset(base + "__2")).dims, (Shape{2, 1, 300000}));
}

// Each case starts with the valid array `a`, so finding it absent afterwards shows that the whole
// block is checked before the first write. The cases share one backend, so anything left behind
// would also show in the next case's stats.
TEST_F(WritePath, BlockMismatchesAreRefusedBeforeAnythingIsWritten) {
  const TypedArray a = filled({6}, Dtype::F64, 0), b = filled({6}, Dtype::F64, 1);
  // Six i64 take 48 bytes just like six f64, so a comparison of sizes alone would not catch this
  // case.
  const TypedArray other_dtype = filled({6}, Dtype::I64, 2);
  const TypedArray other_shape = filled({2, 3}, Dtype::F64, 3);  // same byte size as a
  const TypedArray shorter = filled({5}, Dtype::F64, 4);
  struct Case {
    const char* what;
    std::vector<ContentHash> hashes;
    std::vector<const TypedArray*> arrays;
  };
  const Case cases[] = {
      {"fewer arrays", {h(a), h(b)}, {&a}},
      {"more arrays", {h(a)}, {&a, &b}},
      {"dtype", {h(a), h(other_dtype)}, {&a, &other_dtype}},
      {"byte size", {h(a), h(shorter)}, {&a, &shorter}},
      {"shape", {h(a), h(other_shape)}, {&a, &other_shape}},
  };
  for (const auto& c : cases) {
    auto got = b_->put_packed_block(c.hashes, c.arrays, hourly());
    ASSERT_FALSE(got) << c.what;
    EXPECT_EQ(got.error().kind(), Kind::IntegrityError) << c.what;
    EXPECT_EQ(b_->stats(), StorageStats{}) << c.what;
    EXPECT_EQ(b_->locate(h(a)).error().kind(), Kind::NotFound) << c.what;
  }
}

// An array of empty shape has no leading axis to pack along, so a block call stores each one as
// its own dataset and creates no pack group.
TEST_F(WritePath, BlocksOfEmptyShapeArraysAreStoredStandalone) {
  const TypedArray a = filled({}, Dtype::F64, 0), b = filled({}, Dtype::F64, 8);
  const ContentHash hashes[] = {h(a), h(b)};
  const TypedArray* arrays[] = {&a, &b};
  EXPECT_THAT(b_->put_packed_block(hashes, arrays, hourly()).value(), ElementsAre(true, true));
  EXPECT_EQ(b_->locate(h(b)).value().kind, ArrayLocation::Kind::Standalone);
  EXPECT_FALSE(b_->has_pack_group(PackKey::of(a, hourly())));
  EXPECT_EQ(b_->stats(), (StorageStats{0, 2}));
  EXPECT_EQ(read_whole(hdf5::format::standalone_name(h(b)), Dtype::F64), b.bytes());
}

TEST_F(WritePath, AFailingPieceUndoesTheEarlierPiecesOfItsBlock) {
  // At 300,000 bytes per row element the five arrays form pieces of three and two, so the first
  // piece is complete when the second fails.
  const Block block(5, {1, 300000});
  const auto& [arrays, hashes, borrowed] = block;
  const std::string base = "sts_u8_300000_1_PT1H";
  {
    // An object in the way of the second piece's hash-row dataset.
    auto inner = b_->lock();
    const uint64_t one[] = {1};
    // The second piece would be named base + "__1", so its hash rows need the name taken here.
    ASSERT_TRUE(hdf5::create_ds(inner->single_group.get(), base + "__1_h", Dtype::U8, one,
                                std::nullopt, CompressionPolicy::none()));
  }
  auto got = b_->put_packed_block(hashes, borrowed, hourly());
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().kind(), Kind::IntegrityError);
  EXPECT_THAT(got.error().text(), StartsWith("hdf5: "));
  // This includes the arrays of the first piece: a block is stored entirely or not at all.
  for (const auto& hash : hashes) EXPECT_EQ(b_->locate(hash).error().kind(), Kind::NotFound);
  // The first piece's dataset is unlinked again with its hash rows; the
  // failed piece left no data dataset behind.
  EXPECT_EQ(b_->stats(), (StorageStats{0, 0}));
  for (const std::string& gone : {base, base + "_h", base + "__1"})
    EXPECT_FALSE(testing::link_exists(b_->lock()->single_group.get(), gone.c_str())) << gone;
  // Datasets are numbered by how many the key already has, so a leftover entry could make the next
  // put start at a later number.
  EXPECT_FALSE(b_->lock()->packs.contains(PackKey::of(arrays[0], hourly())));
  reopen();  // the stray "_h" is ignored
  EXPECT_EQ(b_->stats(), (StorageStats{0, 0}));
  // A lone put of the same key starts the key again at its base name.
  EXPECT_EQ(where(put(arrays[4])), std::make_pair(base, size_t{0}));
}

// A regular group puts its period in the dataset name, an irregular one the hex hash of its time
// axis, with the prefix "nsts" instead of "sts".
TEST_F(WritePath, IrregularGroupsNameTheirDatasetsByTheAxisHash) {
  ContentHash axis{};
  axis.bytes[31] = 0xAB;
  const TypedArray a = filled({3}, Dtype::I32, 0);
  put(a, ArrayLayout::packed(), PackGroup::irregular(axis));
  EXPECT_EQ(where(h(a)).first, "nsts_i32_s_3_" + hash::hash_hex(axis));
  reopen();
  // After a reopen the group is known from the file. The second check differs only in the group,
  // which shows that the group is part of the key.
  EXPECT_TRUE(b_->has_pack_group(PackKey{Dtype::I32, {}, 3, PackGroup::irregular(axis)}));
  EXPECT_FALSE(b_->has_pack_group(PackKey{Dtype::I32, {}, 3, hourly()}));
}

}  // namespace
}  // namespace kestrava
