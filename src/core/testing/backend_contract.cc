/*
 * Runs one set of checks against a StorageBackend that the parameter's factory makes anew for each
 * test, so no state passes from test to test. Most tests build arrays of counting values, store
 * them under their content hash and compare what the reads return, or the error kind and often its
 * exact text, which makes the wording part of the contract. Two tests put a layer in between: one
 * writes through write_buffer::put_block, the other wraps the backend in a FaultyBackend to make a
 * read fail.
 */
#include "testing/backend_contract.h"

#include <algorithm>
#include <cstring>
#include <numeric>
#include <vector>

#include "storage/write_buffer.h"
#include "testing/arrays.h"
#include "testing/faulty_backend.h"
#include "testing/time_printers.h"
#include "text.h"
#include "types/hash.h"

namespace kestrava::testing {

// A fatal failure in SetUp makes GoogleTest skip the test body, so backend() never dereferences a
// null pointer.
void BackendContract::SetUp() {
  under_ = GetParam().make();
  ASSERT_NE(under_.backend, nullptr);
}

// The order matters: the backend may still use what keep_alive holds, such as a scratch directory.
// Left to the destructor, the members would go in reverse order of declaration, keep_alive first.
void BackendContract::TearDown() {
  under_.backend.reset();
  under_.keep_alive.reset();
}

// GoogleTest appends this to the test names, so it must be unique within an instantiation and hold
// only letters, digits and underscores. The macro meets this by passing its own Name identifier as
// text.
std::string backend_contract_name(const ::testing::TestParamInfo<BackendContractParam>& info) {
  return info.param.name;
}

namespace {

using Kind = TimeSeriesError::Kind;

// An f64 array of `shape` holding first, first + 1, ... in row-major order.
TypedArray counting(std::vector<size_t> shape, double first = 0) {
  // Starting at 1 gives an empty shape one element, a scalar, while a 0 anywhere in the shape
  // gives none. Shape {2, 3} with first 10 holds 10 to 15.
  size_t n = 1;
  for (size_t s : shape) n *= s;
  std::vector<double> values(n);
  std::iota(values.begin(), values.end(), first);
  return f64_array(std::move(shape), std::move(values));
}

// Gives the values as raw bytes in host order, to compare with the buffers that reads fill. The
// copy is skipped for an empty list, whose data() may be null.
std::vector<uint8_t> f64_bytes(const std::vector<double>& values) {
  std::vector<uint8_t> out(values.size() * sizeof(double));
  if (!out.empty()) std::memcpy(out.data(), values.data(), out.size());
  return out;
}

// The array writes in these tests all pass this one group, so differences between results come
// from hash, dtype, shape or layout and not from the period.
PackGroup hourly() { return PackGroup::regular(Period::fixed_millis(3'600'000)); }

ContentHash key(const TypedArray& a) { return hash::array_hash(a); }

std::string hex(const ContentHash& h) { return hash::hash_hex(h); }

// Checks that the write did not fail, not that it stored anything new: a hash already held answers
// false and still passes. EXPECT is used because an ASSERT cannot stand in a function that returns
// a value.
ContentHash store(StorageBackend& b, const TypedArray& a,
                  ArrayLayout layout = ArrayLayout::packed()) {
  const ContentHash h = key(a);
  auto written = b.put_array(h, a, hourly(), layout);
  EXPECT_TRUE(written) << written.error().to_string();
  return h;
}

// The ASSERT leaves this helper before error() is called on a success, but the calling test goes
// on. An empty text means that only the kind is checked.
template <class T>
void expect_error(const Result<T>& r, Kind kind, const std::string& text = {}) {
  ASSERT_FALSE(r) << "expected an error";
  EXPECT_EQ(r.error().kind(), kind) << r.error().debug();
  if (!text.empty()) {
    EXPECT_EQ(r.error().text(), text);
  }
}

// Shared by the read checks and the verify check, so both hold a backend to the same wording.
std::string dtype_text(const ContentHash& h, std::string_view stored, std::string_view asked) {
  return fmt::format("array {} is stored as {} but the catalog says {}", hex(h), stored, asked);
}

// ---- writes ---------------------------------------------------------------

TEST_P(BackendContract, PutArrayAnswersTrueOnlyForWhatThisCallStored) {
  auto& b = backend();
  const TypedArray a = counting({24});
  const ContentHash h = key(a);
  // The Result itself is compared with the flag, so an error fails the check just as the wrong
  // flag does.
  EXPECT_EQ(b.put_array(h, a, hourly(), ArrayLayout::packed()), true);
  // Same hash, other content: nothing is written and the first array stays.
  EXPECT_EQ(b.put_array(h, counting({24}, 100), hourly(), ArrayLayout::packed()), false);
  EXPECT_EQ(b.get_array(h, Dtype::F64), a);
  // Removed and stored again: newly written once more.
  ASSERT_TRUE(b.remove_array(h));
  EXPECT_EQ(b.contains(h), false);
  // A removal that left the hash marked as known would make this put answer false.
  EXPECT_EQ(b.put_array(h, a, hourly(), ArrayLayout::packed()), true);
  EXPECT_EQ(b.contains(h), true);
}

TEST_P(BackendContract, EveryLayoutReadsBackTheArrayGiven) {
  auto& b = backend();
  const struct {
    TypedArray array;
    ArrayLayout layout;
  } cases[] = {
      {counting({8}), ArrayLayout::packed()},
      {counting({4, 3}, 50), ArrayLayout::packed()},
      {counting({6}, 10), ArrayLayout::standalone()},
      {counting({2, 5, 3}, 20), ArrayLayout::standalone_windowed(1)},
      {array_of<int32_t>({3}, {-1, 0, 7}, Dtype::I32), ArrayLayout::packed()},
      {array_of<uint8_t>({2, 2}, {1, 0, 0, 1}, Dtype::Bool), ArrayLayout::standalone()},
  };
  // The counting arrays start at different values, so a read served from the wrong one of them
  // differs in its values as well as in its shape.
  for (const auto& c : cases) {
    const ContentHash h = store(b, c.array, c.layout);
    EXPECT_EQ(b.get_array(h, c.array.dtype()), c.array) << text::list(c.array.shape());
    EXPECT_EQ(b.array_shape(h), c.array.shape());
  }
}

TEST_P(BackendContract, KeepsItsOwnCopyOfWhatItStores) {
  auto& b = backend();
  TypedArray a = counting({4});
  const TypedArray original = a;
  const ContentHash h = store(b, a);
  // Flips the bits of one byte in the caller's array. A backend that only kept a reference to
  // those bytes would return the changed value below.
  a.mutable_bytes()[0] ^= 0xff;
  EXPECT_EQ(b.get_array(h, Dtype::F64), original);
  auto read = b.get_array(h, Dtype::F64);
  ASSERT_TRUE(read);
  // The same check in the other direction: a read must not hand out the backend's own buffer, or
  // this caller could alter the stored array.
  read->mutable_bytes()[0] ^= 0xff;
  EXPECT_EQ(b.get_array(h, Dtype::F64), original);
}

TEST_P(BackendContract, PackedBlockFlagsMarkFirstNewPositionsOnly) {
  auto& b = backend();
  const TypedArray a = counting({6}, 0), c = counting({6}, 10), d = counting({6}, 20);
  const ContentHash ha = key(a), hc = key(c), hd = key(d);
  // Positions 0, 1 and 3 show a, c and d for the first time, while 2 and 4 repeat a and c, which
  // gives true, true, false, true, false. The flags stay aligned with the input even though only
  // three arrays are stored.
  const std::vector<ContentHash> hashes = {ha, hc, ha, hd, hc};
  const std::vector<const TypedArray*> arrays = {&a, &c, &a, &d, &c};
  EXPECT_EQ(b.put_packed_block(hashes, arrays, hourly()),
            (std::vector<bool>{true, true, false, true, false}));
  for (const TypedArray* x : {&a, &c, &d}) EXPECT_EQ(b.get_array(key(*x), Dtype::F64), *x);
  // Everything stored already: every flag false.
  EXPECT_EQ(b.put_packed_block(hashes, arrays, hourly()), std::vector<bool>(5, false));
  // Stored and new mixed.
  const TypedArray e = counting({6}, 30);
  // One hash the backend already holds and one it does not, so the flags must depend on stored
  // state as well as on repeats inside the block.
  const std::vector<ContentHash> mixed = {ha, key(e)};
  const std::vector<const TypedArray*> mixed_arrays = {&a, &e};
  EXPECT_EQ(b.put_packed_block(mixed, mixed_arrays, hourly()), (std::vector<bool>{false, true}));
  EXPECT_EQ(b.get_array(key(e), Dtype::F64), e);
}

TEST_P(BackendContract, PackedBlockThatDisagreesWithItselfIsRefusedWhole) {
  auto& b = backend();
  const TypedArray a = counting({4}, 0), c = counting({4}, 10);
  const TypedArray shorter = counting({3}, 20);
  // Four i64 values take 32 bytes, just as four f64 values do, so only a comparison of dtypes can
  // refuse this block. The shorter array is the opposite case: the same dtype, but 24 bytes.
  const TypedArray as_i64 = array_of<int64_t>({4}, {1, 2, 3, 4}, Dtype::I64);
  const ContentHash ha = key(a), hc = key(c);
  const struct {
    const char* what;
    std::vector<ContentHash> hashes;
    std::vector<const TypedArray*> arrays;
    std::string text;
  } cases[] = {
      {"more hashes than arrays", {ha, hc}, {&a}, "packed block got 2 hashes and 1 arrays"},
      {"more arrays than hashes", {ha}, {&a, &c}, "packed block got 1 hashes and 2 arrays"},
      {"another dtype",
       {ha, hc, key(as_i64)},
       {&a, &c, &as_i64},
       fmt::format("packed block array {} at position 2 is i64 of 32 bytes, but the block "
                   "holds f64 arrays of 32 bytes",
                   hex(key(as_i64)))},
      {"another byte size",
       {ha, key(shorter)},
       {&a, &shorter},
       fmt::format("packed block array {} at position 1 is f64 of 24 bytes, but the block "
                   "holds f64 arrays of 32 bytes",
                   hex(key(shorter)))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    expect_error(b.put_packed_block(c.hashes, c.arrays, hourly()), Kind::IntegrityError, c.text);
    // The arrays ahead of the bad one must be absent too, so a backend has to check the whole
    // block before it keeps anything. The cases share one backend and reuse the same hashes, so a
    // leftover from one case would also fail the next.
    for (const auto& h : c.hashes) EXPECT_EQ(b.contains(h), false);
  }
}

// ---- whole-array reads ------------------------------------------------------

TEST_P(BackendContract, ReadsOfAbsentHashesAreNotFound) {
  auto& b = backend();
  // A well-formed hash of a real array that is never stored, so absence is the only reason for the
  // reads to fail.
  const ContentHash absent = key(counting({3}));
  ByteBuffer out;
  expect_error(b.get_array(absent, Dtype::F64), Kind::NotFound);
  expect_error(b.get_slice(absent, Dtype::F64, 0, 1), Kind::NotFound);
  expect_error(b.array_shape(absent), Kind::NotFound);
  expect_error(b.locate(absent), Kind::NotFound);
  expect_error(b.get_timestamps(absent), Kind::NotFound);
  expect_error(b.read_index_into(std::vector{absent}, Dtype::F64, 0, out), Kind::NotFound);
  expect_error(b.read_indices_into(std::vector{absent}, Dtype::F64, std::vector<size_t>{0}, out),
               Kind::NotFound);
  EXPECT_EQ(b.contains(absent), false);
  // Removing what is not held succeeds.
  EXPECT_TRUE(b.remove_array(absent));
  EXPECT_TRUE(b.remove_timestamps(absent));
}

TEST_P(BackendContract, EveryReadChecksTheCatalogDtype) {
  auto& b = backend();
  const TypedArray a = counting({4, 2});
  const ContentHash h = store(b, a);
  // The six typed reads below must all give this text. Their ranges, rows and axes are valid for
  // shape {4, 2}, which leaves the dtype as the only thing wrong.
  const std::string text = dtype_text(h, "f64", "i32");
  ByteBuffer out;
  expect_error(b.get_array(h, Dtype::I32), Kind::IntegrityError, text);
  expect_error(b.get_slice(h, Dtype::I32, 0, 1), Kind::IntegrityError, text);
  expect_error(b.read_arrays(std::vector{h}, std::vector{Dtype::I32}), Kind::IntegrityError,
               text);
  expect_error(b.read_index_into(std::vector{h}, Dtype::I32, 0, out), Kind::IntegrityError, text);
  expect_error(b.read_indices_into(std::vector{h}, Dtype::I32, std::vector<size_t>{0}, out),
               Kind::IntegrityError, text);
  expect_error(b.read_window_block_into(h, Dtype::I32, 0, 0, 1, out), Kind::IntegrityError, text);
  // The shape is answered without a dtype.
  EXPECT_EQ(b.array_shape(h), (std::vector<size_t>{4, 2}));
}

TEST_P(BackendContract, ReadArraysKeepsTheOrderAsked) {
  auto& b = backend();
  const TypedArray a = counting({5}, 0), c = counting({5}, 10);
  const TypedArray i = array_of<int16_t>({2}, {3, -4}, Dtype::I16);
  const ContentHash ha = store(b, a), hc = store(b, c, ArrayLayout::standalone()), hi = store(b, i);
  // The request repeats one hash, mixes dtypes and layouts and does not follow the order of
  // storing, so a backend that groups its reads has to put the results back in place.
  EXPECT_EQ(b.read_arrays(std::vector{hc, hi, ha, hc},
                          std::vector{Dtype::F64, Dtype::I16, Dtype::F64, Dtype::F64}),
            (std::vector<TypedArray>{c, i, a, c}));
  EXPECT_EQ(b.read_arrays({}, {}), std::vector<TypedArray>{});
  // One bad element fails the whole call with its own error.
  expect_error(b.read_arrays(std::vector{ha, key(counting({9})), hc},
                             std::vector{Dtype::F64, Dtype::F64, Dtype::F64}),
               Kind::NotFound);
  // Unequal lists are InvalidParameter here, whereas read_indices_into reports them as
  // IntegrityError.
  expect_error(b.read_arrays(std::vector{ha, hc}, std::vector{Dtype::F64}),
               Kind::InvalidParameter, "read_arrays: 1 dtypes for 2 hashes");
  expect_error(b.read_arrays(std::vector{ha}, std::vector{Dtype::F64, Dtype::F64}),
               Kind::InvalidParameter, "read_arrays: 2 dtypes for 1 hashes");
}

TEST_P(BackendContract, SlicesCutAxisZeroOrNameTheRange) {
  auto& b = backend();
  const ContentHash h = store(b, counting({24}));
  const ContentHash h2 = store(b, counting({4, 3}));
  // Ranges are half open and count entries of axis 0: 3..7 gives the values 3 to 6, and 1..3 of
  // the {4, 3} array gives two rows, 3 to 8. An empty range is valid even at the very end, as
  // 24..24 shows, but 0..25 is refused and not clipped. An empty error text marks a case that must
  // succeed.
  const struct {
    ContentHash hash;
    size_t start, end;
    std::vector<size_t> shape;
    std::vector<double> values;
    std::string error;
  } cases[] = {
      {h, 3, 7, {4}, {3, 4, 5, 6}, ""},
      {h, 0, 24, {24}, {}, ""},
      {h, 2, 2, {0}, {}, ""},
      {h, 24, 24, {0}, {}, ""},
      {h, 0, 25, {}, {}, "slice 0..25 out of bounds for length 24"},
      {h, 5, 4, {}, {}, "slice 5..4 out of bounds for length 24"},
      {h2, 1, 3, {2, 3}, {3, 4, 5, 6, 7, 8}, ""},
      {h2, 4, 5, {}, {}, "slice 4..5 out of bounds for length 4"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{}..{}", c.start, c.end));
    auto slice = b.get_slice(c.hash, Dtype::F64, c.start, c.end);
    if (!c.error.empty()) {
      expect_error(slice, Kind::InvalidParameter, c.error);
      continue;
    }
    ASSERT_TRUE(slice) << slice.error().to_string();
    EXPECT_EQ(slice->shape(), c.shape);
    // The full-range case leaves its value list empty in the table, so it is compared with a
    // rebuilt array instead.
    if (c.shape == std::vector<size_t>{24})
      EXPECT_EQ(*slice, counting({24}));
    else
      EXPECT_EQ(slice->bytes(), f64_bytes(c.values));
  }
}

// ---- row and window reads ---------------------------------------------------

TEST_P(BackendContract, ReadIndexIntoAppendsOneRowPerArray) {
  auto& b = backend();
  const ContentHash h1 = store(b, counting({3, 2}, 0));
  const ContentHash h2 = store(b, counting({3, 2}, 100), ArrayLayout::standalone());
  ByteBuffer out = {1, 2, 3};  // emptied by every read
  // Row 2 starts at element 2 * 2 = 4, so the arrays give 4, 5 and 104, 105. The first array is
  // asked for twice and must appear twice, in the order requested.
  ASSERT_TRUE(b.read_index_into(std::vector{h1, h2, h1}, Dtype::F64, 2, out));
  EXPECT_EQ(out, f64_bytes({4, 5, 104, 105, 4, 5}));
  // With no arrays there is nothing for index 7 to be out of range of, so the call succeeds, but
  // it must still clear the bytes left by the read before.
  ASSERT_TRUE(b.read_index_into({}, Dtype::F64, 7, out));
  EXPECT_TRUE(out.empty());
  expect_error(b.read_index_into(std::vector{h1, h2}, Dtype::F64, 3, out),
               Kind::InvalidParameter);
}

TEST_P(BackendContract, ReadIndicesIntoTakesOneRowPerArray) {
  auto& b = backend();
  const ContentHash h1 = store(b, counting({4}, 0));
  const ContentHash h2 = store(b, counting({4}, 10));
  const ContentHash h3 = store(b, counting({4}, 20));
  ByteBuffer out;
  // Indices pair with hashes by position: row 3 of the first array is 3, row 0 of the second is 10
  // and row 2 of the third is 22.
  ASSERT_TRUE(b.read_indices_into(std::vector{h1, h2, h3}, Dtype::F64,
                                  std::vector<size_t>{3, 0, 2}, out));
  EXPECT_EQ(out, f64_bytes({3, 10, 22}));
  // Unequal lists are refused before anything else, leaving `out` alone.
  const ByteBuffer before = {9, 9};
  out = before;
  expect_error(b.read_indices_into(std::vector{h1, h2, h3}, Dtype::F64,
                                   std::vector<size_t>{0, 1}, out),
               Kind::IntegrityError, "read_indices_into got 3 hashes and 2 indices");
  EXPECT_EQ(out, before);
  // The lists agree in length here, but index 4 lies one past the end of the second array, so the
  // error is now InvalidParameter.
  expect_error(b.read_indices_into(std::vector{h1, h2}, Dtype::F64, std::vector<size_t>{0, 4}, out),
               Kind::InvalidParameter);
}

TEST_P(BackendContract, WindowBlocksCutAnyAxis) {
  auto& b = backend();
  // Stored with windows on axis 1, yet the cases below cut along all three axes: the layout must
  // not limit which axis can be read.
  const ContentHash h = store(b, counting({2, 3, 4}), ArrayLayout::standalone_windowed(1));
  // Element (i, j, k) holds 12i + 4j + k.
  auto expected = [](size_t axis, size_t start, size_t count) {
    // Computes the answer without the backend: it visits elements in row-major order and keeps
    // those whose index on the chosen axis lies in start to start + count. Axis 1 from 1 with
    // count 2 keeps j = 1 and 2, so the result begins 4, 5, 6, 7, 8.
    std::vector<double> v;
    const size_t dims[3] = {2, 3, 4};
    for (size_t i = 0; i < dims[0]; ++i)
      for (size_t j = 0; j < dims[1]; ++j)
        for (size_t k = 0; k < dims[2]; ++k) {
          const size_t at[3] = {i, j, k};
          if (at[axis] >= start && at[axis] < start + count) v.push_back(12.0 * i + 4.0 * j + k);
        }
    return f64_bytes(v);
  };
  // The kind is looked at only when an error text is given, so NotFound in the first five rows is
  // a filler. Start 3 with count 0 on axis 1 is valid, being an empty block at the end of an axis
  // of length 3.
  const struct {
    size_t axis, start, count;
    Kind kind;
    std::string error;
  } cases[] = {
      {1, 1, 2, Kind::NotFound, ""},
      {0, 1, 1, Kind::NotFound, ""},
      {2, 0, 4, Kind::NotFound, ""},
      {2, 3, 1, Kind::NotFound, ""},
      {1, 3, 0, Kind::NotFound, ""},
      {3, 0, 1, Kind::IntegrityError, "count axis 3 out of bounds for shape [2, 3, 4]"},
      {1, 2, 2, Kind::InvalidParameter, "window block 2..4 out of bounds for axis length 3"},
      {0, 0, 3, Kind::InvalidParameter, "window block 0..3 out of bounds for axis length 2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("axis {} from {} count {}", c.axis, c.start, c.count));
    // Starts with a stray byte, so a read that appends to the buffer instead of replacing its
    // content fails the comparison.
    ByteBuffer out = {7};
    auto r = b.read_window_block_into(h, Dtype::F64, c.axis, c.start, c.count, out);
    if (c.error.empty()) {
      ASSERT_TRUE(r) << r.error().to_string();
      EXPECT_EQ(out, expected(c.axis, c.start, c.count));
    } else {
      expect_error(r, c.kind, c.error);
    }
  }
  // A read that cannot find its array leaves the caller's buffer alone.
  ByteBuffer out = {7, 8};
  expect_error(b.read_window_block_into(key(counting({1})), Dtype::F64, 0, 0, 1, out),
               Kind::NotFound);
  // The dtype must likewise be checked before the buffer is touched, or the comparison below would
  // not find both bytes.
  expect_error(b.read_window_block_into(h, Dtype::U8, 0, 0, 1, out), Kind::IntegrityError);
  EXPECT_EQ(out, (ByteBuffer{7, 8}));
}

// ---- arrays of empty shape ---------------------------------------------------

TEST_P(BackendContract, ArraysOfEmptyShapeKeepTheirElement) {
  auto& b = backend();
  // Both have the pack key (f64, [], 0): a packed column of that key holds
  // nothing, so the one-element array must never be packed.
  const TypedArray scalar = f64_array({}, {42.5});
  const TypedArray empty = f64_array({0}, {});
  // Packing is requested for both arrays, so it is up to the backend to store the scalar in
  // another way.
  const ContentHash hs = store(b, scalar, ArrayLayout::packed());
  const ContentHash he = store(b, empty, ArrayLayout::packed());
  EXPECT_EQ(b.get_array(hs, Dtype::F64), scalar);
  EXPECT_EQ(b.get_array(he, Dtype::F64), empty);
  EXPECT_EQ(b.array_shape(hs), std::vector<size_t>{});
  // Even the empty range 0..0 is refused, because a scalar has no axis 0 to cut. Reading it by
  // index fails too, but as InvalidParameter.
  expect_error(b.get_slice(hs, Dtype::F64, 0, 0), Kind::IntegrityError,
               "count axis 0 out of bounds for shape []");
  ByteBuffer out;
  expect_error(b.read_index_into(std::vector{hs}, Dtype::F64, 0, out), Kind::InvalidParameter);
}

TEST_P(BackendContract, BlockWritesKeepArraysOfEmptyShapeApart) {
  auto& b = backend();
  const TypedArray s1 = f64_array({}, {1.0}), s2 = f64_array({}, {2.0});
  const TypedArray empty = f64_array({0}, {});
  // A scalar takes 8 bytes and the empty array none, a mix that put_packed_block must refuse.
  // put_block has to accept it and still return its flags in input order, with false for the last
  // entry because it repeats the first.
  const std::vector<ContentHash> hashes = {key(s1), key(empty), key(s2), key(s1)};
  const std::vector<const TypedArray*> arrays = {&s1, &empty, &s2, &s1};
  auto written = write_buffer::put_block(b, hashes, arrays, hourly());
  ASSERT_TRUE(written) << written.error().to_string();
  EXPECT_EQ(*written, (std::vector<bool>{true, true, true, false}));
  EXPECT_EQ(b.get_array(key(s1), Dtype::F64), s1);
  EXPECT_EQ(b.get_array(key(s2), Dtype::F64), s2);
  EXPECT_EQ(b.get_array(key(empty), Dtype::F64), empty);
}

// ---- time axes ---------------------------------------------------------------

TEST_P(BackendContract, TimeAxesAreFlooredToTheMillisecond) {
  auto& b = backend();
  const Instant epoch = Instant::at(1970, 1, 1);
  // Flooring and cutting towards zero differ only before the epoch: -1'000'001 ns is just below -1
  // ms and must become -2 ms. The year 1 case is also before the epoch, so cutting towards zero
  // would land one millisecond after the start of that day.
  const struct {
    Instant given;
    Instant stored;
  } cases[] = {
      {Instant::at(2024, 3, 1, 12, 0, 0, 250'000'000), Instant::at(2024, 3, 1, 12, 0, 0, 250'000'000)},
      {Instant::at(2024, 3, 1, 12, 0, 0, 250'999'999), Instant::at(2024, 3, 1, 12, 0, 0, 250'000'000)},
      {Instant::at(2024, 3, 1, 12, 0, 0, 1), Instant::at(2024, 3, 1, 12)},
      // Half a millisecond before the epoch goes to -1 ms, not to 0.
      {*epoch.plus(*Duration::from_nanos(-500'000)), *epoch.plus_millis(-1)},
      {*epoch.plus(*Duration::from_nanos(-1'000'001)), *epoch.plus_millis(-2)},
      {Instant::at(1, 1, 1, 0, 0, 0, 999'999), Instant::at(1, 1, 1)},
  };
  // All cases go in as one list that is not in time order and holds two equal entries once
  // floored. It must come back with the same length and order.
  std::vector<Instant> given, stored;
  for (const auto& c : cases) {
    given.push_back(c.given);
    stored.push_back(c.stored);
  }
  const ContentHash h = key(counting({1}, 77));
  EXPECT_EQ(b.put_timestamps(h, given), true);
  EXPECT_EQ(b.get_timestamps(h), stored);
}

TEST_P(BackendContract, TimeAxesKeepTheFirstListAndTheirOwnKeySpace) {
  auto& b = backend();
  const std::vector<Instant> first = {Instant::at(2024, 1, 1), Instant::at(2024, 1, 2)};
  const std::vector<Instant> second = {Instant::at(2030, 1, 1)};
  const ContentHash h1 = key(counting({1}, 1)), h2 = key(counting({1}, 2));
  EXPECT_EQ(b.put_timestamps(h1, first), true);
  EXPECT_EQ(b.put_timestamps(h1, second), false);
  EXPECT_EQ(b.get_timestamps(h1), first);
  // An empty list counts as a stored axis: the put answers true, and the read gives an empty list
  // instead of NotFound.
  EXPECT_EQ(b.put_timestamps(h2, {}), true);
  EXPECT_EQ(b.get_timestamps(h2), std::vector<Instant>{});
  auto hashes = b.timestamp_hashes();
  // No order is expected from timestamp_hashes, so the result is sorted, and min and max build the
  // expected list in the same order.
  std::sort(hashes.begin(), hashes.end());
  EXPECT_EQ(hashes, (std::vector<ContentHash>{std::min(h1, h2), std::max(h1, h2)}));
  // A time axis is not an array, and an array is not a time axis.
  EXPECT_EQ(b.contains(h1), false);
  expect_error(b.get_array(h1, Dtype::F64), Kind::NotFound);
  const ContentHash ha = store(b, counting({2}));
  expect_error(b.get_timestamps(ha), Kind::NotFound);
  ASSERT_TRUE(b.remove_timestamps(h1));
  expect_error(b.get_timestamps(h1), Kind::NotFound);
  EXPECT_EQ(b.timestamp_hashes(), std::vector<ContentHash>{h2});
  // The list refused earlier is accepted now, since removal frees the hash for other content.
  EXPECT_EQ(b.put_timestamps(h1, second), true);
  EXPECT_EQ(b.get_timestamps(h1), second);
}

// ---- verification -------------------------------------------------------------

TEST_P(BackendContract, VerifyReportsEachProblemInOrder) {
  auto& b = backend();
  const TypedArray good = counting({5});
  const ContentHash hg = store(b, good);
  // An array stored under a hash that is not its own.
  const TypedArray liar = counting({5}, 1);
  const ContentHash claimed = key(counting({5}, 2));
  // put_array must take the caller's hash as given, without comparing it to the content. Finding
  // such a mismatch is the task of verify.
  ASSERT_EQ(b.put_array(claimed, liar, hourly(), ArrayLayout::packed()), true);
  const ContentHash absent = key(counting({5}, 3));

  EXPECT_EQ(b.verify({}), std::vector<std::string>{});
  EXPECT_EQ(b.verify(std::vector<ArrayRef>{{hg, Dtype::F64}}), std::vector<std::string>{});
  // Four references give three messages, in the order of the references and not grouped by
  // problem. The valid one in second place adds nothing, and the same array asked for as u16 fails
  // on its dtype.
  const std::vector<ArrayRef> refs = {
      {absent, Dtype::F64}, {hg, Dtype::F64}, {claimed, Dtype::F64}, {hg, Dtype::U16}};
  EXPECT_EQ(b.verify(refs),
            (std::vector<std::string>{
                fmt::format("dangling reference: the catalog references array {} but the array "
                            "file does not hold it",
                            hex(absent)),
                fmt::format("hash mismatch: stored={} computed={}", hex(claimed), hex(key(liar))),
                // A dtype mismatch is a read error, never also a hash mismatch.
                fmt::format("read error for array {}: integrity check failed: {}", hex(hg),
                            dtype_text(hg, "f64", "u16")),
            }));
}

TEST_P(BackendContract, VerifyReportsAFailedReadAndGoesOn) {
  FaultyBackend faulty(backend());
  const ContentHash h1 = store(faulty, counting({3}, 0));
  const ContentHash h2 = store(faulty, counting({3}, 5));
  // Makes a single array read fail. The result must name the first array only, which shows that
  // verify reads in the order of its references and carries on with the second after the error.
  faulty.fail_nth(BackendOp::GetArray, 1, TimeSeriesError::io("disk gone", 5));
  EXPECT_EQ(faulty.verify(std::vector<ArrayRef>{{h1, Dtype::F64}, {h2, Dtype::F64}}),
            std::vector<std::string>{
                fmt::format("read error for array {}: io error: disk gone", hex(h1))});
}

// ---- file-level operations ------------------------------------------------------

TEST_P(BackendContract, LocatesOnlyWhatItHolds) {
  auto& b = backend();
  const ContentHash h = store(b, counting({3}));
  // Only success is checked; what a location looks like is left to each backend.
  EXPECT_TRUE(b.locate(h));
  ASSERT_TRUE(b.remove_array(h));
  expect_error(b.locate(h), Kind::NotFound);
}

TEST_P(BackendContract, FlushAndFormatUpgradeSucceedWithNothingPending) {
  auto& b = backend();
  store(b, counting({3}));
  EXPECT_TRUE(b.flush());
  EXPECT_FALSE(b.pending_format_upgrade());
  // Finishing an upgrade when none is pending must be a successful no-op, and it must not leave
  // one pending afterwards.
  EXPECT_TRUE(b.finish_format_upgrade());
  EXPECT_FALSE(b.pending_format_upgrade());
}

}  // namespace
}  // namespace kestrava::testing
