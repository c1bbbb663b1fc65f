#include <algorithm>
#include <climits>
#include <cstring>
#include <random>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "storage/hdf5/backend.h"
#include "storage/hdf5/handle.h"
#include "storage/memory.h"
#include "testing/arrays.h"
#include "testing/backend_contract.h"
#include "testing/outcome.h"
#include "testing/temp_dir.h"
#include "testing/time_printers.h"
#include "text.h"
#include "types/hash.h"

KESTRAVA_BACKEND_CONTRACT(Hdf5, [] {
  auto dir = std::make_shared<kestrava::testing::TempDir>();
  auto backend = kestrava::Hdf5Backend::create(dir->file("arrays.h5").string(),
                                               kestrava::CompressionPolicy::deflate(3, true));
  EXPECT_TRUE(backend) << backend.error().to_string();
  return kestrava::testing::BackendUnderTest{backend ? std::move(*backend) : nullptr, dir};
})

namespace kestrava {
namespace {

using testing::status_of;
using testing::TempDir;
using Kind = TimeSeriesError::Kind;

PackGroup hourly() { return PackGroup::regular(Period::fixed_millis(3'600'000)); }

std::unique_ptr<Hdf5Backend> create_backend(const TempDir& dir, std::string_view name = "a.h5",
                                            CompressionPolicy policy = CompressionPolicy::deflate(3, true)) {
  auto b = Hdf5Backend::create(dir.file(name).string(), policy);
  EXPECT_TRUE(b) << b.error().to_string();
  return b ? std::move(*b) : nullptr;
}

std::unique_ptr<Hdf5Backend> open_backend(const TempDir& dir, bool read_only,
                                          std::string_view name = "a.h5") {
  auto b = Hdf5Backend::open(dir.file(name).string(), read_only);
  EXPECT_TRUE(b) << b.error().to_string();
  return b ? std::move(*b) : nullptr;
}

// Two results agree when both hold equal values, or both fail with the same
// variant (the two backends word some range errors differently).
template <class T>
void expect_same(const Result<T>& hdf5, const Result<T>& memory) {
  ASSERT_EQ(hdf5.has_value(), memory.has_value())
      << (hdf5 ? memory.error().debug() : hdf5.error().debug());
  if (hdf5) {
    if constexpr (!std::is_void_v<T>) {
      EXPECT_EQ(*hdf5, *memory);
    }
  } else {
    EXPECT_EQ(hdf5.error().kind(), memory.error().kind())
        << hdf5.error().debug() << " vs " << memory.error().debug();
  }
}

// ---- random round trips --------------------------------------------------------

class RandomArrays {
 public:
  explicit RandomArrays(uint64_t seed) : rng_(seed) {}

  size_t below(size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(rng_); }

  // Random bytes of every kind: NaN patterns, negative zeros and bools other
  // than 0 and 1 included, so any conversion on the way would show.
  TypedArray array(std::vector<size_t> shape, Dtype d) {
    size_t n = dtype::item_size(d);
    for (size_t s : shape) n *= s;
    std::vector<uint8_t> bytes(n);
    for (auto& b : bytes) b = static_cast<uint8_t>(rng_());
    auto a = TypedArray::make(std::move(shape), std::move(bytes), d);
    EXPECT_TRUE(a) << a.error().text();
    return std::move(*a);
  }

