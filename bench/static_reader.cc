// Time per instant of the readers' sweeps against the plain HDF5 floor, each
// in the same process on the same file, uncompressed and with deflate 3 +
// shuffle, the rounds interleaved (the side that goes first alternates) and
// the medians kept:
// - static: 10,000 SingleTimeSeries of 8,760 hourly f64 steps added in bulk,
//   one in ten repeating another's array (so 9,000 distinct arrays in one
//   packed dataset), read with static_read at each of the first
//   instants of the year with every group's values summed, beside a plain
//   sweep that reads the same row of the same packed datasets with one
//   hyperslab read per dataset and instant into one buffer;
// - forecast: 1,000 day-ahead Deterministic forecasts (48 hourly steps
//   issued every 24 hours, 364 windows), read with forecast_read at
//   every issue time, beside a plain sweep that reads each forecast's whole
//   dataset once (as the reader reads its blocks) and copies window k of
//   each into one buffer at every issue time.
// Then, optionally, the static sweep over a store built by single adds, one
// series per call, before and after compaction.
//
// Usage: bench_static_reader [dir] [series] [forecasts] [instants] [rounds]
//                            [single_adds] [single_instants]
//        bench_static_reader --sweep STORE_PATH
//        bench_static_reader --forecast-sweep STORE_PATH
//        bench_static_reader --make-stores DIR
// The second form only sweeps an existing store (read-only, every instant,
// best of two rounds) and prints the time per instant, for the Python
// benchmark to set beside its own figure on the same file.
// dir defaults to the system's temporary directory; the store files are
// removed afterwards. series defaults to 10,000, forecasts to 1,000,
// instants (of the static sweep) to 3,000, rounds to 5, single_adds (the
// series of the single-add store; 0 skips it) to 0 and single_instants to
// all 8,760.
#include <hdf5.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "load_year.h"
#include "maintenance/maintenance.h"
#include "must.h"
#include "reader/forecast_reader.h"
#include "reader/static_reader.h"
#include "store/store.h"

namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;
using namespace kestrava;
using bench::must;

constexpr size_t kSteps = 8'760;
constexpr size_t kHorizon = 48;
constexpr size_t kWindows = 364;
const Period kHour = Period::fixed_millis(3'600'000);
const Period kDay = Period::fixed_millis(86'400'000);
const Instant kStart = Instant::at(2030, 1, 1);

// Series i repeats the array of series i - 5 when i % 10 == 9.
TypedArray year(size_t series) { return bench::load_year(series % 10 == 9 ? series - 5 : series, kSteps); }

AddRequest request(size_t i) {
  return AddRequest{.owner_id = static_cast<int64_t>(i),
                    .owner_type = "PowerLoad",
                    .owner_category = OwnerCategory::Component,
                    .time_series = SingleTimeSeries(kStart, kHour, kSteps, year(i),
                                                    "max_active_power"),
                    .features = {}};
}

// Forecast f: [48 steps, 364 windows], window w the day-ahead view of a
// load-like year from hour 24 w, offset per forecast.
AddRequest forecast_request(size_t f) {
  const TypedArray source = bench::load_year(f, kSteps);
  std::vector<double> v(kHorizon * kWindows);
  for (size_t s = 0; s < kHorizon; ++s)
    for (size_t w = 0; w < kWindows; ++w) {
      double x = 0;
      std::memcpy(&x, source.bytes().data() + ((24 * w + s) % kSteps) * sizeof x, sizeof x);
      v[s * kWindows + w] = x + 0.5 * double(s);
    }
  std::vector<uint8_t> bytes(v.size() * sizeof(double));
  std::memcpy(bytes.data(), v.data(), bytes.size());
  TypedArray data =
      must(as_integrity_error(TypedArray::make({kHorizon, kWindows}, std::move(bytes), Dtype::F64)));
  return AddRequest{.owner_id = static_cast<int64_t>(f),
                    .owner_type = "PowerLoad",
                    .owner_category = OwnerCategory::Component,
                    .time_series = Deterministic(kStart, kHour, Period::fixed_millis(48 * 3'600'000),
                                                 kDay, kWindows, std::move(data), "load_forecast"),
                    .features = {}};
}

// `count` requests made by `make`, in add calls of `batch` each (1: single
// adds).
template <class Make>
void populate(const fs::path& path, const CompressionPolicy& compression, size_t count,
              size_t batch, Make make) {
  Store store = must(Store::create_with_catalog(path, false, compression, CatalogMode::Attached));
  for (size_t first = 0; first < count; first += batch) {
    std::vector<AddRequest> requests;
    for (size_t i = first; i < std::min(count, first + batch); ++i) requests.push_back(make(i));
    must(store.add_time_series_bulk(requests));
  }
}

