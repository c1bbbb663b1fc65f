// Throughput of the store's read path: 10,000 SingleTimeSeries of 8,760 f64
// values, added in one bulk call, then read back whole in one read_by_ids
// call and in 10,000 read_by_id calls, in series per second and MB/s of
// array data. Runs on an on-disk store (deflate 3 with shuffle, attached
// catalog, in a temporary directory) and on an in-memory store;
// `bench_store_read disk` or `bench_store_read memory` runs one of them.
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "store/store.h"
#include "year_requests.h"

namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;
using namespace kestrava;

constexpr size_t kSeries = 10'000;
constexpr size_t kSteps = 8'760;

std::vector<AddRequest> requests() { return bench::year_requests(kSeries, kSteps); }

void report(std::string_view target, std::string_view how, double seconds) {
  const double mb = static_cast<double>(kSeries * kSteps * sizeof(double)) / 1e6;
  fmt::print("{:>6} {:<24} {:8.3f} s {:10.0f} series/s {:9.1f} MB/s\n", target, how, seconds,
             kSeries / seconds, mb / seconds);
}

bool run(std::string_view target, bool on_disk, const fs::path& dir) {
  auto store = on_disk ? Store::create_with_catalog(dir / "store.h5", false,
                                                    CompressionPolicy::deflate(3, true),
                                                    CatalogMode::Attached)
                       : Store::create_with_catalog(std::nullopt, true, CompressionPolicy::none(),
                                                    CatalogMode::Memory);
  if (!store) {
    fmt::print("{}: cannot create the store: {}\n", target, store.error().to_string());
    return false;
  }
  std::vector<TimeSeriesId> ids;
  {
    auto added = store->add_time_series_bulk(requests());
    if (!added) {
      fmt::print("{}: add failed: {}\n", target, added.error().to_string());
      return false;
    }
    ids = std::move(*added);
  }
  {
    const auto t0 = Clock::now();
    auto values = store->read_by_ids(ids, ReadWindow{});
    const std::chrono::duration<double> dt = Clock::now() - t0;
    if (!values) {
      fmt::print("{}: read_by_ids failed: {}\n", target, values.error().to_string());
      return false;
    }
    report(target, "one read_by_ids call", dt.count());
  }
  const auto t0 = Clock::now();
  for (const TimeSeriesId id : ids) {
    auto value = store->read_by_id(id, ReadWindow{});
    if (!value) {
      fmt::print("{}: read_by_id failed: {}\n", target, value.error().to_string());
      return false;
    }
  }
  const std::chrono::duration<double> dt = Clock::now() - t0;
  report(target, "10,000 read_by_id calls", dt.count());
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string_view only = argc > 1 ? argv[1] : "";
  const fs::path dir = fs::temp_directory_path() / fmt::format("kestrava-bench-{}", getpid());
  fs::create_directories(dir);
  fmt::print("{} SingleTimeSeries of {} f64 each\n", kSeries, kSteps);
  int failed = 0;
  for (const auto& [name, on_disk] : {std::pair{"disk", true}, std::pair{"memory", false}}) {
    if (!only.empty() && only != name) continue;
    if (!run(name, on_disk, dir)) ++failed;
  }
  fs::remove_all(dir);
  return failed == 0 ? 0 : 1;
}
