// Throughput of the catalog's association insert: 100,000 rows in one
// savepoint on a catalog file, 1,000 owners with 100 rows each spread over
// 20 distinct feature sets, in rows per second including the commit.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <unordered_set>

#include <fmt/format.h>

#include "file_name.h"
#include "metadata/metadata_store.h"
#include "store/shared_set_cache.h"
#include "types/hash.h"

#include "must.h"

namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;
using namespace kestrava;

constexpr int kRows = 100'000;
constexpr int kRowsPerOwner = 100;
constexpr int kFeatureSets = 20;
constexpr int kRounds = 3;

using bench::must;

TimeSeriesMetadata row(int i) {
  TimeSeriesMetadata m;
  m.owner_id = i / kRowsPerOwner;
  m.owner_type = "ThermalStandard";
  // Names repeat across owners but not within one, so owner and name together identify a row: i =
  // 12,345 gives owner 123, name max_active_power_45 and scenario 5.
  m.name = fmt::format("max_active_power_{}", i % kRowsPerOwner);
  m.features = {{"scenario", FeatureValue::Int(i % kFeatureSets)},
                {"model", FeatureValue::Str("reference")}};
  m.initial_timestamp = Instant::at(2030, 1, 1);
  m.resolution = Period::fixed_millis(3'600'000);
  m.set_array_shape(std::vector<size_t>{8760});
  m.units = "MW";
  m.time_reference = TimeReference::Utc{};
  // The row number's own bytes stand in for a content hash, so no two rows share a data_hash and
  // no array has to be built or hashed.
  std::memcpy(m.data_hash.bytes.data(), &i, sizeof i);
  return m;
}

// One round on a fresh catalog file: the seconds spent inserting and committing.
double round(const fs::path& path) {
  // Every round reuses the same path, so SQLite's write-ahead log and shared-memory files must go
  // along with the database, or a stale log could meet the new file.
  for (const char* suffix : {"", "-wal", "-shm"}) fs::remove(append_to_file_name(path, suffix));
  auto catalog = must(MetadataStore::open_path(path, false));
  std::vector<TimeSeriesMetadata> rows;
  rows.reserve(kRows);
  // Rows are built before the clock starts, which keeps string formatting out of the figure.
  for (int i = 0; i < kRows; ++i) rows.push_back(row(i));

  const auto t0 = Clock::now();
  // The cache lives for one round only, so no round starts with feature hashes left by an earlier
  // one.
  SharedSetCache cache;
  auto guard = must(catalog.savepoint());
  for (const auto& m : rows) must(catalog.insert_row(m, cache.feature_hashes));
  must(guard.commit());
  const std::chrono::duration<double> dt = Clock::now() - t0;
  return dt.count();
}

}  // namespace

int main() {
  const fs::path dir = fs::temp_directory_path() / fmt::format("kestrava-bench-{}", getpid());
  fs::create_directories(dir);
  const fs::path path = dir / "store.h5.sqlite";
  // Starts above any real time, so the first round always replaces it.
  double best = 1e300;
  for (int r = 0; r < kRounds; ++r) best = std::min(best, round(path));
  fs::remove_all(dir);
  fmt::print("{} rows in one savepoint, best of {} rounds: {:.3f} s, {:.0f} rows/s\n", kRows,
             kRounds, best, kRows / best);
  return 0;
}
