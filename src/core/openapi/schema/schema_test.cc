/*
 * Checks the embedded documents, their lookup by URI and the exact wording of row errors, then
 * compares the validator with Python's jsonschema. Most tests start from a valid row, change one
 * member and look at the resulting message. The last test writes the documents and a generated
 * corpus to a temporary directory, lets a Python script judge the rows, and matches its verdicts
 * to ours by position. It therefore needs an interpreter with the jsonschema and referencing
 * modules.
 */
#include "openapi/schema/schema.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "openapi/schema/documents.h"
#include "testing/temp_dir.h"

namespace kestrava::openapi::schema {
namespace {

using nlohmann::json;
using ::testing::HasSubstr;
using ::testing::StartsWith;

const char* const kHash = "4f0b3c0fbd6e1ae1b6a8c0b4a3f1c7e2d9a5b8c7d6e5f4a3b2c1d0e9f8a7b6c5";

// One valid row of each wire type.
json good_row(std::string_view type) {
  // These members are common to the six types; the branches below add what differs, so that
  // removing or changing a single member later is the sole reason for a refusal.
  json row = {
      {"association_id", 1},       {"owner_id", 42},
      {"owner_type", "Generator"}, {"owner_category", "Component"},
      {"time_series_type", type},  {"name", "max_active_power"},
      {"features", json::object()}, {"uri", kHash},
      {"data_hash", kHash},        {"element_type", "f64"},
      {"element_shape", json::array()},
  };
  // A non-sequential series has no regular grid, so it goes without start and resolution and gets
  // timestamps_uri further down.
  if (type != "NonSequentialTimeSeries") {
    row["initial_timestamp"] = "2024-01-01T00:00:00Z";
    row["resolution"] = "PT1H";
  }
  if (type == "SingleTimeSeries" || type == "NonSequentialTimeSeries") {
    row["length"] = 24;
    // nlohmann reads a braced list as an array unless its elements are all pairs that start with a
    // string, so {24} is [24] here and not the number 24.
    row["array_shape"] = {24};
  } else {
    row["horizon"] = "PT24H";
    row["interval"] = "PT1H";
    row["count"] = 2;
    // The shape follows the members above it: count 2 windows, and a horizon of PT24H at PT1H
    // resolution gives 24 steps, hence [2, 24].
    row["array_shape"] = {2, 24};
  }
  if (type == "NonSequentialTimeSeries") row["timestamps_uri"] = kHash;
  if (type == "Probabilistic") row["percentiles"] = {0.1, 0.5, 0.9};
  if (type == "Scenarios") row["scenario_count"] = 3;
  return row;
}

json good_link() {
  return {{"component_id", 7}, {"component_type", "Bus"}, {"attribute_id", 2},
          {"attribute_type", "GeographicInfo"}};
}

TEST(EmbeddedSchemas, TenDocumentsParse) {
  const auto& docs = parsed();
  // The count and the lookups below work together: the map keeps one entry per path, so a repeated
  // path in a table of ten would leave fewer than ten entries.
  EXPECT_EQ(docs.size(), 10u);
  for (const auto& doc : documents()) {
    const auto it = docs.find(doc.path);
    ASSERT_NE(it, docs.end()) << doc.path;
    EXPECT_EQ(it->second["$schema"], "https://json-schema.org/draft/2020-12/schema") << doc.path;
  }
  EXPECT_EQ(docs.at("TimeSeries/Scenarios.json")["title"], "Scenarios");
  EXPECT_EQ(&parsed(), &docs);  // built once
}

TEST(EmbeddedSchemas, ValidatorsCompileOnce) {
  const auto& validators = time_series_validators();
  ASSERT_EQ(validators.size(), 6u);
  for (const auto& type : kWireTypes) {
    ASSERT_TRUE(validators.contains(type.name)) << type.name;
    EXPECT_TRUE(validators.at(std::string(type.name)).is_valid(good_row(type.name))) << type.name;
  }
  EXPECT_FALSE(validators.contains("PersistentTimeSeries"));
  // Comparing addresses shows that a second call returns the same map and compiles nothing again.
  EXPECT_EQ(&time_series_validators(), &validators);
  EXPECT_TRUE(supplemental_attribute_validator().is_valid(good_link()));
  EXPECT_EQ(&supplemental_attribute_validator(), &supplemental_attribute_validator());
}

TEST(EmbeddedSchemas, UnknownDocumentIsFatal) {
  // The inner handler checks the message and rethrows, because EXPECT_THROW sees just the
  // exception's type.
  EXPECT_THROW(
      {
        try {
          (void)compile("TimeSeries/PersistentTimeSeries.json");
        } catch (const FatalError& e) {
          EXPECT_STREQ(e.what(),
                       "TimeSeries/PersistentTimeSeries.json is not one of the vendored schemas");
          throw;
        }
      },
      FatalError);
}

TEST(SchemaRetriever, ServesEmbeddedDocuments) {
  const SchemaRetriever retriever;
  auto core = retriever.retrieve("vendored:///Core/common.json");
  ASSERT_TRUE(core) << core.error().text();
  // Compared by value, since retrieve hands out a copy and not the map's own element.
  EXPECT_EQ(*core, parsed().at("Core/common.json"));
  auto missing = retriever.retrieve("vendored:///TimeSeries/Nope.json");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), "no vendored schema at TimeSeries/Nope.json");
  // The path alone would match an embedded document; the scheme is what gets this URI refused.
  auto other = retriever.retrieve("https://example.org/Core/common.json");
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().text(), "expected a vendored: URI, got https://example.org/Core/common.json");
}

