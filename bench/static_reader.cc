// Time per instant of a static reader sweep: 10,000 SingleTimeSeries of
// 8,760 hourly f64 steps, read at every instant of the year with
// static_read, beside a plain HDF5 sweep that reads the same row of the
// same packed datasets with one hyperslab read per dataset and instant (the
// floor any reader of this file layout pays). Then the same over a store
// built by single adds, one series per call, before and after compaction.
// Both sweeps run in the same process on the same file, alternating, and the
// best of the rounds is kept.
//
// Usage: bench_static_reader [dir] [series] [single_adds] [batch] [single_instants]
//        bench_static_reader --sweep STORE_PATH
// The second form only sweeps an existing store (read-only, every instant,
// best of the rounds) and prints the time per instant, for the Python
// benchmark to set beside its own figure on the same file.
// dir defaults to the system's temporary directory; the store files are
// removed afterwards. series defaults to 10,000, single_adds to 2,000, batch
// (series per add call of the packed store) to all of them at once, and
// single_instants (how much of the year the single-add store is swept over;
// its cost per instant does not change along the year) to all 8,760.
#include <hdf5.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "load_year.h"
#include "maintenance/maintenance.h"
#include "must.h"
#include "reader/static_reader.h"
#include "store/store.h"

namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;
using namespace kestrava;
using bench::must;

constexpr size_t kSteps = 8'760;
constexpr int kRounds = 2;
const Period kHour = Period::fixed_millis(3'600'000);
const Instant kStart = Instant::at(2030, 1, 1);

TypedArray year(size_t series) { return bench::load_year(series, kSteps); }

AddRequest request(size_t i) {
  return AddRequest{.owner_id = static_cast<int64_t>(i),
                    .owner_type = "PowerLoad",
                    .owner_category = OwnerCategory::Component,
                    .time_series = SingleTimeSeries(kStart, kHour, kSteps, year(i),
                                                    "max_active_power"),
                    .features = {}};
}

// `series` series in add calls of `batch` series each (1: single adds).
void populate(const fs::path& path, size_t series, size_t batch) {
  Store store = must(Store::create_with_catalog(path, false, CompressionPolicy::deflate(3, true),
                                                CatalogMode::Attached));
  for (size_t first = 0; first < series; first += batch) {
    std::vector<AddRequest> requests;
    for (size_t i = first; i < std::min(series, first + batch); ++i) requests.push_back(request(i));
    must(store.add_time_series_bulk(requests));
  }
}

