// The forecast reader: entry order and shared slots, window values of dense
// forecasts and of derived views, block caching counted on the backend, and
// the refusals of building and reading.
#include "reader/forecast_reader.h"

#include <cstring>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "metadata/metadata_store.h"
#include "storage/memory.h"
#include "store/store.h"
#include "testing/add_requests.h"
#include "testing/arrays.h"
#include "testing/faulty_backend.h"
#include "testing/memory_store.h"
#include "testing/time_printers.h"

namespace kestrava {
namespace {

using K = TimeSeriesError::Kind;
using testing::BackendOp;
using testing::f64_array;

// Runs readers over small stores whose values reveal their own position, so a wrong window, axis
// or offset shows up as a wrong number. Series hold a ramp over their steps, and the dense helper
// puts 1000 times the window index plus the step in each cell. Tests that count backend calls
// reset the counters after the build, so that only reads are counted. Error messages are compared
// whole, so a change of wording in the reader has to be made here too.
const Period kHour = Period::fixed_millis(3'600'000);
Period hours(int64_t n) { return Period::fixed_millis(n * 3'600'000); }
// Hours count from midnight on 2024-01-01, so hour(36) is noon on January 2.
Instant hour(int64_t h) { return Instant::at(2024, 1, 1).plus_millis(h * 3'600'000).value(); }

AddRequest on(TimeSeriesData series, int64_t owner) {
  return testing::add_request(std::move(series), {}, owner);
}

// 48 hourly steps holding offset, offset + 1, ...
SingleTimeSeries single(std::string name, size_t n = 48, double offset = 0) {
  return SingleTimeSeries(hour(0), kHour, n, testing::ramp({n}, offset), std::move(name));
}

// Windows of 24 h issued every 12 h, 3 of them, value 1000·w + step.
Deterministic dense(std::string name, uint64_t count = 3) {
  std::vector<double> v;
  // The array is {24, count} in row-major order, so the window index varies fastest. With 3
  // windows, step 1 of window 2 lies at 1 × 3 + 2 = 5 and holds 2001.
  for (size_t step = 0; step < 24; ++step)
    for (size_t w = 0; w < count; ++w) v.push_back(1000.0 * static_cast<double>(w) + step);
  return Deterministic(hour(0), kHour, hours(24), hours(12), count,
                       f64_array({24, static_cast<size_t>(count)}, v), std::move(name));
}

template <class T>
T must(Result<T> r) {
  EXPECT_TRUE(r) << r.error().to_string();
  // EXPECT_TRUE lets the test run on, and the fatal assertions need a function returning void, so
  // a throw stops the test before the error result is dereferenced.
  if (!r) throw std::runtime_error(r.error().to_string());
  return std::move(*r);
}

// Reads the bytes as f64, so it suits only slots with that storage dtype.
std::vector<double> doubles(const WindowSlot& s) {
  std::vector<double> out(s.values.size() / sizeof(double));
  // An empty buffer may have a null data pointer, which memcpy does not accept even for zero
  // bytes.
  if (!out.empty()) std::memcpy(out.data(), s.values.data(), s.values.size());
  return out;
}

std::vector<double> range(double from, size_t n, double step = 1) {
  std::vector<double> out;
  for (size_t i = 0; i < n; ++i) out.push_back(from + step * static_cast<double>(i));
  return out;
}

void expect_error(const auto& result, K kind, const std::string& message) {
  // A fatal failure here leaves only this helper: it keeps error() from being called on a success,
  // while the calling test goes on.
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind(), kind) << result.error().to_string();
  EXPECT_EQ(result.error().text(), message);
}

// Readers built from this filter may hold views as well as stored Deterministic forecasts.
ListFilter deterministic() {
  return ListFilter{.time_series_type = TimeSeriesType::Deterministic, .resolution = kHour};
}

class ForecastReaderTest : public ::testing::Test {
 protected:
  TimeSeriesId add(AddRequest r) { return memory_.add(std::move(r)); }
  // Inserts a view row named "{source}_view" with the given plan, straight
  // into the catalog, for plans derivation would never write.
  TimeSeriesId insert_view(TimeSeriesId source, Period horizon, Period interval, uint64_t count) {
    const std::string name = must(store_.get_metadata_by_id(source))->name + "_view";
    return testing::add_view(store_, source, name, horizon, interval, count);
  }

