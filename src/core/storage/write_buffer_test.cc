/*
 * Checks the pending-array buffer and put_block against an in-memory store reached through a
 * wrapper that counts calls, can fail a chosen one, and logs layouts and packed list sizes. The
 * buffer tests add arrays, then remove, write or evict, and compare what is still pending with
 * what the store holds. The put_block tests skip the buffer and read the returned flags beside the
 * logged calls. Arrays are filled with one f64 value of 8 bytes per step, so a test controls hash,
 * pack key and byte total through value, length and group. Setup and lookups that must not count
 * go straight to the inner store.
 */
#include "storage/write_buffer.h"

#include <algorithm>
#include <functional>

#include <gtest/gtest.h>

#include "storage/memory.h"
#include "testing/arrays.h"
#include "testing/faulty_backend.h"
#include "testing/time_printers.h"

namespace kestrava {
namespace {

using testing::BackendOp;
using testing::f64_array;
using testing::FaultyBackend;

// An hour is 3'600'000 ms, so every(2) is a period of 7'200'000 ms. Arrays of equal length under
// different hour counts land in different blocks.
PackGroup every(int64_t hours) { return PackGroup::regular(Period::fixed_millis(hours * 3'600'000)); }

// An f64 array of n steps, all holding `v`.
TypedArray filled(size_t n, double v) { return f64_array({n}, std::vector<double>(n, v)); }

// A memory backend seen through a wrapper that records what put_block asks
// of it, and can claim that a packed dataset exists for any key.
class SpyBackend : public FaultyBackend {
 public:
  SpyBackend() : FaultyBackend(memory) {}
  // The base is called only so that the query is counted; its answer is dropped and the flag
  // decides, which lets a test claim a packed dataset without storing one.
  bool has_pack_group(const PackKey& key) const override {
    FaultyBackend::has_pack_group(key);
    return pack_group_exists;
  }
  // The layout is logged before the call is forwarded, so a put that is made to fail still leaves
  // its entry.
  Result<bool> put_array(const ContentHash& hash, const TypedArray& array, const PackGroup& group,
                         const ArrayLayout& layout) override {
    layouts.push_back(layout);
    return FaultyBackend::put_array(hash, array, group, layout);
  }
  // Logs the length of the list as handed over, including positions that are repeated or already
  // stored: {a, b, b, c} logs 4.
  Result<std::vector<bool>> put_packed_block(std::span<const ContentHash> hashes,
                                             BorrowedArrays arrays,
                                             const PackGroup& group) override {
    block_sizes.push_back(hashes.size());
    return FaultyBackend::put_packed_block(hashes, arrays, group);
  }
  // Asks the inner store directly, so the lookup does not pass through the wrapper's call counts
  // or use up a planned failure.
  bool holds(const ContentHash& h) const { return memory.contains(h).value(); }

  MemoryBackend memory;
  bool pack_group_exists = false;
  std::vector<ArrayLayout> layouts;
  std::vector<size_t> block_sizes;
};

class WriteBufferTest : public ::testing::Test {
 protected:
  // The hash depends on the array alone, not on the group, so adding equal content twice is fatal
  // even under two different groups. Tests therefore vary the value or the length.
  ContentHash add(const TypedArray& a, const PackGroup& g) {
    const ContentHash h = hash::array_hash(a);
    buf.append(h, a, g);
    return h;
  }
  // Everything observable about the buffer, for before/after comparisons.
  struct Snapshot {
    size_t buffered;
    std::vector<std::pair<PackKey, std::vector<ContentHash>>> blocks;
    std::vector<size_t> block_bytes;
    std::vector<std::optional<WriteBuffer::Entry>> entries;
    // Entry has no equality operator, so its key and position are compared by hand. The size check
    // comes first because the loop indexes both lists by the same i.
    bool operator==(const Snapshot& o) const {
      if (entries.size() != o.entries.size()) return false;
      for (size_t i = 0; i < entries.size(); ++i) {
        if (entries[i].has_value() != o.entries[i].has_value()) return false;
        if (entries[i] && (entries[i]->key != o.entries[i]->key ||
                           entries[i]->position != o.entries[i]->position))
          return false;
      }
      return buffered == o.buffered && blocks == o.blocks && block_bytes == o.block_bytes;
    }
  };
  // Blocks come out in map key order, while entries follow the order of the given hashes, so two
  // snapshots compare only when both are taken with the same list. A hash that is not pending is
  // recorded as an empty entry, which also catches one that wrongly appears.
  Snapshot snapshot(const std::vector<ContentHash>& hashes) const {
    Snapshot s{buf.buffered(), {}, {}, {}};
    for (const auto& [key, block] : buf.blocks()) {
      s.blocks.emplace_back(key, block.hashes);
      s.block_bytes.push_back(block.bytes);
    }
    for (const auto& h : hashes) s.entries.push_back(buf.entry(h));
    return s;
  }

