// Latency of filtered catalog listings over 400,000 association rows on a
// catalog file: owner, owner type, name, GLOB, widened type and feature
// filters, and the existence probe, each reported with the rows it returns
// and the median of its repeated runs.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>

#include <fmt/format.h>

#include "file_name.h"
#include "metadata/metadata_store.h"
#include "store/shared_set_cache.h"

#include "must.h"

namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;
using namespace kestrava;

constexpr int kRows = 400'000;
constexpr int kRowsPerOwner = 4;
constexpr int kScenarios = 20;
constexpr int kRuns = 15;

using bench::must;

constexpr const char* kOwnerTypes[] = {"ThermalStandard", "RenewableDispatch", "PowerLoad",
                                       "Line", "Bus"};
constexpr const char* kNames[] = {"max_active_power", "min_active_power", "rating", "fuel_price"};

// Four series per owner; owners divisible by 100 are of a rare owner type, the
// fourth series of owners 1 mod 100 has a rare name, and the fourth series of
// every 50th owner is a day-ahead forecast.
TimeSeriesMetadata row(int i) {
  const int owner = i / kRowsPerOwner;
  const int slot = i % kRowsPerOwner;
  TimeSeriesMetadata m;
  m.owner_id = owner;
  m.owner_type = owner % 100 == 0 ? "HydroDispatch" : kOwnerTypes[owner % 5];
  m.name = slot == 3 && owner % 100 == 1 ? "rare_series" : kNames[slot];
  m.features = {{"scenario", FeatureValue::Int(owner % kScenarios)},
                {"model", FeatureValue::Str("reference")}};
  m.initial_timestamp = Instant::at(2030, 1, 1);
  m.resolution = Period::fixed_millis(3'600'000);
  m.units = "MW";
  m.time_reference = TimeReference::Utc{};
  if (slot == 3 && owner % 50 == 0) {
    m.time_series_type = TimeSeriesType::Deterministic;
    m.horizon = Period::fixed_millis(48 * 3'600'000);
    m.interval = Period::fixed_millis(24 * 3'600'000);
    m.count = 365;
    m.set_array_shape(std::vector<size_t>{365, 48});
  } else {
    m.set_array_shape(std::vector<size_t>{8760});
  }
  std::memcpy(m.data_hash.bytes.data(), &i, sizeof i);
  return m;
}

void fill(MetadataStore& catalog) {
  SharedSetCache cache;
  auto guard = must(catalog.savepoint());
  for (int i = 0; i < kRows; ++i) must(catalog.insert_row(row(i), cache.feature_hashes));
  must(guard.commit());
  must(catalog.checkpoint());
}

// Median seconds of kRuns calls of `query`, with the count the last returned.
std::pair<double, size_t> measure(const std::function<size_t()>& query) {
  std::vector<double> times;
  size_t count = 0;
  for (int r = 0; r < kRuns; ++r) {
    const auto t0 = Clock::now();
    count = query();
    times.push_back(std::chrono::duration<double>(Clock::now() - t0).count());
  }
  std::sort(times.begin(), times.end());
  return {times[times.size() / 2], count};
}

// SQLite's plan for the listing of `filter`, its steps joined by "; ".
std::string plan(MetadataStore& catalog, const MetadataFilter& filter) {
  const metadata::Clause clause = filter.to_sql();
  auto stmt = must(catalog.connection().prepare(
      "EXPLAIN QUERY PLAN SELECT * FROM time_series_associations " + clause.text));
  must(metadata::bind_values(stmt, clause.values));
  std::vector<std::string> steps;
  while (must(stmt.step())) steps.push_back(must(stmt.get_text(3)));
  return fmt::format("{}", fmt::join(steps, "; "));
}

}  // namespace

int main() {
  const fs::path dir = fs::temp_directory_path() / fmt::format("kestrava-bench-{}", getpid());
  fs::create_directories(dir);
  const fs::path path = dir / "store.h5.sqlite";
  {
    auto catalog = must(MetadataStore::open_path(path, false));
    const auto t0 = Clock::now();
    fill(catalog);
    fmt::print("filled {} rows in {:.2f} s\n", kRows,
               std::chrono::duration<double>(Clock::now() - t0).count());
  }
  auto catalog = must(MetadataStore::open_path(path, false));

  // Rare names sit on owners 1 mod 100 (scenario 1 or 11), forecasts on
  // owners 0 mod 50 (scenario 0 or 10).
  const Features scenario1{{"scenario", FeatureValue::Int(1)}};
  const Features scenario10{{"scenario", FeatureValue::Int(10)}};
  struct Query {
    const char* label;
    ListFilter filter;
  };
  const std::vector<Query> queries = {
      {"owner_id", {.owner_id = 12'345}},
      {"owner_id + name", {.owner_id = 12'345, .name = "rating"}},
      {"owner_id + category + name",
       {.owner_id = 12'345, .owner_category = OwnerCategory::Component, .name = "rating"}},
      {"owner_type (rare)", {.owner_type = "HydroDispatch"}},
      {"name (rare)", {.name = "rare_series"}},
      {"name GLOB prefix", {.name_glob = "rare_*"}},
      {"name GLOB leading *", {.name_glob = "*_series"}},
      {"type Deterministic (BETWEEN)", {.time_series_type = TimeSeriesType::Deterministic}},
      {"type Deterministic + name (IN)",
       {.time_series_type = TimeSeriesType::Deterministic, .name = "fuel_price"}},
      {"name (rare) + partial features", {.name = "rare_series", .features = scenario1}},
      {"owner_id + exact features",
       {.owner_id = 12'347, .features = Features{{"model", FeatureValue::Str("reference")},
                                                 {"scenario", FeatureValue::Int(7)}},
        .features_exact = true}},
      {"type Deterministic + partial features",
       {.time_series_type = TimeSeriesType::Deterministic, .features = scenario10}},
      {"owner_id + partial features (miss)", {.owner_id = 12'345, .features = scenario10}},
  };

  fmt::print("{:<40} {:>8} {:>12} {:>12}\n", "filter", "rows", "list ms", "exists ms");
  for (const Query& q : queries) {
    const MetadataFilter filter{.where = q.filter};
    const auto [list_s, rows] = measure([&] { return must(catalog.list(filter)).size(); });
    const auto [exists_s, found] =
        measure([&] { return static_cast<size_t>(must(catalog.exists(filter))); });
    if ((rows > 0) != (found > 0)) fatal(fmt::format("{}: list and exists disagree", q.label));
    fmt::print("{:<40} {:>8} {:>12.3f} {:>12.3f}   {}\n", q.label, rows, list_s * 1e3,
               exists_s * 1e3, plan(catalog, filter));
  }
  fs::remove_all(dir);
  return 0;
}