double seconds_since(Clock::time_point t0) {
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

void h5_check(herr_t status, const char* what) {
  if (status < 0) fatal(fmt::format("HDF5: {} failed", what));
}
hid_t h5_check_id(hid_t id, const char* what) {
  if (id < 0) fatal(fmt::format("HDF5: {} failed", what));
  return id;
}

// The names of /time_series/single that start with `prefix` (hash rows
// left out).
std::vector<std::string> dataset_names(hid_t group, std::string prefix) {
  struct Want {
    std::string prefix;
    std::vector<std::string> names;
  } want{std::move(prefix), {}};
  h5_check(H5Literate(group, H5_INDEX_NAME, H5_ITER_NATIVE, nullptr,
                      [](hid_t, const char* name, const H5L_info_t*, void* out) -> herr_t {
                        auto& w = *static_cast<Want*>(out);
                        const std::string n(name);
                        if (n.starts_with(w.prefix) && !n.ends_with("_h")) w.names.push_back(n);
                        return 0;
                      },
                      &want),
           "list datasets");
  return want.names;
}

// The array file opened read-only as the store opens it, with its group of
// arrays; closed with the value.
struct PlainFile {
  hid_t fapl = -1, file = -1, group = -1;
  explicit PlainFile(const fs::path& path) {
    fapl = h5_check_id(H5Pcreate(H5P_FILE_ACCESS), "create fapl");
    // The chunk cache the store's own opens set.
    h5_check(H5Pset_cache(fapl, 0, 8209, size_t{64} << 20, 0.75), "set cache");
    file = h5_check_id(H5Fopen(path.c_str(), H5F_ACC_RDONLY, fapl), "open file");
    group = h5_check_id(H5Gopen2(file, "/time_series/single", H5P_DEFAULT), "open group");
  }
  ~PlainFile() {
    H5Gclose(group);
    H5Fclose(file);
    H5Pclose(fapl);
  }
};

// The plain static sweep: every packed dataset of the file opened once, then
// per instant one hyperslab read of that row of each into one buffer
// allocated once. Seconds per instant.
double plain_sweep(const fs::path& path, size_t instants, double& checksum, size_t& datasets) {
  PlainFile f(path);
  struct Packed {
    hid_t ds, file_space, mem_space;
    hsize_t columns;
    size_t at;
  };
  std::vector<Packed> packed;
  size_t total = 0;
  for (const std::string& name : dataset_names(f.group, "sts_")) {
    Packed p{};
    p.ds = h5_check_id(H5Dopen2(f.group, name.c_str(), H5P_DEFAULT), "open dataset");
    p.file_space = h5_check_id(H5Dget_space(p.ds), "get space");
    hsize_t dims[2] = {0, 0};
    if (H5Sget_simple_extent_ndims(p.file_space) != 2) fatal("expected a 2-d packed dataset");
    H5Sget_simple_extent_dims(p.file_space, dims, nullptr);
    p.columns = dims[1];
    hsize_t mem_dims[2] = {1, p.columns};
    p.mem_space = h5_check_id(H5Screate_simple(2, mem_dims, nullptr), "memory space");
    p.at = total;
    total += p.columns;
    packed.push_back(p);
  }
  std::vector<double> row(total);
  datasets = packed.size();
  const auto t0 = Clock::now();
  for (hsize_t i = 0; i < instants; ++i) {
    for (Packed& p : packed) {
      const hsize_t start[2] = {i, 0};
      const hsize_t count[2] = {1, p.columns};
      h5_check(H5Sselect_hyperslab(p.file_space, H5S_SELECT_SET, start, nullptr, count, nullptr),
               "select row");
      h5_check(H5Dread(p.ds, H5T_NATIVE_DOUBLE, p.mem_space, p.file_space, H5P_DEFAULT,
                       row.data() + p.at),
               "read row");
    }
    checksum += row[0];
  }
  const double per_instant = seconds_since(t0) / double(instants);
  for (Packed& p : packed) {
    H5Sclose(p.mem_space);
    H5Sclose(p.file_space);
    H5Dclose(p.ds);
  }
  return per_instant;
}

// The first value of each group: the sweeps' consumer is kept to a few
// loads, the same on both sides, so the sides differ only in their reads.
double first_values(const StaticReader& reader) {
  double sum = 0;
  for (const StaticGroup& g : reader.groups) {
    double v = 0;
    if (g.values.size() >= sizeof v) std::memcpy(&v, g.values.data(), sizeof v);
    sum += v;
  }
  return sum;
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
    checksum += first_values(reader);
  }
  return seconds_since(t0) / double(instants.size());
}