  testing::MemoryStore memory_;
  Store& store_ = memory_.store;
  testing::CountingMemoryBackend* backend_ = memory_.backend;
};

TEST_F(ForecastReaderTest, ViewsOfOneArrayShareASlotAndEntriesFollowTheOwners) {
  // Owners are added in the order 3, 2, 1, so the entry order expected below cannot come from
  // insertion order.
  const TimeSeriesId stored = add(on(dense("fc"), 3));
  const TimeSeriesId second = add(on(single("load"), 2));
  const TimeSeriesId first = add(on(single("load"), 1));
  // Over 48 hourly steps, windows of 24 h every 12 h start at hours 0, 12 and 24. That makes 3
  // windows, the same timeline as the dense forecast, without which the build would refuse the
  // mix.
  ASSERT_EQ(must(store_.transform_single_time_series(hours(24), hours(12), std::nullopt,
                                                     std::nullopt)),
            2u);
  ForecastReader reader = must(build_forecast_reader(store_, deterministic()));
  ASSERT_EQ(reader.entries.size(), 3u);
  // Both load series hold the same ramp and so share one array hash, and their views have the same
  // plan. The dense array takes the second slot.
  EXPECT_EQ(reader.slots.size(), 2u);
  // Views get ids after their sources: owner 1's view is the newest but one.
  const TimeSeriesId view1{first.value + 2};
  const TimeSeriesId view2{first.value + 1};
  (void)second;
  EXPECT_EQ(reader.entries[0].id, view1);
  EXPECT_EQ(reader.entries[1].id, view2);
  EXPECT_EQ(reader.entries[2].id, stored);
  EXPECT_EQ(reader.entries[0].slot, reader.entries[1].slot);
  EXPECT_NE(reader.entries[0].slot, reader.entries[2].slot);
  EXPECT_EQ(reader.time_series_type, TimeSeriesType::Deterministic);
  EXPECT_EQ(reader.timeline, (WindowTimeline{hour(0), kHour, hours(12), 3}));
  // A fresh reader has window shapes but no values. The view and the dense forecast both come to
  // {24}, one from the horizon and the other from dropping the count axis.
  for (const WindowSlot& s : reader.slots) {
    EXPECT_FALSE(s.filled);
    EXPECT_EQ(s.window_dims, (std::vector<size_t>{24}));
  }

  backend_->reset_counts();
  // Hour 12 is window 1: rows 12 to 35 of the series for the views, and the values 1000 to 1023
  // for the dense forecast.
  ASSERT_TRUE(forecast_read(store_, reader, hour(12)));
  const WindowSlot& view_slot = reader.slots[reader.entries[0].slot];
  const WindowSlot& dense_slot = reader.slots[reader.entries[2].slot];
  EXPECT_EQ(doubles(view_slot), range(12, 24));
  EXPECT_EQ(doubles(dense_slot), range(1000, 24));
  // One slice for the two views, one block for the dense forecast.
  EXPECT_EQ(backend_->calls(BackendOp::GetSlice), 1u);
  EXPECT_EQ(backend_->calls(BackendOp::ReadWindowBlockInto), 1u);
}

TEST_F(ForecastReaderTest, EntriesOfOneOwnerIdFollowCategoryThenName) {
  // The attribute is added first and its name sorts before "b", yet it has to come last, because
  // category outranks both name and insertion order.
  AddRequest attribute = on(dense("a"), 1);
  attribute.owner_category = OwnerCategory::SupplementalAttribute;
  const TimeSeriesId attribute_a = add(std::move(attribute));
  const TimeSeriesId component_b = add(on(dense("b"), 1));
  const TimeSeriesId component_a = add(on(dense("a"), 1));
  ForecastReader reader = must(build_forecast_reader(store_, deterministic()));
  ASSERT_EQ(reader.entries.size(), 3u);
  EXPECT_EQ(reader.entries[0].id, component_a);
  EXPECT_EQ(reader.entries[1].id, component_b);
  EXPECT_EQ(reader.entries[2].id, attribute_a);
  // One array under three rows: one slot.
  EXPECT_EQ(reader.slots.size(), 1u);
}

TEST_F(ForecastReaderTest, BlocksAreCachedUntilTheirArrayGoes) {
  const TimeSeriesId id = add(on(dense("fc"), 1));
  ForecastReader reader = must(build_forecast_reader(store_, deterministic()));
  ASSERT_EQ(reader.slots.size(), 1u);
  // A 24-step f64 window is 192 bytes: all 3 windows fit one block.
  EXPECT_EQ(reader.slots[0].windows_per_block, 3u);
  backend_->reset_counts();
  // The first read loads windows 0..3 as one block. The next two find that range cached and only
  // ask whether the array is still held, hence one block read and two Contains calls.
  for (int64_t k = 0; k < 3; ++k) {
    ASSERT_TRUE(forecast_read(store_, reader, hour(12 * k)));
    EXPECT_EQ(doubles(reader.slots[0]), range(1000.0 * static_cast<double>(k), 24));
  }
  EXPECT_EQ(backend_->calls(BackendOp::ReadWindowBlockInto), 1u);
  EXPECT_EQ(backend_->calls(BackendOp::Contains), 2u);

  const TimeSeriesId ids[] = {id};
  ASSERT_TRUE(store_.remove_by_ids(ids));
  // Window 0 is still in the cached block, so without the check that the array is held this read
  // would return values of a removed forecast.
  auto gone = forecast_read(store_, reader, hour(0));
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().kind(), K::NotFound);
  EXPECT_FALSE(reader.slots[0].filled);
  // The failed check drops the block too, so a later read cannot be served from it.
  EXPECT_FALSE(reader.slots[0].cached_block.has_value());
  // With the cache gone the next read goes to the backend, which lacks it.
  auto again = forecast_read(store_, reader, hour(12));
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().kind(), K::NotFound);
}