 private:
  std::mt19937_64 rng_;
};

struct Stored {
  TypedArray array;
  ContentHash hash;
};

TEST(Hdf5RoundTrip, RandomArraysReadBackByteIdenticalFromBothBackends) {
  TempDir dir;
  auto h5 = create_backend(dir);
  ASSERT_TRUE(h5);
  MemoryBackend mem;
  RandomArrays random(20240611);
  const std::vector<std::vector<size_t>> shapes = {
      {}, {0}, {1}, {17}, {9000}, {6, 3}, {4, 2, 3}, {0, 3}, {3, 0}, {12, 1, 5}};
  const ArrayLayout layouts[] = {ArrayLayout::packed(), ArrayLayout::standalone(),
                                 ArrayLayout::standalone_windowed(1)};
  std::vector<Stored> stored;
  for (Dtype d : dtype::kAll)
    for (const auto& shape : shapes)
      for (const ArrayLayout& layout : layouts) {
        // Chunked standalone layouts need arrays past the compact limit; a
        // packed column that long only makes the test slow (every column
        // read inflates the whole 1,000-column dataset).
        if (layout == ArrayLayout::packed() && shape.size() == 1 && shape[0] > 1000) continue;
        // Two arrays per case, so packed columns share datasets.
        for (int copy = 0; copy < 2; ++copy) {
          TypedArray a = random.array(shape, d);
          const ContentHash h = hash::array_hash(a);
          auto written = h5->put_array(h, a, hourly(), layout);
          ASSERT_TRUE(written) << written.error().to_string() << " " << dtype::name(d) << " "
                               << text::list(shape);
          if (!*written) continue;  // the same bytes drawn twice (an empty array)
          ASSERT_TRUE(mem.put_array(h, a, hourly(), layout));
          stored.push_back({std::move(a), h});
        }
      }

  auto check_all = [&](const StorageBackend& b) {
    std::vector<ContentHash> hashes;
    std::vector<Dtype> dtypes;
    for (const Stored& s : stored) {
      SCOPED_TRACE(fmt::format("{} {}", dtype::name(s.array.dtype()), text::list(s.array.shape())));
      EXPECT_EQ(b.get_array(s.hash, s.array.dtype()), s.array);
      EXPECT_EQ(b.array_shape(s.hash), s.array.shape());
      hashes.push_back(s.hash);
      dtypes.push_back(s.array.dtype());
    }
    // All at once and backwards, so packed datasets are read for many
    // columns in one call.
    std::vector<TypedArray> expected;
    for (const Stored& s : stored) expected.push_back(s.array);
    EXPECT_EQ(b.read_arrays(hashes, dtypes), expected);
    std::reverse(hashes.begin(), hashes.end());
    std::reverse(dtypes.begin(), dtypes.end());
    std::reverse(expected.begin(), expected.end());
    EXPECT_EQ(b.read_arrays(hashes, dtypes), expected);
  };
  check_all(*h5);

  // Slices, rows and window blocks, drawn at random, answer as the memory
  // backend answers.
  for (int round = 0; round < 400; ++round) {
    const Stored& s = stored[random.below(stored.size())];
    const Dtype d = s.array.dtype();
    const auto& shape = s.array.shape();
    const size_t len = shape.empty() ? 0 : shape[0];
    SCOPED_TRACE(fmt::format("round {}: {} {}", round, dtype::name(d), text::list(shape)));
    const size_t start = random.below(len + 2), end = random.below(len + 2);
    expect_same(h5->get_slice(s.hash, d, start, end), mem.get_slice(s.hash, d, start, end));
    const size_t axis = random.below(shape.size() + 1);
    const size_t axis_len = axis < shape.size() ? shape[axis] : 0;
    const size_t from = random.below(axis_len + 1), count = random.below(axis_len + 2);
    ByteBuffer got = {1}, want;
    auto r = h5->read_window_block_into(s.hash, d, axis, from, count, got);
    expect_same(r, mem.read_window_block_into(s.hash, d, axis, from, count, want));
    if (r) {
      EXPECT_EQ(got, want);
    }
  }
  // One row of every array of a dtype and shape at every index, as a
  // reader's sweep asks.
  for (Dtype d : dtype::kAll)
    for (const auto& shape : shapes) {
      std::vector<ContentHash> group;
      for (const Stored& s : stored)
        if (s.array.dtype() == d && s.array.shape() == shape) group.push_back(s.hash);
      const size_t len = shape.empty() ? 0 : shape[0];
      for (size_t index : {size_t{0}, len / 2, len ? len - 1 : 0, len}) {
        SCOPED_TRACE(fmt::format("{} {} at {}", dtype::name(d), text::list(shape), index));
        ByteBuffer got = {1}, want;
        auto r = h5->read_index_into(group, d, index, got);
        expect_same(r, mem.read_index_into(group, d, index, want));
        if (r) {
      EXPECT_EQ(got, want);
    }
        std::vector<size_t> indices(group.size());
        for (auto& i : indices) i = random.below(len + 1);
        r = h5->read_indices_into(group, d, indices, got);
        expect_same(r, mem.read_indices_into(group, d, indices, want));
        if (r) {
      EXPECT_EQ(got, want);
    }
      }
    }

  // The same after the file is closed and opened again read-only.
  ASSERT_TRUE(h5->flush());
  h5.reset();
  auto reopened = open_backend(dir, true);
  ASSERT_TRUE(reopened);
  check_all(*reopened);
}


// ---- stored data changed behind the backend's back ------------------------------

// Opens the closed array file with the plain library and runs `change` on
// it, so what the backend reads next was never written through it.
template <class F>
void behind_the_back(const TempDir& dir, F change) {
  hdf5::Guard guard;
  hid_t file = H5Fopen(dir.file("a.h5").string().c_str(), H5F_ACC_RDWR, H5P_DEFAULT);
  ASSERT_GE(file, 0);
  change(file);
  ASSERT_GE(H5Fclose(file), 0);
}

// Writes `values` over elements [row, column] for row = 0, 1, ... of the
// two-dimensional dataset `path` (a packed scalar column, or with column 0
// the rows of a one-dimensional dataset when `two_d` is false).
void overwrite_f64(hid_t file, const std::string& path, size_t column,
                   const std::vector<double>& values, bool two_d) {
  hid_t ds = H5Dopen2(file, path.c_str(), H5P_DEFAULT);
  ASSERT_GE(ds, 0) << path;
  hid_t space = H5Dget_space(ds);
  hsize_t start[2] = {0, column}, count[2] = {values.size(), 1};
  ASSERT_GE(H5Sselect_hyperslab(space, H5S_SELECT_SET, start, nullptr, count, nullptr), 0);
  hsize_t mem_dims[1] = {values.size()};
  hid_t mem = H5Screate_simple(1, mem_dims, nullptr);
  if (!two_d) {
    hsize_t start1[1] = {0};
    ASSERT_GE(H5Sselect_hyperslab(space, H5S_SELECT_SET, start1, nullptr, mem_dims, nullptr), 0);
  }
  EXPECT_GE(H5Dwrite(ds, H5T_IEEE_F64LE, mem, space, H5P_DEFAULT, values.data()), 0);
  H5Sclose(mem);
  H5Sclose(space);
  H5Dclose(ds);
}

std::string hex(const ContentHash& h) { return hash::hash_hex(h); }

TypedArray counting(std::vector<size_t> shape, double first = 0) {
  size_t n = 1;
  for (size_t s : shape) n *= s;
  std::vector<double> values(n);
  for (size_t i = 0; i < n; ++i) values[i] = first + static_cast<double>(i);
  return testing::f64_array(std::move(shape), std::move(values));
}

ContentHash store(StorageBackend& b, const TypedArray& a,
                  ArrayLayout layout = ArrayLayout::packed()) {
  const ContentHash h = hash::array_hash(a);
  auto written = b.put_array(h, a, hourly(), layout);
  EXPECT_EQ(written, true) << (written ? "" : written.error().to_string());
  return h;
}

// Stores `arrays` as one block: columns 0.. of one fresh packed dataset.
std::vector<ContentHash> store_block(StorageBackend& b, const std::vector<TypedArray>& arrays) {
  std::vector<ContentHash> hashes;
  std::vector<const TypedArray*> borrowed;
  for (const TypedArray& a : arrays) {
    hashes.push_back(hash::array_hash(a));
    borrowed.push_back(&a);
  }
  auto written = b.put_packed_block(hashes, borrowed, hourly());
  EXPECT_TRUE(written) << written.error().to_string();
  return hashes;
}

TEST(Hdf5Verify, FindsColumnsAndDatasetsCorruptedBehindItsBack) {
  TempDir dir;
  auto b = create_backend(dir);
  const auto packed = store_block(*b, {counting({10}, 0), counting({10}, 100), counting({10}, 200)});
  const ContentHash p0 = packed[0], p1 = packed[1], p2 = packed[2];
  const ContentHash s = store(*b, counting({10}, 300), ArrayLayout::standalone());
  const std::vector<ArrayRef> refs = {
      {p0, Dtype::F64}, {p1, Dtype::F64}, {p2, Dtype::F64}, {s, Dtype::F64}};
  EXPECT_EQ(b->verify(refs), std::vector<std::string>{});
  ASSERT_EQ(b->locate(p1), ArrayLocation::packed("/time_series/single/sts_f64_s_10_PT1H", 1));
  b.reset();

  // One element of column 1, and the whole standalone array.
  behind_the_back(dir, [&](hid_t file) {
    overwrite_f64(file, "/time_series/single/sts_f64_s_10_PT1H", 1, {-1.0}, true);
    overwrite_f64(file, "/time_series/single/arr_" + hex(s), 0, std::vector<double>(10, 7.0),
                  false);
  });
  for (bool read_only : {true, false}) {
    auto reopened = open_backend(dir, read_only);
    ASSERT_TRUE(reopened);
    std::vector<double> p1_values(10);
    for (size_t i = 0; i < 10; ++i) p1_values[i] = 100.0 + static_cast<double>(i);
    p1_values[0] = -1.0;
    const ContentHash p1_now = hash::array_hash(testing::f64_array({10}, p1_values));
    const ContentHash s_now = hash::array_hash(testing::f64_array({10}, std::vector<double>(10, 7.0)));
    EXPECT_EQ(reopened->verify(refs),
              (std::vector<std::string>{
                  fmt::format("hash mismatch: stored={} computed={}", hex(p1), hex(p1_now)),
                  fmt::format("hash mismatch: stored={} computed={}", hex(s), hex(s_now)),
              }));
    // The neighbouring columns are untouched.
    EXPECT_EQ(reopened->get_array(p0, Dtype::F64), counting({10}, 0));
    EXPECT_EQ(reopened->get_array(p2, Dtype::F64), counting({10}, 200));
  }
}

TEST(Hdf5Verify, AMissingDatasetIsAReadErrorNotADanglingReference) {
  TempDir dir;
  auto b = create_backend(dir);
  const ContentHash p = store(*b, counting({4}));
  const ContentHash kept = store(*b, counting({4}, 9), ArrayLayout::standalone());
  b.reset();
  // A group takes the packed dataset's place: the name and its hash rows
  // stay, so the file still opens and still lists the array.
  behind_the_back(dir, [](hid_t file) {
    const char* name = "/time_series/single/sts_f64_s_4_PT1H";
    EXPECT_GE(H5Ldelete(file, name, H5P_DEFAULT), 0);
    hid_t group = H5Gcreate2(file, name, H5P_DEFAULT, H5P_DEFAULT, H5P_DEFAULT);
    EXPECT_GE(group, 0);
    H5Gclose(group);
  });
  auto reopened = open_backend(dir, true);
  ASSERT_TRUE(reopened);
  EXPECT_EQ(reopened->contains(p), true);
  const std::string missing = "missing dataset sts_f64_s_4_PT1H";
  auto got = reopened->get_array(p, Dtype::F64);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), TimeSeriesError::integrity(missing));
  auto many = reopened->read_arrays(std::vector{kept, p}, std::vector{Dtype::F64, Dtype::F64});
  ASSERT_FALSE(many);
  EXPECT_EQ(many.error(), TimeSeriesError::integrity(missing));
  EXPECT_EQ(reopened->verify(std::vector<ArrayRef>{{p, Dtype::F64}, {kept, Dtype::F64}}),
            std::vector<std::string>{fmt::format(
                "read error for array {}: integrity check failed: {}", hex(p), missing)});
}

