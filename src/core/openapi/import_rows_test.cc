/*
 * Tests the import by exporting a filled store and reading that document into a second store,
 * which holds the same arrays and time axes but no rows. The ImportTsRows fixture prepares both
 * stores and the parsed document; each test then edits the document and checks either the rebuilt
 * rows or the exact refusal. Refusal tests also check that the target has no rows, since a failure
 * must not leave a partial import behind. Further tests cover feature values, a round trip through
 * a copied file on disk, and supplemental-attribute links.
 */
#include "catalog_tables/association_tables.h"
#include "openapi/import_rows.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "openapi/export_rows.h"
#include "openapi/ts_wire.h"
#include "store/store.h"
#include "testing/add_requests.h"
#include "testing/catalog.h"
#include "testing/disk_store.h"
#include "testing/memory_store.h"
#include "testing/time_printers.h"

namespace kestrava::openapi {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using nlohmann::json;
using testing::add_request;
using testing::hours;
using testing::kHourMs;
using testing::kSeriesStart;
using testing::ok;
using testing::ramp;
using testing::single_series;
using K = TimeSeriesError::Kind;

// With kHour as resolution and kFour as horizon, the forecasts built below have 4 steps per
// window, which is the leading 4 in their array shapes.
const Period kHour = Period::fixed_millis(kHourMs);
const Period kFour = Period::fixed_millis(4 * kHourMs);

// Counting in SQL looks at the catalog table itself, so a leftover row would show even if the
// store's own listing missed it.
int64_t row_count(Store& s) {
  return testing::query_i64(s.catalog().connection(),
                            "SELECT count(*) FROM time_series_associations");
}

// One series of each wire type, one persistent series and a derived view
// of the first, added to `s` for component 7.
void fill_every_type(Store& s) {
  // The order of the adds matters to the tests: ids are handed out in sequence, so "load" has id 1
  // and the Deterministic series id 4, and some tests look rows up by those numbers. "load" is
  // also the document's row 0.
  const TimeSeriesId load = ok(s.add(
      add_request(single_series("load"), {{"scenario", FeatureValue::Str("high")},
                                          {"weight", FeatureValue::Float(0.25)},
                                          {"n", FeatureValue::Int(3)}})));
  // The view is derived from the series just added, so that one has to come first and its id has
  // to be kept.
  testing::add_view(s, load, "load", kFour, kHour, 3);
  ok(s.add(add_request(NonSequentialTimeSeries(hours(3), ramp({3}, 100), "ns"))));
  // The shape reads as 4 steps, 2 windows and 3 values per element, so the last dimension has to
  // agree with the three-part tuple set on the next line. Units and a time reference are added so
  // that optional members make the round trip as well.
  Deterministic det(kSeriesStart, kHour, kFour, kHour, 2, ramp({4, 2, 3}, 200), "fc");
  det.element_type = ElementType::Tuple(3, Dtype::F64);
  det.units = "MW";
  det.time_reference = TimeReference(TimeReference::Utc{});
  ok(s.add(add_request(det)));
  // The leading dimension matches the number of percentiles, here 3. In the Scenarios below it
  // matches the scenario count of 5.
  ok(s.add(add_request(Probabilistic(kSeriesStart, kHour, kFour, kHour, 2, {0.1, 0.5, 0.9},
                                  ramp({3, 4, 2}, 300), "pb"))));
  ok(s.add(add_request(
      Scenarios(kSeriesStart, kHour, kFour, kHour, 2, 5, ramp({5, 4, 2}, 400), "sc"))));
  ok(s.add(add_request(PersistentTimeSeries(hours(2), ramp({2}, 500), "steps"))));
}

// Gives `to` every array and time axis of `from`, as a copied array file
// would, and no rows.
void hold_all(Store& from, Store& to) {
  // The listing includes the persistent series, so its array is copied too, although its row never
  // appears in the exported document.
  for (const TimeSeriesMetadata& listed : ok(from.list_metadata({}))) {
    const TimeSeriesMetadata row = ok(from.get_metadata_by_id(*listed.id)).value();
    const TypedArray array = ok(from.get_array_by_hash(row.data_hash));
    ok(to.backend().put_array(row.data_hash, array, PackGroup::regular(kHour),
                              ArrayLayout::standalone()));
    // Only rows with a time axis of their own have one to copy. Without this step the
    // NonSequentialTimeSeries row would be refused, since the import looks its axis up by hash.
    if (row.timestamps) ok(to.backend().put_timestamps(*row.timestamps_hash, *row.timestamps));
  }
}

class ImportTsRows : public ::testing::Test {
 protected:
  // The source has to be filled before its arrays are copied and its rows exported. The target
  // ends up in the state the import expects: arrays and axes present, catalog empty.
  ImportTsRows() {
    fill_every_type(source.store);
    hold_all(source.store, target.store);
    document = json::parse(ok(export_ts_rows(source.store, {})));
  }

