/*
 * Checks the validator in two layers. First it runs the draft 7 cases of the installed
 * JSON-Schema-Test-Suite, after a filter drops each group whose schema leaves the supported
 * keywords or means something else in 2020-12. Hand-written cases then pin what the suite cannot:
 * message texts, locations, the order of violations, schemas that must not compile, and references
 * across documents or back to themselves. Schemas are compiled with a retriever that always fails,
 * except in the one test that supplies its own. The last test covers resolve_uri alone.
 */
#include "openapi/schema/validator.h"

#include <filesystem>
#include <fstream>
#include <set>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace kestrava::openapi::schema {
namespace {

using nlohmann::json;

// Always fails, so a schema compiled with it can refer only to its own document.
Result<json> no_retrieval(const std::string& uri) {
  return invalid("no documents here: {}", uri);
}

// Throws because the ASSERT macros work only in functions returning void; GoogleTest reports the
// exception as a failure of the running test.
Validator compile_or_die(const json& schema) {
  auto v = Validator::compile(schema, "vendored:///test.json", no_retrieval);
  if (!v) throw std::runtime_error(v.error().text());
  return std::move(*v);
}

// --- The official JSON-Schema-Test-Suite, for the keywords we implement ---

const std::filesystem::path kSuite = "/usr/share/json-schema-test-suite/tests/draft7";

// Files whose keywords mean in draft 7 what they mean in draft 2020-12
// (for the groups kept below).
const char* const kSuiteFiles[] = {
    "type.json",       "const.json",     "enum.json",          "minimum.json",
    "minItems.json",   "items.json",     "properties.json",    "required.json",
    "additionalProperties.json",         "propertyNames.json", "not.json",
    "anyOf.json",      "oneOf.json",     "boolean_schema.json", "ref.json",
};

// A group using a key outside this set is skipped, not failed. The annotations are listed because
// they assert nothing and so cannot change a verdict.
const std::set<std::string> kSupported = {
    "$ref", "type", "const", "enum", "minimum", "minItems", "items", "properties", "required",
    "additionalProperties", "propertyNames", "not", "anyOf", "oneOf",
    "title", "description", "default", "format", "$comment",
};

// Whether a group's schema uses only our keywords, in their 2020-12 sense:
// no array form of "items", no "$ref" beside other keywords (draft 7
// ignores those siblings, 2020-12 applies them) and only local references.
bool uses_only_supported(const json& schema) {
  // true and false are complete schemas, so the recursion can end here as well as at an object
  // without subschemas.
  if (schema.is_boolean()) return true;
  if (!schema.is_object()) return false;
  for (const auto& [key, value] : schema.items()) {
    if (!kSupported.contains(key)) return false;
    // The size counts "$ref" itself: {"$ref":"#","type":"object"} has size 2 and is dropped, while
    // {"$ref":"#"} stays. A reference not starting with "#" would need a document that
    // no_retrieval cannot give.
    if (key == "$ref" && (schema.size() > 1 || !value.is_string() ||
                          !value.get<std::string>().starts_with("#"))) {
      return false;
    }
    // The array form needs no test of its own: an array is neither boolean nor object, so the
    // recursive call rejects it.
    if (key == "items" && !uses_only_supported(value)) return false;
    if ((key == "additionalProperties" || key == "propertyNames" || key == "not") &&
        !uses_only_supported(value)) {
      return false;
    }
    // The keys in here are property names, not keywords, so only their values are checked; a
    // property named "pattern" does not disqualify the group.
    if (key == "properties") {
      if (!value.is_object()) return false;
      for (const auto& [name, sub] : value.items()) {
        (void)name;
        if (!uses_only_supported(sub)) return false;
      }
    }
    if (key == "anyOf" || key == "oneOf") {
      if (!value.is_array()) return false;
      for (const auto& sub : value) {
        if (!uses_only_supported(sub)) return false;
      }
    }
  }
  return true;
}

// A missing suite fails the test instead of skipping it, so the coverage cannot vanish unnoticed.
TEST(JsonSchemaTestSuite, KeywordsWeImplement) {
  ASSERT_TRUE(std::filesystem::is_directory(kSuite))
      << kSuite << " is missing: scripts/test installs json-schema-test-suite";
  int cases = 0;
  for (const char* file : kSuiteFiles) {
    std::ifstream in(kSuite / file);
    ASSERT_TRUE(in) << file;
    const json groups = json::parse(in);
    // Counted per file, since a filter that dropped every group of one file would otherwise pass
    // without testing that keyword.
    int groups_run = 0;
    for (const auto& group : groups) {
      if (!uses_only_supported(group["schema"])) continue;
      ++groups_run;
      const std::string name = std::string(file) + ": " + group["description"].get<std::string>();
      auto v = Validator::compile(group["schema"], "vendored:///suite.json", no_retrieval);
      // A group that passed the filter has to compile; a failure here means that kSupported and
      // the compiler disagree.
      ASSERT_TRUE(v) << name << ": " << v.error().text();
      for (const auto& test : group["tests"]) {
        ++cases;
        const bool expected = test["valid"].get<bool>();
        const auto found = v->violations(test["data"]);
        // Both entry points are held to the suite's verdict, so they must also agree with each
        // other.
        EXPECT_EQ(found.empty(), expected) << name << " / " << test["description"];
        EXPECT_EQ(v->is_valid(test["data"]), expected) << name << " / " << test["description"];
      }
    }
    EXPECT_GT(groups_run, 0) << file << " contributed no cases";
  }
  // A lower bound on the total, which catches a filter or suite that has shrunk although each file
  // still contributes a group.
  EXPECT_GT(cases, 150);
}

// --- Messages and locations ---

TEST(Validator, MessagesOfEachKeyword) {
  struct Case {
    const char* schema;
    const char* instance;
    const char* location;
    const char* message;
  };
  // Each instance breaks its schema in exactly one way. Up to three enum values are spelled out;
  // with five, two are shown and the other 5 - 2 = 3 are counted. In the last case the "/" inside
  // the name "a/b" is escaped as "~1", so index 1 below it is "/a~1b/1".
  const Case cases[] = {
      {R"({"required":["uri"]})", R"({})", "", R"("uri" is a required property)"},
      {R"({"type":"integer"})", R"("7")", "", R"("7" is not of type "integer")"},
      {R"({"type":["integer","string"]})", R"(true)", "",
       R"(true is not of type "integer", "string")"},
      {R"({"const":"Scenarios"})", R"("Deterministic")", "", R"("Scenarios" was expected)"},
      {R"({"enum":["a"]})", R"("z")", "", R"("z" is not one of "a")"},
      {R"({"enum":["a","b"]})", R"("z")", "", R"("z" is not one of "a" or "b")"},
      {R"({"enum":["a","b","c"]})", R"("z")", "", R"("z" is not one of "a", "b" or "c")"},
      {R"({"enum":["a","b","c","d","e"]})", R"("z")", "",
       R"("z" is not one of "a", "b" or 3 other candidates)"},
      {R"({"minimum":0})", R"(-3)", "", R"(-3 is less than the minimum of 0)"},
      {R"({"minItems":1})", R"([])", "", R"([] has less than 1 item)"},
      {R"({"minItems":2})", R"([5])", "", R"([5] has less than 2 items)"},
      {R"({"anyOf":[{"type":"integer"},{"type":"string"}]})", R"(null)", "",
       R"(null is not valid under any of the schemas listed in the 'anyOf' keyword)"},
      {R"({"properties":{"a/b":{"items":{"minimum":1}}}})", R"({"a/b":[1,0]})", "/a~1b/1",
       R"(0 is less than the minimum of 1)"},
  };
  for (const auto& c : cases) {
    const auto found = compile_or_die(json::parse(c.schema)).violations(json::parse(c.instance));
    // Has to be fatal, because the next lines index found[0].
    ASSERT_EQ(found.size(), 1u) << c.schema;
    EXPECT_EQ(found[0].location, c.location) << c.schema;
    EXPECT_EQ(found[0].message, c.message) << c.schema;
  }
}

// -1 is an integer, so it breaks only the minimum; with two missing names that makes three
// violations. Parsed objects keep their keys sorted, which puts "properties" before "required",
// while the missing names follow their order in the array.
TEST(Validator, ReportsEveryViolation) {
  const auto v = compile_or_die(json::parse(
      R"({"type":"object","properties":{"length":{"type":"integer","minimum":0}},
          "required":["uri","name"]})"));
  const auto found = v.violations(json::parse(R"({"length":-1})"));
  ASSERT_EQ(found.size(), 3u);
  EXPECT_EQ(found[0].location, "/length");
  EXPECT_EQ(found[1].message, R"("uri" is a required property)");
  EXPECT_EQ(found[2].message, R"("name" is a required property)");
}

// A 10,000 character instance must not be copied whole into the message: the quoted value ends in
// "..." and the reason after it survives.
TEST(Validator, QuotedValuesAreCut) {
  const auto v = compile_or_die(json::parse(R"({"type":"integer"})"));
  const auto found = v.violations(std::string(10'000, 'x'));
  ASSERT_EQ(found.size(), 1u);
  EXPECT_LT(found[0].message.size(), 200u);
  EXPECT_THAT(found[0].message, ::testing::HasSubstr(R"(... is not of type "integer")"));
}

// Every text here is well-formed JSON, so the failure has to come from compile and not from the
// parser.
TEST(Validator, RefusesSchemasOutsideItsKeywords) {
  for (const char* schema : {
           R"({"pattern":"^a"})",                 // a keyword it does not implement
           R"({"items":[{"type":"integer"}]})",   // the array form is not 2020-12
           R"({"type":"float"})",                 // no such type
           R"({"required":["a","a"]})",
           R"({"anyOf":[]})",
           R"({"minItems":-1})",
           R"({"$ref":"#/$defs/missing"})",
           R"({"$ref":"other.json"})",            // the retriever has nothing
           R"(7)",
       }) {
    EXPECT_FALSE(Validator::compile(json::parse(schema), "vendored:///t.json", no_retrieval))
        << schema;
  }
}

TEST(Validator, FollowsReferencesBetweenDocuments) {
  const json common = json::parse(R"({"$defs":{"Id":{"type":"integer","minimum":1}}})");
  std::vector<std::string> asked;
  // Records each URI asked for. The declared return type lets both the document and the error
  // convert to Result.
  const Retrieve retrieve = [&](const std::string& uri) -> Result<json> {
    asked.push_back(uri);
    if (uri == "vendored:///Core/common.json") return common;
    return invalid("none");
  };
  auto v = Validator::compile(
      json::parse(R"({"properties":{"id":{"$ref":"../Core/common.json#/$defs/Id"}}})"),
      "vendored:///TimeSeries/Row.json", retrieve);
  ASSERT_TRUE(v) << v.error().text();
  // Checked before any validation, so compile itself fetched the document, and only once. From
  // TimeSeries/Row.json, ".." leaves TimeSeries, and the fragment is removed before the retriever
  // is asked.
  EXPECT_THAT(asked, ::testing::ElementsAre("vendored:///Core/common.json"));
  EXPECT_TRUE(v->is_valid(json::parse(R"({"id":3})")));
  EXPECT_FALSE(v->is_valid(json::parse(R"({"id":0})")));
}

TEST(Validator, SelfReferenceTerminates) {
  // A reference loop that never descends into the instance must not hang or crash.
  auto v = compile_or_die(json::parse(R"({"$ref":"#"})"));
  // The loop compiles, but counts as invalid for the instance.
  EXPECT_FALSE(v.is_valid(1));
  // A recursive schema over a deeply nested instance.
  auto tree = compile_or_die(json::parse(R"({"type":"array","items":{"$ref":"#"}})"));
  json deep = json::array();
  // Each pass wraps the previous value in a one-element array, leaving an empty array 100 levels
  // down.
  for (int i = 0; i < 100; ++i) deep = json::array({deep});
  EXPECT_TRUE(tree.is_valid(deep));
}

// Covers a sibling file, a parent step, a bare fragment that keeps the base document, a name
// without fragment, and an absolute URI that replaces the base entirely.
TEST(ResolveUri, RelativeReferences) {
  EXPECT_EQ(resolve_uri("vendored:///TimeSeries/SingleTimeSeries.json", "common.json#/$defs/Period"),
            "vendored:///TimeSeries/common.json#/$defs/Period");
  EXPECT_EQ(resolve_uri("vendored:///TimeSeries/SingleTimeSeries.json",
                        "../Core/common.json#/$defs/UnitSystem"),
            "vendored:///Core/common.json#/$defs/UnitSystem");
  EXPECT_EQ(resolve_uri("vendored:///TimeSeries/common.json", "#/$defs/X"),
            "vendored:///TimeSeries/common.json#/$defs/X");
  EXPECT_EQ(resolve_uri("vendored:///TimeSeries/TimeSeriesAssociation.json", "Scenarios.json"),
            "vendored:///TimeSeries/Scenarios.json");
  EXPECT_EQ(resolve_uri("vendored:///a/b.json", "http://x.org/c.json#/d"), "http://x.org/c.json#/d");
}

}  // namespace
}  // namespace kestrava::openapi::schema