// Picks the validator from the row's own time_series_type, or SingleTimeSeries when the member is
// absent. An unknown type makes at() throw, so a test that alters this member has to call validate
// with a validator of its choice.
Status check_ts(const json& row, std::size_t index = 0) {
  const std::string type = row.value("time_series_type", "SingleTimeSeries");
  return validate(time_series_validators().at(type), row, "time_series_associations", index);
}

TEST(ValidateRow, GoodRowPasses) {
  for (const auto& type : kWireTypes) EXPECT_TRUE(check_ts(good_row(type.name))) << type.name;
}

TEST(ValidateRow, MissingMemberMessage) {
  json row = good_row("SingleTimeSeries");
  row.erase("uri");
  auto s = check_ts(row, 3);
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().is(TimeSeriesError::Kind::InvalidParameter));
  // A missing member is reported at the object that lacks it. For the row itself that location is
  // empty, which is why the second colon follows the first with nothing but a space between.
  EXPECT_EQ(s.error().payload_text(),
            "time_series_associations row 3 does not match the QuorvaneSchemas wire contract: "
            ": \"uri\" is a required property");
}

TEST(ValidateRow, TwoFaultsInOneMessage) {
  json row = good_row("SingleTimeSeries");
  row.erase("uri");
  // A wrong value and a missing member are found by different keywords, so this shows that
  // collecting goes on after the first violation. The order of the two parts is left open by the
  // substring checks.
  row["length"] = -1;
  auto s = check_ts(row, 3);
  ASSERT_FALSE(s);
  const std::string text = s.error().payload_text();
  EXPECT_THAT(text, StartsWith("time_series_associations row 3 does not match"));
  EXPECT_THAT(text, HasSubstr("/length: -1 is less than the minimum of 0"));
  EXPECT_THAT(text, HasSubstr(": \"uri\" is a required property"));
  EXPECT_THAT(text, HasSubstr("; "));
}

TEST(ValidateRow, WhatTheDocumentsLeaveToDecoding) {
  json extra = good_row("Deterministic");
  // Passing validation does not make a row decodable: members unknown to the document are let
  // through, and the validator treats "format" as an annotation, so text that is no timestamp
  // passes as well.
  extra["colour"] = "blue";
  EXPECT_TRUE(check_ts(extra));
  json stamp = good_row("SingleTimeSeries");
  stamp["initial_timestamp"] = "yesterday at noon";
  EXPECT_TRUE(check_ts(stamp));
}

TEST(ValidateRow, ReservedFeatureNames) {
  json row = good_row("SingleTimeSeries");
  // Names are compared case-sensitively: "Resolution" is an ordinary feature name, "resolution" a
  // reserved one.
  row["features"] = {{"Resolution", "hourly"}};
  EXPECT_TRUE(check_ts(row));
  row["features"] = {{"resolution", "hourly"}};
  auto s = check_ts(row);
  ASSERT_FALSE(s);
  // The location stops at /features because a name, unlike a value, has no location of its own.
  EXPECT_THAT(s.error().payload_text(), HasSubstr("/features: \"resolution\" should not be valid"));
}

