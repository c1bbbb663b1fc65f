/*
 * Feeds hand-made stored values to the readers in rows.h and checks the engine values or error
 * texts they return. Association cases insert one valid row through the catalog, then select it
 * with chosen columns swapped for SQL expressions, so a bad value keeps its column's read
 * position. Feature cases use the same connection but select pure literals. Setup failures throw,
 * while the readers' own results come back to the test as a Result.
 */
#include "metadata/rows.h"

#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "metadata/metadata_store.h"
#include "testing/open_catalog.h"
#include "testing/temp_dir.h"
#include "testing/time_printers.h"

namespace kestrava {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using K = TimeSeriesError::Kind;

// The listing's column names, one per read position.
std::vector<std::string> meta_columns() {
  // Cuts the list at each ", ". For a remaining "application_data, id" the comma is at 16, so the
  // name is the first 16 characters and the rest starts at 18. For the final "id" find gives npos,
  // substr takes everything that is left, and the emptied rest ends the loop.
  std::vector<std::string> names;
  std::string_view rest = metadata::kMetaRowColumns;
  while (!rest.empty()) {
    const size_t comma = rest.find(", ");
    names.emplace_back(rest.substr(0, comma));
    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 2);
  }
  return names;
}

// Reads one stored, valid row through a SELECT whose columns may be replaced
// by SQL expressions, so that a value no CHECK would let into the table can
// still be put in front of the row reader.
class RowReader : public ::testing::Test {
 protected:
  // GoogleTest builds a new fixture for each test, so each test has its own directory, database
  // file and single row. The row is a forecast with resolution, horizon, interval, count and
  // percentiles set, so a test that swaps one column leaves these others readable. Failures throw
  // because the ASSERT macros cannot be used in a constructor.
  RowReader() {
    catalog_.emplace(testing::open_catalog(dir_.file("store.h5.sqlite")));
    TimeSeriesMetadata m;
    m.owner_type = "Bus";
    m.name = "load";
    m.resolution = Period::fixed_millis(3'600'000);
    m.horizon = Period::fixed_millis(7'200'000);
    m.interval = Period::fixed_millis(3'600'000);
    m.length = 2;
    m.count = 4;
    m.time_series_type = TimeSeriesType::Probabilistic;
    m.percentiles = {0.5};
    std::unordered_set<ContentHash> written;
    if (!catalog_->insert_row(m, written)) throw std::runtime_error("insert failed");
  }

  // Each swap is a column name and the SQL text to select in its place. Overwriting the list entry
  // keeps the order, so parse_meta_row meets the expression at the position of the column it
  // replaces. An unknown name throws; otherwise the unchanged valid row would be read and the test
  // would examine the wrong thing.
  Result<metadata::MetaRow> read(const std::vector<std::pair<std::string, std::string>>& swaps) {
    std::vector<std::string> columns = meta_columns();
    for (const auto& [column, expression] : swaps) {
      auto it = std::find(columns.begin(), columns.end(), column);
      if (it == columns.end()) throw std::runtime_error("no column " + column);
      *it = expression;
    }
    // No WHERE or ORDER BY is needed, because the constructor stored exactly one row. The
    // expressions go in as SQL text rather than bound parameters, so they can be NULL, blobs or
    // function calls.
    auto stmt = catalog_->connection().prepare(fmt::format(
        "SELECT {} FROM time_series_associations", fmt::join(columns, ", ")));
    if (!stmt) throw std::runtime_error(stmt.error().to_string());
    if (!*stmt->step()) throw std::runtime_error("no row");
    return metadata::parse_meta_row(*stmt);
  }

  // The directory is declared first because the constructor body needs its path to open the
  // catalog. Members are destroyed in reverse order, so the catalog goes before the directory that
  // holds its file.
  testing::TempDir dir_;
  std::optional<MetadataStore> catalog_;
};

