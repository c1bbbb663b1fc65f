// Clause: a rendered WHERE text with the values bound to its anonymous "?"
// placeholders, in text order. Catalog filters render into one, so caller
// values only ever reach SQL as bound parameters.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "error.h"
#include "metadata/sqlite/statement.h"
#include "types/hash.h"

namespace kestrava::metadata {

// One bound value: an integer, an unsigned integer (bound as a signed one;
// above the signed range it fails to bind rather than wrap), a double, a
// text, or a 32-byte hash bound as a BLOB.
using SqlValue = std::variant<int64_t, uint64_t, double, std::string, ContentHash>;

struct Clause {
  std::string text;
  std::vector<SqlValue> values;
};

// Binds `values` to the parameters first_index, first_index + 1, ... in order.
Status bind_values(sqlite::Statement& stmt, std::span<const SqlValue> values,
                   int first_index = 1);

// `n` "?" placeholders joined by `separator`.
std::string placeholders(size_t n, std::string_view separator);

// Appends " AND <column> IN (?, ?, ...)" binding each text in order, or
// " AND 0" for an empty list, which matches no row.
void push_in_list(Clause& clause, std::string_view column, std::span<const std::string> texts);

}  // namespace kestrava::metadata