TEST(Hdf5Timestamps, AStoredValueNoInstantCanHoldIsAnIntegrityError) {
  TempDir dir;
  auto b = create_backend(dir);
  const ContentHash axis = hash::array_hash(counting({1}, 5));
  ASSERT_EQ(b->put_timestamps(axis, std::vector{Instant::at(2024, 1, 1)}), true);
  b.reset();
  behind_the_back(dir, [&](hid_t file) {
    hid_t ds = H5Dopen2(file, ("/time_series/timestamps/tsv_" + hex(axis)).c_str(), H5P_DEFAULT);
    ASSERT_GE(ds, 0);
    const int64_t huge = INT64_MAX;
    EXPECT_GE(H5Dwrite(ds, H5T_STD_I64LE, H5S_ALL, H5S_ALL, H5P_DEFAULT, &huge), 0);
    H5Dclose(ds);
  });
  auto reopened = open_backend(dir, true);
  ASSERT_TRUE(reopened);
  auto got = reopened->get_timestamps(axis);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().kind(), Kind::IntegrityError);
  EXPECT_EQ(got.error().text(),
            fmt::format("stored timestamp {} ms is outside the representable range", INT64_MAX));
  EXPECT_EQ(reopened->timestamp_hashes(), std::vector<ContentHash>{axis});
}