TEST_F(RowReader, MalformedStoredValuesNameTheirColumn) {
  struct Case {
    std::string column;
    std::string expression;
    // The start of the Sqlite error's text: the position and storage class.
    std::string where;
    std::string message;  // empty: only the start is fixed (a library's own words)
  };
  // A text of a million "[" and as many "]".
  const std::string deep_arrays =
      "replace(hex(zeroblob(1000000)), '00', '[') || replace(hex(zeroblob(1000000)), '00', ']')";
  // Positions count from 0 in kMetaRowColumns order, so moving a column there changes the numbers
  // here. The hash cases lie one byte either side of 32. Type 7 would pass the table's own guard,
  // which has no upper bound, but the reader refuses it. For the deep arrays, hex of a million
  // zero bytes is two million "0" digits, and replacing each "00" leaves a million brackets. The
  // long entry is 1000 zeros, quoted as its opening quote, 76 zeros and "...".
  const std::vector<Case> cases = {
      {"unit_system", "'Natural_Units'", "conversion of column 16 (text) failed: ",
       "invalid unit_system: \"Natural_Units\""},
      {"time_reference", "'Mars/Olympus Mons'", "conversion of column 17 (text) failed: ",
       "invalid time_reference: \"Mars/Olympus Mons\" (invalid parameter: "},
      {"owner_category", "2", "conversion of column 3 (integer) failed: ",
       "invalid owner_category code: 2"},
      {"time_series_type", "-1", "conversion of column 4 (integer) failed: ",
       "invalid time_series_type code: -1"},
      {"time_series_type", "7", "conversion of column 4 (integer) failed: ",
       "invalid time_series_type code: 7"},
      {"data_hash", "zeroblob(31)", "conversion of column 6 (blob) failed: ",
       "data_hash must be 32 bytes"},
      {"initial_timestamp", "'yesterday'", "conversion of column 7 (text) failed: ", ""},
      {"timestamps_hash", "zeroblob(33)", "conversion of column 13 (blob) failed: ",
       "timestamps_hash must be 32 bytes"},
      {"percentiles_json", "'[0.1,null]'", "conversion of column 19 (text) failed: ", ""},
      {"percentiles_json", "'{\"p\":0.5}'", "conversion of column 19 (text) failed: ", ""},
      {"percentiles_json", "'[0.1'", "conversion of column 19 (text) failed: ", ""},
      {"element_type", "'f65'", "conversion of column 20 (text) failed: ",
       "invalid element_type: f65"},
      {"element_shape", "'[-1]'", "conversion of column 21 (text) failed: ",
       "element_shape entries must be non-negative integers, found -1"},
      {"element_shape", "'[2.5]'", "conversion of column 21 (text) failed: ",
       "element_shape entries must be non-negative integers, found 2.5"},
      {"element_shape", "'{}'", "conversion of column 21 (text) failed: ",
       "element_shape must be a JSON array, found object"},
      {"element_shape", "'[2,'", "conversion of column 21 (text) failed: ", ""},
      // A million levels of nesting once overflowed the stack while the
      // message was written; a long entry is quoted cut short.
      {"element_shape", deep_arrays, "conversion of column 21 (text) failed: ",
       "JSON document nests arrays and objects deeper than 128 levels"},
      {"percentiles_json", deep_arrays, "conversion of column 19 (text) failed: ",
       "JSON document nests arrays and objects deeper than 128 levels"},
      {"element_shape", "'[\"' || hex(zeroblob(500)) || '\"]'",
       "conversion of column 21 (text) failed: ",
       "element_shape entries must be non-negative integers, found \"" + std::string(76, '0') +
           "..."},
      {"resolution", "'PT1X'", "conversion of column 8 (text) failed: ", "invalid parameter: "},
      {"horizon", "'1 hour'", "conversion of column 10 (text) failed: ", "invalid parameter: "},
      {"interval", "''", "conversion of column 11 (text) failed: ", "invalid parameter: "},
      {"features_hash", "zeroblob(0)", "conversion of column 0 (blob) failed: ",
       "features_hash must be 32 bytes"},
      {"length", "-1", "conversion of column 9 (integer) failed: ", "length must not be negative: -1"},
      {"count", "-5", "conversion of column 12 (integer) failed: ", "count must not be negative: -5"},
      // A storage class that does not fit is the read's own column-type error.
      {"owner_type", "NULL", "column 2 (owner_type) holds a null value where a text value", ""},
      {"owner_id", "'7'", "column 1 (owner_id) holds a text value where an integer value", ""},
      {"data_hash", "'ab'", "column 6 (data_hash) holds a text value where a blob value", ""},
      {"id", "1.5", "column 23 (id) holds a real value", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.column + " = " + c.expression);
    // One column is replaced and the other 23 stay valid, so the error must come from this one.
    // The alias keeps the column's name in the result, which the column-type messages quote;
    // without AS, SQLite would choose a name for the expression.
    auto row = read({{c.column, c.expression + " AS " + c.column}});
    // An accepted value ends the whole test here, since the lines below need an error to look at.
    ASSERT_FALSE(row);
    EXPECT_TRUE(row.error().is(K::Sqlite));
    EXPECT_THAT(row.error().text(), StartsWith(c.where + c.message));
  }
}