  SpyBackend backend;
  WriteBuffer buf;
};

TEST_F(WriteBufferTest, AppendKeepsACopyPerPackKey) {
  EXPECT_TRUE(buf.is_empty());
  EXPECT_EQ(buf.budget(), WriteBuffer::kDefaultBudget);
  TypedArray a = filled(4, 1);
  const TypedArray original = a;
  const ContentHash ha = add(a, every(1));
  // Flips a bit in the caller's array after the append. A buffer that kept a reference would now
  // show the changed bytes under ha.
  a.mutable_bytes()[0] ^= 1;
  const ContentHash hb = add(filled(4, 2), every(1));
  const ContentHash hc = add(filled(4, 3), every(2));  // another group: another block
  const ContentHash hd = add(filled(5, 4), every(1));  // another length: another block
  EXPECT_FALSE(buf.is_empty());
  EXPECT_EQ(buf.blocks().size(), 3u);
  // Three arrays of four steps take 32 bytes each, and the one of five steps takes 40.
  EXPECT_EQ(buf.buffered(), 32u * 3 + 40);
  ASSERT_NE(buf.get(ha), nullptr);
  EXPECT_EQ(*buf.get(ha), original);
  EXPECT_EQ(buf.entry(hb)->position, 1u);
  EXPECT_EQ(buf.entry(hc)->key, PackKey::of(filled(4, 3), every(2)));
  EXPECT_EQ(buf.block(PackKey::of(filled(5, 0), every(1)))->hashes, std::vector{hd});
  // The duplicate check runs before the block is touched, so the rejected array adds nothing.
  EXPECT_THROW(buf.append(ha, original, every(1)), FatalError);
  EXPECT_EQ(backend.total_calls(), 0u);
}

TEST_F(WriteBufferTest, RemoveFillsTheGapWithTheLastArray) {
  const ContentHash h0 = add(filled(3, 0), every(1));
  const ContentHash h1 = add(filled(3, 1), every(1));
  const ContentHash h2 = add(filled(3, 2), every(1));
  const ContentHash lone = add(filled(2, 9), every(1));
  // The block goes from {h0, h1, h2} to {h2, h1}: the last array moves into position 0 and its
  // index entry must follow, while h1 keeps position 1.
  EXPECT_TRUE(buf.remove(h0));
  EXPECT_EQ(buf.get(h0), nullptr);
  EXPECT_EQ(*buf.get(h2), filled(3, 2));
  EXPECT_EQ(buf.entry(h2)->position, 0u);
  EXPECT_EQ(buf.entry(h1)->position, 1u);
  const PackKey key = PackKey::of(filled(3, 0), every(1));
  EXPECT_EQ(buf.block(key)->hashes, (std::vector{h2, h1}));
  // Two arrays of three steps remain, 2 * 24 bytes; the buffer total adds 16 for the lone array in
  // its own block.
  EXPECT_EQ(buf.block(key)->bytes, 48u);
  EXPECT_EQ(buf.buffered(), 48u + 16);

  // Taking out a block's last array must drop the block itself, not leave an empty one under the
  // key.
  EXPECT_TRUE(buf.remove(lone));
  EXPECT_EQ(buf.block(PackKey::of(filled(2, 0), every(1))), nullptr);
  const auto before = snapshot({h0, h1, h2, lone});
  EXPECT_FALSE(buf.remove(lone));
  EXPECT_FALSE(buf.remove(hash::array_hash(filled(7, 7))));
  EXPECT_EQ(snapshot({h0, h1, h2, lone}), before);
}

TEST_F(WriteBufferTest, EvictsLargestBlocksOnlyWhileOverBudget) {
  // Blocks of 48, 32 and 16 bytes: 96 in all.
  const ContentHash big = add(filled(6, 1), every(1));
  const ContentHash mid = add(filled(4, 1), every(1));
  const ContentHash small = add(filled(2, 1), every(1));
  const struct {
    size_t budget;
    std::vector<ContentHash> still_pending;
    size_t buffered;
  } cases[] = {
      {96, {big, mid, small}, 96},  // equal to the budget is within it
      {95, {mid, small}, 48},
      {48, {mid, small}, 48},
      {40, {small}, 16},
      {1, {}, 0},
  };
  // The cases share one buffer and must run in this order, each starting from what the last one
  // left. At 95 the 48-byte block goes, at 48 nothing does, at 40 the 32-byte block goes and
  // leaves 16, and at 1 the rest follows.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.budget);
    ASSERT_TRUE(buf.set_budget(c.budget));
    ASSERT_TRUE(buf.evict_over_budget(backend));
    EXPECT_EQ(buf.buffered(), c.buffered);
    for (const auto& h : {big, mid, small}) {
      const bool pending = std::find(c.still_pending.begin(), c.still_pending.end(), h) !=
                           c.still_pending.end();
      EXPECT_EQ(buf.contains(h), pending);
      // An array is in exactly one place: either still pending or in the store.
      EXPECT_EQ(backend.holds(h), !pending);
    }
  }
  EXPECT_TRUE(buf.is_empty());
}

TEST_F(WriteBufferTest, AmongEqualBlocksTheLastInKeyOrderGoesFirst) {
  const ContentHash hourly = add(filled(4, 1), every(1));
  const ContentHash two_hourly = add(filled(4, 2), every(2));
  // The tie rule depends on key order, so the test first makes sure that the two-hourly block
  // really is the last.
  ASSERT_EQ(buf.blocks().rbegin()->first.group, every(2));
  // Two blocks of 32 bytes make 64, one over this budget, so a single write is enough and shows
  // which block was picked.
  ASSERT_TRUE(buf.set_budget(63));
  ASSERT_TRUE(buf.evict_over_budget(backend));
  EXPECT_TRUE(buf.contains(hourly));
  EXPECT_FALSE(buf.contains(two_hourly));
  EXPECT_TRUE(backend.holds(two_hourly));
}

TEST_F(WriteBufferTest, BudgetIsNeverZero) {
  ASSERT_TRUE(buf.set_budget(10));
  auto r = buf.set_budget(0);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(),
            TimeSeriesError::invalid_parameter("write_buffer_bytes must be greater than zero"));
  EXPECT_EQ(buf.budget(), 10u);
}