// Replaces the dataset at `path` by one of the same extent and creation
// properties whose elements are of `type`, written with bytes of 0x11.
void retype(hid_t file, const std::string& path, hid_t type) {
  hdf5::Guard guard;
  hdf5::Dataset old(H5Dopen2(file, path.c_str(), H5P_DEFAULT));
  ASSERT_TRUE(old.valid()) << path;
  hdf5::Space space(H5Dget_space(old.get()));
  hdf5::Plist dcpl(H5Dget_create_plist(old.get()));
  old.reset();
  ASSERT_GE(H5Ldelete(file, path.c_str(), H5P_DEFAULT), 0);
  hdf5::Dataset ds(
      H5Dcreate2(file, path.c_str(), type, space.get(), H5P_DEFAULT, dcpl.get(), H5P_DEFAULT));
  ASSERT_TRUE(ds.valid()) << path;
  std::vector<uint8_t> bytes(H5Sget_simple_extent_npoints(space.get()) * H5Tget_size(type), 0x11);
  ASSERT_GE(H5Dwrite(ds.get(), type, H5S_ALL, H5S_ALL, H5P_DEFAULT, bytes.data()), 0);
}

// Every read path checks a dataset's header before it reads: whole arrays,
// slices, batches, point reads, window blocks, shapes, time axes, verify.
TEST(Hdf5Damaged, EveryReadRefusesADatasetOfAnElementTypeTheFormatNeverWrites) {
  TempDir dir;
  auto b = create_backend(dir);
  const auto packed = store_block(*b, {counting({10}, 0), counting({10}, 100)});
  const ContentHash solo = store(*b, counting({4, 3}, 7), ArrayLayout::standalone());
  const ContentHash axis = hash::array_hash(counting({2}, 5));
  ASSERT_EQ(b->put_timestamps(axis, std::vector{Instant::at(2024, 1, 1), Instant::at(2024, 1, 2)}),
            true);
  b.reset();
  const std::string packed_path = "/time_series/single/sts_f64_s_10_PT1H";
  const std::string solo_path = "/time_series/single/arr_" + hex(solo);
  const std::string axis_path = "/time_series/timestamps/tsv_" + hex(axis);
  behind_the_back(dir, [&](hid_t file) {
    retype(file, packed_path, H5T_IEEE_F64BE);
    retype(file, solo_path, H5T_IEEE_F64BE);
    retype(file, axis_path, H5T_STD_I64BE);
  });
  auto damage = [&](const std::string& path, std::string_view stored, std::string_view format) {
    return TimeSeriesError::integrity(fmt::format(
        "damaged data in {}: dataset {} stores elements as {} where the format has {}",
        dir.file("a.h5").string(), path, stored, format));
  };
  const auto packed_damage =
      damage(packed_path, "8-byte big-endian float", "f64 (8-byte little-endian float)");
  const auto solo_damage = TimeSeriesError::integrity(fmt::format(
      "damaged data in {}: dataset {} stores elements as 8-byte big-endian float, none of the "
      "format's element types",
      dir.file("a.h5").string(), solo_path));
  const auto axis_damage = damage(axis_path, "8-byte big-endian signed integer",
                                  "i64 (8-byte little-endian signed integer)");
  for (bool read_only : {true, false}) {
    SCOPED_TRACE(read_only ? "read-only" : "read-write");
    auto r = open_backend(dir, read_only);
    ASSERT_TRUE(r);
    ByteBuffer out;
    const std::vector<size_t> rows{1, 2};
    const struct {
      const char* what;
      Status got;
      TimeSeriesError expected;
    } cases[] = {
        {"whole packed", status_of(r->get_array(packed[0], Dtype::F64)), packed_damage},
        {"packed slice", status_of(r->get_slice(packed[1], Dtype::F64, 2, 5)), packed_damage},
        {"batch", status_of(r->read_arrays(packed, std::vector{Dtype::F64, Dtype::F64})),
         packed_damage},
        {"point read", r->read_index_into(packed, Dtype::F64, 3, out), packed_damage},
        {"point reads", r->read_indices_into(packed, Dtype::F64, rows, out), packed_damage},
        {"packed window", r->read_window_block_into(packed[0], Dtype::F64, 0, 2, 3, out),
         packed_damage},
        {"whole standalone", status_of(r->get_array(solo, Dtype::F64)), solo_damage},
        {"standalone window", r->read_window_block_into(solo, Dtype::F64, 1, 0, 2, out),
         solo_damage},
        {"standalone shape", status_of(r->array_shape(solo)), solo_damage},
        {"time axis", status_of(r->get_timestamps(axis)), axis_damage},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(c.what);
      ASSERT_FALSE(c.got);
      EXPECT_EQ(c.got.error(), c.expected);
    }
    EXPECT_EQ(r->verify(std::vector<ArrayRef>{{packed[0], Dtype::F64}, {solo, Dtype::F64}}),
              (std::vector<std::string>{
                  fmt::format("read error for array {}: {}", hex(packed[0]),
                              packed_damage.to_string()),
                  fmt::format("read error for array {}: {}", hex(solo), solo_damage.to_string()),
              }));
  }
}

