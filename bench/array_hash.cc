// Throughput of the array content hash over 10^7 f64 values, with no NaN and
// with 1% NaN, beside a plain SHA-256 of the same bytes: the NaN
// canonicalisation should cost little when there is nothing to canonicalise.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <random>
#include <vector>

#include <fmt/format.h>

#include "types/array.h"
#include "types/hash.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr size_t kCount = 10'000'000;
constexpr int kRounds = 7;

kestrava::TypedArray make_array(double nan_share, uint32_t seed) {
  std::mt19937_64 rng(seed);
  std::uniform_real_distribution<double> value(-1e6, 1e6);
  std::uniform_real_distribution<double> pick(0, 1);
  std::vector<double> v(kCount);
  for (double& x : v) x = pick(rng) < nan_share ? std::nan("7") : value(rng);
  std::vector<uint8_t> bytes(kCount * sizeof(double));
  std::memcpy(bytes.data(), v.data(), bytes.size());
  auto a = kestrava::TypedArray::make({kCount}, std::move(bytes), kestrava::Dtype::F64);
  if (!a) kestrava::fatal(a.error().text());
  return std::move(*a);
}

// The best of several rounds, in MB/s (10^6 bytes) of array bytes.
template <class F>
double best_mbps(size_t nbytes, F f) {
  double best = 0;
  for (int r = 0; r < kRounds; ++r) {
    const auto t0 = Clock::now();
    f();
    const std::chrono::duration<double> dt = Clock::now() - t0;
    best = std::max(best, static_cast<double>(nbytes) / dt.count() / 1e6);
  }
  return best;
}

}  // namespace

int main() {
  uint8_t sink = 0;
  fmt::print("{} f64 values ({} MB), best of {} rounds\n", kCount, kCount * 8 / 1'000'000,
             kRounds);
  for (double share : {0.0, 0.01}) {
    const auto array = make_array(share, 42);
    const size_t n = array.bytes().size();
    const double plain = best_mbps(n, [&] {
      kestrava::hash::Sha256 sha;
      sha.update(array.bytes());
      sink ^= sha.finish().bytes[0];
    });
    const double content = best_mbps(n, [&] { sink ^= kestrava::hash::array_hash(array).bytes[0]; });
    fmt::print("NaN {:>4.0f}%: array_hash {:8.1f} MB/s, plain SHA-256 {:8.1f} MB/s, ratio {:.3f}\n",
               share * 100, content, plain, content / plain);
  }
  return sink == 0xff ? 1 : 0;  // keeps the digests alive
}
