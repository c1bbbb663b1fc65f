/*
 * Builds the stores that engine tests run against and inserts rows straight into their catalogs.
 * must() turns a refused Result into an exception, so the helpers can chain calls that may fail.
 */
#include "testing/memory_store.h"

#include <stdexcept>
#include <unordered_set>

#include "store/request_parts.h"

namespace kestrava::testing {

namespace {

template <class T>
T must(Result<T> r) {
  if (!r) throw std::runtime_error(r.error().to_string());
  return std::move(*r);
}

Store make_store(CountingMemoryBackend*& raw) {
  auto backend = std::make_unique<CountingMemoryBackend>();
  raw = backend.get();
  return Store::from_parts(std::move(backend), must(MetadataStore::open_in_memory()), false,
                           std::nullopt, true, std::nullopt);
}

}  // namespace

// The members are initialized in declaration order: `backend` is nulled first and then set by
// make_store() while `store` is built. With `store` declared first, the null would overwrite the
// pointer.
MemoryStore::MemoryStore() : store(make_store(backend)) {}

TimeSeriesId MemoryStore::add(AddRequest request) { return must(store.add(std::move(request))); }

Store store_around_catalog(const std::filesystem::path& path, bool read_only) {
  return Store::from_parts(std::make_unique<MemoryBackend>(),
                           must(MetadataStore::open_path(path, read_only)), read_only,
                           std::nullopt, false, std::nullopt);
}

TimeSeriesId add_view(Store& store, TimeSeriesId base, std::string name, Period horizon,
                      Period interval, uint64_t count) {
  TimeSeriesMetadata row = must(store.get_metadata_by_id(base)).value();
  // The rest of the row is a copy of the base's; the id is cleared so that the base's own is not
  // inserted again.
  row.id.reset();
  row.time_series_type = TimeSeriesType::DeterministicSingleTimeSeries;
  row.name = std::move(name);
  row.horizon = horizon;
  row.interval = interval;
  row.count = count;
  std::unordered_set<ContentHash> sets;
  return must(store.catalog().insert_row(row, sets));
}

TimeSeriesId StoreInternals::add_pending(Store& store, const AddRequest& request) {
  RequestParts parts = must(build_request_parts(request));
  std::unordered_set<ContentHash> feature_sets;
  const TimeSeriesId id = must(store.catalog().insert_row(parts.metadata, feature_sets));
  // Timestamps go to the backend at once; the array alone waits in the write buffer.
  if (parts.metadata.timestamps)
    must(store.backend().put_timestamps(*parts.metadata.timestamps_hash,
                                        *parts.metadata.timestamps));
  store.write_buffer_.append(parts.hash, request.time_series.data(), parts.group);
  return id;
}

}  // namespace kestrava::testing