// What this process made since the last flush is not checked against the
// file, which may not hold it yet: a packed dataset laid out far larger
// than the young file opens, until a flush puts it under the file's checks.
TEST(Hdf5Damaged, ADatasetMadeSinceTheLastFlushOpensUncheckedUntilTheFlush) {
  TempDir dir;
  auto b = create_backend(dir, "a.h5", CompressionPolicy::none());
  const std::string name = "sts_f64_s_1048576_PT1H";
  {
    auto inner = b->lock();
    ASSERT_TRUE(inner->create_packed_dataset(name, Dtype::F64, {}, size_t{1} << 20, hourly(),
                                             std::nullopt));
    inner->handles.clear();
    auto fresh = inner->dataset(name);
    EXPECT_TRUE(fresh) << fresh.error().to_string();
  }
  ASSERT_TRUE(b->flush());
  auto inner = b->lock();
  inner->handles.clear();
  auto checked = inner->dataset(name);
  ASSERT_FALSE(checked);
  EXPECT_THAT(checked.error().text(),
              ::testing::HasSubstr(fmt::format("dataset /time_series/single/{} has dimensions "
                                               "[1048576, 1000] of 8388608000 bytes, more than a "
                                               "file of ",
                                               name)));
}

TEST(Hdf5StandaloneDtype, TheStoredTypeDecidesWhatAReadAccepts) {
  TempDir dir;
  auto b = create_backend(dir);
  const TypedArray ints = testing::array_of<int32_t>({3}, {1, -2, 3}, Dtype::I32);
  const TypedArray bytes = testing::array_of<uint8_t>({3}, {0, 1, 2}, Dtype::U8);
  const ContentHash hi = store(*b, ints, ArrayLayout::standalone());
  const ContentHash hb = store(*b, bytes, ArrayLayout::standalone());
  auto as_f64 = b->get_array(hi, Dtype::F64);
  ASSERT_FALSE(as_f64);
  EXPECT_EQ(as_f64.error(),
            TimeSeriesError::integrity(fmt::format(
                "array {} is stored as i32 but the catalog says f64", hex(hi))));
  // Bool is stored as u8, so a u8 dataset serves a bool read, bytes as they are.
  auto as_bool = b->get_array(hb, Dtype::Bool);
  ASSERT_TRUE(as_bool);
  EXPECT_EQ(as_bool->dtype(), Dtype::Bool);
  EXPECT_EQ(as_bool->bytes(), bytes.bytes());
}

// ---- packed datasets: plans and their messages -----------------------------------

class Hdf5Packed : public ::testing::Test {
 protected:
  void SetUp() override {
    b_ = create_backend(dir_);
    ASSERT_TRUE(b_);
    // Twelve columns of one dataset; column j holds 100j, 100j + 1, ...
    std::vector<TypedArray> arrays;
    for (size_t j = 0; j < 12; ++j) arrays.push_back(counting({10}, 100.0 * j));
    columns_ = store_block(*b_, arrays);
    standalone_ = store(*b_, counting({10}, -50), ArrayLayout::standalone());
  }
  TempDir dir_;
  std::unique_ptr<Hdf5Backend> b_;
  std::vector<ContentHash> columns_;
  ContentHash standalone_;
};

