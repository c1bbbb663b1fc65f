// The packed block path of the HDF5 backend on a year of hourly values for
// 1,000 series (1,000 arrays of 8,760 f64, 70 MB):
// - writing them as one packed block, with deflate 3 + shuffle and with no
//   compression, beside a plain HDF5 write of the same matrix with the same
//   chunks and filters, so the backend's own cost shows;
// - reading them back with read_arrays and with one get_array per series;
// - a reader's sweep: read_index_into over every one of the 8,760 instants.
// Figures are MB/s of array bytes (10^6 bytes), the best of a few rounds.
#include <hdf5.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <random>
#include <vector>

#include <fmt/format.h>

#include "storage/hdf5/backend.h"
#include "storage/hdf5/format.h"
#include "storage/hdf5/handle.h"
#include "types/hash.h"

namespace {

using namespace kestrava;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

constexpr size_t kSeries = 1000;
constexpr size_t kSteps = 8760;
constexpr size_t kBytes = kSeries * kSteps * sizeof(double);
constexpr int kRounds = 3;

double seconds_since(Clock::time_point t0) {
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

double mbps(double seconds) { return static_cast<double>(kBytes) / 1e6 / seconds; }

[[noreturn]] void die(const std::string& what) {
  fmt::print(stderr, "{}\n", what);
  std::exit(1);
}

// Load-like series: a daily and a yearly cycle with noise, which compress
// the way real data does (neither random bytes nor constants).
std::vector<TypedArray> make_arrays() {
  std::mt19937_64 rng(7);
  std::normal_distribution<double> noise(0, 0.05);
  std::vector<TypedArray> arrays;
  arrays.reserve(kSeries);
  for (size_t s = 0; s < kSeries; ++s) {
    std::vector<double> v(kSteps);
    const double scale = 50 + static_cast<double>(s % 97);
    for (size_t t = 0; t < kSteps; ++t) {
      const double day = std::sin(2 * M_PI * static_cast<double>(t % 24) / 24);
      const double year = std::cos(2 * M_PI * static_cast<double>(t) / kSteps);
      v[t] = scale * (1 + 0.3 * day + 0.2 * year + noise(rng));
    }
    std::vector<uint8_t> bytes(kSteps * sizeof(double));
    std::memcpy(bytes.data(), v.data(), bytes.size());
    auto a = TypedArray::make({kSteps}, std::move(bytes), Dtype::F64);
    if (!a) die(a.error().text());
    arrays.push_back(std::move(*a));
  }
  return arrays;
}

// The same matrix as the packed dataset holds it: timestamp-major.
std::vector<double> timestamp_major(const std::vector<TypedArray>& arrays) {
  std::vector<double> m(kSteps * kSeries);
  for (size_t s = 0; s < kSeries; ++s) {
    const auto* v = reinterpret_cast<const double*>(arrays[s].bytes().data());
    for (size_t t = 0; t < kSteps; ++t) m[t * kSeries + s] = v[t];
  }
  return m;
}

// A plain HDF5 write of the matrix: one dataset with the packed dataset's
// chunk shape and the given filters, one H5Dwrite, flush and close.
double plain_write(const fs::path& path, const std::vector<double>& matrix,
                   const CompressionPolicy& policy) {
  hdf5::Guard guard;
  const auto t0 = Clock::now();
  hid_t file = H5Fcreate(path.c_str(), H5F_ACC_EXCL, H5P_DEFAULT, H5P_DEFAULT);
  if (file < 0) die("plain: create file");
  const hsize_t dims[2] = {kSteps, kSeries};
  const hsize_t chunk[2] = {hdf5::format::packed_chunk_rows(kSeries, sizeof(double), kSteps),
                            kSeries};
  hid_t space = H5Screate_simple(2, dims, dims);
  hid_t dcpl = H5Pcreate(H5P_DATASET_CREATE);
  H5Pset_chunk(dcpl, 2, chunk);
  if (!policy.is_none()) {
    if (policy.shuffle()) H5Pset_shuffle(dcpl);
    H5Pset_deflate(dcpl, policy.level());
  }
  hid_t ds = H5Dcreate2(file, "m", H5T_IEEE_F64LE, space, H5P_DEFAULT, dcpl, H5P_DEFAULT);
  if (ds < 0) die("plain: create dataset");
  if (H5Dwrite(ds, H5T_IEEE_F64LE, H5S_ALL, H5S_ALL, H5P_DEFAULT, matrix.data()) < 0)
    die("plain: write");
  H5Dclose(ds);
  H5Pclose(dcpl);
  H5Sclose(space);
  H5Fflush(file, H5F_SCOPE_LOCAL);
  H5Fclose(file);
  return seconds_since(t0);
}

// The backend's block write of the same arrays, flushed and closed.
double block_write(const fs::path& path, const std::vector<ContentHash>& hashes,
                   const std::vector<const TypedArray*>& arrays, const CompressionPolicy& policy) {
  const auto t0 = Clock::now();
  auto b = Hdf5Backend::create(path.string(), policy);
  if (!b) die(b.error().to_string());
  auto written = (*b)->put_packed_block(hashes, arrays,
                                        PackGroup::regular(Period::fixed_millis(3'600'000)));
  if (!written) die(written.error().to_string());
  if (auto f = (*b)->flush(); !f) die(f.error().to_string());
  b->reset();
  return seconds_since(t0);
}

template <class F>
double best_of(F f) {
  double best = 1e300;
  for (int r = 0; r < kRounds; ++r) best = std::min(best, f(r));
  return best;
}

}  // namespace

int main() {
  const fs::path dir = fs::temp_directory_path() / fmt::format("kestrava-bench-{}", getpid());
  fs::create_directories(dir);
  const std::vector<TypedArray> arrays = make_arrays();
  std::vector<ContentHash> hashes;
  std::vector<const TypedArray*> borrowed;
  for (const TypedArray& a : arrays) {
    hashes.push_back(hash::array_hash(a));
    borrowed.push_back(&a);
  }
  const std::vector<double> matrix = timestamp_major(arrays);

  fmt::print("{} arrays of {} f64 ({:.1f} MB), best of {} rounds\n", kSeries, kSteps,
             static_cast<double>(kBytes) / 1e6, kRounds);
  const struct {
    const char* name;
    CompressionPolicy policy;
  } policies[] = {{"deflate 3 + shuffle", CompressionPolicy::deflate(3, true)},
                  {"no compression", CompressionPolicy::none()}};
  for (const auto& p : policies) {
    int file_no = 0;
    auto fresh = [&](const char* kind) {
      const fs::path path = dir / fmt::format("{}-{}.h5", kind, file_no++);
      fs::remove(path);
      return path;
    };
    const double plain = best_of([&](int) { return plain_write(fresh("plain"), matrix, p.policy); });
    fs::path kept;
    const double block = best_of([&](int) {
      kept = fresh("block");
      return block_write(kept, hashes, borrowed, p.policy);
    });
    fmt::print("\n[{}] file {:.1f} MB\n", p.name, static_cast<double>(fs::file_size(kept)) / 1e6);
    fmt::print("  write  plain HDF5           {:8.1f} MB/s\n", mbps(plain));
    fmt::print("  write  put_packed_block     {:8.1f} MB/s  ({:.2f}x the plain time)\n",
               mbps(block), block / plain);

    auto opened = Hdf5Backend::open(kept.string(), true);
    if (!opened) die(opened.error().to_string());
    const Hdf5Backend& b = **opened;
    const std::vector<Dtype> dtypes(kSeries, Dtype::F64);
    const double bulk = best_of([&](int) {
      const auto t0 = Clock::now();
      auto r = b.read_arrays(hashes, dtypes);
      if (!r || r->size() != kSeries || (*r)[17] != arrays[17]) die("read_arrays");
      return seconds_since(t0);
    });
    fmt::print("  read   read_arrays          {:8.1f} MB/s\n", mbps(bulk));
    const auto t0 = Clock::now();
    for (size_t s = 0; s < kSeries; ++s) {
      auto r = b.get_array(hashes[s], Dtype::F64);
      if (!r || *r != arrays[s]) die("get_array");
    }
    const double single = seconds_since(t0);
    fmt::print("  read   get_array one by one {:8.1f} MB/s  ({:.1f} ms per array)\n",
               mbps(single), single * 1e3 / kSeries);
    ByteBuffer out;
    const double sweep = best_of([&](int) {
      const auto t1 = Clock::now();
      for (size_t t = 0; t < kSteps; ++t) {
        if (auto r = b.read_index_into(hashes, Dtype::F64, t, out); !r) die(r.error().to_string());
      }
      return seconds_since(t1);
    });
    fmt::print("  sweep  read_index_into x{}  {:8.1f} MB/s  ({:.1f} us per instant)\n", kSteps,
               mbps(sweep), sweep * 1e6 / kSteps);
  }
  fs::remove_all(dir);
  return 0;
}