TEST_F(WriteBufferTest, SkippedArraysStayPendingInOrder) {
  const ContentHash a = add(filled(3, 1), every(1));
  const ContentHash b = add(filled(3, 2), every(1));
  const ContentHash c = add(filled(3, 3), every(1));
  const ContentHash other = add(filled(5, 1), every(3));
  // The skip set names c before a, but the kept arrays follow the block's own order. Dropping b
  // moves c from position 2 to 1.
  ASSERT_TRUE(buf.write_all_except({c, a}, backend));
  const PackKey key = PackKey::of(filled(3, 0), every(1));
  EXPECT_EQ(buf.blocks().size(), 1u);
  EXPECT_EQ(buf.block(key)->hashes, (std::vector{a, c}));
  EXPECT_EQ(buf.entry(c)->position, 1u);
  EXPECT_EQ(*buf.get(c), filled(3, 3));
  EXPECT_EQ(buf.buffered(), 48u);
  EXPECT_TRUE(backend.holds(b));
  EXPECT_TRUE(backend.holds(other));
  EXPECT_FALSE(backend.holds(a));

  // Everything skipped: no backend call at all, the block as it was.
  backend.reset_counts();
  const auto before = snapshot({a, c});
  // With every hash skipped there is nothing to hand to put_block, yet the block is still rebuilt
  // from the kept arrays. The snapshot shows that positions and bytes come out the same.
  ASSERT_TRUE(buf.write_block_except(key, {a, c}, backend));
  EXPECT_EQ(backend.total_calls(), 0u);
  EXPECT_EQ(snapshot({a, c}), before);
  // A key without a block is a success too.
  EXPECT_TRUE(buf.write_block_except(PackKey::of(filled(9, 0), every(1)), {}, backend));
}

