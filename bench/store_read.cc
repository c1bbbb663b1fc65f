// Throughput of whole-series reads from an on-disk store: 10,000
// SingleTimeSeries of 8,760 f64 steps (a year of hours), read one by one with
// read_by_id and all at once with read_by_ids, on a store written with
// deflate and on one written without compression; reported as series per
// second. The store directory is the first argument (default: the system's
// temporary directory) and is removed afterwards.
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <vector>

#include <fmt/format.h>

#include "load_year.h"
#include "must.h"
#include "store/store.h"

namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;
using namespace kestrava;
using bench::must;

constexpr size_t kSeries = 10'000;
constexpr size_t kSteps = 8'760;
// One batch holds 500 * 8,760 * 8 bytes, about 35 MB of values, where all the series at once would
// take about 700 MB.
constexpr size_t kBatch = 500;

TypedArray year(size_t series) { return bench::load_year(series, kSteps); }

// Writes the store in bulk calls of kBatch and returns the ids in the order they were handed back.
// The store goes out of scope on return, so run() opens the file anew for reading.
std::vector<TimeSeriesId> populate(const fs::path& path, const CompressionPolicy& compression) {
  Store store = must(Store::create_with_catalog(path, false, compression, CatalogMode::Attached));
  std::vector<TimeSeriesId> ids;
  ids.reserve(kSeries);
  for (size_t first = 0; first < kSeries; first += kBatch) {
    std::vector<AddRequest> batch;
    for (size_t i = first; i < first + kBatch && i < kSeries; ++i)
      batch.push_back(AddRequest{
          .owner_id = static_cast<int64_t>(i),
          .owner_type = "PowerLoad",
          .owner_category = OwnerCategory::Component,
          .time_series = SingleTimeSeries(Instant::at(2030, 1, 1), Period::fixed_millis(3'600'000),
                                          kSteps, year(i), "max_active_power"),
          .features = {}});
    for (TimeSeriesId id : must(store.add_time_series_bulk(batch))) ids.push_back(id);
  }
  return ids;
}

double seconds_since(Clock::time_point t0) {
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

// The add time covers generating the values and closing the store as well as the add calls, since
// populate() does all of it.
void run(const fs::path& dir, const char* label, const CompressionPolicy& compression) {
  const fs::path path = dir / fmt::format("{}.h5", label);
  const auto t_add = Clock::now();
  const std::vector<TimeSeriesId> ids = populate(path, compression);
  const double add_s = seconds_since(t_add);
  Store store = must(Store::open_with_catalog(path, true, CatalogMode::Attached));

  // Sums byte 8 of each array, the first byte of its second f64, so that the values read are used.
  // Both passes add the same bytes, and kSteps must be at least 2.
  double checksum = 0;
  const auto t_one = Clock::now();
  for (TimeSeriesId id : ids) {
    const TimeSeriesData v = must(store.read_by_id(id, {}));
    checksum += double(v.data().bytes()[8]);
  }
  const double one_s = seconds_since(t_one);

  // Runs on the same open store after the single reads, so it can profit from what they left
  // cached. All the results are held at once, about 700 MB.
  const auto t_all = Clock::now();
  const std::vector<TimeSeriesData> all = must(store.read_by_ids(ids, {}));
  // Taken before the checksum loop, whereas the single-read time includes its checksum additions.
  const double all_s = seconds_since(t_all);
  if (all.size() != ids.size()) fatal("read_by_ids returned the wrong number of series");
  for (const auto& v : all) checksum += double(v.data().bytes()[8]);

  fmt::print("{:<8} file {:>7.1f} MB  add {:>6.2f} s  read_by_id {:>9.0f} series/s  "
             "read_by_ids {:>9.0f} series/s  (checksum {})\n",
             label, double(fs::file_size(path)) / 1e6, add_s, double(ids.size()) / one_s,
             double(ids.size()) / all_s, checksum);
}

}  // namespace

int main(int argc, char** argv) {
  const fs::path root = argc > 1 ? fs::path(argv[1]) : fs::temp_directory_path();
  // The process id keeps concurrent runs apart, and only this subdirectory is removed at the end,
  // not the root given.
  const fs::path dir = root / fmt::format("kestrava_bench_store_read_{}", ::getpid());
  fs::create_directories(dir);
  fmt::print("{} series of {} f64 steps\n", kSeries, kSteps);
  // The labels name the files, so both stores stay on disk until the end.
  run(dir, "deflate", CompressionPolicy::deflate(3, true));
  run(dir, "none", CompressionPolicy::none());
  fs::remove_all(dir);
  return 0;
}
