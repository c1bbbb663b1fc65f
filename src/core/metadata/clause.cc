/*
 * Builds placeholder lists and binds the matching values by position, so text and values must be
 * appended together and in the same order.
 */
#include "metadata/clause.h"

namespace kestrava::metadata {

Status bind_values(sqlite::Statement& stmt, std::span<const SqlValue> values, int first_index) {
  int index = first_index;
  for (const SqlValue& value : values) {
    KESTRAVA_TRY_VOID(std::visit(
        [&](const auto& v) -> Status {
          // A hash is bound through a Blob over its raw bytes; the other alternatives go to bind
          // as they are.
          if constexpr (std::is_same_v<std::decay_t<decltype(v)>, ContentHash>)
            return stmt.bind(index, sqlite::Blob{v.bytes});
          else
            return stmt.bind(index, v);
        },
        value));
    ++index;
  }
  return {};
}

std::string placeholders(size_t n, std::string_view separator) {
  std::string out;
  // Slightly generous: three placeholders with ", " reserve 9 characters and use 7.
  out.reserve(n * (1 + separator.size()));
  for (size_t i = 0; i < n; ++i) {
    if (i != 0) out += separator;
    out += '?';
  }
  return out;
}

void push_in_list(Clause& clause, std::string_view column, std::span<const std::string> texts) {
  if (texts.empty()) {
    clause.text += " AND 0";
    return;
  }
  clause.text += fmt::format(" AND {} IN ({})", column, placeholders(texts.size(), ", "));
  clause.values.insert(clause.values.end(), texts.begin(), texts.end());
}

}  // namespace kestrava::metadata
