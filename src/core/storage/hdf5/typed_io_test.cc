/*
 * Exercises typed dataset I/O against a real HDF5 file. Before each test the fixture creates a
 * file with one group in a temporary directory, and `make` adds datasets to it through create_ds.
 * The tests then either inspect the stored layout, filters and extent, or write raw bytes with
 * write_sel and compare them with what read_sel and read_all give back. Refused calls are checked
 * by error kind and message prefix, often with stderr captured as well, because HDF5 prints its
 * error stack by default and these calls must stay silent.
 */
#include "storage/hdf5/typed_io.h"

#include <cstring>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "storage/hdf5/file.h"
#include "testing/hdf5_inspect.h"
#include "testing/temp_dir.h"

namespace kestrava::hdf5 {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using testing::Extent;
using testing::extent_of;
using testing::Props;
using testing::link_exists;
using testing::props_of;
using testing::Shape;

// Copies the host's own representation of the values, so the result matches the stored
// little-endian bytes only on a little-endian host. The element type is spelled out at the call,
// as in bytes_of<float>, to fix the width of each element.
template <class T>
std::vector<uint8_t> bytes_of(std::initializer_list<T> xs) {
  std::vector<uint8_t> out(xs.size() * sizeof(T));
  std::memcpy(out.data(), std::data(xs), out.size());
  return out;
}

class TypedIo : public ::testing::Test {
 protected:
  void SetUp() override {
    file_ = create_file(tmp_.file("typed.h5").string()).value();
    group_ = create_group(file_.get(), "g").value();
  }
  // Creates a dataset in the shared group. A failure is recorded but does not stop the test: the
  // caller gets an empty Dataset and has to check valid() where that matters.
  Dataset make(std::string_view name, Dtype d, Shape shape,
               std::optional<Shape> chunk = std::nullopt,
               CompressionPolicy c = CompressionPolicy::none()) {
    // The span points into `chunk`, a by-value parameter, so it stays valid for the whole
    // create_ds call.
    std::optional<std::span<const uint64_t>> cs;
    if (chunk) cs = std::span<const uint64_t>(*chunk);
    auto ds = create_ds(group_.get(), name, d, shape, cs, c);
    // The streamed message is evaluated only when the check fails, so error() is not called on a
    // successful result.
    EXPECT_TRUE(ds) << ds.error().to_string();
    return ds ? std::move(*ds) : Dataset();
  }

