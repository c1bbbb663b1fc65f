// What the catalog's row-changing operations answer with: a row as read just
// before its deletion, the rows a clear took, the hash columns the clean-up
// question asks about, and the row that stops an owner move.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "types/hash.h"

namespace kestrava::metadata {

// The two columns of time_series_associations that name array-file objects.
enum class HashColumn : uint8_t {
  Data,      // data_hash: the row's array
  TimeAxis,  // timestamps_hash: the row's explicit time axis
};

// A row as read just before its deletion, its values as stored (unchecked),
// for the checks the removal makes after it.
struct RemovalRow {
  std::vector<uint8_t> data_hash;
  int64_t type_code = 0;
  int64_t owner_id = 0;
  int64_t owner_category = 0;
  std::string name;
  std::optional<std::string> resolution;
  std::vector<uint8_t> features_hash;
};

// What a clear deleted: the number of rows and the array hashes they held
// (one per row, in SQLite's order; a stored value that is not 32 bytes is
// left out).
struct ClearedRows {
  uint64_t removed = 0;
  std::vector<ContentHash> data_hashes;
};

// A row of the moving owner whose series family at the new owner already
// holds the other type of the Deterministic / DeterministicSingleTimeSeries
// pair; the type codes as stored.
struct OwnerMoveClash {
  std::string name;
  int64_t moving_type_code = 0;
  int64_t existing_type_code = 0;
};

}  // namespace kestrava::metadata
