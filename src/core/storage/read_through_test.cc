/*
 * Checks the view by comparison: read_all runs the same reads over two sources, the shown
 * overloads turn each answer or error into text, and the two lists must match. The fixture sets up
 * a backend, a buffer over it, and a second backend, as_pending, that holds what the view should
 * show. Further tests pin down what such a comparison cannot tell: how many backend calls a read
 * makes, the exact errors for bad lengths and rows, and the order of verify's messages.
 */
#include "storage/read_through.h"

#include <gtest/gtest.h>

#include "storage/memory.h"
#include "testing/arrays.h"
#include "testing/faulty_backend.h"
#include "text.h"

namespace kestrava {
namespace {

using testing::BackendOp;
using testing::f64_array;
using Kind = TimeSeriesError::Kind;

const PackGroup kHourly = PackGroup::regular(Period::fixed_millis(3'600'000));

// The leading word keeps a failure from passing for a value when two answers are compared as text.
std::string shown(const TimeSeriesError& e) { return "error " + e.to_string(); }

std::string shown(const TypedArray& a) {
  std::string bytes;
  // Two digits per byte make the comparison exact to the bit and keep byte borders fixed, so
  // arrays that differ in a single byte give different text.
  for (uint8_t b : a.bytes()) bytes += fmt::format("{:02x}", b);
  return fmt::format("{} {} {}", dtype::name(a.dtype()), text::list(a.shape()), bytes);
}

std::string shown(const Result<TypedArray>& r) { return r ? shown(*r) : shown(r.error()); }

std::string shown(const Result<std::vector<TypedArray>>& r) {
  if (!r) return shown(r.error());
  std::string out;
  // The mark after each array keeps the number of arrays visible in the text.
  for (const TypedArray& a : *r) out += shown(a) + "; ";
  return out;
}

std::string shown(const Status& s, const ByteBuffer& out) {
  // On a failure the buffer is left out of the text, so two sources need to agree on the error but
  // not on what they left in `out`.
  if (!s) return shown(s.error());
  std::string bytes;
  for (uint8_t b : out) bytes += fmt::format("{:02x}", b);
  return bytes;
}

std::string shown(const Result<bool>& r) {
  return r ? (*r ? "held" : "not held") : shown(r.error());
}

std::string shown(const Result<std::vector<size_t>>& r) {
  return r ? text::list(*r) : shown(r.error());
}

std::string shown(const Result<ArrayLocation>& r) {
  // Kind and path both count, so a pending array must be located just as the in-memory backend
  // locates its own.
  return r ? fmt::format("kind {} {}", static_cast<int>(r->kind), r->path) : shown(r.error());
}

// Every read the view offers, over `hashes`, each answer as text: the view
// must answer exactly as a backend holding the arrays it shows would.
template <class Source>
std::vector<std::string> read_all(const Source& s, std::span<const ContentHash> hashes) {
  std::vector<std::string> out;
  for (const ContentHash& h : hashes) {
    out.push_back(shown(s.contains(h)));
    out.push_back(shown(s.array_shape(h)));
    out.push_back(shown(s.locate(h)));
    // The fixture's arrays are all f64, so the I32 round drives each of these reads into its dtype
    // mismatch.
    for (const Dtype d : {Dtype::F64, Dtype::I32}) {
      out.push_back(shown(s.get_array(h, d)));
      out.push_back(shown(s.get_slice(h, d, 1, 3)));
      // The byte set beforehand would show up in front of the block if a read appended to the
      // buffer instead of replacing it.
      ByteBuffer block{0xee};
      // The buffer is passed to shown by reference, so its text is made after the read has filled
      // it. On a {3, 2} array this block is the second entry of each row, such as 2, 4, 6.
      out.push_back(shown(s.read_window_block_into(h, d, 1, 1, 1, block), block));
    }
    // Rows 2..5 pass the length of 3, so this compares the range errors.
    out.push_back(shown(s.get_slice(h, Dtype::F64, 2, 5)));
    // Both blocks fail on a {3, 2} array: on axis 0 the range 1..4 passes the length of 3, and
    // axis 2 is not below the rank of 2.
    for (const size_t axis : {0, 2}) {
      ByteBuffer block;
      out.push_back(shown(s.read_window_block_into(h, Dtype::F64, axis, 1, 3, block), block));
    }
  }
  ByteBuffer rows{0xee};
  out.push_back(shown(s.read_index_into(hashes, Dtype::F64, 1, rows), rows));
  std::vector<size_t> indices;
  // Alternates rows 0 and 1, so a source that used one row for the whole list would give other
  // bytes. `rows` still holds the previous answer, which this read must replace.
  for (size_t i = 0; i < hashes.size(); ++i) indices.push_back(i % 2);
  out.push_back(shown(s.read_indices_into(hashes, Dtype::F64, indices, rows), rows));
  out.push_back(shown(s.read_arrays(hashes, std::vector<Dtype>(hashes.size(), Dtype::F64))));
  return out;
}

// One hash held twice, pending with one array and stored with another (a
// stand-in for a stored copy the view must not reach), beside a hash only
// stored and one held nowhere.
class ReadThroughTest : public ::testing::Test {
 protected:
  ReadThroughTest() {
    (void)backend.put_array(only_stored, stored_array, kHourly, ArrayLayout::packed());
    (void)backend.put_array(both, shadowed, kHourly, ArrayLayout::packed());
    buffer.append(both, pending_array, kHourly);
    (void)as_pending.put_array(only_stored, stored_array, kHourly, ArrayLayout::packed());
    (void)as_pending.put_array(both, pending_array, kHourly, ArrayLayout::packed());
  }

