/*
 * Adds series to an in-memory store through the ordinary add path, exports them, and checks the
 * JSON that comes out. Tests about exact layout compare the raw text, while the others parse it
 * and look at single members. Parsed rows are addressed by position, so those tests also lean on
 * the export's sort order and not on the order in which series were added. The last test covers
 * the supplemental-attribute export, which has its own sort and member order.
 */
#include "catalog_tables/association_tables.h"
#include "openapi/export_rows.h"

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "store/store.h"
#include "testing/add_requests.h"
#include "testing/disk_store.h"
#include "testing/memory_store.h"

namespace kestrava::openapi {
namespace {

using ::testing::HasSubstr;
using nlohmann::json;
using testing::add_request;
using testing::hours;
using testing::ok;
using testing::kHourMs;
using testing::kSeriesStart;
using testing::ramp;
using testing::single_series;
using K = TimeSeriesError::Kind;

// The resolution of the hourly series and the interval of the forecasts, written on the wire as
// PT1H.
const Period kHour = Period::fixed_millis(kHourMs);

class ExportRows : public ::testing::Test {
 protected:
  // Parsing puts members into a sorted map, which hides the order they were written in; a test of
  // member order has to compare the text itself.
  json exported(const ListFilter& filter = {}) {
    return json::parse(ok(export_ts_rows(s, filter)));
  }

  // Declared before s so that the store exists when the reference is bound.
  testing::MemoryStore m;
  Store& s = m.store;
};

TEST_F(ExportRows, AnEmptySelectionIsAnEmptyArray) {
  EXPECT_EQ(ok(export_ts_rows(s, {})), "[]");
  m.add(add_request(single_series()));
  // The stored row belongs to owner 7, so nothing matches. With no items, write_rows skips its
  // size estimate, which would divide by a sample count of zero, and writes just the two brackets.
  EXPECT_EQ(ok(export_ts_rows(s, {.owner_id = 99})), "[]");
}

TEST_F(ExportRows, OneRowIsWrittenCompactWithItsMembersInByteOrder) {
  SingleTimeSeries series = single_series("load");
  series.units = "MW";
  series.unit_system = UnitSystem::ComponentBase;
  series.time_reference = TimeReference(TimeReference::Zoneless{});
  // The features are given as scenario, b, a and come out as a, b, scenario.
  m.add(add_request(series, {{"scenario", FeatureValue::Str("high")},
                             {"b", FeatureValue::Float(0.5)},
                             {"a", FeatureValue::Int(-3)}}));
  const std::string h = hash::hash_hex(hash::array_hash(series.data));
  // Optional fields that were not set, such as quantity_kind, are absent and not null. The shape
  // [24] is all length, so element_shape is an empty array.
  EXPECT_EQ(ok(export_ts_rows(s, {})),
            R"([{"array_shape":[24],"association_id":1,"data_hash":")" + h +
                R"(","element_shape":[],"element_type":"f64","features":{"a":-3,"b":0.5,)"
                R"("scenario":"high"},"initial_timestamp":"2024-01-01T00:00:00Z","length":24,)"
                R"("name":"load","owner_category":"Component","owner_id":7,)"
                R"("owner_type":"Generator","resolution":"PT1H","time_reference":"zoneless",)"
                R"("time_series_type":"SingleTimeSeries","unit_system":"COMPONENT_BASE",)"
                R"("units":"MW","uri":")" +
                h + R"("}])");
}

