// Throughput of the store's add path: 10,000 SingleTimeSeries of 8,760 f64
// values (a year of hours each), added once in one bulk call, once in
// 10,000 single calls outside a transaction and once in 10,000 single calls
// inside one transaction, in series per second and MB/s of array data. Runs on on-disk stores (array file and attached catalog in
// a temporary directory; "disk" with the default deflate 3 and shuffle,
// "disk-raw" without compression) and on an in-memory store;
// `bench_store_add disk` (or disk-raw, memory) runs one of them, a second
// argument sets another number of series and a third another number of
// single calls (their rate is reported for that many). On disk, both stores
// are then closed and opened again: the open reads every dataset's hash rows,
// one small dataset per single add against a few wide ones for the bulk add.
// A store whose backend cannot take the adds reports the error and is
// skipped. After each on-disk run, the array file's journal: the old bytes it
// saved per call (what a rollback after a kill would put back), and the syncs
// of the array file, its journal and their folder per call.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "storage/hdf5/journal.h"
#include "store/store.h"

namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;
using namespace kestrava;

size_t kSeries = 10'000;
size_t kSingles = 10'000;
constexpr size_t kSteps = 8'760;

std::vector<AddRequest> requests() {
  std::vector<AddRequest> out;
  out.reserve(kSeries);
  std::vector<double> values(kSteps);
  for (size_t s = 0; s < kSeries; ++s) {
    // Distinct contents, so every array is stored.
    for (size_t i = 0; i < kSteps; ++i) values[i] = static_cast<double>(s * kSteps + i);
    std::vector<uint8_t> bytes(kSteps * sizeof(double));
    std::memcpy(bytes.data(), values.data(), bytes.size());
    auto array = TypedArray::make({kSteps}, std::move(bytes), Dtype::F64);
    if (!array) fatal(array.error().text());
    SingleTimeSeries series(Instant::at(2030, 1, 1), Period::fixed_millis(3'600'000), kSteps,
                            std::move(*array), "max_active_power");
    out.push_back(AddRequest{.owner_id = static_cast<int64_t>(s),
                             .owner_type = "ThermalStandard",
                             .owner_category = OwnerCategory::Component,
                             .time_series = std::move(series),
                             .features = {}});
  }
  return out;
}

struct Target {
  std::string_view name;
  bool on_disk;
  CompressionPolicy compression;
};

Result<Store> fresh_store(const Target& t, const fs::path& dir, int round) {
  if (!t.on_disk)
    return Store::create_with_catalog(std::nullopt, true, CompressionPolicy::none(),
                                      CatalogMode::Memory);
  return Store::create_with_catalog(dir / fmt::format("{}-{}.h5", t.name, round), false,
                                    t.compression, CatalogMode::Attached);
}

void report(const Target& t, std::string_view how, double seconds, size_t series = kSeries) {
  const double mb = static_cast<double>(series * kSteps * sizeof(double)) / 1e6;
  fmt::print("{:>8} {:<24} {:8.3f} s {:10.0f} series/s {:9.1f} MB/s\n", t.name, how, seconds,
             series / seconds, mb / seconds);
}

// What the journal saved since `before`, per call.
void report_journal(const Target& t, const hdf5::journal::Stats& before, size_t calls) {
  if (!t.on_disk) return;
  const hdf5::journal::Stats now = hdf5::journal::stats();
  const uint64_t records = now.records - before.records, bytes = now.bytes - before.bytes;
  fmt::print("{:>8} {:<24} {:8} records {:10} bytes {:10.1f} bytes/call, largest flush {} bytes\n",
             t.name, "  journal", records, bytes, static_cast<double>(bytes) / calls,
             now.max_epoch_bytes);
  // The array file's syncs (its data, its journal, their folder): what a
  // call pays for being on the disk when it returns.
  fmt::print("{:>8} {:<24} {:8} syncs {:10.2f} syncs/call\n", t.name, "  disk",
             now.syncs - before.syncs, static_cast<double>(now.syncs - before.syncs) / calls);
}