  // Imports `doc` into the target; the refusal it must give, and the
  // target must be left without rows.
  TimeSeriesError refusal(const std::string& text) {
    // EXPECT is used because gtest's ASSERT macros cannot appear in a function that returns a
    // value. If the import wrongly succeeds, a not_found error stands in, so the caller's checks
    // fail without reading an error that is not there.
    auto result = import_ts_rows(target.store, text);
    EXPECT_FALSE(result) << text.substr(0, 200);
    EXPECT_EQ(row_count(target.store), 0);
    return result ? TimeSeriesError::not_found() : result.error();
  }
  // The document's first row of `type`.
  json& first(std::string_view type) {
    // The reference points into the fixture's document, so writing through it changes what
    // document.dump() gives next.
    for (json& row : document)
      if (row["time_series_type"] == type) return row;
    throw std::runtime_error("no such row");
  }

  testing::MemoryStore source;
  testing::MemoryStore target;
  json document;
};

TEST_F(ImportTsRows, TheExportOfAStoreRebuildsItsRowsWithTheirIds) {
  EXPECT_EQ(document.size(), 6u);  // the persistent series has no wire form
  EXPECT_EQ(ok(import_ts_rows(target.store, document.dump())), 6u);
  // Looking up the same id in both stores works because association_id travels in the document, so
  // the rows keep the ids they had.
  for (const TimeSeriesMetadata& row : ok(target.store.list_metadata({}))) {
    EXPECT_EQ(ok(target.store.get_metadata_by_id(*row.id)),
              ok(source.store.get_metadata_by_id(*row.id)))
        << row.name;
    EXPECT_EQ(ok(target.store.read_by_id(*row.id, ReadWindow{})),
              ok(source.store.read_by_id(*row.id, ReadWindow{})))
        << row.name;
  }
  // The comparison is of exact text. nlohmann::json dumps object keys in sorted order without
  // spaces, so this also holds the exporter to that form.
  EXPECT_EQ(ok(export_ts_rows(target.store, {})), document.dump());
}

TEST_F(ImportTsRows, ImportingIntoTheStoreItCameFromIsRefusedWhole) {
  const int64_t before = row_count(source.store);
  // The source still has the rows the document was exported from, so the association ids clash.
  // The row count before and after shows that none of the six was added.
  auto refused = import_ts_rows(source.store, document.dump());
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().is(K::DuplicateAssociationId)) << refused.error().to_string();
  EXPECT_EQ(row_count(source.store), before);
}

TEST_F(ImportTsRows, ABadLastRowWritesNothing) {
  // The five rows ahead of this one decode without error, so an import that wrote as it went would
  // leave them behind. refusal() checks that there are none.
  document.back()["element_type"] = "bogus";
  EXPECT_EQ(refusal(document.dump()).to_string(),
            "invalid parameter: unknown element_type \"bogus\"");
}

