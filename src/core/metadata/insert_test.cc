/*
 * Runs MetadataStore's row insert against a real SQLite catalog in a temporary directory and reads
 * the results back, both through the row parsers and as raw column text. Builders produce a bare
 * row or a fully filled one for a series type; a test changes the fields it is about and inserts
 * the row along with a set of feature hashes already written. That set is shared state between
 * inserts, so several tests check when it gains an entry and what happens if it no longer agrees
 * with the table. Failed inserts are checked by comparing snapshots of the catalog. The last tests
 * cover the family probes and the store's timestamp cache.
 */
#include <cmath>
#include <limits>
#include <string>
#include <unordered_set>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "metadata/family_probe.h"
#include "metadata/metadata_store.h"
#include "metadata/rows.h"
#include "testing/catalog.h"
#include "testing/open_catalog.h"
#include "testing/temp_dir.h"
#include "testing/time_printers.h"
#include "types/hash.h"

namespace kestrava {
namespace {

using testing::query_i64;
using testing::snapshot;
using K = TimeSeriesError::Kind;
using Hashes = std::unordered_set<ContentHash>;
using metadata::MetaRow;

// Gives hashes that are easy to tell apart without hashing any data; equal bytes give equal
// hashes.
ContentHash filled(uint8_t byte) {
  ContentHash h;
  h.bytes.fill(byte);
  return h;
}

// A row's identity and a few required columns; everything optional unset.
TimeSeriesMetadata minimal(std::string name, TimeSeriesType type = TimeSeriesType::SingleTimeSeries) {
  // Two rows built with the same name and type clash on the series key, so tests that need several
  // rows vary the name or another part of the key.
  TimeSeriesMetadata m;
  m.owner_id = 7;
  m.owner_type = "Generator";
  m.time_series_type = type;
  m.name = std::move(name);
  m.data_hash = filled(0xab);
  return m;
}

// A row of each series type with every field its type would carry, and the
// descriptive fields all set, so every column holds a value.
TimeSeriesMetadata full(TimeSeriesType type) {
  // The type's code goes into the name and the data hash, so rows of different types stay distinct
  // in one catalog. Probabilistic, code 4, gives max_active_power_4 and a hash filled with 0x14.
  TimeSeriesMetadata m = minimal(fmt::format("max_active_power_{}", time_series_type::code(type)), type);
  m.owner_category = OwnerCategory::SupplementalAttribute;
  // One feature of each kind, so that a single row exercises all four value columns of
  // feature_sets.
  m.features = {{"model", FeatureValue::Str("ercot")},
                {"scenario", FeatureValue::Int(3)},
                {"scale", FeatureValue::Float(0.25)},
                {"validated", FeatureValue::Bool(true)}};
  m.units = "MW";
  m.quantity_kind = "ActivePower";
  m.unit_system = UnitSystem::ComponentBase;
  m.time_reference = TimeReference::Zone{"America/Chicago"};
  m.component_field = "max_active_power";
  m.application_data = R"({"source":"eia"})";
  m.element_type = ElementType::Tuple(2, Dtype::F32);
  m.data_hash = filled(static_cast<uint8_t>(0x10 + time_series_type::code(type)));
  // The last argument is in nanoseconds: 250'000'000 is a quarter of a second, which checks that
  // fractions survive storage.
  m.initial_timestamp = Instant::at(2024, 1, 1, 0, 0, 0, 250'000'000);
  m.resolution = Period::fixed_millis(3'600'000);
  switch (type) {
    case TimeSeriesType::SingleTimeSeries:
      m.set_array_shape(std::vector<size_t>{8784, 2});
      break;
    case TimeSeriesType::NonSequentialTimeSeries:
    case TimeSeriesType::PersistentTimeSeries:
      // These two types list their timestamps one by one, so the start and the step set above do
      // not apply and are removed.
      m.initial_timestamp.reset();
      m.resolution.reset();
      // The steps are uneven and the middle stamp has microseconds, so the axis cannot be mistaken
      // for a regular one. Its three entries match the leading 3 of the array shape.
      m.timestamps = {Instant::at(2024, 1, 1), Instant::at(2024, 2, 1, 6, 0, 0, 123'456'000),
                      Instant::at(2024, 3, 1)};
      m.set_array_shape(std::vector<size_t>{3, 2});
      break;
    case TimeSeriesType::Deterministic:
    case TimeSeriesType::DeterministicSingleTimeSeries:
      // Each window spans 48 hours and a new one starts every 24, so neighbouring windows overlap.
      // With the hourly resolution that is 48 steps, the first dimension below, for 365 windows.
      m.horizon = Period::fixed_millis(48 * 3'600'000LL);
      m.interval = Period::fixed_millis(24 * 3'600'000LL);
      m.count = 365;
      m.set_array_shape(std::vector<size_t>{48, 365, 2});
      break;
    case TimeSeriesType::Probabilistic:
      // Replaces the hourly resolution with calendar months, so that this type also covers periods
      // that have no fixed length in milliseconds.
      m.resolution = Period::months(1);
      m.horizon = Period::months(12);
      m.interval = Period::months(1);
      m.count = 12;
      // Three percentiles, matching the leading 3 of the shape below.
      m.percentiles = {0.1, 0.5, 0.9};
      m.set_array_shape(std::vector<size_t>{3, 12, 12, 2});
      break;
    case TimeSeriesType::Scenarios:
      m.horizon = Period::fixed_millis(24 * 3'600'000LL);
      m.interval = Period::fixed_millis(3'600'000);
      m.count = 10;
      m.set_array_shape(std::vector<size_t>{50, 10, 24, 2});
      break;
  }
  return m;
}

// Gives each test a catalog of its own, since gtest builds a new fixture object per test; ids
// therefore start at 1 every time. The leading :: is needed because kestrava::testing would
// otherwise be found before gtest's namespace.
class CatalogRows : public ::testing::Test {
 protected:
  CatalogRows() {
    catalog_.emplace(testing::open_catalog(dir_.file("store.h5.sqlite")));
  }