TEST_F(WriteBufferTest, FailedBlockWriteRestoresTheBlockAndItsBytes) {
  const ContentHash a = add(filled(3, 1), every(1));
  const ContentHash b = add(filled(3, 2), every(1));
  const ContentHash c = add(filled(3, 3), every(1));
  // The removal turns {a, b, c} into {c, b}, and d then lands at position 2. A rollback that
  // assumed arrival order would be caught by the snapshot.
  ASSERT_TRUE(buf.remove(a));  // positions reshuffled before the failure
  const ContentHash d = add(filled(3, 4), every(1));
  const ContentHash lone = add(filled(2, 1), every(2));
  // The removed a stays in the list so that the snapshots also check that it does not come back.
  const std::vector<ContentHash> all = {a, b, c, d, lone};
  const auto before = snapshot(all);
  const TimeSeriesError disk_full = TimeSeriesError::io("disk full", 28);
  const PackKey key = PackKey::of(filled(3, 0), every(1));

  const struct {
    const char* what;
    BackendOp op;
    std::function<Status()> write;
  } cases[] = {
      {"packed write of one block", BackendOp::PutPackedBlock,
       [&] { return buf.write_block_except(key, {}, backend); }},
      {"presence check", BackendOp::Contains,
       [&] { return buf.write_block_except(key, {}, backend); }},
      {"single write while evicting", BackendOp::PutArray,
       [&] {
         // Three new arrays go out in one packed write, which leaves the planned put_array failure
         // for the eviction. There `lone` is the only new array of its block, so it takes the
         // single-array path.
         EXPECT_TRUE(buf.write_block_except(key, {}, backend));  // leaves only `lone`
         EXPECT_TRUE(buf.set_budget(1));
         return buf.evict_over_budget(backend);
       }},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    // The first case already makes presence checks, so the second one relies on the count of 1
    // starting from here.
    backend.fail_nth(k.op, 1, disk_full);
    const auto start = snapshot(all);
    auto r = k.write();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), disk_full);
    // The eviction case writes a whole block before it fails, so only the other two cases can
    // expect an unchanged buffer.
    if (k.op != BackendOp::PutArray) {
      EXPECT_EQ(snapshot(all), start);
      EXPECT_EQ(snapshot(all), before);
      for (const auto& h : {b, c, d}) EXPECT_FALSE(backend.holds(h));
    }
    for (const auto& h : {b, c, d, lone}) {
      if (buf.contains(h)) {
        EXPECT_NE(buf.get(h), nullptr);
      }
    }
    EXPECT_TRUE(buf.contains(lone));
    EXPECT_EQ(buf.get(lone)->shape(), std::vector<size_t>{2});
  }
  // Only `lone` is left, two steps of 8 bytes.
  EXPECT_EQ(buf.buffered(), 16u);
  // Once the backend recovers the same buffer writes out whole.
  ASSERT_TRUE(buf.write_all_except({}, backend));
  EXPECT_TRUE(buf.is_empty());
  EXPECT_EQ(buf.buffered(), 0u);
  for (const auto& h : {b, c, d, lone}) EXPECT_TRUE(backend.holds(h));
}

TEST_F(WriteBufferTest, WriteAllStopsAtTheFirstFailingBlock) {
  const ContentHash a1 = add(filled(2, 1), every(1));
  const ContentHash a2 = add(filled(2, 2), every(1));
  const ContentHash b1 = add(filled(2, 3), every(2));
  const ContentHash b2 = add(filled(2, 4), every(2));
  // Each block holds two new arrays, because a block with one would go through put_array and never
  // reach this failure. The second packed write is the one for the two-hourly block.
  backend.fail_nth(BackendOp::PutPackedBlock, 2, TimeSeriesError::io("gone", 5));
  ASSERT_FALSE(buf.write_all_except({}, backend));
  // Key order: the hourly block went out, the two-hourly one stays pending.
  EXPECT_TRUE(backend.holds(a1) && backend.holds(a2));
  EXPECT_FALSE(buf.contains(a1) || buf.contains(a2));
  EXPECT_TRUE(buf.contains(b1) && buf.contains(b2));
  EXPECT_EQ(buf.buffered(), 32u);
}

