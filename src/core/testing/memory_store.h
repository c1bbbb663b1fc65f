// An in-memory Store for engine tests whose backend counts every call, and
// the test-only reach into a Store's write buffer that lets a test hold an
// array pending as an open transaction would.
#pragma once

#include <filesystem>
#include <memory>

#include "store/add_request.h"
#include "store/store.h"
#include "storage/memory.h"
#include "testing/faulty_backend.h"
#include "types/id.h"

namespace kestrava::testing {

// A memory backend behind the counting wrapper, owned as one backend.
class CountingMemoryBackend : public FaultyBackend {
 public:
  CountingMemoryBackend() : FaultyBackend(memory_) {}

 private:
  MemoryBackend memory_;
};

struct MemoryStore {
  // A fresh writable store with an in-memory catalog.
  MemoryStore();

  // Adds one series; fails the test (fatal) when the add is refused.
  TimeSeriesId add(AddRequest request);

  // The store's own backend, for counting calls and arming faults.
  CountingMemoryBackend* backend = nullptr;
  Store store;
};

// A store around the catalog file at `path`, opened read-only when asked,
// and an empty memory backend; a failure to open is fatal to the test.
Store store_around_catalog(const std::filesystem::path& path, bool read_only);

// Inserts a DeterministicSingleTimeSeries row named `name` that views the
// array of row `base` with the given window parameters, as forecast
// derivation would; its id. A refused insert is fatal to the test.
TimeSeriesId add_view(Store& store, TimeSeriesId base, std::string name, Period horizon,
                      Period interval, uint64_t count);

struct StoreInternals {
  // Inserts the row of `request` and leaves its array pending in the write
  // buffer, not in the backend, as an add inside a transaction does.
  static TimeSeriesId add_pending(Store& store, const AddRequest& request);
};

}  // namespace kestrava::testing
