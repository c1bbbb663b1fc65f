/*
 * Steps a statement to its end and collects rows of a fixed shape. One shared loop checks the
 * width, steps and appends; each public reader gives it a column count and a lambda that converts
 * the current row, and the first error ends the loop.
 */
#include "metadata/row_readers.h"

namespace kestrava::metadata {
namespace {

// Steps `stmt` to the end, appending read(stmt) for each row.
template <class T, class Read>
Result<std::vector<T>> read_all(sqlite::Statement& stmt, int columns, Read read) {
  // Checked before the first step, so a statement of the wrong shape fails even when it would
  // yield no rows.
  KESTRAVA_TRY_VOID(check_column_count(stmt, columns));
  std::vector<T> out;
  while (true) {
    KESTRAVA_TRY(const bool row, stmt.step());
    // A statement without rows gives an empty vector, not an error.
    if (!row) return out;
    KESTRAVA_TRY(T value, read(stmt));
    out.push_back(std::move(value));
  }
}

}  // namespace

// The match is exact, so surplus columns are refused too: two columns given to read_ids fail.
Status check_column_count(const sqlite::Statement& stmt, int columns) {
  if (stmt.column_count() == columns) return {};
  return fail(TimeSeriesError::sqlite(fmt::format(
      "the statement yields {} columns where {} are read", stmt.column_count(), columns)));
}

Result<std::vector<int64_t>> read_ids(sqlite::Statement& stmt) {
  return read_all<int64_t>(stmt, 1, [](sqlite::Statement& s) { return s.get_i64(0); });
}

Result<std::vector<std::pair<std::string, int64_t>>> read_text_counts(sqlite::Statement& stmt) {
  using Row = std::pair<std::string, int64_t>;
  return read_all<Row>(stmt, 2, [](sqlite::Statement& s) -> Result<Row> {
    KESTRAVA_TRY(std::string text, s.get_text(0));
    KESTRAVA_TRY(const int64_t count, s.get_i64(1));
    return Row{std::move(text), count};
  });
}

Result<std::vector<TextPairCount>> read_text_pair_counts(sqlite::Statement& stmt) {
  return read_all<TextPairCount>(stmt, 3, [](sqlite::Statement& s) -> Result<TextPairCount> {
    KESTRAVA_TRY(std::string first, s.get_text(0));
    KESTRAVA_TRY(std::string second, s.get_text(1));
    KESTRAVA_TRY(const int64_t count, s.get_i64(2));
    return TextPairCount{std::move(first), std::move(second), count};
  });
}

}  // namespace kestrava::metadata