TEST_F(WriteBufferTest, WritesReportWhatTheyStoredUpToAFailure) {
  const TypedArray held = filled(2, 0);
  ASSERT_TRUE(backend.memory.put_array(hash::array_hash(held), held, every(1),
                                       ArrayLayout::packed()));
  // The array is made pending although the store already holds it, to get a position whose flag
  // comes back false.
  const ContentHash h0 = add(held, every(1));
  const ContentHash a1 = add(filled(2, 1), every(1));
  const ContentHash a2 = add(filled(2, 2), every(1));
  const ContentHash b1 = add(filled(2, 3), every(2));
  const ContentHash b2 = add(filled(2, 4), every(2));
  std::vector<ContentHash> stored;
  backend.fail_nth(BackendOp::PutPackedBlock, 2, TimeSeriesError::io("gone", 5));
  ASSERT_FALSE(buf.write_all_except({}, backend, &stored));
  // The array the backend held already is no write of this call.
  EXPECT_EQ(stored, (std::vector{a1, a2}));
  // h0 leaves the buffer with its block even though this call did not store it: being written out
  // does not depend on the flag.
  EXPECT_FALSE(buf.contains(h0));
  // The same list is passed again without clearing, since writes append to it. The retry adds only
  // b1 and b2, as the hourly block is already gone.
  ASSERT_TRUE(buf.write_all_except({}, backend, &stored));
  EXPECT_EQ(stored, (std::vector{a1, a2, b1, b2}));
}

TEST_F(WriteBufferTest, BorrowedArraysAreWrittenAsTheCallerHoldsThem) {
  // Both arrays are locals declared before the borrow and live until the test ends, as the buffer
  // keeps only pointers to them.
  const TypedArray a = filled(3, 1), b = filled(3, 2);
  const ContentHash ha = hash::array_hash(a), hb = hash::array_hash(b);
  buf.borrow(ha, a, every(1));
  buf.borrow(hb, b, every(1));
  EXPECT_EQ(buf.get(ha), &a);  // no copy
  EXPECT_EQ(buf.buffered(), 48u);
  ASSERT_TRUE(buf.write_all_except({}, backend));
  EXPECT_EQ(backend.block_sizes, std::vector<size_t>{2});
  EXPECT_EQ(backend.memory.get_array(hb, Dtype::F64).value(), b);
  EXPECT_TRUE(buf.is_empty());
}

// ---- put_block -------------------------------------------------------------------

class PutBlockTest : public ::testing::Test {
 protected:
  // Puts the array into the inner store directly, so the call counts a test checks later hold only
  // what put_block asked for.
  ContentHash stored(const TypedArray& a) {
    const ContentHash h = hash::array_hash(a);
    EXPECT_TRUE(backend.memory.put_array(h, a, every(1), ArrayLayout::packed()));
    return h;
  }
  Result<std::vector<bool>> put(const std::vector<const TypedArray*>& arrays,
                                const PackGroup& group) {
    std::vector<ContentHash> hashes;
    for (const TypedArray* a : arrays) hashes.push_back(hash::array_hash(*a));
    return write_buffer::put_block(backend, hashes, arrays, group);
  }
  SpyBackend backend;
  const TypedArray a = filled(3, 1), b = filled(3, 2), c = filled(3, 3);
};

TEST_F(PutBlockTest, OneNewArrayGoesAloneThroughPutArray) {
  stored(a);
  // a is held, so b is the only new array and its flag alone is true.
  EXPECT_EQ(put({&a, &b}, every(1)), (std::vector<bool>{false, true}));
  // The second c repeats a hash seen in this call and is skipped, so the pair still counts as one
  // new array.
  EXPECT_EQ(put({&c, &c}, every(1)), (std::vector<bool>{true, false}));
  EXPECT_EQ(backend.calls(BackendOp::PutArray), 2u);
  EXPECT_EQ(backend.calls(BackendOp::PutPackedBlock), 0u);
  // Nothing new: no write at all.
  backend.reset_counts();
  EXPECT_EQ(put({&a, &b, &a}, every(1)), std::vector<bool>(3, false));
  EXPECT_EQ(backend.calls(BackendOp::PutArray) + backend.calls(BackendOp::PutPackedBlock), 0u);
  EXPECT_EQ(put({}, every(1)), std::vector<bool>{});
}