TEST_F(ExportRows, ForecastShapesLeaveOutOnlyTheAxesTheirTypeLeads) {
  // Deterministic [4 steps, 2 windows, 3 per step]; Scenarios [5, 4, 2].
  Deterministic det(kSeriesStart, kHour, Period::fixed_millis(4 * kHourMs), kHour, 2,
                    ramp({4, 2, 3}), "fc");
  // The trailing dim of 3 holds the tuple's components at each step, so it belongs to the element
  // and must survive in element_shape.
  det.element_type = ElementType::Tuple(3, Dtype::F64);
  m.add(add_request(det));
  m.add(add_request(Scenarios(kSeriesStart, kHour, Period::fixed_millis(4 * kHourMs), kHour, 2, 5,
                              ramp({5, 4, 2}, 50), "sc")));
  const TimeSeriesId source = m.add(add_request(single_series("load")));
  // Makes the view over the hourly source just added, with 3 windows of 4 hours issued an hour
  // apart.
  testing::add_view(s, source, "load", Period::fixed_millis(4 * kHourMs), kHour, 3);

  const json rows = exported();
  ASSERT_EQ(rows.size(), 4u);
  // Sorted by type code: SingleTimeSeries, Deterministic, the view, Scenarios.
  EXPECT_EQ(rows[1]["time_series_type"], "Deterministic");
  // array_shape keeps the full stored shape. The row's element shape is [2, 3]; the leading window
  // axis is dropped for the wire, which leaves [3].
  EXPECT_EQ(rows[1]["array_shape"], json({4, 2, 3}));
  EXPECT_EQ(rows[1]["element_shape"], json({3}));
  EXPECT_EQ(rows[1]["count"], 2);
  EXPECT_EQ(rows[1]["horizon"], "PT4H");
  // The view holds its scalar source's array [24]: no axis to leave out.
  EXPECT_EQ(rows[2]["time_series_type"], "DeterministicSingleTimeSeries");
  EXPECT_EQ(rows[2]["array_shape"], json({24}));
  EXPECT_EQ(rows[2]["element_shape"], json::array());
  EXPECT_EQ(rows[3]["time_series_type"], "Scenarios");
  EXPECT_EQ(rows[3]["scenario_count"], 5);
  // The first dim, 5, is the row's length and goes out as scenario_count. The remaining [4, 2] are
  // steps and windows, so nothing is left for the element.
  EXPECT_EQ(rows[3]["element_shape"], json::array());
  EXPECT_FALSE(rows[3].contains("length"));
  for (const json& row : rows) EXPECT_EQ(row["uri"], row["data_hash"]);
}

TEST_F(ExportRows, InstantsCarryMillisecondsOnlyWhenThereAreSome) {
  SingleTimeSeries late(*kSeriesStart.plus_millis(5), kHour, 2, ramp({2}), "late");
  m.add(add_request(single_series("whole")));
  m.add(add_request(late));
  const json rows = exported();
  // late was added second but sorts ahead of whole by name, so it is row 0.
  EXPECT_EQ(rows[0]["initial_timestamp"], "2024-01-01T00:00:00.005Z");
  EXPECT_EQ(rows[1]["initial_timestamp"], "2024-01-01T00:00:00Z");
}

TEST_F(ExportRows, RowsSortByOwnerTypeNameGridAndFeatures) {
  // A different offset gives each series its own values. The owner defaults to 7, so a call names
  // it only to test the owner's place in the order.
  auto row = [&](std::string name, int64_t owner, Features f = {}, double offset = 0) {
    m.add(add_request(single_series(std::move(name), kHour, 24, offset), std::move(f), owner));
  };
  row("b", 7, {}, 1);
  row("a", 7, {{"x", FeatureValue::Float(1.5)}}, 2);
  row("a", 7, {{"x", FeatureValue::Int(2)}}, 3);
  row("z", 3, {}, 4);
  // Has no features, which alone would put it first among the rows named a. It comes last of them
  // because resolution is compared before features.
  m.add(add_request(single_series("a", Period::fixed_millis(2 * kHourMs), 24, 5), {}, 7));
  std::vector<std::string> order;
  for (const json& r : exported())
    order.push_back(r["name"].get<std::string>() + ":" + r["features"].dump() + ":" +
                    r["resolution"].get<std::string>());
  // Owner 3 comes first although its name is z. Among owner 7's rows, PT1H precedes PT2H as text,
  // so PT10H would also sort before PT2H. The integer 2 precedes the float 1.5, so features are
  // not ordered by numeric value across kinds.
  EXPECT_EQ(order, (std::vector<std::string>{"z:{}:PT1H", "a:{\"x\":2}:PT1H",
                                             "a:{\"x\":1.5}:PT1H", "a:{}:PT2H", "b:{}:PT1H"}));
}