// The plain forecast sweep: every forecast dataset opened once; at each
// issue time, a forecast whose dataset is not read yet is read whole, and
// window k of each copied into one buffer. Seconds per issue time.
double plain_forecast_sweep(const fs::path& path, double& checksum, size_t& datasets) {
  PlainFile f(path);
  std::vector<hid_t> open;
  for (const std::string& name : dataset_names(f.group, "arr_"))
    open.push_back(h5_check_id(H5Dopen2(f.group, name.c_str(), H5P_DEFAULT), "open dataset"));
  datasets = open.size();
  std::vector<std::vector<double>> whole(open.size());
  std::vector<double> windows(open.size() * kHorizon);
  const auto t0 = Clock::now();
  for (size_t k = 0; k < kWindows; ++k) {
    for (size_t d = 0; d < open.size(); ++d) {
      if (whole[d].empty()) {
        whole[d].resize(kHorizon * kWindows);
        h5_check(H5Dread(open[d], H5T_NATIVE_DOUBLE, H5S_ALL, H5S_ALL, H5P_DEFAULT,
                         whole[d].data()),
                 "read forecast");
      }
      for (size_t s = 0; s < kHorizon; ++s) windows[d * kHorizon + s] = whole[d][s * kWindows + k];
    }
    for (size_t d = 0; d < open.size(); ++d) checksum += windows[d * kHorizon];
  }
  const double per_issue = seconds_since(t0) / double(kWindows);
  for (hid_t ds : open) H5Dclose(ds);
  return per_issue;
}

// The forecast reader sweep: build once, then one forecast_read per issue
// time. Seconds per issue time.
double forecast_reader_sweep(const fs::path& path, double& checksum, size_t& slots) {
  Store store = must(Store::open_with_catalog(path, true, CatalogMode::Attached));
  ForecastReader reader = must(build_forecast_reader(
      store, ListFilter{.time_series_type = TimeSeriesType::Deterministic, .resolution = kHour}));
  slots = reader.slots.size();
  std::vector<Instant> issues;
  for (uint64_t k = 0; k < reader.timeline.count; ++k) issues.push_back(must(reader.issue_time(k)));
  const auto t0 = Clock::now();
  for (const Instant& t : issues) {
    must(forecast_read(store, reader, t));
    for (const WindowSlot& slot : reader.slots) {
      double v = 0;
      if (slot.values.size() >= sizeof v) std::memcpy(&v, slot.values.data(), sizeof v);
      checksum += v;
    }
  }
  return seconds_since(t0) / double(issues.size());
}

// `rounds` rounds of the two sides, the one that goes first alternating;
// the medians and their ratio.
template <class Plain, class Reader>
void interleave(const char* label, int rounds, Plain plain, Reader reader) {
  std::vector<double> plain_s, reader_s;
  double plain_sum = 0, reader_sum = 0;
  for (int round = 0; round < rounds; ++round) {
    if (round % 2 == 0) {
      reader_s.push_back(reader(reader_sum));
      plain_s.push_back(plain(plain_sum));
    } else {
      plain_s.push_back(plain(plain_sum));
      reader_s.push_back(reader(reader_sum));
    }
  }
  if (std::abs(plain_sum - reader_sum) > 1e-9 * std::abs(plain_sum))
    fmt::print("  (checksums differ: plain {} reader {})\n", plain_sum, reader_sum);
  const double p = median(plain_s), r = median(reader_s);
  fmt::print("  {:<34} plain HDF5 {:8.1f} us  reader {:8.1f} us  ratio {:5.2f}  [goal 1.2]\n",
             label, p * 1e6, r * 1e6, r / p);
}

void compare_static(const char* label, const fs::path& path, size_t instants, int rounds) {
  double build_s = 0;
  size_t datasets = 0, columns = 0;
  interleave(
      label, rounds,
      [&](double& sum) { return plain_sweep(path, instants, sum, datasets); },
      [&](double& sum) { return reader_sweep(path, instants, sum, build_s, columns); });
  fmt::print("  ({} instants, {} columns in {} datasets, file {:.1f} MB, build {:.1f} ms)\n",
             instants, columns, datasets, double(fs::file_size(path)) / 1e6, build_s * 1e3);
}

void compare_forecast(const char* label, const fs::path& path, int rounds) {
  size_t datasets = 0, slots = 0;
  interleave(
      label, rounds, [&](double& sum) { return plain_forecast_sweep(path, sum, datasets); },
      [&](double& sum) { return forecast_reader_sweep(path, sum, slots); });
  fmt::print("  ({} issue times, {} slots over {} datasets, file {:.1f} MB)\n", kWindows, slots,
             datasets, double(fs::file_size(path)) / 1e6);
}