  // Members are initialised in the order they are declared: the hashes below are computed from
  // these arrays, and the view binds to the buffer and backend declared before it. Keep that order
  // when adding members.
  const TypedArray stored_array = f64_array({3, 2}, {1, 2, 3, 4, 5, 6});
  const TypedArray pending_array = f64_array({3, 2}, {10, 20, 30, 40, 50, 60});
  // Has the shape and dtype of pending_array, so a read that wrongly reached the stored copy would
  // succeed and be given away by its values alone.
  const TypedArray shadowed = f64_array({3, 2}, {-1, -2, -3, -4, -5, -6});
  const ContentHash only_stored = hash::array_hash(stored_array);
  const ContentHash both = hash::array_hash(pending_array);
  const ContentHash nowhere = hash::array_hash(f64_array({1}, {0}));

  MemoryBackend backend;
  WriteBuffer buffer;
  ReadThrough view{buffer, backend};
  // What the view must show: the pending array in place of the stored one.
  MemoryBackend as_pending;
};

TEST_F(ReadThroughTest, PendingArrayIsReadInPlaceOfTheStoredOne) {
  // The middle list puts a stored hash on either side of the pending one, so the backend's rows
  // must be taken up again after the buffer's row.
  for (const std::vector<ContentHash>& hashes :
       {std::vector{both}, std::vector{only_stored, both, only_stored},
        std::vector{both, only_stored}}) {
    SCOPED_TRACE(hashes.size());
    EXPECT_EQ(read_all(view, hashes), read_all(as_pending, hashes));
    // Shows that the comparison above can fail: if both backends gave the same text, a view that
    // ignored the buffer would pass too.
    EXPECT_NE(read_all(view, hashes), read_all(backend, hashes));
  }
}

TEST_F(ReadThroughTest, ArrayHeldNowhereIsAbsentToEveryRead) {
  // The three lists take different paths: {both, nowhere} is merged with the buffer, while the
  // other two hold nothing pending and go straight to the backend.
  for (const std::vector<ContentHash>& hashes :
       {std::vector{nowhere}, std::vector{both, nowhere}, std::vector{nowhere, only_stored}}) {
    SCOPED_TRACE(hashes.size());
    EXPECT_EQ(read_all(view, hashes), read_all(as_pending, hashes));
  }
  EXPECT_EQ(view.contains(nowhere), false);
  EXPECT_EQ(view.get_array(nowhere, Dtype::F64).error().kind(), Kind::NotFound);
  ByteBuffer rows;
  EXPECT_EQ(view.read_index_into(std::vector{both, nowhere}, Dtype::F64, 0, rows).error().kind(),
            Kind::NotFound);
}

TEST_F(ReadThroughTest, RemovedPendingArrayFallsBackToTheBackend) {
  // The view was made before this removal and must still notice it, as it refers to the buffer
  // itself.
  ASSERT_TRUE(buffer.remove(both));
  const std::vector hashes{only_stored, both};
  EXPECT_EQ(read_all(view, hashes), read_all(backend, hashes));
  (void)backend.remove_array(both);
  EXPECT_EQ(view.contains(both), false);
}

TEST_F(ReadThroughTest, ReadsNoPendingArrayTouchesGoStraightToTheBackendOnce) {
  testing::FaultyBackend counted(backend);
  const ReadThrough through(buffer, counted);
  ByteBuffer rows;
  const std::vector hashes{only_stored, only_stored};
  ASSERT_TRUE(through.read_index_into(hashes, Dtype::F64, 1, rows));
  ASSERT_TRUE(through.read_indices_into(hashes, Dtype::F64, std::vector<size_t>{0, 2}, rows));
  ASSERT_TRUE(through.read_arrays(hashes, std::vector{Dtype::F64, Dtype::F64}));
  EXPECT_EQ(counted.calls(BackendOp::ReadIndexInto), 1u);
  EXPECT_EQ(counted.calls(BackendOp::ReadIndicesInto), 1u);
  EXPECT_EQ(counted.calls(BackendOp::ReadArrays), 1u);

  // With a pending column among them the stored ones still take one call.
  counted.reset_counts();
  ASSERT_TRUE(through.read_index_into(std::vector{only_stored, both, only_stored}, Dtype::F64, 1,
                                      rows));
  // The merge hands the backend a row for each stored column through read_indices_into, even when
  // the caller gave one index for all, so the single-index call is not made.
  EXPECT_EQ(counted.calls(BackendOp::ReadIndexInto), 0u);
  EXPECT_EQ(counted.calls(BackendOp::ReadIndicesInto), 1u);
}

TEST_F(ReadThroughTest, PendingRowReadsCheckLengthsAndBounds) {
  ByteBuffer rows;
  const std::vector hashes{only_stored, both};
  // One pending hash is enough to bring the view's own length check into play; without it the
  // backend would judge the lists.
  EXPECT_EQ(view.read_indices_into(hashes, Dtype::F64, std::vector<size_t>{0}, rows).error(),
            TimeSeriesError::integrity("read_indices_into got 2 hashes and 1 indices"));
  // The array has rows 0 to 2, so 3 is the first index refused.
  EXPECT_EQ(view.read_index_into(std::vector{both}, Dtype::F64, 3, rows).error(),
            TimeSeriesError::invalid_parameter("index 3 out of bounds for length 3"));
  EXPECT_EQ(view.read_arrays(hashes, std::vector{Dtype::F64}).error(),
            TimeSeriesError::invalid_parameter("read_arrays: 1 dtypes for 2 hashes"));
}

TEST_F(ReadThroughTest, VerifyChecksPendingArraysFirstThenTheBackend) {
  // A pending array filed under a hash that is not its own, and one asked
  // for with another dtype, beside a stored array whose bytes contradict its
  // hash and an array held nowhere.
  const TypedArray liar = f64_array({2}, {7, 8});
  const ContentHash claimed = hash::array_hash(f64_array({2}, {7, 9}));
  buffer.append(claimed, liar, kHourly);
  const ContentHash i32 = hash::array_hash(f64_array({2}, {1, 1}));
  buffer.append(i32, f64_array({2}, {1, 1}), kHourly);
  // Stores the {3, 2} array under the hash of {5}, so the recomputed hash is that of only_stored,
  // as the last expected message shows.
  const ContentHash lying_store = hash::array_hash(f64_array({1}, {5}));
  (void)backend.put_array(lying_store, stored_array, kHourly, ArrayLayout::packed());

  // Pending and stored hashes alternate so that the order of the messages differs from the order
  // here: `nowhere` comes first in the list but third in the result, after both pending faults.
  // only_stored and `both` are sound and add no message.
  const ArrayRef refs[] = {{nowhere, Dtype::F64},     {claimed, Dtype::F64},
                           {only_stored, Dtype::F64}, {i32, Dtype::I32},
                           {both, Dtype::F64},        {lying_store, Dtype::F64}};
  const auto hex = [](const ContentHash& h) { return hash::hash_hex(h); };
  EXPECT_EQ(view.verify(refs),
            (std::vector<std::string>{
                fmt::format("hash mismatch: stored={} computed={}", hex(claimed),
                            hex(hash::array_hash(liar))),
                fmt::format("read error for array {}: {}", hex(i32),
                            TimeSeriesError::integrity(fmt::format(
                                "array {} is stored as f64 but the catalog says i32", hex(i32)))
                                .to_string()),
                fmt::format("dangling reference: the catalog references array {} but the array "
                            "file does not hold it",
                            hex(nowhere)),
                fmt::format("hash mismatch: stored={} computed={}", hex(lying_store),
                            hex(only_stored)),
            }));
}

}  // namespace
}  // namespace kestrava