  MetadataStore& catalog() { return *catalog_; }
  sqlite::Connection& conn() { return catalog_->connection(); }

  // Throws on failure because gtest's ASSERT macros work only in functions that return void. The
  // exception ends the test, so callers can use the id without checking it. The set is the
  // caller's and carries over from one insert to the next.
  TimeSeriesId insert_ok(const TimeSeriesMetadata& m, Hashes& written) {
    auto id = catalog().insert_row(m, written);
    if (!id) throw std::runtime_error(id.error().to_string());
    return *id;
  }
  // Starts with an empty set each time, so the feature rows are sent again even if they are stored
  // already, and INSERT OR IGNORE has to skip them.
  TimeSeriesId insert_ok(const TimeSeriesMetadata& m) {
    Hashes written;
    return insert_ok(m, written);
  }

  // A row that cannot be parsed comes back as an error for the test to inspect, whereas a missing
  // row throws, because the test itself would then be wrong about the id.
  Result<MetaRow> read_row(TimeSeriesId id) {
    auto stmt = conn().prepare(fmt::format(
        "SELECT {} FROM time_series_associations WHERE id = ?1", metadata::kMetaRowColumns));
    if (!stmt) return fail(stmt.error());
    EXPECT_TRUE(stmt->bind(1, id.value));
    auto row = stmt->step();
    if (!row || !*row) throw std::runtime_error("no row");
    return metadata::parse_meta_row(*stmt);
  }

  // Rebuilds the map from its rows, one entry per row. A hash without rows gives an empty map,
  // which is also how an empty feature set looks in the table.
  Features read_features(const ContentHash& hash) {
    auto stmt = conn().prepare(fmt::format(
        "SELECT {} FROM feature_sets WHERE features_hash = ?1 ORDER BY key",
        metadata::kFeatureRowColumns));
    EXPECT_TRUE(stmt->bind(1, sqlite::Blob{hash.bytes}));
    Features out;
    while (*stmt->step()) {
      auto entry = metadata::parse_feature_row(*stmt);
      EXPECT_TRUE(entry) << entry.error().to_string();
      if (entry) out.insert(std::move(*entry));
    }
    return out;
  }

  // Returns the first column of the first row. SQL NULL becomes the text "NULL", so a stored
  // string with that spelling would look the same.
  std::string text_of(std::string_view sql) {
    auto stmt = conn().prepare(sql);
    EXPECT_TRUE(stmt && *stmt->step());
    auto value = stmt->get_opt_text(0);
    return value && *value ? **value : "NULL";
  }