TEST_F(PutBlockTest, LoneArrayLayoutFollowsItsGroup) {
  const PackGroup irregular = PackGroup::irregular(hash::array_hash(filled(1, 0)));
  const struct {
    const char* what;
    PackGroup group;
    bool pack_group_exists;
    ArrayLayout layout;
    size_t asked;
  } cases[] = {
      {"irregular, no packed dataset yet", irregular, false, ArrayLayout::standalone(), 1},
      {"irregular, packed dataset present", irregular, true, ArrayLayout::packed(), 1},
      {"regular", every(1), false, ArrayLayout::packed(), 0},
  };
  // Each case takes an array of its own: one stored by an earlier case would no longer be new, and
  // no layout would be logged.
  const TypedArray* arrays[] = {&a, &b, &c};
  for (size_t i = 0; i < std::size(cases); ++i) {
    const auto& k = cases[i];
    SCOPED_TRACE(k.what);
    backend.reset_counts();
    backend.layouts.clear();
    backend.pack_group_exists = k.pack_group_exists;
    EXPECT_EQ(put({arrays[i]}, k.group), std::vector<bool>{true});
    EXPECT_EQ(backend.layouts, std::vector<ArrayLayout>{k.layout});
    // Whether a packed dataset exists matters only for an irregular group; a regular one is packed
    // without asking.
    EXPECT_EQ(backend.calls(BackendOp::HasPackGroup), k.asked);
  }
}

TEST_F(PutBlockTest, TwoNewArraysHandTheWholeListsToOnePackedWrite) {
  stored(a);
  // The walk finds a held, b new, the second b repeated and c new. The second new array triggers
  // the packed write, which gets all four positions so that the flags line up with the input.
  EXPECT_EQ(put({&a, &b, &b, &c}, every(1)), (std::vector<bool>{false, true, false, true}));
  EXPECT_EQ(backend.block_sizes, std::vector<size_t>{4});
  EXPECT_EQ(backend.calls(BackendOp::PutArray), 0u);
  EXPECT_TRUE(backend.holds(hash::array_hash(c)));
}

TEST_F(PutBlockTest, BackendErrorsPassThroughAndLeaveNothingBehind) {
  const TimeSeriesError gone = TimeSeriesError::io("gone", 5);
  // The check for a passes and the one for b fails, before a second new array could start a write.
  backend.fail_nth(BackendOp::Contains, 2, gone);
  auto r = put({&a, &b, &c}, every(1));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), gone);
  EXPECT_EQ(backend.calls(BackendOp::PutPackedBlock) + backend.calls(BackendOp::PutArray), 0u);

  // A one-element array of empty shape is written apart; when that write
  // fails, the packed writes of the same call are taken back.
  const TypedArray scalar = f64_array({}, {5});
  backend.fail_nth(BackendOp::PutArray, 1, gone);
  // a and b go first as a packed list of two, and the scalar follows alone. Its failure makes
  // put_block remove the two arrays it had just stored.
  auto r2 = put({&a, &scalar, &b}, every(1));
  ASSERT_FALSE(r2);
  EXPECT_EQ(r2.error(), gone);
  EXPECT_EQ(backend.block_sizes, std::vector<size_t>{2});
  for (const TypedArray* x : {&a, &b, &scalar}) EXPECT_FALSE(backend.holds(hash::array_hash(*x)));

  // The lengths are compared before any array is looked at, so the mismatch is reported rather
  // than read past the shorter list.
  const std::vector<ContentHash> two = {hash::array_hash(a), hash::array_hash(b)};
  const std::vector<const TypedArray*> one = {&a};
  auto r3 = write_buffer::put_block(backend, two, one, every(1));
  ASSERT_FALSE(r3);
  EXPECT_EQ(r3.error(), TimeSeriesError::integrity("put_block got 2 hashes and 1 arrays"));
}

}  // namespace
}  // namespace kestrava