TEST_F(Hdf5Packed, ReadArraysServesDenseSparseAndRepeatedColumns) {
  const struct {
    const char* what;
    std::vector<size_t> columns;  // 12 stands for the standalone array
  } cases[] = {
      {"repeated, dense", {3, 8, 3}},
      {"sparse", {11, 0}},
      {"dense run with a standalone between", {4, 12, 5, 6}},
      {"every column backwards", {11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<ContentHash> hashes;
    std::vector<TypedArray> expected;
    for (size_t j : c.columns) {
      hashes.push_back(j == 12 ? standalone_ : columns_[j]);
      expected.push_back(j == 12 ? counting({10}, -50) : counting({10}, 100.0 * j));
    }
    EXPECT_EQ(b_->read_arrays(hashes, std::vector<Dtype>(hashes.size(), Dtype::F64)), expected);
  }
}

TEST_F(Hdf5Packed, PlacementFailsBeforeAnyRead) {
  // The absent hash is last, the dtype mismatch in the middle; either is
  // reported as itself.
  const ContentHash absent = hash::array_hash(counting({10}, 5));
  auto r = b_->read_arrays(std::vector{columns_[0], columns_[1], absent},
                           std::vector{Dtype::F64, Dtype::F64, Dtype::F64});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), Kind::NotFound);
  r = b_->read_arrays(std::vector{standalone_, columns_[1], columns_[2]},
                      std::vector{Dtype::F64, Dtype::F32, Dtype::F64});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), TimeSeriesError::integrity(fmt::format(
                           "array {} is stored as f64 but the catalog says f32", hex(columns_[1]))));
}

TEST_F(Hdf5Packed, PointReadsCutEachColumnFromOneRow) {
  ByteBuffer out = {42};
  ASSERT_TRUE(b_->read_index_into(std::vector{columns_[5], columns_[0], standalone_}, Dtype::F64,
                                  7, out));
  std::vector<double> got(out.size() / 8);
  std::memcpy(got.data(), out.data(), out.size());
  EXPECT_EQ(got, (std::vector<double>{507, 7, -43}));

  ASSERT_TRUE(b_->read_indices_into(std::vector{columns_[2], columns_[2], columns_[9]}, Dtype::F64,
                                    std::vector<size_t>{0, 9, 4}, out));
  got.resize(out.size() / 8);
  std::memcpy(got.data(), out.data(), out.size());
  EXPECT_EQ(got, (std::vector<double>{200, 209, 904}));

  // Past the end: the packed message names the dataset, the standalone one
  // is the slice message of index..index+1.
  const struct {
    ContentHash hash;
    size_t index;
    std::string text;
  } cases[] = {
      {columns_[3], 10, "index 10 out of bounds for dataset sts_f64_s_10_PT1H length 10"},
      {standalone_, 10, "slice 10..11 out of bounds for length 10"},
      {standalone_, SIZE_MAX,
       fmt::format("slice {}..18446744073709551616 out of bounds for length 10", SIZE_MAX)},
  };
  for (const auto& c : cases) {
    auto r = b_->read_index_into(std::vector{c.hash}, Dtype::F64, c.index, out);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), TimeSeriesError::invalid_parameter(c.text));
  }
}

TEST_F(Hdf5Packed, WindowBlocksOfAColumnUseItsLogicalShape) {
  ByteBuffer out;
  ASSERT_TRUE(b_->read_window_block_into(columns_[4], Dtype::F64, 0, 2, 3, out));
  std::vector<double> got(out.size() / 8);
  std::memcpy(got.data(), out.data(), out.size());
  EXPECT_EQ(got, (std::vector<double>{402, 403, 404}));
  // The column axis of the dataset is not an axis of the array.
  auto r = b_->read_window_block_into(columns_[4], Dtype::F64, 1, 0, 1, out);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), TimeSeriesError::integrity("count axis 1 out of bounds for shape [10]"));
  EXPECT_EQ(b_->array_shape(columns_[4]), std::vector<size_t>{10});
}

}  // namespace
}  // namespace kestrava