  // Members are destroyed in reverse order, so the catalog closes its file before the directory
  // that holds it goes away. Keep dir_ declared first; the constructor also needs it to build the
  // path.
  testing::TempDir dir_;
  std::optional<MetadataStore> catalog_;
};

TEST_F(CatalogRows, EveryColumnRoundTripsForEverySeriesType) {
  // Goes through the library's own list of types, so a type added there is tested here as well.
  // All rows share one catalog.
  for (const TimeSeriesType type : time_series_type::kAll) {
    SCOPED_TRACE(time_series_type::name(type));
    const TimeSeriesMetadata written = full(type);
    const TimeSeriesId id = insert_ok(written);

    auto row = read_row(id);
    ASSERT_TRUE(row) << row.error().to_string();
    // The catalog keeps the axis's hash, never the axis, and the features by
    // hash; the listing attaches both.
    TimeSeriesMetadata expected = written;
    // The metadata was written without an id, and the row comes back with the one it was assigned.
    expected.id = id;
    expected.features.clear();
    // Only types with a listed time axis get a hash; for the others the field stays unset on both
    // sides.
    if (written.timestamps) expected.timestamps_hash = hash::timestamps_hash(*written.timestamps);
    expected.timestamps.reset();
    EXPECT_EQ(row->metadata, expected);
    EXPECT_EQ(row->features_hash, hash::features_hash(written.features));
    EXPECT_EQ(read_features(row->features_hash), written.features);
  }
}

TEST_F(CatalogRows, UnsetFieldsStayUnset) {
  const TimeSeriesMetadata written = minimal("bare");
  const TimeSeriesId id = insert_ok(written);
  auto row = read_row(id);
  ASSERT_TRUE(row) << row.error().to_string();
  TimeSeriesMetadata expected = written;
  expected.id = id;
  EXPECT_EQ(row->metadata, expected);
  EXPECT_EQ(row->features_hash, metadata::EMPTY_FEATURES_HASH());
  // In SQL a chain of || is NULL as soon as one operand is NULL, so text_of gives "NULL" here.
  // That each single field is unset follows from the metadata comparison above.
  EXPECT_EQ(text_of("SELECT initial_timestamp || resolution || length || horizon || interval || "
                    "count || timestamps_hash || units || quantity_kind || unit_system || "
                    "time_reference || component_field || percentiles_json || application_data "
                    "FROM time_series_associations"),
            "NULL");
  // The empty map has a hash in the association row but no rows of its own.
  EXPECT_EQ(query_i64(conn(), "SELECT count(*) FROM feature_sets"), 0);
}

TEST_F(CatalogRows, StoredSpellings) {
  TimeSeriesMetadata m = full(TimeSeriesType::Probabilistic);
  m.initial_timestamp = Instant::at(2024, 1, 1, 0, 0, 0, 250'000'000);
  // The offset is in minutes: -420 / 60 = -7, hence the stored -07:00.
  m.time_reference = TimeReference::FixedOffset{-420};
  m.unit_system = UnitSystem::NaturalUnits;
  insert_ok(m);
  TimeSeriesMetadata scalar = minimal("scalar");
  // 123'456'000 ns is stored with six digits, .123456, while the 250 ms above need only three,
  // .250.
  scalar.initial_timestamp = Instant::at(2024, 1, 1, 0, 0, 0, 123'456'000);
  insert_ok(scalar);

  // Puts the column argument into the SELECT unquoted, so it can be an expression over several
  // columns as well as a single name.
  const auto col = [&](std::string_view column, std::string_view name) {
    return text_of(fmt::format("SELECT {} FROM time_series_associations WHERE name = '{}'",
                               column, name));
  };
  EXPECT_EQ(col("initial_timestamp", m.name), "2024-01-01T00:00:00.250+00:00");
  EXPECT_EQ(col("initial_timestamp", "scalar"), "2024-01-01T00:00:00.123456+00:00");
  EXPECT_EQ(col("percentiles_json", m.name), "[0.1,0.5,0.9]");
  // The array shape was {3, 12, 12, 2}; the leading 3 counts the percentiles and is not part of
  // the element shape. A row without a shape stores [] and not NULL.
  EXPECT_EQ(col("element_shape", m.name), "[12,12,2]");
  EXPECT_EQ(col("element_shape", "scalar"), "[]");
  EXPECT_EQ(col("element_type", m.name), "tuple(2,f32)");
  EXPECT_EQ(col("element_type", "scalar"), "f64");
  // Twelve months are written as P1Y, so a period's text may use a larger unit than the one it was
  // built from.
  EXPECT_EQ(col("resolution || ' ' || horizon || ' ' || interval", m.name), "P1M P1Y P1M");
  EXPECT_EQ(col("time_reference", m.name), "-07:00");
  EXPECT_EQ(col("unit_system", m.name), "natural_units");
  EXPECT_EQ(col("owner_category || ' ' || time_series_type", m.name), "1 4");
  // typeof shows that the hashes are stored as raw bytes: 32 of them in a blob, where hex text
  // would have a length of 64.
  EXPECT_EQ(col("typeof(data_hash) || length(data_hash) || typeof(features_hash) || "
                "length(features_hash)",
                m.name),
            "blob32blob32");
}

// An explicit id moves the counter forward: after 42 the next assigned id is 43, and the gap from
// 3 to 41 is not filled.
TEST_F(CatalogRows, IdsAreAssignedOrTakenAsGiven) {
  EXPECT_EQ(insert_ok(minimal("a")).value, 1);
  EXPECT_EQ(insert_ok(minimal("b")).value, 2);
  TimeSeriesMetadata explicit_id = minimal("c");
  explicit_id.id = TimeSeriesId{42};
  EXPECT_EQ(insert_ok(explicit_id).value, 42);
  EXPECT_EQ(insert_ok(minimal("d")).value, 43);
}

TEST_F(CatalogRows, ClashingKeysAreDuplicateTimeSeries) {
  struct Case {
    std::string label;
    std::optional<Period> resolution;
    std::optional<Period> interval;
  };
  // A plain unique index in SQLite treats NULLs as different from each other, so two rows without
  // a resolution or interval would both be accepted. These cases require that unset values clash
  // like set ones.
  const std::vector<Case> cases = {
      {"resolution and interval", Period::fixed_millis(3'600'000), Period::fixed_millis(86'400'000)},
      {"no resolution, no interval", std::nullopt, std::nullopt},
      {"resolution only", Period::months(1), std::nullopt},
      {"interval only", std::nullopt, Period::fixed_millis(86'400'000)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // The label is part of the name, so a case clashes only with its own first row and not with
    // those of earlier cases.
    TimeSeriesMetadata m = minimal("dup " + c.label, TimeSeriesType::Deterministic);
    m.resolution = c.resolution;
    m.interval = c.interval;
    m.features = {{"model", FeatureValue::Str("a")}};
    insert_ok(m);
    // Taken after the first insert, so it already holds the feature rows. The second attempt sends
    // them again, and the snapshot must still be the same.
    const std::string before = snapshot(conn());

    Hashes written;
    auto second = catalog().insert_row(m, written);
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error(), TimeSeriesError::duplicate_time_series());
    // The hash stays entered although the row failed: the caller's rollback
    // is what clears the set.
    EXPECT_TRUE(written.contains(hash::features_hash(m.features)));
    EXPECT_EQ(snapshot(conn()), before);
  }

  // Any one part of the key differing is a new series.
  TimeSeriesMetadata base = minimal("key", TimeSeriesType::Deterministic);
  insert_ok(base);
  // Each of the six copies changes one part of the key against base, which has no interval and no
  // features. Variant 4 thus also shows that a set interval differs from an unset one.
  std::vector<TimeSeriesMetadata> variants(6, base);
  variants[0].owner_id = 8;
  variants[1].owner_category = OwnerCategory::SupplementalAttribute;
  variants[2].time_series_type = TimeSeriesType::Scenarios;
  variants[3].name = "key2";
  variants[4].interval = Period::fixed_millis(3'600'000);
  variants[5].features = {{"x", FeatureValue::Int(1)}};
  for (const auto& v : variants) {
    Hashes written;
    EXPECT_TRUE(catalog().insert_row(v, written));
  }
}

TEST_F(CatalogRows, TakenExplicitIdIsDuplicateAssociationId) {
  const TimeSeriesId taken = insert_ok(minimal("first"));
  // The name differs from the first row's, so the id is the only thing that can clash.
  TimeSeriesMetadata other = minimal("second");
  other.id = taken;
  Hashes written;
  auto r = catalog().insert_row(other, written);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), TimeSeriesError::duplicate_association_id(taken.value));

