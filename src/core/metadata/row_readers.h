// Readers that step a bound statement to the end and collect its rows of one
// fixed shape: ids, (text, count) pairs, (text, text, count) triples. They
// serve the catalog's own reports and the store engine's statements alike.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "error.h"
#include "metadata/sqlite/statement.h"

namespace kestrava::metadata {

// A (text, text, count) row.
struct TextPairCount {
  std::string first;
  std::string second;
  int64_t count = 0;
  friend bool operator==(const TextPairCount&, const TextPairCount&) = default;
};

// Column 0 of every row as a signed 64-bit integer.
Result<std::vector<int64_t>> read_ids(sqlite::Statement& stmt);
// (text, signed 64-bit count) of every row.
Result<std::vector<std::pair<std::string, int64_t>>> read_text_counts(sqlite::Statement& stmt);
// (text, text, signed 64-bit count) of every row.
Result<std::vector<TextPairCount>> read_text_pair_counts(sqlite::Statement& stmt);

// Every reader first checks that the statement yields exactly `columns`
// columns; a statement of another shape is a Sqlite error, as is a value of
// the wrong storage class. The first failing row discards the rows read.
Status check_column_count(const sqlite::Statement& stmt, int columns);

}  // namespace kestrava::metadata
