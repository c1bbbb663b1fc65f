/*
 * Turns the wall clock, the process id and a process-wide counter into hashed hex stamps, and
 * compares the stamps read from two files. Short tags are cut from a stamp minted the same way, so
 * they advance the same counter.
 */
#include "store/generation.h"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>

#include "types/hash.h"

namespace kestrava::store {
namespace {

std::atomic<uint64_t> g_counter{0};

// v is widened to 128 bits before any shift, so the 16-byte clock needs no case of its own; a pid
// of 258 with n = 4 gives the bytes 2, 1, 0, 0.
void put_le(uint8_t* out, unsigned __int128 v, size_t n) {
  for (size_t i = 0; i < n; ++i) out[i] = static_cast<uint8_t>(v >> (8 * i));
}

}  // namespace

std::string mint_generation() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since).count();
  const unsigned __int128 clock = nanos > 0 ? static_cast<unsigned __int128>(nanos) : 0;
  const uint32_t pid = static_cast<uint32_t>(::getpid());
  // Relaxed order is enough: the atomic add alone gives concurrent callers different counts, and
  // no other data is published through it.
  const uint64_t count = g_counter.fetch_add(1, std::memory_order_relaxed);

  uint8_t preimage[28];
  put_le(preimage, clock, 16);
  put_le(preimage + 16, pid, 4);
  put_le(preimage + 20, count, 8);
  hash::Sha256 sha;
  sha.update(preimage, sizeof preimage);
  return hash::hash_hex(sha.finish()).substr(0, 32);
}

std::string temp_tag() { return mint_generation().substr(0, 16); }

Status check_generation_pair(const std::optional<std::string>& h5,
                             const std::optional<std::string>& catalog) {
  if (h5 == catalog) return {};
  return fail(TimeSeriesError::mismatched_artifact(h5.value_or("none"), catalog.value_or("none")));
}

}  // namespace kestrava::store