  // Without an explicit id the same clash is a key clash.
  auto again = catalog().insert_row(minimal("first"), written);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), TimeSeriesError::duplicate_time_series());
}

TEST_F(CatalogRows, OtherConstraintFailuresCarryOnlyTheCodes) {
  TimeSeriesMetadata m = minimal("bad category");
  // The enum's valid codes are 0 and 1. The cast gets a 2 past the compiler, and the table's CHECK
  // constraint is what refuses it.
  m.owner_category = static_cast<OwnerCategory>(2);
  Hashes written;
  auto r = catalog().insert_row(m, written);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(K::Sqlite));
  // An extended code holds the primary code in its low byte: 275 = 19 + 256, where 19 is
  // SQLITE_CONSTRAINT.
  EXPECT_EQ(r.error().code(), 275);  // SQLITE_CONSTRAINT_CHECK
  EXPECT_EQ(r.error().text(), "constraint failed (result code 19, extended result code 275)");
}

TEST_F(CatalogRows, RefusedValuesChangeNothing) {
  // spoil changes one field of an otherwise valid row. Lambdas without captures convert to the
  // plain function pointer.
  struct Case {
    std::string label;
    void (*spoil)(TimeSeriesMetadata&);
    std::string message;
  };
  // 2^63 is the smallest length that does not fit a signed 64-bit integer, and the largest
  // uint64_t would turn into -1 if it were cast. The last case names the hash of an empty axis
  // while the row carries three timestamps. Its empty message means that the text is not compared.
  const std::vector<Case> cases = {
      {"length", [](TimeSeriesMetadata& m) { m.length = uint64_t{1} << 63; },
       "length 9223372036854775808 does not fit the catalog's signed 64-bit integers"},
      {"count", [](TimeSeriesMetadata& m) { m.count = std::numeric_limits<uint64_t>::max(); },
       "count 18446744073709551615 does not fit the catalog's signed 64-bit integers"},
      {"NaN percentile",
       [](TimeSeriesMetadata& m) { m.percentiles = {0.1, std::nan("")}; },
       "percentile nan cannot be stored; percentiles must be finite numbers"},
      {"infinite percentile",
       [](TimeSeriesMetadata& m) { m.percentiles = {-INFINITY}; },
       "percentile -inf cannot be stored; percentiles must be finite numbers"},
      {"timestamps hash of another axis",
       [](TimeSeriesMetadata& m) { m.timestamps_hash = hash::timestamps_hash(std::vector<Instant>{}); },
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // This type carries a loaded time axis, which the last case needs: without one, the named hash
    // would be accepted unchecked.
    TimeSeriesMetadata m = full(TimeSeriesType::NonSequentialTimeSeries);
    c.spoil(m);
    const std::string before = snapshot(conn());
    Hashes written;
    auto r = catalog().insert_row(m, written);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is(K::InvalidParameter)) << r.error().to_string();
    if (!c.message.empty()) {
      EXPECT_EQ(r.error().text(), c.message);
    }
    // The refusal comes before the hash is entered, so the set is still empty and no rollback is
    // needed. A failed association insert differs: there the hash stays in the set.
    EXPECT_TRUE(written.empty());
    EXPECT_EQ(snapshot(conn()), before);
  }
}

