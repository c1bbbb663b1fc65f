/*
 * Runs the shared backend contract on MemoryBackend, then pins down what is particular to it: how
 * removals are counted for compaction, the fixed answers, and the error text of row reads past the
 * end. The tests store their arrays through put, which returns the content hash they later read or
 * remove by.
 */
#include "storage/memory.h"

#include <gtest/gtest.h>

#include "testing/arrays.h"
#include "testing/backend_contract.h"
#include "types/hash.h"

KESTRAVA_BACKEND_CONTRACT(Memory, [] {
  return BackendUnderTest{std::make_unique<MemoryBackend>(), nullptr};
})

namespace kestrava {
namespace {

using testing::f64_array;

PackGroup daily() { return PackGroup::regular(Period::fixed_millis(86'400'000)); }

ContentHash put(MemoryBackend& b, const TypedArray& a) {
  const ContentHash h = hash::array_hash(a);
  // A Result is true when the call succeeded, so this does not check that the array was new.
  EXPECT_TRUE(b.put_array(h, a, daily(), ArrayLayout::packed()));
  return h;
}

TEST(MemoryBackend, CompactionCountsArraysRemovedSinceTheLastOne) {
  MemoryBackend b;
  const ContentHash a = put(b, f64_array({2}, {1, 2}));
  const ContentHash c = put(b, f64_array({2}, {3, 4}));
  const ContentHash d = put(b, f64_array({2}, {5, 6}));
  const ContentHash never = hash::array_hash(f64_array({1}, {9}));

  ASSERT_TRUE(b.remove_array(a));
  ASSERT_TRUE(b.remove_array(a));      // twice: counted once
  ASSERT_TRUE(b.remove_array(never));  // never stored: not counted
  ASSERT_TRUE(b.remove_array(c));
  put(b, f64_array({2}, {3, 4}));      // stored again before compaction: not counted
  // Of a and c removed and c stored again, only a is left to count.
  auto report = b.compact();
  ASSERT_TRUE(report);
  EXPECT_EQ(*report, (CompactReport{1, 0, 0, 0, 0}));
  EXPECT_EQ(b.compact(), CompactReport{});  // at once again: nothing

  ASSERT_TRUE(b.remove_array(d));
  ASSERT_TRUE(b.remove_array(c));
  // d and c give 2; a was forgotten by the earlier compaction.
  EXPECT_EQ(b.compact(), (CompactReport{2, 0, 0, 0, 0}));
  // Removing a time axis is not counted.
  ASSERT_EQ(b.put_timestamps(a, std::vector{Instant::at(2024, 1, 1)}), true);
  ASSERT_TRUE(b.remove_timestamps(a));
  EXPECT_EQ(b.compact(), CompactReport{});
}

TEST(MemoryBackend, HasNoDatasetsFileOrStamp) {
  MemoryBackend b;
  const TypedArray a = f64_array({3}, {1, 2, 3});
  const ContentHash h = put(b, a);
  EXPECT_EQ(b.stats(), StorageStats{});
  EXPECT_FALSE(b.has_pack_group(PackKey::of(a, daily())));
  EXPECT_FALSE(b.has_pack_group(PackKey::of(a, PackGroup::irregular(h))));
  EXPECT_EQ(b.locate(h), ArrayLocation::in_memory());
  EXPECT_TRUE(b.set_generation("0123456789abcdef0123456789abcdef"));
  EXPECT_EQ(b.generation(), std::nullopt);
  EXPECT_EQ(b.stored_format_version(), std::nullopt);
  EXPECT_EQ(b.compression(), CompressionPolicy::none());
}

TEST(MemoryBackend, RowReadsNameTheOneRowRange) {
  MemoryBackend b;
  const ContentHash h1 = put(b, f64_array({3}, {1, 2, 3}));
  const ContentHash h2 = put(b, f64_array({2}, {4, 5}));
  ByteBuffer out;
  // Row 2 is the last of h1 but past the end of h2, so the error carries length 2 and comes after
  // one row was appended.
  auto r = b.read_index_into(std::vector{h1, h2}, Dtype::F64, 2, out);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), TimeSeriesError::invalid_parameter("slice 2..3 out of bounds for length 2"));
  // The end of the range is 2 to the power 64, one more than size_t holds, and must be printed
  // without wrapping to 0.
  auto r2 = b.read_indices_into(std::vector{h1}, Dtype::F64, std::vector<size_t>{SIZE_MAX}, out);
  ASSERT_FALSE(r2);
  EXPECT_EQ(r2.error(), TimeSeriesError::invalid_parameter(
                            "slice 18446744073709551615..18446744073709551616 out of bounds for "
                            "length 3"));
}

}  // namespace
}  // namespace kestrava
