// Association rows for catalog tests, written with plain SQL so that listing
// and report tests depend on nothing but the schema: a row description with
// defaults, its feature set, and a backend holding time axes that counts
// every fetch.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "metadata/metadata_store.h"
#include "metadata/sqlite/connection.h"
#include "storage/memory.h"
#include "testing/faulty_backend.h"
#include "timestamps.h"
#include "types/hash.h"
#include "types/metadata.h"

namespace kestrava::testing {

// A fresh in-memory catalog; a failure to open it is fatal to the test.
MetadataStore memory_catalog();

// One row of time_series_associations; unset optional columns stay NULL.
struct RowSpec {
  int64_t owner_id = 1;
  std::string owner_type = "Generator";
  int64_t owner_category = 0;
  int64_t type = 0;
  std::string name = "load";
  std::optional<std::string> initial_timestamp{};
  std::optional<std::string> resolution{};
  std::optional<int64_t> length{};
  std::optional<std::string> horizon{};
  std::optional<std::string> interval{};
  std::optional<std::string> time_reference{};
  std::optional<std::string> component_field{};
  std::optional<ContentHash> timestamps_hash{};
  std::string element_type = "f64";
  ContentHash data_hash{};
  Features features{};
  // false leaves the feature set's rows out, as a catalog whose sets were
  // lost would.
  bool write_feature_rows = true;
};

// Inserts the row (and, once, its feature set); returns the new id.
int64_t insert_row(sqlite::Connection& conn, const RowSpec& row);

// A hash whose bytes are all `byte`.
ContentHash hash_of(uint8_t byte);

// Time axes in a memory backend, reached through a wrapper that counts the
// fetches and can fail them.
struct TimeAxes {
  // Stores `axis` under `hash` (not its own hash: tests pick short ones).
  void put(const ContentHash& hash, const std::vector<Instant>& axis);
  size_t fetches() const { return backend.calls(BackendOp::GetTimestamps); }

  MemoryBackend memory;
  FaultyBackend backend{memory};
};

}  // namespace kestrava::testing