TEST_F(CatalogRows, LargestSignedLengthIsStored) {
  TimeSeriesMetadata m = minimal("huge");
  // The upper edge of what is accepted, 2^63 - 1, one below the length refused in the previous
  // test.
  m.length = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  // Zero is a value and must come back as 0, not as unset.
  m.count = 0;
  auto row = read_row(insert_ok(m));
  ASSERT_TRUE(row) << row.error().to_string();
  EXPECT_EQ(row->metadata.length, m.length);
  EXPECT_EQ(row->metadata.count, uint64_t{0});
}

TEST_F(CatalogRows, FeatureSetsAreWrittenOncePerDistinctHash) {
  const Features shared = {{"model", FeatureValue::Str("a")}, {"year", FeatureValue::Int(2030)}};
  Hashes written;
  // All five rows share one set, so only the first insert writes features. The two rows counted
  // below are the map's two entries, not one per series.
  for (int i = 0; i < 5; ++i) {
    TimeSeriesMetadata m = minimal(fmt::format("s{}", i));
    m.features = shared;
    insert_ok(m, written);
  }
  EXPECT_EQ(query_i64(conn(), "SELECT count(*) FROM feature_sets"), 2);
  EXPECT_EQ(query_i64(conn(), "SELECT count(DISTINCT features_hash) FROM time_series_associations"), 1);

  // A hash in the set skips even the INSERT OR IGNORE: rows removed behind
  // the set's back stay removed, which is why a rollback must clear it.
  ASSERT_TRUE(conn().execute("DELETE FROM feature_sets"));
  TimeSeriesMetadata trusted = minimal("trusted");
  trusted.features = shared;
  // The association row is written all the same, now naming a hash that has no feature rows.
  insert_ok(trusted, written);
  EXPECT_EQ(query_i64(conn(), "SELECT count(*) FROM feature_sets"), 0);

  // With the set emptied, the next insert treats the hash as new and restores both rows.
  written.clear();
  TimeSeriesMetadata after_clear = minimal("after clear");
  after_clear.features = shared;
  insert_ok(after_clear, written);
  EXPECT_EQ(query_i64(conn(), "SELECT count(*) FROM feature_sets"), 2);

  // A fresh set runs the inserts again; the existing rows are left as they are.
  TimeSeriesMetadata fresh = minimal("fresh set");
  fresh.features = shared;
  insert_ok(fresh);
  EXPECT_EQ(query_i64(conn(), "SELECT count(*) FROM feature_sets"), 2);
}