namespace kestrava {
namespace {

// ---- point reads: rows straight from whole-row chunks ----------------------------

std::vector<double> doubles_of(const ByteBuffer& out) {
  std::vector<double> v(out.size() / 8);
  std::memcpy(v.data(), out.data(), v.size() * 8);
  return v;
}

// Row rows[i] of the i-th array, cut from the library's read of the whole
// array.
std::vector<double> library_rows(const Hdf5Backend& b, std::span<const ContentHash> hashes,
                                 std::span<const size_t> rows) {
  std::vector<double> out;
  for (size_t i = 0; i < hashes.size(); ++i) {
    auto whole = b.get_array(hashes[i], Dtype::F64);
    EXPECT_TRUE(whole) << whole.error().to_string();
    if (!whole) return {};
    double v = 0;
    std::memcpy(&v, whole->bytes().data() + rows[i] * 8, 8);
    out.push_back(v);
  }
  return out;
}

// A sweep of point reads, forwards then back, one row for every column and
// a row per column, each row equal to the library's; unprepared, and
// through two prepared reads of the list, each kept for the whole sweep.
void expect_sweeps_read_the_library_rows(const Hdf5Backend& b,
                                         const std::vector<ContentHash>& hashes, size_t rows) {
  std::vector<size_t> order;
  for (size_t r = 0; r < rows; ++r) order.push_back(r);
  for (size_t r = rows; r-- > 0;) order.push_back(r);
  ByteBuffer out;
  PreparedRead same_row(hashes, Dtype::F64);
  PreparedRead row_each(hashes, Dtype::F64);
  for (size_t r : order) {
    SCOPED_TRACE(::testing::Message() << "row " << r);
    const std::vector<size_t> same(hashes.size(), r);
    ASSERT_TRUE(b.read_index_into(hashes, Dtype::F64, r, out));
    EXPECT_EQ(doubles_of(out), library_rows(b, hashes, same));
    ASSERT_TRUE(b.read_prepared_into(same_row, r, {}, out));
    EXPECT_EQ(doubles_of(out), library_rows(b, hashes, same));
    std::vector<size_t> each;
    for (size_t i = 0; i < hashes.size(); ++i) each.push_back((r + i * (rows / 2 + 1)) % rows);
    ASSERT_TRUE(b.read_indices_into(hashes, Dtype::F64, each, out));
    EXPECT_EQ(doubles_of(out), library_rows(b, hashes, each));
    ASSERT_TRUE(b.read_prepared_into(row_each, 0, each, out));
    EXPECT_EQ(doubles_of(out), library_rows(b, hashes, each));
  }
}

// Runs `body` over a fresh backend of each policy a store writes with:
// uncompressed, and deflate with the shuffle.
template <class Body>
void with_each_policy(Body body) {
  for (const CompressionPolicy& policy :
       {CompressionPolicy::none(), CompressionPolicy::deflate(3, true)}) {
    SCOPED_TRACE(policy.is_none() ? "none" : "deflate");
    TempDir dir;
    auto b = create_backend(dir, "a.h5", policy);
    ASSERT_TRUE(b);
    body(*b);
  }
}

// Chunks of one row and of several, uncompressed, deflated with and without
// the shuffle; columns repeated, out of order and beside a standalone array;
// in the writing backend and again read-only.
TEST(Hdf5PointReads, EveryRowIsTheLibrarysRowUnderEveryPipeline) {
  const struct {
    const char* what;
    size_t columns, rows;
  } shapes[] = {{"chunks of several rows", 12, 10}, {"chunks of one row", 4100, 3}};
  const CompressionPolicy policies[] = {CompressionPolicy::none(),
                                        CompressionPolicy::deflate(3, true),
                                        CompressionPolicy::deflate(1, false)};
  for (const auto& shape : shapes) {
    for (const CompressionPolicy& policy : policies) {
      SCOPED_TRACE(::testing::Message() << shape.what << ", level " << policy.level()
                                        << ", shuffle " << policy.shuffle() << ", none "
                                        << policy.is_none());
      TempDir dir;
      auto b = create_backend(dir, "a.h5", policy);
      ASSERT_TRUE(b);
      std::vector<TypedArray> arrays;
      for (size_t j = 0; j < shape.columns; ++j)
        arrays.push_back(counting({shape.rows}, 1000.0 * double(j) + 0.25));
      const std::vector<ContentHash> columns = store_block(*b, arrays);
      const ContentHash standalone =
          store(*b, counting({shape.rows}, -50), ArrayLayout::standalone());
      const size_t last = shape.columns - 1;
      const std::vector<ContentHash> hashes{columns[5], columns[0], columns[0], standalone,
                                            columns[last], columns[3], columns[4]};
      expect_sweeps_read_the_library_rows(*b, hashes, shape.rows);
      ASSERT_TRUE(b->flush());
      b.reset();
      auto reopened = open_backend(dir, true);
      ASSERT_TRUE(reopened);
      expect_sweeps_read_the_library_rows(*reopened, hashes, shape.rows);
    }
  }
}

// A rewrite fills the free columns of a presized dataset through the
// library; a point read sees each column as soon as it is written, though
// the chunks it read before hold the column unwritten.
TEST(Hdf5PointReads, SeeColumnsWrittenIntoFreeColumnsSinceTheLastRead) {
  with_each_policy([](Hdf5Backend& b) {
    b.set_packed_placement(hdf5::PackedPlacement::FreeColumn);
    std::vector<ContentHash> hashes;
    for (size_t j = 0; j < 3; ++j) {
      hashes.push_back(store(b, counting({10}, 100.0 * double(j))));
      ASSERT_EQ(b.locate(hashes.back()), ArrayLocation::packed(
                                              "/time_series/single/sts_f64_s_10_PT1H", j));
      expect_sweeps_read_the_library_rows(b, hashes, 10);
    }
  });
}

// Forecast blocks of a windowed array in chunks of a few windows: a block
// that is one whole chunk and one that is not (unaligned, several chunks,
// the last chunk cut short by the extent) read as the whole array's windows.
TEST(Hdf5WindowBlocks, EveryBlockIsTheLibrarysWindows) {
  with_each_policy([](Hdf5Backend& b) {
    // [steps, windows] of 40,000 x 7: 320 kB a window, 3 windows a chunk.
    const size_t steps = 40'000, windows = 7;
    const TypedArray array = counting({steps, windows}, 0.5);
    const ContentHash h = store(b, array, ArrayLayout::standalone_windowed(1));
    std::vector<double> all(steps * windows);
    std::memcpy(all.data(), array.bytes().data(), array.bytes().size());
    const struct {
      size_t start, count;
    } blocks[] = {{0, 3}, {3, 3}, {6, 1}, {1, 3}, {0, 7}, {2, 1}};
    ByteBuffer out;
    for (const auto& block : blocks) {
      SCOPED_TRACE(::testing::Message() << block.start << " + " << block.count);
      ASSERT_TRUE(b.read_window_block_into(h, Dtype::F64, 1, block.start, block.count, out));
      std::vector<double> expected;
      for (size_t s = 0; s < steps; ++s)
        for (size_t w = block.start; w < block.start + block.count; ++w)
          expected.push_back(all[s * windows + w]);
      EXPECT_TRUE(doubles_of(out) == expected);
    }
  });
}

// A chunk the file does not store (a column whose dataset nothing was
// written into) reads as the library fills it in: zeros.
TEST(Hdf5PointReads, AnUnwrittenChunkReadsAsTheLibraryFillsIt) {
  with_each_policy([](Hdf5Backend& b) {
    const ContentHash stored = store(b, counting({10}, 7));
    const ContentHash unwritten = hash::array_hash(counting({10}, 5));
    {
      auto inner = b.lock();
      const std::string name = "sts_f64_s_10_PT1H_1";
      ASSERT_TRUE(inner->create_packed_dataset(name, Dtype::F64, {}, 10, hourly(), 4));
      inner->index.insert_or_assign(unwritten, hdf5::Location::packed(name, 2));
    }
    ByteBuffer out;
    for (size_t r : {0, 9, 4}) {
      ASSERT_TRUE(b.read_index_into(std::vector{unwritten, stored}, Dtype::F64, r, out));
      EXPECT_EQ(doubles_of(out), (std::vector<double>{0, 7.0 + double(r)}));
      ASSERT_TRUE(b.read_indices_into(std::vector{stored, unwritten}, Dtype::F64,
                                       std::vector<size_t>{r, 9 - r}, out));
      EXPECT_EQ(doubles_of(out), (std::vector<double>{7.0 + double(r), 0}));
    }
  });
}

// A prepared read answers as the unprepared read of its list does, errors
// included, and follows the index: an array removed is NotFound, the same
// array stored again elsewhere reads from its new place.
TEST(Hdf5PointReads, APreparedReadAnswersAsTheUnpreparedReadAndFollowsTheIndex) {
  with_each_policy([](Hdf5Backend& b) {
    const std::vector<ContentHash> columns =
        store_block(b, {counting({10}, 0), counting({10}, 100), counting({10}, 200)});
    const ContentHash alone = store(b, counting({10}, -50), ArrayLayout::standalone());
    const std::vector<ContentHash> hashes{columns[2], alone, columns[0]};
    PreparedRead read(hashes, Dtype::F64);
    ByteBuffer out;
    const auto same_answer = [&](size_t row) {
      ByteBuffer plain;
      const Status unprepared = b.read_index_into(hashes, Dtype::F64, row, plain);
      const Status prepared = b.read_prepared_into(read, row, {}, out);
      ASSERT_EQ(bool(prepared), bool(unprepared));
      if (!unprepared) {
        EXPECT_EQ(prepared.error().to_string(), unprepared.error().to_string());
        EXPECT_TRUE(out.empty());
      } else {
        EXPECT_EQ(out, plain);
      }
    };
    same_answer(4);
    EXPECT_EQ(doubles_of(out), (std::vector<double>{204, -46, 4}));
    same_answer(10);
    const Status short_list = b.read_prepared_into(read, 0, std::vector<size_t>{0, 1}, out);
    ASSERT_FALSE(short_list);
    EXPECT_EQ(short_list.error().text(), "read_indices_into got 3 hashes and 2 indices");

    PreparedRead as_i32(hashes, Dtype::I32);
    ByteBuffer plain;
    const Status unprepared = b.read_index_into(hashes, Dtype::I32, 0, plain);
    ASSERT_FALSE(unprepared);
    const Status prepared = b.read_prepared_into(as_i32, 0, {}, out);
    ASSERT_FALSE(prepared);
    EXPECT_EQ(prepared.error().to_string(), unprepared.error().to_string());

    ASSERT_TRUE(b.remove_array(columns[0]));
    same_answer(3);
    EXPECT_EQ(b.read_prepared_into(read, 3, {}, out).error().kind(), Kind::NotFound);
    ASSERT_TRUE(b.put_array(columns[0], counting({10}, 0), hourly(), ArrayLayout::packed()));
    ASSERT_NE(b.locate(columns[0]),
              ArrayLocation::packed("/time_series/single/sts_f64_s_10_PT1H", 0));
    same_answer(7);
    EXPECT_EQ(doubles_of(out), (std::vector<double>{207, -43, 7}));
  });
}

}  // namespace
}  // namespace kestrava