// Opens the closed store `round` read-write and reports how long it took.
bool time_open(const Target& t, const fs::path& dir, int round, std::string_view what) {
  const auto t0 = Clock::now();
  auto store = Store::open_with_catalog(dir / fmt::format("{}-{}.h5", t.name, round), false,
                                        CatalogMode::Attached);
  const std::chrono::duration<double> dt = Clock::now() - t0;
  if (!store) {
    fmt::print("{}: open failed: {}\n", t.name, store.error().to_string());
    return false;
  }
  fmt::print("{:>8} {:<24} {:8.3f} s\n", t.name, fmt::format("open after {}", what), dt.count());
  return true;
}

bool run(const Target& t, const std::vector<AddRequest>& batch, const fs::path& dir) {
  {
    auto store = fresh_store(t, dir, 0);
    if (!store) {
      fmt::print("{}: cannot create the store: {}\n", t.name, store.error().to_string());
      return false;
    }
    const auto journal = hdf5::journal::stats();
    const auto t0 = Clock::now();
    auto ids = store->add_time_series_bulk(batch);
    const std::chrono::duration<double> dt = Clock::now() - t0;
    if (!ids) {
      fmt::print("{}: bulk add failed: {}\n", t.name, ids.error().to_string());
      return false;
    }
    report(t, "one bulk call", dt.count());
    report_journal(t, journal, 1);
  }
  {
    auto store = fresh_store(t, dir, 1);
    if (!store) return false;
    const auto journal = hdf5::journal::stats();
    const auto t0 = Clock::now();
    for (const AddRequest& r : std::span(batch).first(std::min(kSingles, batch.size()))) {
      auto id = store->add_requests(std::span<const AddRequest>(&r, 1));
      if (!id) {
        fmt::print("{}: single add failed: {}\n", t.name, id.error().to_string());
        return false;
      }
    }
    const std::chrono::duration<double> dt = Clock::now() - t0;
    const size_t singles = std::min(kSingles, batch.size());
    report(t, fmt::format("{} single calls", singles), dt.count(), singles);
    report_journal(t, journal, singles);
  }
  if (t.on_disk) {
    if (!time_open(t, dir, 0, "bulk")) return false;
    if (!time_open(t, dir, 1, "singles")) return false;
  }
  {
    // The same single calls inside one transaction: the packed arrays wait
    // in the write buffer and the commit writes them as the bulk add would.
    auto store = fresh_store(t, dir, 2);
    if (!store) return false;
    const auto journal = hdf5::journal::stats();
    const auto t0 = Clock::now();
    Status done = store->begin_transaction();
    for (size_t i = 0; done && i < batch.size(); ++i) {
      auto id = store->add_requests(std::span<const AddRequest>(&batch[i], 1));
      if (!id) done = fail(std::move(id).error());
    }
    if (done) done = store->commit_transaction();
    if (!done) {
      fmt::print("{}: add in a transaction failed: {}\n", t.name, done.error().to_string());
      return false;
    }
    const std::chrono::duration<double> dt = Clock::now() - t0;
    report(t, fmt::format("{} in a transaction", kSeries), dt.count());
    report_journal(t, journal, batch.size());
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string_view only = argc > 1 ? argv[1] : "";
  if (argc > 2) kSeries = kSingles = std::stoul(argv[2]);
  if (argc > 3) kSingles = std::stoul(argv[3]);
  const fs::path dir = fs::temp_directory_path() / fmt::format("kestrava-bench-{}", getpid());
  fs::create_directories(dir);
  const auto batch = requests();
  fmt::print("{} SingleTimeSeries of {} f64 each\n", kSeries, kSteps);
  int failed = 0;
  const Target targets[] = {
      {"disk", true, CompressionPolicy::deflate(3, true)},  // the default policy
      {"disk-raw", true, CompressionPolicy::none()},
      {"memory", false, CompressionPolicy::none()},
  };
  for (const Target& t : targets) {
    if (!only.empty() && only != t.name) continue;
    if (!run(t, batch, dir)) ++failed;
  }
  fs::remove_all(dir);
  return failed == 0 ? 0 : 1;
}
