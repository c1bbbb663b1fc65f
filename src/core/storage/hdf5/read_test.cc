#include <algorithm>
#include <random>

#include <gtest/gtest.h>

#include "hash.h"
#include "storage/hdf5/backend.h"
#include "storage/memory.h"
#include "testing/backend_contract.h"
#include "testing/temp_dir.h"
#include "testing/time_printers.h"
#include "text.h"

KESTRAVA_BACKEND_CONTRACT(Hdf5, [] {
  auto dir = std::make_shared<kestrava::testing::TempDir>();
  auto backend = kestrava::Hdf5Backend::create(dir->file("arrays.h5").string(),
                                               kestrava::CompressionPolicy::deflate(3, true));
  EXPECT_TRUE(backend) << backend.error().to_string();
  return kestrava::testing::BackendUnderTest{backend ? std::move(*backend) : nullptr, dir};
})

namespace kestrava {
namespace {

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
    EXPECT_TRUE(a) << a.error();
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
        // The write path cannot yet create a packed dataset whose element
        // has an axis of length 0 (HDF5 refuses its zero chunk extent).
        const bool zero_element_axis =
            shape.size() > 1 && std::find(shape.begin() + 1, shape.end(), 0) != shape.end();
        if (layout == ArrayLayout::packed() && zero_element_axis) continue;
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

}  // namespace
}  // namespace kestrava