// When several values are bad, the one reported depends on the conversion order, not on the column
// order. Positions 3, 16 and 0 are all bad in the first read, and the error is about 16.
TEST_F(RowReader, ConversionsStopAtTheFirstFailureInTheirOrder) {
  // unit_system converts first, then time_reference, the codes, data_hash...
  auto row = read({{"owner_category", "9 AS owner_category"},
                   {"unit_system", "'si' AS unit_system"},
                   {"features_hash", "x'00' AS features_hash"}});
  ASSERT_FALSE(row);
  EXPECT_THAT(row.error().text(), HasSubstr("invalid unit_system: \"si\""));

  // With only positions 0 and 8 bad, 8 is reported, so the features hash is converted after the
  // resolution.
  row = read({{"features_hash", "x'00' AS features_hash"}, {"resolution", "'P' AS resolution"}});
  ASSERT_FALSE(row);
  EXPECT_THAT(row.error().text(), HasSubstr("column 8"));
}

// Forms that differ from what the renderers write but are still accepted. A NULL shape reads as a
// scalar, 01:00 at +01:00 is midnight UTC, JSON integers become doubles, and "+0530" is 5 * 60 +
// 30 = 330 minutes.
TEST_F(RowReader, LenientStoredForms) {
  auto row = read({{"element_shape", "NULL AS element_shape"},
                   {"initial_timestamp", "'2024-01-01T01:00:00+01:00' AS initial_timestamp"},
                   {"percentiles_json", "'[0, 1, 0.25]' AS percentiles_json"},
                   {"time_reference", "'+0530' AS time_reference"}});
  ASSERT_TRUE(row) << row.error().to_string();
  const TimeSeriesMetadata& m = row->metadata;
  EXPECT_TRUE(m.element_shape.empty());
  EXPECT_EQ(m.initial_timestamp, Instant::at(2024, 1, 1));
  EXPECT_EQ(m.percentiles, (std::vector<double>{0.0, 1.0, 0.25}));
  EXPECT_EQ(m.time_reference, TimeReference(TimeReference::FixedOffset{330}));
}

// The SELECT of feature rows written out literally, one row per case.
class FeatureRowReader : public RowReader {
 protected:
  // The caller supplies positions 1 to 6, from key to value_str. The leading one-byte blob only
  // fills the features_hash position, and the cases that succeed show that its length is not
  // checked.
  Result<std::pair<std::string, FeatureValue>> read_feature(std::string_view values) {
    auto stmt = catalog_->connection().prepare(fmt::format("SELECT x'00', {}", values));
    if (!stmt) throw std::runtime_error(stmt.error().to_string());
    if (!*stmt->step()) throw std::runtime_error("no row");
    return metadata::parse_feature_row(*stmt);
  }
};