double seconds_since(Clock::time_point t0) {
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

void h5_check(herr_t status, const char* what) {
  if (status < 0) fatal(fmt::format("HDF5: {} failed", what));
}
hid_t h5_check_id(hid_t id, const char* what) {
  if (id < 0) fatal(fmt::format("HDF5: {} failed", what));
  return id;
}

herr_t collect_name(hid_t, const char* name, const H5L_info_t*, void* out) {
  const std::string n(name);
  if (n.starts_with("sts_") && !n.ends_with("_h"))
    static_cast<std::vector<std::string>*>(out)->push_back(n);
  return 0;
}

// The plain sweep: every packed regular dataset of the file opened once,
// then per instant one hyperslab read of that row of each, into buffers
// allocated once. Seconds per instant.
double plain_sweep(const fs::path& path, size_t instants, double& checksum, size_t& datasets) {
  hid_t fapl = h5_check_id(H5Pcreate(H5P_FILE_ACCESS), "create fapl");
  // The chunk cache the store's own opens set.
  h5_check(H5Pset_cache(fapl, 0, 8209, size_t{64} << 20, 0.75), "set cache");
  hid_t file = h5_check_id(H5Fopen(path.c_str(), H5F_ACC_RDONLY, fapl), "open file");
  hid_t group = h5_check_id(H5Gopen2(file, "/time_series/single", H5P_DEFAULT), "open group");
  std::vector<std::string> names;
  h5_check(H5Literate(group, H5_INDEX_NAME, H5_ITER_NATIVE, nullptr, collect_name, &names),
           "list datasets");
  struct Packed {
    hid_t ds, file_space, mem_space;
    hsize_t columns;
    std::vector<double> row;
  };
  std::vector<Packed> packed;
  for (const std::string& name : names) {
    Packed p{};
    p.ds = h5_check_id(H5Dopen2(group, name.c_str(), H5P_DEFAULT), "open dataset");
    p.file_space = h5_check_id(H5Dget_space(p.ds), "get space");
    hsize_t dims[2] = {0, 0};
    if (H5Sget_simple_extent_ndims(p.file_space) != 2) fatal("expected a 2-d packed dataset");
    H5Sget_simple_extent_dims(p.file_space, dims, nullptr);
    p.columns = dims[1];
    hsize_t mem_dims[2] = {1, p.columns};
    p.mem_space = h5_check_id(H5Screate_simple(2, mem_dims, nullptr), "memory space");
    p.row.resize(p.columns);
    packed.push_back(std::move(p));
  }
  datasets = packed.size();
  const auto t0 = Clock::now();
  for (hsize_t i = 0; i < instants; ++i) {
    for (Packed& p : packed) {
      const hsize_t start[2] = {i, 0};
      const hsize_t count[2] = {1, p.columns};
      h5_check(H5Sselect_hyperslab(p.file_space, H5S_SELECT_SET, start, nullptr, count, nullptr),
               "select row");
      h5_check(H5Dread(p.ds, H5T_NATIVE_DOUBLE, p.mem_space, p.file_space, H5P_DEFAULT,
                       p.row.data()),
               "read row");
      for (double v : p.row) checksum += v;
    }
  }
  const double per_instant = seconds_since(t0) / double(instants);
  for (Packed& p : packed) {
    H5Sclose(p.mem_space);
    H5Sclose(p.file_space);
    H5Dclose(p.ds);
  }
  H5Gclose(group);
  H5Fclose(file);
  H5Pclose(fapl);
  return per_instant;
}

// The reader sweep over the same file: build once, then one static_read per
// instant. Seconds per instant; the build time goes to `build_s`.
double reader_sweep(const fs::path& path, size_t count, double& checksum, double& build_s,
                    size_t& columns) {
  Store store = must(Store::open_with_catalog(path, true, CatalogMode::Attached));
  const auto t_build = Clock::now();
  StaticReader reader = must(build_static_reader_over(store, ListFilter{.resolution = kHour}, {}));
  build_s = seconds_since(t_build);
  columns = reader.column_count();
  std::vector<Instant> instants;
  for (uint64_t i = 0; i < std::min<uint64_t>(count, reader.timeline.length()); ++i)
    instants.push_back(must(reader.timestamp_at(i)));
  const auto t0 = Clock::now();
  for (const Instant& t : instants) {
    must(static_read(store, reader, t));
    for (const StaticGroup& g : reader.groups)
      for (size_t at = 0; at + sizeof(double) <= g.values.size(); at += sizeof(double)) {
        double v = 0;
        std::memcpy(&v, g.values.data() + at, sizeof v);
        checksum += v;
      }
  }
  return seconds_since(t0) / double(instants.size());
}

void compare(const char* label, const fs::path& path, size_t instants) {
  double plain = 1e9, read = 1e9, build_s = 0, plain_sum = 0, read_sum = 0;
  size_t datasets = 0, columns = 0;
  for (int round = 0; round < kRounds; ++round) {
    plain = std::min(plain, plain_sweep(path, instants, plain_sum, datasets));
    read = std::min(read, reader_sweep(path, instants, read_sum, build_s, columns));
  }
  if (std::abs(plain_sum - read_sum) > 1e-6 * std::abs(plain_sum))
    fmt::print("  (checksums differ: plain {} reader {})\n", plain_sum, read_sum);
  fmt::print(
      "{:<12} {:>5} instants {:>6} columns in {:>5} datasets  file {:>7.1f} MB  build {:>7.1f} ms  "
      "plain HDF5 {:>8.1f} us/instant  static_read {:>8.1f} us/instant  ratio {:>5.2f}\n",
      label, instants, columns, datasets, double(fs::file_size(path)) / 1e6, build_s * 1e3, plain * 1e6,
      read * 1e6, read / plain);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::string_view(argv[1]) == "--sweep") {
    double best = 1e9, checksum = 0, build_s = 0;
    size_t columns = 0;
    for (int round = 0; round < kRounds; ++round)
      best = std::min(best, reader_sweep(argv[2], kSteps, checksum, build_s, columns));
    fmt::print("engine static_read {:.1f} us/instant over {} columns\n", best * 1e6, columns);
    return 0;
  }
  const fs::path root = argc > 1 ? fs::path(argv[1]) : fs::temp_directory_path();
  const size_t series = argc > 2 ? std::stoul(argv[2]) : 10'000;
  if (series == 0) fatal("at least one series is needed");
  const size_t singles = argc > 3 ? std::stoul(argv[3]) : 2'000;
  const size_t batch = argc > 4 ? std::stoul(argv[4]) : series;
  const size_t single_instants = argc > 5 ? std::stoul(argv[5]) : kSteps;
  const fs::path dir = root / fmt::format("kestrava_bench_static_reader_{}", ::getpid());
  fs::create_directories(dir);
  fmt::print("sweep of {} hourly instants, f64, deflate level 3 with shuffle\n", kSteps);

  const fs::path packed = dir / "packed.h5";
  auto t0 = Clock::now();
  populate(packed, series, batch);
  fmt::print("packed store: {} series in add calls of {}, written in {:.1f} s\n", series, batch,
             seconds_since(t0));
  compare("bulk adds", packed, kSteps);
  fs::remove(packed);
  fs::remove(fs::path(packed.string() + ".sqlite"));

  const fs::path single = dir / "single.h5";
  t0 = Clock::now();
  populate(single, singles, 1);
  fmt::print("single-add store: {} series, one per add call, written in {:.1f} s\n", singles,
             seconds_since(t0));
  compare("single adds", single, single_instants);
  t0 = Clock::now();
  {
    Store store = must(Store::open_with_catalog(single, false, CatalogMode::Attached));
    must(Maintenance(store).compact());
  }
  fmt::print("single-add store compacted in {:.1f} s\n", seconds_since(t0));
  compare("compacted", single, single_instants);
  fs::remove_all(dir);
  return 0;
}