TEST_F(ForecastReaderTest, IssueTimesMustLieOnTheWindowTimeline) {
  add(on(dense("fc"), 1));
  ForecastReader reader = must(build_forecast_reader(store_, deterministic()));
  ASSERT_TRUE(forecast_read(store_, reader, hour(0)));
  // Hour 6 falls halfway between the issues at hours 0 and 12.
  auto between = forecast_read(store_, reader, hour(6));
  ASSERT_FALSE(between);
  EXPECT_EQ(between.error().kind(), K::InvalidParameter);
  // The time is refused before the loop over the slots starts, so it is forecast_read that clears
  // the flag left by the earlier success.
  EXPECT_FALSE(reader.slots[0].filled);
  // Hour 36 lies on the 12 h grid but has index 3, one past the last of 3 windows.
  expect_error(forecast_read(store_, reader, hour(36)), K::InvalidParameter,
               "timestamp 2024-01-02 12:00:00 UTC (index 3) is past the forecast window extent "
               "(3)");
  // Hour 24 is index 2, the last valid issue, and shows that the reader stays usable after refused
  // times.
  ASSERT_TRUE(forecast_read(store_, reader, hour(24)));
  EXPECT_TRUE(reader.slots[0].filled);
}

TEST_F(ForecastReaderTest, BuildRefusals) {
  // Each refusal leaves the other requirements met or not yet reached, so the message belongs to
  // the check under test.
  expect_error(build_forecast_reader(store_, ListFilter{.resolution = kHour}), K::InvalidParameter,
               "build_forecast_reader requires a forecast time_series_type in the filter");
  expect_error(
      build_forecast_reader(store_, ListFilter{.time_series_type = TimeSeriesType::SingleTimeSeries,
                                               .resolution = kHour}),
      K::InvalidParameter,
      "build_forecast_reader handles forecast types "
      "(Deterministic/DeterministicSingleTimeSeries/Probabilistic/Scenarios); got "
      "SingleTimeSeries");
  expect_error(
      build_forecast_reader(store_, ListFilter{.time_series_type = TimeSeriesType::Deterministic}),
      K::InvalidParameter,
      "build_forecast_reader requires a resolution filter (one resolution per reader)");
  // This case needs the store still empty, so it has to run before the forecasts below are added.
  expect_error(build_forecast_reader(store_, deterministic()), K::InvalidParameter,
               "build_forecast_reader: no forecasts match the filter");

  // Owner 1 sorts first and its 3 windows set the reference, so the error names owner 2's forecast
  // with its 4. Swapping the owners would swap the two timelines in the message.
  add(on(dense("fc"), 1));
  add(on(dense("other", 4), 2));
  expect_error(build_forecast_reader(store_, deterministic()), K::InvalidParameter,
               "ForecastReader requires a uniform window timeline; forecast 'other' (owner 2) has "
               "timeline (2024-01-01T00:00:00Z, Fixed { seconds: 3600, nanos: 0 }, Fixed { "
               "seconds: 43200, nanos: 0 }, 4) but the reader timeline is "
               "(2024-01-01T00:00:00Z, Fixed { seconds: 3600, nanos: 0 }, Fixed { seconds: "
               "43200, nanos: 0 }, 3)");
}

