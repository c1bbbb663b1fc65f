// Compaction and saving of an on-disk store against a plain copy of its two
// files: a store of 10,000 SingleTimeSeries of 8,760 f64 steps (a year of
// hours) added in batches of 500, with every tenth series removed, compacted
// and saved to another place (persist_to), each timed beside copying the
// array file and the catalog byte for byte. Then 2,000 series added one call
// each (every one in a dataset of its own), read back whole with read_by_ids
// before and after compacting them into full-width datasets. Deflate and no
// compression. The store directory is the first argument (default: the
// system's temporary directory) and is removed afterwards.
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <vector>

#include <fmt/format.h>

#include "load_year.h"
#include "maintenance/maintenance.h"
#include "must.h"
#include "store/store.h"

namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;
using namespace kestrava;
using bench::must;

constexpr size_t kSeries = 10'000;
constexpr size_t kSingles = 2'000;
constexpr size_t kSteps = 8'760;
constexpr size_t kBatch = 500;

TypedArray year(size_t series) { return bench::load_year(series, kSteps); }

AddRequest request(size_t i) {
  return AddRequest{
      .owner_id = static_cast<int64_t>(i),
      .owner_type = "PowerLoad",
      .owner_category = OwnerCategory::Component,
      .time_series = SingleTimeSeries(Instant::at(2030, 1, 1), Period::fixed_millis(3'600'000),
                                      kSteps, year(i), "max_active_power"),
      .features = {}};
}

double seconds_since(Clock::time_point t0) {
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

// Copies both files of the store at `from` to `to` and flushes them.
double plain_copy(const fs::path& from, const fs::path& to) {
  const auto t0 = Clock::now();
  for (const char* suffix : {"", ".sqlite"}) {
    const fs::path dest = to.string() + suffix;
    fs::copy_file(from.string() + suffix, dest, fs::copy_options::overwrite_existing);
    FILE* f = std::fopen(dest.c_str(), "rb");
    ::fsync(fileno(f));
    std::fclose(f);
  }
  return seconds_since(t0);
}

uint64_t mib(const fs::path& p) { return fs::file_size(p) >> 20; }

void run(const fs::path& dir, const char* label, const CompressionPolicy& compression) {
  const fs::path path = dir / fmt::format("{}.h5", label);
  std::vector<TimeSeriesId> ids;
  {
    Store store = must(Store::create_with_catalog(path, false, compression, CatalogMode::Attached));
    for (size_t first = 0; first < kSeries; first += kBatch) {
      std::vector<AddRequest> batch;
      for (size_t i = first; i < first + kBatch; ++i) batch.push_back(request(i));
      for (TimeSeriesId id : must(store.add_time_series_bulk(batch))) ids.push_back(id);
    }
    std::vector<TimeSeriesId> doomed;
    for (size_t i = 0; i < ids.size(); i += 10) doomed.push_back(ids[i]);
    must(store.remove_by_ids(doomed));
  }
  const double copy_s = plain_copy(path, dir / fmt::format("{}-copy.h5", label));
  const uint64_t before = mib(path);
  Store store = must(Store::open_with_catalog(path, false, CatalogMode::Attached));
  auto t0 = Clock::now();
  const CompactReport report = must(Maintenance(store).compact());
  const double compact_s = seconds_since(t0);
  t0 = Clock::now();
  must(Maintenance(store).persist_to(dir / fmt::format("{}-saved.h5", label)));
  const double persist_s = seconds_since(t0);
  fmt::print("{:8} {} series, 1 in 10 removed, {} MiB -> {} MiB: plain copy {:.2f} s, compact "
             "{:.2f} s ({:.1f}x), persist_to {:.2f} s ({:.1f}x); {} slots reclaimed\n",
             label, kSeries, before, mib(path), copy_s, compact_s, compact_s / copy_s, persist_s,
             persist_s / copy_s, report.slots_reclaimed);
}

void run_singles(const fs::path& dir, const char* label, const CompressionPolicy& compression) {
  const fs::path path = dir / fmt::format("{}-singles.h5", label);
  std::vector<TimeSeriesId> ids;
  Store store = must(Store::create_with_catalog(path, false, compression, CatalogMode::Attached));
  auto t0 = Clock::now();
  for (size_t i = 0; i < kSingles; ++i) ids.push_back(must(store.add(request(i))));
  const double add_s = seconds_since(t0);
  auto read_all = [&] {
    const auto t = Clock::now();
    const auto values = must(store.read_by_ids(ids, ReadWindow{}));
    if (values.size() != ids.size()) fatal("short read");
    return seconds_since(t);
  };
  const double before_s = read_all();
  t0 = Clock::now();
  const CompactReport report = must(Maintenance(store).compact());
  const double compact_s = seconds_since(t0);
  const double after_s = read_all();
  fmt::print("{:8} {} single adds ({:.1f} s): read_by_ids of all {:.3f} s before compacting, "
             "{:.3f} s after; compact {:.2f} s, {} datasets dropped\n",
             label, kSingles, add_s, before_s, after_s, compact_s, report.datasets_dropped);
}

}  // namespace

int main(int argc, char** argv) {
  const fs::path base = argc > 1 ? fs::path(argv[1]) : fs::temp_directory_path();
  const fs::path dir = base / fmt::format("kestrava-bench-compact-{}", ::getpid());
  fs::create_directories(dir);
  run(dir, "deflate", CompressionPolicy::deflate(3, true));
  run(dir, "none", CompressionPolicy::none());
  run_singles(dir, "deflate", CompressionPolicy::deflate(3, true));
  run_singles(dir, "none", CompressionPolicy::none());
  fs::remove_all(dir);
}