TEST(ValidateRow, TypedMembers) {
  struct Case {
    const char* type;
    const char* member;
    json value;
    const char* expected;  // a part of the message
  };
  // The cases reach different keywords: enum, const, minimum, minItems, type and anyOf. Locations
  // show how deep the fault was found, as in /percentiles/1 for the second element of [0.5, "x"].
  const Case cases[] = {
      {"SingleTimeSeries", "owner_category", "Owner",
       R"(/owner_category: "Owner" is not one of "Component" or "SupplementalAttribute")"},
      {"Scenarios", "time_series_type", "Scenario", R"("Scenarios" was expected)"},
      {"Scenarios", "scenario_count", 0, "/scenario_count: 0 is less than the minimum of 1"},
      {"Probabilistic", "percentiles", json::array(), "/percentiles: [] has less than 1 item"},
      {"Probabilistic", "percentiles", {0.5, "x"}, R"(/percentiles/1: "x" is not of type "number")"},
      {"Deterministic", "array_shape", {2, -24}, "/array_shape/1: -24 is less than the minimum"},
      {"Deterministic", "unit_system", "SI", R"("SI" is not one of "COMPONENT_BASE" or "NATURAL_UNITS")"},
      {"NonSequentialTimeSeries", "features", {{"k", json::array()}},
       "/features/k: [] is not valid under any of the schemas listed in the 'anyOf' keyword"},
      {"SingleTimeSeries", "owner_id", "42", R"(/owner_id: "42" is not of type "integer")"},
  };
  for (const auto& c : cases) {
    json row = good_row(c.type);
    row[c.member] = c.value;
    // The validator comes from the case and not from the row, as one case changes time_series_type
    // to a name that has no validator.
    auto s = validate(time_series_validators().at(c.type), row, "time_series_associations", 0);
    ASSERT_FALSE(s) << c.member;
    EXPECT_THAT(s.error().payload_text(), HasSubstr(c.expected)) << c.member;
  }
}

TEST(ValidateRow, SupplementalAttributeLinks) {
  EXPECT_TRUE(validate(supplemental_attribute_validator(), good_link(),
                       "supplemental_attribute_associations", 0));
  json link = good_link();
  // A string of digits is not taken for an integer.
  link["component_id"] = "7";
  auto s = validate(supplemental_attribute_validator(), link, "supplemental_attribute_associations", 5);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().payload_text(),
            "supplemental_attribute_associations row 5 does not match the QuorvaneSchemas wire "
            "contract: /component_id: \"7\" is not of type \"integer\"");
}

// --- Agreement with Python's jsonschema (Draft 2020-12) ---

// Reads the documents and rows written by the test, checks every document
// against the 2020-12 meta-schema and prints one verdict per row.
constexpr const char* kAgreementScript = R"py(
import json, pathlib, sys, urllib.parse
import jsonschema
# Relative references are joined only under schemes urllib knows to be hierarchical.
urllib.parse.uses_relative.append("vendored")
urllib.parse.uses_netloc.append("vendored")
from referencing import Registry, Resource
from referencing.jsonschema import DRAFT202012

root = pathlib.Path(sys.argv[1])
docs = json.loads((root / "documents.json").read_text())
rows = json.loads((root / "rows.json").read_text())
registry = Registry()
for path, doc in docs.items():
    jsonschema.Draft202012Validator.check_schema(doc)
    registry = registry.with_resource("vendored:///" + path, Resource(doc, specification=DRAFT202012))
out = []
for path, row in rows:
    validator = jsonschema.Draft202012Validator({"$ref": "vendored:///" + path}, registry=registry)
    out.append(validator.is_valid(row))
print(json.dumps(out))
)py";

std::string python() {
  const char* p = std::getenv("PYTHON");
  // An empty PYTHON counts as unset, since an empty program name could not be run.
  return p != nullptr && *p != '\0' ? p : "python3";
}