TEST_F(ForecastReaderTest, ViewLayoutRefusals) {
  // Three windows of 24 steps issued every 24 steps need 24 × 2 + 24 = 72 rows, so 71 is the
  // longest series that is still refused.
  const TimeSeriesId short_base = add(on(single("short", 71), 1));
  insert_view(short_base, hours(24), hours(24), 3);
  expect_error(build_forecast_reader(store_, deterministic()), K::IntegrityError,
               "DeterministicSingleTimeSeries 'short_view' needs 72 underlying steps "
               "((count-1)·interval_steps + H) but the array has 71");
  ASSERT_TRUE(store_.remove_by_filter(ListFilter{}));

  const SingleTimeSeries two_hourly(hour(0), hours(2), 48, testing::ramp({48}), "coarse");
  const TimeSeriesId coarse = add(on(two_hourly, 1));
  // The 4 h horizon is two whole steps of 2 h and passes, which leaves the 3 h interval as the
  // part that does not divide.
  insert_view(coarse, hours(4), hours(3), 2);
  // The filter asks for 2 h because the shared helper's hourly filter would not match this series.
  expect_error(
      build_forecast_reader(store_, ListFilter{.time_series_type = TimeSeriesType::Deterministic,
                                               .resolution = hours(2)}),
      K::IntegrityError,
      "DeterministicSingleTimeSeries 'coarse_view' interval (PT3H) is not a multiple of "
      "resolution (PT2H)");
}

TEST_F(ForecastReaderTest, ZeroIntervalViewIsOneWindowWithoutDivision) {
  const TimeSeriesId base = add(on(single("four", 4), 1));
  // The series is exactly one horizon long, so the single window uses every row and any advance
  // would run past the end.
  insert_view(base, hours(4), hours(0), 1);
  ForecastReader reader = must(build_forecast_reader(store_, deterministic()));
  ASSERT_EQ(reader.slots.size(), 1u);
  // Zero interval steps put the start of window 0 at row 0, and the 4 h horizon gives 4 rows.
  EXPECT_EQ(reader.slots[0].read, (WindowRead{WindowRead::Strided{0, 4}}));
  ASSERT_TRUE(forecast_read(store_, reader, hour(0)));
  EXPECT_EQ(doubles(reader.slots[0]), range(0, 4));
}