TEST_F(CatalogRows, FeatureRowsFillOneValueColumn) {
  TimeSeriesMetadata m = minimal("features");
  // The values sit at the edges of their kinds: the smallest int64_t, a negative fraction, and a
  // string with a double quote inside.
  m.features = {{"b", FeatureValue::Bool(true)},
                {"f", FeatureValue::Float(-1.5)},
                {"i", FeatureValue::Int(std::numeric_limits<int64_t>::min())},
                {"s", FeatureValue::Str("x\"y")}};
  insert_ok(m);
  // quote() turns NULL into the word NULL; without it, a single empty column would make the whole
  // concatenation NULL. It also shows the type, since text comes out in single quotes.
  const auto row = [&](std::string_view key) {
    return text_of(fmt::format(
        "SELECT value_kind || '|' || quote(value_int) || '|' || quote(value_float) || '|' || "
        "quote(value_bool) || '|' || quote(value_str) FROM feature_sets WHERE key = '{}'",
        key));
  };
  EXPECT_EQ(row("b"), "bool|NULL|NULL|1|NULL");
  EXPECT_EQ(row("f"), "float|NULL|-1.5|NULL|NULL");
  EXPECT_EQ(row("i"), "int|-9223372036854775808|NULL|NULL|NULL");
  EXPECT_EQ(row("s"), "str|NULL|NULL|NULL|'x\"y'");
}

TEST_F(CatalogRows, InsertsReuseTheirPreparedStatements) {
  Hashes written;
  TimeSeriesMetadata m = minimal("a");
  m.features = {{"k", FeatureValue::Int(1)}};
  insert_ok(m, written);
  // By now both statements are cached, because the row has a feature and so ran the feature insert
  // as well.
  const size_t cached = conn().cache().size();
  m.name = "b";
  // The new value gives a new hash, so the feature insert runs again and does not get skipped by
  // way of the set.
  m.features = {{"k", FeatureValue::Int(2)}};
  insert_ok(m, written);
  EXPECT_EQ(conn().cache().size(), cached);
}