  // Members are destroyed in reverse order, so the group and file handles are released before the
  // temporary directory object goes away.
  testing::TempDir tmp_;
  File file_;
  Group group_;
};

// The unchunked cases sit on both sides of the compact limit: 7168 f64 elements are 7168 * 8 =
// 57,344 bytes and stay compact, while 7169 are 57,352 and become contiguous. The limit counts
// total bytes rather than rows, so {896, 64} of u8 is again exactly 57,344. An extent with a zero
// axis holds 0 bytes and is contiguous.
TEST_F(TypedIo, LayoutsChunksAndFiltersAtEveryBoundary) {
  const auto deflate_shuffled = CompressionPolicy::deflate(6, true);
  using F = std::vector<std::pair<H5Z_filter_t, unsigned>>;
  struct Case {
    const char* name;
    Dtype dtype;
    Shape shape;
    std::optional<Shape> chunk;
    CompressionPolicy compression;
    H5D_layout_t layout;
    F filters;
  };
  // Most unchunked cases pass a shuffling deflate policy on purpose, to show that it is ignored
  // when no chunk is given.
  const Case cases[] = {
      // Unchunked: compact from 1 to 57,344 bytes, never filtered.
      {"f64_7168", Dtype::F64, {7168}, {}, deflate_shuffled, H5D_COMPACT, {}},
      {"i64_7168", Dtype::I64, {7168}, {}, deflate_shuffled, H5D_COMPACT, {}},
      {"f64_7169", Dtype::F64, {7169}, {}, deflate_shuffled, H5D_CONTIGUOUS, {}},
      {"u8_57344", Dtype::U8, {57344}, {}, CompressionPolicy::none(), H5D_COMPACT, {}},
      {"u8_57345", Dtype::U8, {57345}, {}, CompressionPolicy::none(), H5D_CONTIGUOUS, {}},
      {"rows_896", Dtype::U8, {896, 64}, {}, deflate_shuffled, H5D_COMPACT, {}},
      {"rows_1000", Dtype::U8, {1000, 64}, {}, deflate_shuffled, H5D_CONTIGUOUS, {}},
      {"empty", Dtype::F64, {0, 3}, {}, deflate_shuffled, H5D_CONTIGUOUS, {}},
      {"scalar", Dtype::F32, {}, {}, deflate_shuffled, H5D_COMPACT, {}},
      // Chunked: exactly the chunk given, the policy's filters in order.
      {"none", Dtype::F64, {100}, Shape{10}, CompressionPolicy::none(), H5D_CHUNKED, {}},
      {"level0", Dtype::F64, {100}, Shape{10}, CompressionPolicy::deflate(0, false), H5D_CHUNKED,
       {{H5Z_FILTER_DEFLATE, 0}}},
      {"shuffled", Dtype::F64, {100}, Shape{10}, deflate_shuffled, H5D_CHUNKED,
       {{H5Z_FILTER_SHUFFLE, 0}, {H5Z_FILTER_DEFLATE, 6}}},
      {"small_chunked", Dtype::I16, {4, 5}, Shape{2, 5}, CompressionPolicy::deflate(9, false),
       H5D_CHUNKED, {{H5Z_FILTER_DEFLATE, 9}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Dataset ds = make(c.name, c.dtype, c.shape, c.chunk, c.compression);
    // A fatal check, so that no properties are queried through an empty handle.
    ASSERT_TRUE(ds.valid());
    Props p = props_of(ds);
    EXPECT_EQ(p.layout, c.layout);
    // Cases without a chunk expect an empty chunk shape here.
    EXPECT_EQ(p.chunk, c.chunk.value_or(Shape{}));
    EXPECT_EQ(p.filters, c.filters);
    EXPECT_FALSE(p.track_times);
    Extent e = extent_of(ds);
    EXPECT_EQ(e.scalar, c.shape.empty());
    EXPECT_EQ(e.dims, c.shape);
    EXPECT_EQ(e.max, c.shape);  // fixed extents: the dataset never grows
  }
}

// Each case breaks one HDF5 rule for chunks: the chunk must have the dataset's rank, a scalar
// cannot be chunked, a chunk axis cannot be zero, and a chunk cannot exceed a fixed extent. The
// link check shows that a refused creation leaves no name behind that would block a later one.
TEST_F(TypedIo, RefusedCreationsAreLibraryErrorsAndLeaveNothing) {
  make("taken", Dtype::F64, {3});
  struct Case {
    const char* name;
    Shape shape;
    Shape chunk;
  };
  const Case cases[] = {
      {"rank_mismatch", {10, 2}, {5}},
      {"scalar_chunked", {}, {1}},
      {"zero_chunk", {10}, {0}},
      {"chunk_too_big", {10}, {11}},
  };
  ::testing::internal::CaptureStderr();
  for (const auto& c : cases) {
    auto ds = create_ds(group_.get(), c.name, Dtype::F64, c.shape,
                        std::span<const uint64_t>(c.chunk), CompressionPolicy::none());
    ASSERT_FALSE(ds) << c.name;
    EXPECT_EQ(ds.error().kind(), TimeSeriesError::Kind::IntegrityError);
    EXPECT_THAT(ds.error().text(), StartsWith("hdf5: ")) << c.name;
    EXPECT_FALSE(link_exists(group_.get(), c.name)) << c.name;
  }
  // The last refusal has valid arguments but a name already in use, so the error must come from
  // H5Dcreate2 itself.
  Shape three{3};
  auto again = create_ds(group_.get(), "taken", Dtype::I32, three, std::nullopt,
                         CompressionPolicy::none());
  // The capture ends before the fatal check below, so a failure there returns with stderr
  // restored.
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  ASSERT_FALSE(again);
  EXPECT_THAT(again.error().text(), StartsWith("hdf5: "));
  EXPECT_THAT(again.error().text(), HasSubstr("H5Dcreate2"));
}

// The row-major element offset of index (i, j, k) in a [4, 3, 2] array.
size_t at(size_t i, size_t j, size_t k) { return (i * 3 + j) * 2 + k; }

// Keeps a byte model of the dataset beside the file: both get the full pattern and then the patch,
// and every read is compared with the model. The patched block covers element offsets 9, 11, 15
// and 17, so it is not contiguous and a selection error on any axis shows up.
TEST_F(TypedIo, EveryDtypeRoundTripsThroughHyperslabs) {
  const Shape shape{4, 3, 2};
  const std::vector<Range> all = {{0, 4}, {0, 3}, {0, 2}};
  const std::vector<Range> block = {{1, 3}, {1, 3}, {1, 2}};  // a [2, 2, 1] block
  for (Dtype d : dtype::kAll) {
    for (bool chunked : {false, true}) {
      SCOPED_TRACE(fmt::format("{} chunked={}", dtype::name(d), chunked));
      const size_t item = dtype::item_size(d);
      std::string name = fmt::format("{}_{}", dtype::name(d), chunked);
      // With chunks of two rows, rows 1 and 2 of the block fall into different chunks, so the
      // chunked run also covers a selection that crosses a chunk boundary.
      Dataset ds = make(name, d, shape, chunked ? std::optional<Shape>(Shape{2, 3, 2}) : std::nullopt,
                        CompressionPolicy::deflate(1, true));
      // Byte patterns are written raw: no element type converts them.
      std::vector<uint8_t> model(24 * item);
      // The factor 7 is odd, so the pattern repeats only after 256 bytes and an element that lands
      // in the wrong place is noticed.
      for (size_t b = 0; b < model.size(); ++b) model[b] = static_cast<uint8_t>(b * 7 + 1);
      ASSERT_TRUE(write_sel(ds, d, model, shape, all));
      std::vector<uint8_t> patch(4 * item);
      for (size_t b = 0; b < patch.size(); ++b) patch[b] = static_cast<uint8_t>(0xf0 - b);
      Shape patch_shape{2, 2, 1};
      ASSERT_TRUE(write_sel(ds, d, patch, patch_shape, block));
      // Applies the patch to the model in row-major order of the block; `p` counts patch elements
      // while at() gives their place in the full array.
      size_t p = 0;
      for (size_t i = 1; i < 3; ++i)
        for (size_t j = 1; j < 3; ++j, ++p)
          std::memcpy(&model[at(i, j, 1) * item], &patch[p * item], item);

      EXPECT_EQ(read_all(ds, d).value(), model);
      EXPECT_EQ(read_sel(ds, d, all).value(), model);
      EXPECT_EQ(read_sel(ds, d, block).value(), patch);
      // A column-like selection: rows 0..4 of position (2, 0).
      std::vector<uint8_t> column;
      // Collects the elements at offsets 4, 10, 16 and 22, one from each row, as the expected
      // result of the strided read.
      for (size_t i = 0; i < 4; ++i)
        column.insert(column.end(), model.begin() + at(i, 2, 0) * item,
                      model.begin() + (at(i, 2, 0) + 1) * item);
      std::vector<Range> col = {{0, 4}, {2, 3}, {0, 1}};
      EXPECT_EQ(read_sel(ds, d, col).value(), column);
    }
  }
}

TEST_F(TypedIo, ReadSelReturnsTheSelectionRowMajor) {
  Dataset ds = make("f32", Dtype::F32, {4, 3, 2});
  std::vector<float> values(24);
  // Each value equals its own element offset, so the expected result can be written with at(): 10,
  // 11, 16 and 17.
  for (size_t i = 0; i < values.size(); ++i) values[i] = static_cast<float>(i);
  std::vector<uint8_t> bytes(96);
  std::memcpy(bytes.data(), values.data(), bytes.size());
  ASSERT_TRUE(write_sel(ds, Dtype::F32, bytes, Shape{4, 3, 2}, std::vector<Range>{{0, 4}, {0, 3}, {0, 2}}));
  auto got = read_sel(ds, Dtype::F32, std::vector<Range>{{1, 3}, {2, 3}, {0, 2}});
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, bytes_of<float>({static_cast<float>(at(1, 2, 0)), static_cast<float>(at(1, 2, 1)),
                                   static_cast<float>(at(2, 2, 0)), static_cast<float>(at(2, 2, 1))}));
}

// Bounds are checked even when nothing is selected: 5..5 on an axis of 5 is accepted because a
// start may equal the extent, but 6..6 is refused although it is just as empty. A range with its
// end below its start, such as 3..1, counts as empty and is not an error.
TEST_F(TypedIo, SelectionChecks) {
  Dataset ds = make("m", Dtype::U8, {5, 64});
  ::testing::internal::CaptureStderr();
  struct Case {
    const char* what;
    std::vector<Range> ranges;
    bool ok;
    size_t bytes;
  };
  const Case cases[] = {
      {"end below start", {{3, 1}, {0, 64}}, true, 0},
      {"start at the extent", {{5, 5}, {0, 64}}, true, 0},
      {"end past the extent", {{0, 6}, {0, 64}}, false, 0},
      {"start past the extent", {{6, 6}, {0, 64}}, false, 0},
      {"too few ranges", {{0, 5}}, false, 0},
      {"too many ranges", {{0, 5}, {0, 64}, {0, 1}}, false, 0},
      {"one row", {{2, 3}, {0, 64}}, true, 64},
  };
  for (const auto& c : cases) {
    auto got = read_sel(ds, Dtype::U8, c.ranges);
    ASSERT_EQ(got.has_value(), c.ok) << c.what;
    if (c.ok) {
      EXPECT_EQ(got->size(), c.bytes) << c.what;
    } else {
      EXPECT_EQ(got.error().kind(), TimeSeriesError::Kind::IntegrityError) << c.what;
      EXPECT_THAT(got.error().text(), StartsWith("hdf5: ")) << c.what;
    }
  }
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

TEST_F(TypedIo, WriteSelWritesOnlyItsSelection) {
  Dataset ds = make("rows", Dtype::U8, {5, 64});
  const std::vector<Range> row3 = {{3, 4}, {0, 64}};
  // One byte longer than a dataset row, so the buffer can serve as too short (63 bytes), as too
  // long (65) and as a mismatched shape. The values run from 1 to 65, so a written byte is never
  // mistaken for an untouched zero.
  std::vector<uint8_t> row(65);
  for (size_t i = 0; i < row.size(); ++i) row[i] = static_cast<uint8_t>(i + 1);

  // A short buffer is refused before anything is written.
  auto short_write = write_sel(ds, Dtype::U8, std::span(row).first(63), Shape{1, 64}, row3);
  ASSERT_FALSE(short_write);
  EXPECT_EQ(short_write.error().kind(), TimeSeriesError::Kind::IntegrityError);
  EXPECT_THAT(short_write.error().text(), StartsWith("shape error: "));
  // Nothing has been written yet, so HDF5 returns its default fill value, zero, for all 320 bytes.
  EXPECT_EQ(read_all(ds, Dtype::U8).value(), std::vector<uint8_t>(5 * 64, 0));

  // The memory shape must be the selection's shape, axis for axis.
  ::testing::internal::CaptureStderr();
  // Shape {64} has as many elements as the selection {1, 64} but a different rank. Equal counts
  // are not enough, so the write is refused.
  auto flat = write_sel(ds, Dtype::U8, row, Shape{64}, row3);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  ASSERT_FALSE(flat);
  EXPECT_THAT(flat.error().text(), StartsWith("hdf5: "));
  EXPECT_EQ(read_all(ds, Dtype::U8).value(), std::vector<uint8_t>(5 * 64, 0));

  // A longer buffer writes its first 64 bytes into row 3 only.
  ASSERT_TRUE(write_sel(ds, Dtype::U8, row, Shape{1, 64}, row3));
  std::vector<uint8_t> expect(5 * 64, 0);
  // Row 3 starts at byte 3 * 64 = 192 and ends before 256; the 65th source byte must not reach row
  // 4.
  std::copy(row.begin(), row.begin() + 64, expect.begin() + 3 * 64);
  EXPECT_EQ(read_all(ds, Dtype::U8).value(), expect);

  // An empty selection writes nothing, whatever the buffer.
  ASSERT_TRUE(write_sel(ds, Dtype::U8, {}, Shape{0, 64}, std::vector<Range>{{2, 2}, {0, 64}}));
  EXPECT_EQ(read_all(ds, Dtype::U8).value(), expect);

  // An overflowing memory shape is a shape error too.
  auto huge = write_sel(ds, Dtype::U8, row, Shape{UINT64_MAX, 2}, row3);
  // UINT64_MAX * 2 does not fit in 64 bits, so the element count has to be refused rather than
  // allowed to wrap.
  ASSERT_FALSE(huge);
  EXPECT_THAT(huge.error().text(), StartsWith("shape error: "));
}

// The product of an empty shape is 1, so a scalar holds one element, and a selection without
// ranges means that element rather than an empty selection.
TEST_F(TypedIo, ScalarDatasetsTakeNoRanges) {
  Dataset ds = make("scalar", Dtype::I64, {});
  auto seven = bytes_of<int64_t>({-7});
  ASSERT_TRUE(write_sel(ds, Dtype::I64, seven, Shape{}, std::vector<Range>{}));
  EXPECT_EQ(read_all(ds, Dtype::I64).value(), seven);
  EXPECT_EQ(read_sel(ds, Dtype::I64, std::vector<Range>{}).value(), seven);
}

// The byte 2 is neither false nor true, yet it must come back unchanged: bool data is not
// normalised on the way in or out. Since the stored type is plain u8, dtype_of reports U8 for a
// bool dataset.
TEST_F(TypedIo, BoolBytesAreStoredRawAsU8) {
  Dataset ds = make("flags", Dtype::Bool, {3});
  std::vector<uint8_t> raw = {0, 1, 2};
  ASSERT_TRUE(write_sel(ds, Dtype::Bool, raw, Shape{3}, std::vector<Range>{{0, 3}}));
  EXPECT_EQ(read_all(ds, Dtype::Bool).value(), raw);
  // Held for the direct HDF5 calls that follow.
  Guard guard;
  Type stored(H5Dget_type(ds.get()));
  EXPECT_GT(H5Tequal(stored.get(), H5T_STD_U8LE), 0);
  EXPECT_EQ(dtype_of(stored.get()), Dtype::U8);
}

// The requested dtype decides the bytes returned, not the stored one. The values include a
// negative number and one beyond the signed 16-bit range, so lost signs or narrowing would show.
TEST_F(TypedIo, ReadsConvertFromTheStoredType) {
  Dataset ds = make("ints", Dtype::I32, {3});
  ASSERT_TRUE(write_sel(ds, Dtype::I32, bytes_of<int32_t>({-2, 0, 40000}), Shape{3},
                        std::vector<Range>{{0, 3}}));
  EXPECT_EQ(read_all(ds, Dtype::F64).value(), bytes_of<double>({-2.0, 0.0, 40000.0}));
  EXPECT_EQ(read_sel(ds, Dtype::I64, std::vector<Range>{{1, 3}}).value(), bytes_of<int64_t>({0, 40000}));
}

TEST_F(TypedIo, CheckStandaloneDtype) {
  ContentHash hash{};
  // Only the first of the hash's bytes is set, so its hex text is "5a" followed by 62 zeros.
  hash.bytes[0] = 0x5a;
  const std::string hex = "5a" + std::string(62, '0');
  for (Dtype d : dtype::kAll) make(dtype::name(d), d, {2});
  // Types outside the table: a big-endian integer and a fixed-length string.
  {
    // Declared first in the block and so released last, after the space, type and dataset handles
    // made under it are closed.
    Guard guard;
    Space space(H5Screate(H5S_SCALAR));
    Dataset be(H5Dcreate2(group_.get(), "be", H5T_STD_I32BE, space.get(), H5P_DEFAULT,
                          H5P_DEFAULT, H5P_DEFAULT));
    Type str(H5Tcopy(H5T_C_S1));
    // A copy of H5T_C_S1 is one byte long; giving it a fixed size of 5 makes it a type that
    // matches no dtype.
    H5Tset_size(str.get(), 5);
    Dataset s(H5Dcreate2(group_.get(), "str", str.get(), space.get(), H5P_DEFAULT, H5P_DEFAULT,
                         H5P_DEFAULT));
    ASSERT_TRUE(be.valid() && s.valid());
  }
  struct Case {
    const char* stored;
    Dtype expected;
    std::optional<std::string> error;
  };
  const Case cases[] = {
      {"i32", Dtype::F64, "array " + hex + " is stored as i32 but the catalog says f64"},
      {"u8", Dtype::U8, std::nullopt},
      {"u8", Dtype::Bool, std::nullopt},
      {"bool", Dtype::Bool, std::nullopt},  // a bool dataset reads as u8
      {"bool", Dtype::U8, std::nullopt},
      {"i8", Dtype::Bool, "array " + hex + " is stored as i8 but the catalog says bool"},
      {"u16", Dtype::U32, "array " + hex + " is stored as u16 but the catalog says u32"},
      {"f32", Dtype::F32, std::nullopt},
      {"be", Dtype::F64, std::nullopt},
      {"str", Dtype::U8, std::nullopt},
  };
  // The stored name and the expected dtype vary independently, so both the accepted pairs and the
  // exact mismatch text are covered.
  for (const auto& c : cases) {
    Dataset ds = open_dataset(group_.get(), c.stored).value();
    auto got = check_standalone_dtype(ds, hash, c.expected);
    if (!c.error) {
      EXPECT_TRUE(got) << c.stored << " as " << dtype::name(c.expected);
    } else {
      ASSERT_FALSE(got) << c.stored;
      EXPECT_EQ(got.error().kind(), TimeSeriesError::Kind::IntegrityError);
      EXPECT_EQ(got.error().text(), *c.error);
    }
  }
  // Every other dtype must match itself; bool has its own rows in the table above because it is
  // stored as u8.
  for (Dtype d : dtype::kAll) {
    if (d == Dtype::Bool) continue;
    Dataset ds = open_dataset(group_.get(), dtype::name(d)).value();
    EXPECT_TRUE(check_standalone_dtype(ds, hash, d)) << dtype::name(d);
  }
}

TEST_F(TypedIo, LibraryFailuresCarryTheErrorStackAndPrintNothing) {
  // Written as a lambda so that the same checks can run on the main thread and then on a second
  // one.
  auto probe = [&] {
    ::testing::internal::CaptureStderr();
    auto missing = open_dataset(group_.get(), "missing");
    // Fetched before the fatal check, so the capture is over on every path out of the probe.
    std::string printed = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(printed, "");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().kind(), TimeSeriesError::Kind::IntegrityError);
    EXPECT_THAT(missing.error().text(), StartsWith("hdf5: H5Dopen2(): "));
    EXPECT_THAT(missing.error().text(), HasSubstr("'missing' doesn't exist"));
  };
  probe();
  // Another thread gets printing switched off for itself.
  std::thread other(probe);
  // Joined before anything else runs, since googletest allows only one stderr capture at a time in
  // the process.
  other.join();
  // A captured failure leaves no stale stack behind for the next one.
  auto taken = create_group(file_.get(), "g");
  ASSERT_FALSE(taken);
  // Creating a group that exists fails for its own reason, and its message must not mention the
  // earlier failed dataset open.
  EXPECT_THAT(taken.error().text(), Not(HasSubstr("H5Dopen2")));
}

}  // namespace
}  // namespace kestrava::hdf5