TEST_F(ExportRows, PersistentRowsAreLeftOutAndCannotBeAskedFor) {
  m.add(add_request(PersistentTimeSeries(hours(3), ramp({3}), "steps")));
  EXPECT_EQ(ok(export_ts_rows(s, {})), "[]");
  // Naming the type in the filter is refused before the store is read, whereas the unfiltered
  // export above drops the row silently.
  auto refused = export_ts_rows(s, {.time_series_type = TimeSeriesType::PersistentTimeSeries});
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().is(K::InvalidParameter));
  EXPECT_THAT(refused.error().to_string(),
              HasSubstr("cannot export PersistentTimeSeries as OpenAPI rows"));
}

TEST_F(ExportRows, IrregularRowsNameTheirAxis) {
  m.add(add_request(NonSequentialTimeSeries(hours(3), ramp({3}), "ns")));
  const json rows = exported();
  // The row carries only the hash of its axis; the three instants themselves are not written.
  EXPECT_EQ(rows[0]["timestamps_uri"], hash::hash_hex(hash::timestamps_hash(hours(3))));
  EXPECT_EQ(rows[0]["length"], 3);
  EXPECT_FALSE(rows[0].contains("resolution"));
}

TEST_F(ExportRows, ANonFiniteFeatureRefusesTheWholeExport) {
  // The catalog refuses NaN, but keeps infinities.
  m.add(add_request(single_series("ok")));
  // A JSON dump would turn an infinity into null without an error, so the export checks features
  // before it writes. The row without features is not exported either.
  m.add(add_request(single_series("inf", kHour, 24, 1),
                    {{"w", FeatureValue::Float(std::numeric_limits<double>::infinity())}}));
  auto refused = export_ts_rows(s, {});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().to_string(),
            "invalid parameter: cannot export series 2 ('inf'): feature \"w\" is not finite, "
            "which JSON cannot represent");
}

TEST_F(ExportRows, TextThatIsNotUtf8IsRefusedNotWritten) {
  // JSON cannot carry such bytes; the catalog's reader already refuses them.
  m.add(add_request(single_series("load")));
  // Plain SQL gets past the add path. The middle byte, ff, cannot occur in UTF-8.
  ok(s.catalog().connection().execute_batch(
      "UPDATE time_series_associations SET units = CAST(x'4dff57' AS TEXT)"));
  auto refused = export_ts_rows(s, {});
  ASSERT_FALSE(refused);
  // The kind shows where it stopped: listing the rows failed, whereas a failure while writing the
  // JSON would be InvalidParameter.
  EXPECT_TRUE(refused.error().is(K::IntegrityError));
  EXPECT_THAT(refused.error().to_string(), HasSubstr("is not UTF-8 in column 14 (units)"));
}

TEST_F(ExportRows, SupplementalLinksSortByComponentThenAttribute) {
  EXPECT_EQ(ok(export_supplemental_attribute_rows(s)), "[]");
  // Added as (7, 2), (3, 9), (7, 1), so neither the component order nor the attribute order within
  // component 7 matches the order of adding.
  for (auto [component, attribute] : {std::pair(7, 2), std::pair(3, 9), std::pair(7, 1)})
    ok(AssociationTables(s).add_supplemental_attribute_association({.component_id = component,
                                                                    .component_type = "Gen",
                                                                    .attribute_id = attribute,
                                                                    .attribute_type = "Outage"}));
  // Members stand in the order they are built, component before attribute; byte order would put
  // attribute_id first.
  EXPECT_EQ(ok(export_supplemental_attribute_rows(s)),
            R"([{"component_id":3,"component_type":"Gen","attribute_id":9,"attribute_type":"Outage"},)"
            R"({"component_id":7,"component_type":"Gen","attribute_id":1,"attribute_type":"Outage"},)"
            R"({"component_id":7,"component_type":"Gen","attribute_id":2,"attribute_type":"Outage"}])");
}

}  // namespace
}  // namespace kestrava::openapi