TEST_F(ImportTsRows, ADeeplyNestedDocumentIsRefusedClearly) {
  // The nesting limit is 128 levels. This text goes far beyond it from the first character, while
  // the second half of the test puts 200 levels inside one member of an otherwise good row.
  const std::string deep = std::string(10'000, '[') + std::string(10'000, ']');
  const TimeSeriesError e = refusal(deep);
  EXPECT_TRUE(e.is(K::Serde));
  EXPECT_THAT(e.to_string(), HasSubstr("nests arrays and objects deeper than 128 levels"));
  // A row nested deep inside a member is refused the same way.
  document[0]["application_data"] = json::parse(std::string(200, '[') + std::string(200, ']'));
  EXPECT_THAT(refusal(document.dump()).to_string(), HasSubstr("deeper than 128 levels"));
}

TEST_F(ImportTsRows, EveryRowIsCheckedInOrderBeforeAnythingIsWritten) {
  struct Case {
    std::string label;
    // A case returns text, not a JSON value, because some faults cannot be held in a parsed
    // document, such as a trailing comma or a repeated key.
    std::function<std::string(json&)> spoil;  // the text to import
    K kind;
    std::string text;
  };
  const std::string one_of =
      "which is not one of the six the wire contract defines (SingleTimeSeries, "
      "NonSequentialTimeSeries, Deterministic, DeterministicSingleTimeSeries, Probabilistic, "
      "Scenarios)";
  const std::vector<Case> cases = {
      {"an object, not an array", [](json& d) { return d[0].dump(); }, K::Serde,
       "invalid type: map, expected a sequence"},
      {"text that is not JSON", [](json& d) { return d.dump() + ","; }, K::Serde, ""},
      {"a type without a wire form",
       [](json& d) {
         // The value is a real series type, but one with no wire form, so the type lookup has to
         // refuse it before any schema is applied.
         d[2]["time_series_type"] = "PersistentTimeSeries";
         return d.dump();
       },
       K::InvalidParameter,
       "time_series_associations row 2 declares time_series_type \"PersistentTimeSeries\", " +
           one_of},
      {"no type at all",
       [](json& d) {
         d[1].erase("time_series_type");
         return d.dump();
       },
       K::InvalidParameter, "time_series_associations row 1 declares time_series_type nothing, "},
      {"a row that is not an object",
       [](json& d) {
         // The document has rows 0 to 5, so the one appended here is row 6.
         d.push_back(5);
         return d.dump();
       },
       K::InvalidParameter, "row 6 declares time_series_type nothing"},
      {"two faults against the schema",
       [](json& d) {
         // The expected text stops at the common prefix, so the case does not settle which of the
         // two faults the message names.
         d[0].erase("uri");
         d[0]["length"] = -1;
         return d.dump();
       },
       K::InvalidParameter,
       "time_series_associations row 0 does not match the QuorvaneSchemas wire contract: "},
      {"a member outside the 27",
       [](json& d) {
         // The refusal comes from the member decoder, not the schema, and lists the names in the
         // order of kTsMembers. Reordering that table changes this message.
         d[0]["extra"] = 1;
         return d.dump();
       },
       K::InvalidParameter,
       "row 0: unknown field `extra`, expected one of `owner_id`, `owner_type`, "
       "`owner_category`, `time_series_type`, `name`, `features`, `uri`, `timestamps_uri`, "
       "`data_hash`, `element_type`, `element_shape`, `array_shape`, `time_reference`, "
       "`association_id`, `units`, `quantity_kind`, `unit_system`, `component_field`, "
       "`application_data`, `initial_timestamp`, `resolution`, `length`, `horizon`, "
       "`interval`, `count`, `percentiles`, `scenario_count`"},
      {"a member named twice",
       [](json& d) {
         // The repetition is spliced into the text because a json object cannot hold one key
         // twice. The 7 characters replaced are the quoted key and its colon, which leaves
         // "name":"x" in front of the original pair.
         std::string text = d.dump();
         text.replace(text.find("\"name\":"), 7, "\"name\":\"x\",\"name\":");
         return text;
       },
       K::InvalidParameter, "row 0: duplicate field `name`"},
      {"an undeclared member of the wrong kind",
       [](json& d) {
         // A SingleTimeSeries does not declare horizon, yet the decoder checks the kind of each
         // member it knows. Being ignored later does not excuse a wrong kind here.
         d[0]["horizon"] = 5;
         return d.dump();
       },
       K::InvalidParameter, "row 0: invalid type: integer `5`, expected a string"},
      {"a length past the integers",
       [](json& d) {
         // The schema accepts 24.0 as an integer, so it is the decoder, which wants an unsigned
         // integer, that turns it away.
         d[0]["length"] = 24.0;
         return d.dump();
       },
       K::InvalidParameter, "row 0: invalid type: floating point `24.0`, expected u64"},
      {"a data hash that is not one",
       [](json& d) {
         d[0]["data_hash"] = "xyz";
         return d.dump();
       },
       K::InvalidParameter, "row 'load': data_hash \"xyz\" is not a 64-character hex hash"},
      {"a uri that is not a hash",
       [](json& d) {
         // The data_hash has to go first, since the uri is not read while one is present.
         d[0].erase("data_hash");
         d[0]["uri"] = "file:///a.h5";
         return d.dump();
       },
       K::InvalidParameter,
       "row 'load': neither data_hash nor uri names a stored array; uri \"file:///a.h5\" is not "
       "a hash"},
      {"an instant that is not RFC 3339",
       [](json& d) {
         d[0]["initial_timestamp"] = "yesterday";
         return d.dump();
       },
       K::InvalidParameter, "initial_timestamp \"yesterday\": "},
      {"a period that is not ISO 8601",
       [](json& d) {
         d[0]["resolution"] = "PT1X";
         return d.dump();
       },
       K::InvalidParameter, "resolution \"PT1X\" is not an ISO-8601 duration: invalid parameter: "},
      {"a malformed time reference",
       [](json& d) {
         d[0]["time_reference"] = "+25:99";
         return d.dump();
       },
       K::InvalidParameter, "row 'load': time_reference: "},
      {"an irregular row without its axis",
       [this](json& d) {
         // first() searches the fixture's document while the lambda returns d.dump(). Both are the
         // same object during the call, which the swap in the loop below arranges.
         first("NonSequentialTimeSeries").erase("timestamps_uri");
         return d.dump();
       },
       K::InvalidParameter,
       "row 'ns': a NonSequentialTimeSeries carries its time axis as timestamps_uri"},
      {"an axis the store lacks",
       [this](json& d) {
         // Sixty-four hex digits make a well-formed hash, so the row decodes and the refusal comes
         // from the later lookup in the store.
         first("NonSequentialTimeSeries")["timestamps_uri"] = std::string(64, 'a');
         return d.dump();
       },
       K::InvalidParameter,
       "row 'ns': timestamps_uri names time axis " + std::string(64, 'a') +
           ", which this store does not hold"},
      {"an axis the store lacks, before a later row that does not decode",
       [this](json& d) {
         // The row with the unknown axis comes earlier, yet the last row's fault is the one
         // reported, because axes are looked up after every row has decoded.
         first("NonSequentialTimeSeries")["timestamps_uri"] = std::string(64, 'a');
         d.back()["element_type"] = "bogus";
         return d.dump();
       },
       K::InvalidParameter, "unknown element_type \"bogus\""},
      {"an element type the held array cannot be read as",
       [](json& d) {
         // As a known element type, i32 passes decoding. The conflict appears only when the row is
         // compared with the array the store holds.
         d[0]["element_type"] = "i32";
         return d.dump();
       },
       K::InvalidParameter, "element_type i32 stores i32 values, but this store holds array"},
      {"a feature of no feature kind",
       [](json& d) {
         // The schema refuses the empty array before features_from_plain is reached, hence the
         // wire contract message.
         d[0]["features"]["x"] = json::array();
         return d.dump();
       },
       K::InvalidParameter, "does not match the QuorvaneSchemas wire contract"},
  };
  for (const Case& c : cases) {
    // The copy is swapped into the fixture so that cases using first() edit the same object they
    // are passed. The second swap restores the untouched document before the import, so no case
    // inherits another's damage.
    json doc = document;
    std::swap(doc, document);
    const std::string text = c.spoil(document);
    std::swap(doc, document);
    const TimeSeriesError e = refusal(text);
    EXPECT_EQ(e.kind(), c.kind) << c.label << ": " << e.to_string();
    EXPECT_THAT(e.to_string(), HasSubstr(c.text)) << c.label;
  }
}

TEST_F(ImportTsRows, LongValuesAreCutInMessages) {
  const std::string long_text(100'000, 'x');
  // A long name is valid by itself, so that round also breaks data_hash, whose message carries the
  // shortened name as its label. The other two members cause the refusal themselves.
  for (const char* member : {"name", "resolution", "data_hash"}) {
    json doc = document;
    doc[0][member] = long_text;
    if (std::string_view(member) == "name") doc[0]["data_hash"] = "not a hash";
    const std::string message = refusal(doc.dump()).to_string();
    EXPECT_LT(message.size(), 1'000u) << member;
    EXPECT_THAT(message, HasSubstr("xxx...")) << member;
  }
}

TEST_F(ImportTsRows, MembersItsTypeDoesNotDeclareAreIgnored) {
  json& single = document[0];
  // This text would fail as a period if it were read, so a successful import shows that it was
  // skipped. It is still a string, which keeps the decoder satisfied.
  single["horizon"] = "not a period";
  single["scenario_count"] = 9;
  json& det = first("Deterministic");
  det["length"] = 99;
  det["timestamps_uri"] = "anything";
  ASSERT_TRUE(import_ts_rows(target.store, document.dump()));
  const auto row = ok(target.store.get_metadata_by_id(TimeSeriesId{1})).value();
  EXPECT_FALSE(row.horizon);
  // The 24 comes from the row's array shape.
  EXPECT_EQ(row.length, 24u);
}

TEST_F(ImportTsRows, ArraysAreNamedByHashInEitherCase) {
  json& single = document[0];
  std::string upper = single["uri"];
  // The cast to unsigned char is needed because std::toupper is undefined for negative values
  // other than EOF, and plain char may be signed.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  single.erase("data_hash");
  single["uri"] = upper;
  json& det = first("Deterministic");
  // This row keeps its data_hash, so its uri is never parsed. The matching exports at the end show
  // that neither the upper-case hash nor this text was stored as given.
  det["uri"] = "any text at all";
  ASSERT_TRUE(import_ts_rows(target.store, document.dump()));
  EXPECT_EQ(ok(export_ts_rows(target.store, {})),
            ok(export_ts_rows(source.store, {})));
}

TEST_F(ImportTsRows, ForecastRowsWithoutAnArrayShapeTakeTheShapeTheirAxesImply) {
  // The two excluded types keep their array_shape because it is not rebuilt from axes for them;
  // forecast_shape serves the forecast types.
  for (json& row : document)
    if (row["time_series_type"] != "SingleTimeSeries" &&
        row["time_series_type"] != "NonSequentialTimeSeries")
      row.erase("array_shape");
  ASSERT_EQ(ok(import_ts_rows(target.store, document.dump())), 6u);
  for (const TimeSeriesMetadata& row : ok(target.store.list_metadata({}))) {
    EXPECT_EQ(row.array_shape(), ok(source.store.get_metadata_by_id(*row.id))->array_shape())
        << row.name;
    EXPECT_TRUE(target.store.read_by_id(*row.id, ReadWindow{})) << row.name;
  }
  // Id 4 is the Deterministic series: a 4-hour horizon at 1-hour resolution gives 4, the count
  // gives 2 and the tuple gives 3.
  const auto det = ok(target.store.get_metadata_by_id(TimeSeriesId{4})).value();
  EXPECT_EQ(det.array_shape(), (std::vector<size_t>{4, 2, 3}));
}

TEST_F(ImportTsRows, AnArrayShapeDecidesTheLengthAndElementShape) {
  json& single = document[0];
  // A length of 5 contradicts the 24 in array_shape, and the import still succeeds because the
  // shape is what counts.
  single["length"] = 5;
  single["element_shape"] = {7};
  EXPECT_TRUE(import_ts_rows(target.store, document.dump()));

  // A forecast row's shape must still agree with its axes.
  testing::MemoryStore other;
  hold_all(source.store, other.store);
  // The stored shape is [5, 4, 2] for scenarios, steps and windows. Counting dimensions from zero,
  // dimension 2 is the window count, so a count of 3 meets a 2 there. A fresh store is used
  // because the target already has these ids.
  first("Scenarios")["count"] = 3;
  auto refused = import_ts_rows(other.store, document.dump());
  ASSERT_FALSE(refused);
  EXPECT_THAT(refused.error().to_string(),
              HasSubstr("Scenarios: stored shape [5, 4, 2] mismatch at dim 2: expected 3, got 2"));
}

TEST_F(ImportTsRows, AnEmptyDocumentWritesNothingButNeedsAWritableStore) {
  EXPECT_EQ(ok(import_ts_rows(target.store, "[]")), 0u);
  testing::TempDir dir;
  const auto path = dir.file("s.h5");
  // The store returned here is a temporary, destroyed at the end of the statement, before the same
  // path is opened read-only.
  ok(Store::create_with_catalog(path, false, CompressionPolicy::none(), CatalogMode::Attached));
  Store read_only = ok(Store::open_with_catalog(path, true, CatalogMode::Attached));
  // With no rows to decode, the call still reaches the final write step, and that is where the
  // read-only store is refused.
  auto refused = import_ts_rows(read_only, "[]");
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().is(K::ReadOnlyStore));
  // A malformed document reports itself first.
  EXPECT_TRUE(import_ts_rows(read_only, "{}").error().is(K::Serde));
}

TEST(FeaturesFromPlain, NumbersBecomeIntsOrFloats) {
  // "big" is 2^64 - 1, above the int64 maximum of 2^63 - 1, so it becomes a float, while "max"
  // sits exactly on the limit and stays an int. 2.0 remains a float although it is whole.
  const Features f = ok(features_from_plain(json::parse(
      R"({"big": 18446744073709551615, "max": 9223372036854775807, "neg": -4, "f": 2.0,)"
      R"( "b": true, "s": "x"})")));
  EXPECT_EQ(f.at("big"), FeatureValue::Float(18446744073709551615.0));
  EXPECT_EQ(f.at("max"), FeatureValue::Int(std::numeric_limits<int64_t>::max()));
  EXPECT_EQ(f.at("neg"), FeatureValue::Int(-4));
  EXPECT_EQ(f.at("f"), FeatureValue::Float(2.0));
  EXPECT_EQ(f.at("b"), FeatureValue::Bool(true));
  EXPECT_EQ(f.at("s"), FeatureValue::Str("x"));
  auto refused = features_from_plain(json::parse(R"({"n": null})"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().to_string(),
            "invalid parameter: feature \"n\" is null, but a feature value must be an int, "
            "float, bool, or string");
}

// The round trip through a copy of the array file opened without its
// catalog, as a store travels as its array file and its document.
class ExchangeOnDisk : public testing::DiskStoreTest {};

TEST_F(ExchangeOnDisk, ADocumentAndACopiedArrayFileRebuildTheStore) {
  std::string text;
  std::vector<TimeSeriesMetadata> before;
  {
    // The inner scope destroys the store before its file is copied, so the copy is not taken from
    // a file still open for writing.
    Store s = create();
    fill_every_type(s);
    ok(AssociationTables(s).add_supplemental_attribute_association(
        {.component_id = 7, .component_type = "Gen", .attribute_id = 2, .attribute_type = "X"}));
    text = ok(export_ts_rows(s, {}));
    before = ok(s.list_metadata({}));
  }
  const auto copy = dir_.file("copy.h5");
  std::filesystem::copy_file(path_, copy);
  // Opening the copy without a catalog means its rows can come only from the imported document.
  Store rebuilt = ok(Store::open_without_catalog(copy, CatalogMode::Attached));
  EXPECT_EQ(ok(import_ts_rows(rebuilt, text)), 6u);
  // The persistent series is not in the document, so it is dropped from the expected rows. The
  // remaining six must match in content, ids and listing order.
  std::erase_if(before, [](const auto& r) {
    return r.time_series_type == TimeSeriesType::PersistentTimeSeries;
  });
  EXPECT_EQ(ok(rebuilt.list_metadata({})), before);
  for (const auto& row : before) EXPECT_TRUE(rebuilt.read_by_id(*row.id, ReadWindow{}));
  EXPECT_EQ(ok(export_ts_rows(rebuilt, {})), text);
}

TEST(ImportSupplementalRows, LinksTravelAndRepeatsAreRefused) {
  testing::MemoryStore a;
  testing::MemoryStore b;
  EXPECT_EQ(ok(import_supplemental_attribute_rows(b.store, "[]")), 0u);
  // The pairs are added out of numeric order, so the comparison of the two exports does not rest
  // on links that were already sorted.
  for (auto [component, attribute] : {std::pair(7, 2), std::pair(3, 9), std::pair(7, 1)})
    ok(AssociationTables(a.store).add_supplemental_attribute_association(
        {.component_id = component,
         .component_type = "Gen",
         .attribute_id = attribute,
         .attribute_type = "Outage"}));
  const std::string text = ok(export_supplemental_attribute_rows(a.store));
  EXPECT_EQ(ok(import_supplemental_attribute_rows(b.store, text)), 3u);
  EXPECT_EQ(ok(export_supplemental_attribute_rows(b.store)), text);

  // Store a already has these three links, so the first of them is enough to refuse the call. The
  // count of 3 confirms that the existing links stay and none is added.
  auto again = import_supplemental_attribute_rows(a.store, text);
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().is(K::DuplicateAssociation));
  EXPECT_EQ(ok(AssociationTables(a.store).count_supplemental_attribute_associations({})), 3);
}

TEST(ImportSupplementalRows, RowsThatDoNotDecodeAreRefusedByIndex) {
  testing::MemoryStore s;
  const std::string good =
      R"({"component_id":1,"component_type":"Gen","attribute_id":2,"attribute_type":"X"})";
  struct Case {
    std::string text;
    std::string message;
  };
  // Each case begins with a good link as row 0, so the messages must name row 1, and the good link
  // must not survive. The first fault is caught by the schema, the second by the decoder, and the
  // third only when the links are added, since each copy is valid alone.
  const std::vector<Case> cases = {
      {"[" + good + R"(,{"component_id":"1","component_type":"Gen","attribute_id":3,)"
                    R"("attribute_type":"X"}])",
       "invalid parameter: supplemental_attribute_associations row 1 does not match the "
       "QuorvaneSchemas wire contract: /component_id: \"1\" is not of type \"integer\""},
      {"[" + good + R"(,{"component_id":1,"component_type":"Gen","attribute_id":3,)"
                    R"("attribute_type":"X","note":0}])",
       "invalid parameter: row 1: unknown field `note`, expected one of `component_id`, "
       "`component_type`, `attribute_id`, `attribute_type`"},
      {"[" + good + "," + good + "]",
       "duplicate association: attribute 2 is already attached to component 1"},
  };
  // One store serves all the cases, which works because a refused import leaves it with no links.
  // If "good" were kept by one case, the count would show it there.
  for (const Case& c : cases) {
    auto refused = import_supplemental_attribute_rows(s.store, c.text);
    ASSERT_FALSE(refused) << c.text;
    EXPECT_EQ(refused.error().to_string(), c.message);
    EXPECT_EQ(ok(AssociationTables(s.store).count_supplemental_attribute_associations({})), 0);
  }
}

}  // namespace
}  // namespace kestrava::openapi