// Good rows of every document and rows each broken in one way.
std::vector<std::pair<std::string, json>> corpus() {
  std::vector<std::pair<std::string, json>> rows;
  // Per member there are two rows without it and ten with a replaced value. SingleTimeSeries has
  // 15 members, so it yields 15 * 12 = 180 rows, plus two good ones and three special ones: 185.
  for (const auto& type : kWireTypes) {
    const std::string path(type.path);
    const json good = good_row(type.name);
    rows.emplace_back(path, good);
    rows.emplace_back("TimeSeries/TimeSeriesAssociation.json", good);
    for (const auto& [member, value] : good.items()) {
      json missing = good;
      missing.erase(member);
      rows.emplace_back(path, missing);
      rows.emplace_back("TimeSeries/TimeSeriesAssociation.json", missing);
      // A replacement can still be valid: an empty object for "features" is what the good row
      // already holds. No verdict is assumed here; the test compares two implementations instead.
      for (const json& wrong : {json(nullptr), json("text"), json(-1), json(1.5), json(true),
                                json::array(), json::array({-1}), json::object(),
                                json({{"resolution", 1}}), json({{"k", {{"nested", 1}}}})}) {
        json changed = good;
        changed[member] = wrong;
        rows.emplace_back(path, changed);
      }
    }
    json integral_float = good;
    // JSON Schema counts a float without a fraction as an integer, so 42.0 has to be judged like
    // 42.
    integral_float["owner_id"] = 42.0;
    rows.emplace_back(path, integral_float);
    json mixed = good;
    // Several feature value types, a reserved name in other case, an optional member and an
    // undeclared one in a single row.
    mixed["features"] = {{"a", 1}, {"b", 2.5}, {"c", false}, {"d", "x"}, {"Resolution", 1}};
    mixed["unit_system"] = "NATURAL_UNITS";
    mixed["extra"] = {1, 2};
    rows.emplace_back(path, mixed);
    json wrong_type = good;
    // The row keeps the members of its own type but claims another. Scenarios needs the other
    // choice, or its row would stay unchanged.
    wrong_type["time_series_type"] = type.name == "Scenarios" ? "Probabilistic" : "Scenarios";
    rows.emplace_back("TimeSeries/TimeSeriesAssociation.json", wrong_type);
  }
  rows.emplace_back("TimeSeries/TimeSeriesAssociation.json", json::array());
  rows.emplace_back("TimeSeries/TimeSeriesAssociation.json", json("row"));
  const std::string link_doc(kSupplementalAttributeDocument);
  rows.emplace_back(link_doc, good_link());
  // Named because items() refers to the object it is called on; looping over the items of a
  // temporary would leave that reference dangling before C++23.
  const json link = good_link();
  for (const auto& [member, value] : link.items()) {
    (void)value;
    json missing = link;
    missing.erase(member);
    rows.emplace_back(link_doc, missing);
    for (const json& wrong : {json("7"), json(7), json(7.5), json(nullptr)}) {
      json changed = link;
      changed[member] = wrong;
      rows.emplace_back(link_doc, changed);
    }
  }
  rows.emplace_back(link_doc, json::array());
  return rows;
}

TEST(EmbeddedSchemas, AgreeWithPythonJsonschema) {
  const std::string probe = python() + " -c 'import jsonschema, referencing' 2>/dev/null";
  // A missing module fails the test instead of skipping it.
  ASSERT_EQ(std::system(probe.c_str()), 0)
      << python() << " lacks jsonschema: scripts/test installs it";
  kestrava::testing::TempDir dir;
  json docs = json::object();
  for (const auto& [path, doc] : parsed()) docs[path] = doc;
  const auto rows = corpus();
  json rows_json = json::array();
  // On an array this appends the two-element array [path, row]; on an object the same braces would
  // insert a member. An array also keeps the order that the verdicts rely on.
  for (const auto& [path, row] : rows) rows_json.push_back({path, row});
  // The unnamed streams are destroyed at the end of their statements, which flushes and closes the
  // files before the script reads them.
  std::ofstream(dir.file("documents.json")) << docs.dump();
  std::ofstream(dir.file("rows.json")) << rows_json.dump();
  std::ofstream(dir.file("check.py")) << kAgreementScript;

  const std::string command =
      python() + " " + dir.file("check.py").string() + " " + dir.path().string();
  // Standard output is read to its end before pclose waits for the exit status; waiting first
  // could block both sides once the pipe is full.
  FILE* pipe = popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::string output;
  char buffer[4096];
  while (std::size_t n = fread(buffer, 1, sizeof buffer, pipe)) output.append(buffer, n);
  // A traceback, for example from a document that breaks the meta-schema, ends in a non-zero
  // status.
  ASSERT_EQ(pclose(pipe), 0) << output;
  const json verdicts = json::parse(output);
  // Must hold before the loop, which pairs row i with verdict i.
  ASSERT_EQ(verdicts.size(), rows.size());

  std::map<std::string, Validator> ours;
  int bad = 0;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const auto& [path, row] = rows[i];
    // Compiled once per path, as many rows share a document.
    if (!ours.contains(path)) ours.emplace(path, compile(path));
    const bool valid = ours.at(path).is_valid(row);
    EXPECT_EQ(valid, verdicts[i].get<bool>()) << path << ": " << row.dump();
    // is_valid stops at the first violation while violations collects them, so both modes have to
    // agree on each row.
    EXPECT_EQ(ours.at(path).violations(row).empty(), valid) << path << ": " << row.dump();
    bad += valid ? 0 : 1;
  }
  // The corpus holds both verdicts in number.
  EXPECT_GT(bad, 100);
  // The cast keeps the subtraction signed.
  EXPECT_GT(static_cast<int>(rows.size()) - bad, 20);
}

}  // namespace
}  // namespace kestrava::openapi::schema