TEST_F(FeatureRowReader, KindsSelectTheirColumn) {
  struct Case {
    std::string values;
    FeatureValue expected;
  };
  // The first case fills all four value columns, so only the kind can explain why -3 is chosen. No
  // table is involved, so the literal 3 stays an integer; the REAL affinity of value_float would
  // have turned it into 3.0 on storing. An empty text is a value, distinct from NULL.
  const std::vector<Case> cases = {
      {"'k', 'int', -3, 1.5, 1, 's'", FeatureValue::Int(-3)},
      {"'k', 'float', NULL, 2.5, NULL, NULL", FeatureValue::Float(2.5)},
      {"'k', 'float', NULL, 3, NULL, NULL", FeatureValue::Float(3.0)},
      {"'k', 'bool', NULL, NULL, 2, NULL", FeatureValue::Bool(true)},
      {"'k', 'bool', NULL, NULL, 0, NULL", FeatureValue::Bool(false)},
      {"'k', 'str', NULL, NULL, NULL, ''", FeatureValue::Str("")},
  };
  for (const Case& c : cases) {
    auto entry = read_feature(c.values);
    ASSERT_TRUE(entry) << c.values << ": " << entry.error().to_string();
    EXPECT_EQ(entry->first, "k");
    EXPECT_EQ(entry->second, c.expected) << c.values;
  }
}

TEST_F(FeatureRowReader, BadRowsAreSqliteErrors) {
  // Each known kind reads its own column, so the position in the error follows the kind: 3 for
  // int, 5 for bool, 6 for str. An unknown kind fails at position 2 before any value matters.
  // Messages starting with "column" are storage-class errors, while "conversion of column" means
  // the class fitted but the value did not.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"'k', 'list', NULL, NULL, NULL, NULL",
       "conversion of column 2 (text) failed: unknown feature kind: list"},
      {"'k', 'int', NULL, NULL, NULL, NULL", "column 3"},
      {"'k', 'str', NULL, NULL, NULL, 5", "column 6"},
      {"'k', 'bool', NULL, NULL, 'yes', NULL", "column 5"},
      {"NULL, 'int', 1, NULL, NULL, NULL", "column 1"},
  };
  for (const auto& [values, where] : cases) {
    auto entry = read_feature(values);
    ASSERT_FALSE(entry) << values;
    EXPECT_TRUE(entry.error().is(K::Sqlite)) << values;
    EXPECT_THAT(entry.error().text(), StartsWith(where)) << values;
  }
}

TEST(ParseOptRfc3339, KeepsTheOffsetAndRefusesOtherText) {
  // The result has two layers: the outer one tells success from error, the inner one tells whether
  // there was a text. No text is a success with nothing inside.
  auto none = metadata::parse_opt_rfc3339(std::nullopt);
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);

  auto parsed = metadata::parse_opt_rfc3339(std::string("2024-01-01T02:00:00+02:00"));
  ASSERT_TRUE(parsed && *parsed);
  // 02:00 at +02:00 is midnight UTC, and the offset of 2 * 3600 = 7200 seconds is kept beside it.
  EXPECT_EQ((*parsed)->utc, Instant::at(2024, 1, 1));
  EXPECT_EQ((*parsed)->offset_seconds, 7200);

  auto bad = metadata::parse_opt_rfc3339(std::string("yesterday"));
  ASSERT_FALSE(bad);
  // The same text in a row's initial_timestamp is a Sqlite conversion error; called directly, the
  // parser reports IntegrityError, and its message does not repeat the text.
  EXPECT_TRUE(bad.error().is(K::IntegrityError));
  EXPECT_THAT(bad.error().text(), StartsWith("bad timestamp: "));
  EXPECT_THAT(bad.error().text(), ::testing::Not(HasSubstr("yesterday")));
}

TEST(EmptyFeaturesHash, IsTheHashOfTheEmptyMap) {
  // The cached hash must match a fresh computation, and it must differ from a default-constructed
  // ContentHash, so the two cannot be confused.
  EXPECT_EQ(metadata::EMPTY_FEATURES_HASH(), hash::features_hash(Features{}));
  EXPECT_NE(metadata::EMPTY_FEATURES_HASH(), ContentHash{});
}

}  // namespace
}  // namespace kestrava