TEST_F(CatalogRows, FamilyProbes) {
  // Two rows with the same owner and name but different types: one hourly with array 0xab, the
  // other without a resolution and with array 0xcd. Each probe below can match at most one of
  // them.
  TimeSeriesMetadata hourly = minimal("load", TimeSeriesType::Deterministic);
  hourly.resolution = Period::fixed_millis(3'600'000);
  insert_ok(hourly);
  TimeSeriesMetadata unresolved = minimal("load", TimeSeriesType::DeterministicSingleTimeSeries);
  unresolved.data_hash = filled(0xcd);
  insert_ok(unresolved);

  const ContentHash none = metadata::EMPTY_FEATURES_HASH();
  struct Case {
    std::string label;
    metadata::FamilyKey key;
    bool expected;
  };
  // The first two keys each hit one row. The others change one part of a matching key and must
  // miss; the name is compared with regard to case, so Load is not load. An unset resolution looks
  // for NULL and does not act as a wildcard.
  const std::vector<Case> cases = {
      {"same resolution", {7, OwnerCategory::Component, "load", Period::fixed_millis(3'600'000), none, TimeSeriesType::Deterministic}, true},
      {"unset matches NULL only", {7, OwnerCategory::Component, "load", std::nullopt, none, TimeSeriesType::DeterministicSingleTimeSeries}, true},
      {"unset misses PT1H", {7, OwnerCategory::Component, "load", std::nullopt, none, TimeSeriesType::Deterministic}, false},
      {"other resolution", {7, OwnerCategory::Component, "load", Period::fixed_millis(1'800'000), none, TimeSeriesType::Deterministic}, false},
      {"other type", {7, OwnerCategory::Component, "load", Period::fixed_millis(3'600'000), none, TimeSeriesType::DeterministicSingleTimeSeries}, false},
      {"other category", {7, OwnerCategory::SupplementalAttribute, "load", Period::fixed_millis(3'600'000), none, TimeSeriesType::Deterministic}, false},
      {"other owner", {8, OwnerCategory::Component, "load", Period::fixed_millis(3'600'000), none, TimeSeriesType::Deterministic}, false},
      {"other name", {7, OwnerCategory::Component, "Load", Period::fixed_millis(3'600'000), none, TimeSeriesType::Deterministic}, false},
      {"other features", {7, OwnerCategory::Component, "load", Period::fixed_millis(3'600'000), filled(1), TimeSeriesType::Deterministic}, false},
  };
  for (const Case& c : cases) {
    auto found = metadata::forecast_family_conflict(catalog(), c.key);
    ASSERT_TRUE(found) << c.label;
    EXPECT_EQ(*found, c.expected) << c.label;
  }

  // This key matches the row without a resolution, whose array is 0xcd. The hash 0xab is in the
  // catalog too, but on the hourly row, so both key and array have to match in the same row.
  const metadata::FamilyKey key = cases[1].key;
  EXPECT_EQ(metadata::forecast_family_conflict_on_array(catalog(), key, filled(0xcd)), true);
  EXPECT_EQ(metadata::forecast_family_conflict_on_array(catalog(), key, filled(0xab)), false);
}

TEST_F(CatalogRows, TimestampCacheKeepsTheFourMostRecent) {
  const auto axis = [](int day) { return std::vector<Instant>{Instant::at(2024, 1, day)}; };
  // Fills the cache with 1 to 4. Reading 1 makes 2 the least recently used, so adding 5 pushes out
  // 2 and not 1. Entry 3 keeps its first axis, day 3, although day 9 is offered under the same
  // hash.
  for (int i = 1; i <= 4; ++i) catalog().cache_timestamps(filled(i), axis(i));
  ASSERT_EQ(catalog().cached_timestamps(filled(1)), axis(1));  // refreshes A
  catalog().cache_timestamps(filled(3), axis(9));              // held: unchanged
  catalog().cache_timestamps(filled(5), axis(5));              // evicts B
  EXPECT_EQ(catalog().cached_timestamps(filled(2)), std::nullopt);
  EXPECT_EQ(catalog().cached_timestamps(filled(3)), axis(3));
  EXPECT_EQ(catalog().cached_timestamps(filled(1)), axis(1));
  EXPECT_EQ(catalog().cached_timestamps(filled(5)), axis(5));
}

}  // namespace
}  // namespace kestrava