TEST_F(ForecastReaderTest, ViewsReadPendingSourcesInsideATransaction) {
  ASSERT_TRUE(store_.begin_transaction());
  add(on(single("load", 48, 5), 1));
  // The result counts the series transformed, not the windows: the one series yields a view with
  // windows at hours 0 and 24.
  ASSERT_EQ(must(store_.transform_single_time_series(hours(24), hours(24), std::nullopt,
                                                     std::nullopt)),
            1u);
  // Makes sure the array is still pending; otherwise the slice count below would prove nothing.
  ASSERT_FALSE(store_.write_buffer().is_empty());
  ForecastReader reader = must(build_forecast_reader(store_, deterministic()));
  backend_->reset_counts();
  // Hour 24 is window 1, rows 24 to 47. With the ramp starting at 5 the values run from 29 to 52.
  ASSERT_TRUE(forecast_read(store_, reader, hour(24)));
  EXPECT_EQ(doubles(reader.slots[0]), range(29, 24));
  // No slice reached the backend, so the rows came from the write buffer.
  EXPECT_EQ(backend_->calls(BackendOp::GetSlice), 0u);
  ASSERT_TRUE(store_.rollback_transaction());
}

// A backend that, once armed, hands back one item fewer than asked for: a
// block short of its last value, a slice short of its last row.
class ShortReads : public testing::FaultyBackend {
 public:
  ShortReads() : FaultyBackend(memory_) {}
  // Off at first, so that adding series and building readers see whole arrays.
  bool armed = false;

  Status read_window_block_into(const ContentHash& hash, Dtype dtype, size_t count_axis,
                                size_t window_start, size_t count,
                                ByteBuffer& out) const override {
    KESTRAVA_TRY_VOID(
        FaultyBackend::read_window_block_into(hash, dtype, count_axis, window_start, count, out));
    // The real read runs first and one item is then cut off: for f64 a block of 576 bytes shrinks
    // to 568.
    if (armed) out.resize(out.size() - dtype::item_size(dtype));
    return {};
  }
  Result<TypedArray> get_slice(const ContentHash& hash, Dtype dtype, size_t start,
                               size_t end) const override {
    // Asking for one row less yields a valid but short array, so the read itself succeeds and only
    // the size check in read_strided can catch it.
    return FaultyBackend::get_slice(hash, dtype, start, armed ? end - 1 : end);
  }

 private:
  MemoryBackend memory_;
};

// Every block and window copied out is checked against its layout: a short
// read is an IntegrityError that leaves nothing filled and nothing cached.
TEST(ForecastReadSizes, ShortBlocksAndSlicesAreIntegrityErrors) {
  auto owned = std::make_unique<ShortReads>();
  // Ownership moves into the store on the next line; this reference keeps the switch within reach
  // and is valid as long as the store lives.
  ShortReads& backend = *owned;
  Store store = Store::from_parts(std::move(owned), must(MetadataStore::open_in_memory()), false,
                                  std::nullopt, true, std::nullopt);
  const Deterministic fc = dense("fc");
  must(store.add(on(fc, 1)));
  const TimeSeriesId source = must(store.add(on(single("load"), 2)));
  // The view has the dense forecast's timeline of 3 windows every 12 h, so one reader can hold
  // both kinds of slot.
  testing::add_view(store, source, "load", hours(24), hours(12), 3);
  ForecastReader reader = must(build_forecast_reader(store, deterministic()));
  ASSERT_EQ(reader.slots.size(), 2u);
  const std::string fc_hex = hash::hash_hex(hash::array_hash(fc.data));
  // Hashing a freshly built series gives the stored array's hash, because the hash is taken from
  // the array alone.
  const std::string load_hex = hash::hash_hex(hash::array_hash(single("load").data));

  backend.armed = true;
  // Owner 1's dense slot is read first and its failure ends the pass, so the message is about the
  // block and not the slice. The block needs 3 windows × 24 steps × 8 bytes = 576.
  expect_error(
      forecast_read(store, reader, hour(12)), K::IntegrityError,
      fmt::format("forecast block 0..3 of array {} holds 568 bytes; its layout needs 576", fc_hex));
  for (const WindowSlot& slot : reader.slots) {
    EXPECT_FALSE(slot.filled);
    // load_block forgets the old range before it fetches and records the new one only after the
    // size check, so a short block is never marked as cached.
    EXPECT_FALSE(slot.cached_block.has_value());
  }
  // A reader of views alone is needed to reach the strided check, since the mixed reader stops at
  // its dense slot.
  ForecastReader views = must(build_forecast_reader(
      store, ListFilter{.time_series_type = TimeSeriesType::DeterministicSingleTimeSeries,
                        .resolution = kHour}));
  // Window 1 starts at row 1 × 12 and ends at 12 + 24 = 36. With one row missing, 23 × 8 = 184
  // bytes arrive instead of 192.
  expect_error(forecast_read(store, views, hour(12)), K::IntegrityError,
               fmt::format("forecast window rows 12..36 of array {} hold 184 bytes; the window "
                           "needs 192",
                           load_hex));
  EXPECT_FALSE(views.slots[0].filled);

  // The same reader recovers without a rebuild: nothing was cached, so the block is fetched again
  // in full.
  backend.armed = false;
  ASSERT_TRUE(forecast_read(store, reader, hour(12)));
  EXPECT_EQ(doubles(reader.slots[reader.entries[0].slot]), range(1000, 24));
  EXPECT_EQ(doubles(reader.slots[reader.entries[1].slot]), range(12, 24));
}