void remove_store(const fs::path& path) {
  fs::remove(path);
  fs::remove(fs::path(path.string() + ".sqlite"));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::string_view(argv[1]) == "--sweep") {
    double best = 1e9, checksum = 0, build_s = 0;
    size_t columns = 0;
    for (int round = 0; round < 2; ++round)
      best = std::min(best, reader_sweep(argv[2], kSteps, checksum, build_s, columns));
    fmt::print("engine static_read {:.1f} us/instant over {} columns\n", best * 1e6, columns);
    return 0;
  }
  if (argc == 3 && std::string_view(argv[1]) == "--forecast-sweep") {
    double best = 1e9, checksum = 0;
    size_t slots = 0;
    for (int round = 0; round < 2; ++round)
      best = std::min(best, forecast_reader_sweep(argv[2], checksum, slots));
    fmt::print("engine forecast_read {:.1f} us/issue over {} slots\n", best * 1e6, slots);
    return 0;
  }
  if (argc == 3 && std::string_view(argv[1]) == "--make-stores") {
    // The stores the comparison sweeps, kept in DIR for profiling:
    // {none,deflate}-{static,forecast}.h5 with their catalogs.
    const fs::path out(argv[2]);
    populate(out / "none-static.h5", CompressionPolicy::none(), 10'000, 10'000, request);
    populate(out / "deflate-static.h5", CompressionPolicy::deflate(3, true), 10'000, 10'000,
             request);
    populate(out / "none-forecast.h5", CompressionPolicy::none(), 1'000, 1'000, forecast_request);
    populate(out / "deflate-forecast.h5", CompressionPolicy::deflate(3, true), 1'000, 1'000,
             forecast_request);
    return 0;
  }
  const fs::path root = argc > 1 ? fs::path(argv[1]) : fs::temp_directory_path();
  const size_t series = argc > 2 ? std::stoul(argv[2]) : 10'000;
  if (series == 0) fatal("at least one series is needed");
  const size_t forecasts = argc > 3 ? std::stoul(argv[3]) : 1'000;
  const size_t instants = std::min(kSteps, argc > 4 ? std::stoul(argv[4]) : 3'000);
  const int rounds = argc > 5 ? std::stoi(argv[5]) : 5;
  const size_t singles = argc > 6 ? std::stoul(argv[6]) : 0;
  const size_t single_instants = argc > 7 ? std::stoul(argv[7]) : kSteps;
  const fs::path dir = root / fmt::format("kestrava_bench_static_reader_{}", ::getpid());
  fs::create_directories(dir);
  fmt::print("medians of {} interleaved rounds, time per instant\n", rounds);

  const std::pair<const char*, CompressionPolicy> policies[] = {
      {"uncompressed", CompressionPolicy::none()},
      {"deflate 3 + shuffle", CompressionPolicy::deflate(3, true)}};
  for (const auto& [name, policy] : policies) {
    fmt::print("{}:\n", name);
    const fs::path packed = dir / "packed.h5";
    auto t0 = Clock::now();
    populate(packed, policy, series, series, request);
    fmt::print("  ({} series added in bulk in {:.1f} s)\n", series, seconds_since(t0));
    compare_static("static_read + every group's values", packed, instants, rounds);
    remove_store(packed);

    if (forecasts > 0) {
      const fs::path fc = dir / "forecasts.h5";
      t0 = Clock::now();
      populate(fc, policy, forecasts, forecasts, forecast_request);
      fmt::print("  ({} forecasts added in bulk in {:.1f} s)\n", forecasts, seconds_since(t0));
      compare_forecast("forecast_read", fc, rounds);
      remove_store(fc);
    }
  }

  if (singles > 0) {
    const fs::path single = dir / "single.h5";
    const CompressionPolicy deflate = CompressionPolicy::deflate(3, true);
    auto t0 = Clock::now();
    populate(single, deflate, singles, 1, request);
    fmt::print("single-add store (deflate): {} series, one per add call, written in {:.1f} s\n",
               singles, seconds_since(t0));
    compare_static("single adds", single, single_instants, rounds);
    t0 = Clock::now();
    {
      Store store = must(Store::open_with_catalog(single, false, CatalogMode::Attached));
      must(Maintenance(store).compact());
    }
    fmt::print("single-add store compacted in {:.1f} s\n", seconds_since(t0));
    compare_static("compacted", single, single_instants, rounds);
  }
  fs::remove_all(dir);
  return 0;
}