TEST(ForecastLayout, DenseShapesAndBlockSizes) {
  // The dense path of entry_layout looks only at the row's type and name, so the other fields can
  // stay unset.
  TimeSeriesMetadata row;
  row.name = "p";
  row.time_series_type = TimeSeriesType::Probabilistic;
  const std::vector<size_t> shape{3, 24, 5, 2};
  auto layout = must(reader::entry_layout(row, shape, 5));
  EXPECT_EQ(layout.first, (std::vector<size_t>{3, 24, 2}));
  EXPECT_EQ(layout.second, (WindowRead{WindowRead::Axis{2}}));
  // The axis holds 5 windows, so a count of 4 is refused although the array could serve it.
  expect_error(reader::entry_layout(row, shape, 4), K::IntegrityError,
               "forecast 'p' window count 4 disagrees with stored axis length 5");
  // A Deterministic array has its count axis at position 1, which a shape of one dimension does
  // not reach.
  const std::vector<size_t> flat{24};
  row.time_series_type = TimeSeriesType::Deterministic;
  expect_error(reader::entry_layout(row, flat, 4), K::IntegrityError,
               "forecast 'p' stored shape [24] has no count axis 1");
  row.time_series_type = TimeSeriesType::SingleTimeSeries;
  expect_error(reader::entry_layout(row, flat, 4), K::InvalidParameter,
               "ForecastReader handles dense forecast types and DeterministicSingleTimeSeries; "
               "got SingleTimeSeries");
}

TEST_F(ForecastReaderTest, BlocksHoldAboutOneMebibyteOfWindows) {
  // An 8-byte, 48-step window is 384 bytes: 2730 to a block.
  const uint64_t count = 3000;
  // Only block reads are counted here, so the values can all be equal.
  std::vector<double> v(48 * count, 1.0);
  add(on(Deterministic(hour(0), kHour, hours(48), kHour, count, f64_array({48, count}, v), "big"),
         1));
  ForecastReader reader = must(build_forecast_reader(store_, deterministic()));
  // 1048576 / 384 is a little over 2730 and is rounded down, and the axis of 3000 does not limit
  // it.
  EXPECT_EQ(reader.slots[0].windows_per_block, 2730u);
  backend_->reset_counts();
  // Windows are an hour apart, so hour k is window k. Window 2729 is the last of the first block,
  // and 2730 opens the second.
  ASSERT_TRUE(forecast_read(store_, reader, hour(2729)));
  ASSERT_TRUE(forecast_read(store_, reader, hour(2730)));
  // The second block is cut at the count and holds windows 2730..3000, so the last window is
  // served from the cache and two block reads suffice.
  ASSERT_TRUE(forecast_read(store_, reader, hour(2999)));
  EXPECT_EQ(backend_->calls(BackendOp::ReadWindowBlockInto), 2u);
}

}  // namespace
}  // namespace kestrava
