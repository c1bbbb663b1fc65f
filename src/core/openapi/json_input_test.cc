#include "openapi/json_input.h"

#include <map>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace kestrava::openapi {
namespace {

std::string nested_arrays(int depth) { return std::string(depth, '[') + std::string(depth, ']'); }

TEST(ParseDocument, ReadsOneValue) {
  auto doc = parse_document(R"( [{"a": 1}, 2.5, "x"] )");
  ASSERT_TRUE(doc) << doc.error().to_string();
  EXPECT_EQ(doc->size(), 3u);
  EXPECT_EQ((*doc)[0]["a"], 1);
}

TEST(ParseDocument, NotJsonIsSerdeError) {
  for (const char* text : {"", "[1,", "[1] x", "{\"a\" 1}"}) {
    auto doc = parse_document(text);
    ASSERT_FALSE(doc) << text;
    EXPECT_TRUE(doc.error().is(TimeSeriesError::Kind::Serde)) << text;
  }
}

TEST(ParseDocument, AcceptsNestingUpToTheLimit) {
  EXPECT_TRUE(parse_document(nested_arrays(128)));
  EXPECT_TRUE(parse_document(R"({"a":)" + nested_arrays(127) + "}"));
}

TEST(ParseDocument, RefusesNestingPastTheLimit) {
  for (int depth : {129, 10'000, 1'000'000}) {
    auto doc = parse_document(nested_arrays(depth));
    ASSERT_FALSE(doc) << depth;
    EXPECT_TRUE(doc.error().is(TimeSeriesError::Kind::Serde));
    EXPECT_NE(doc.error().to_string().find("deeper than 128 levels"), std::string::npos)
        << doc.error().to_string();
  }
  // Objects count as levels too, and an unclosed deep document is refused the same way.
  std::string objects;
  for (int i = 0; i < 10'000; ++i) objects += R"({"a":)";
  auto doc = parse_document(objects);
  ASSERT_FALSE(doc);
  EXPECT_NE(doc.error().to_string().find("deeper than 128 levels"), std::string::npos);
}

TEST(ParseRows, ReadsAnArrayAndNotesRowsThatRepeatAMember) {
  auto doc = parse_rows(R"([{"a": 1, "b": 2, "a": 3}, 7, {"f": {"x": 1, "x": 2}}, [{"c": 1, "c": 2}],
                           {"b": 1, "b": 2, "c": 0, "c": 1}])");
  ASSERT_TRUE(doc) << doc.error().to_string();
  ASSERT_EQ(doc->rows.size(), 5u);
  EXPECT_EQ(doc->rows[0]["a"], 3);
  // Only the members of a row count, each row's first repeat alone.
  EXPECT_EQ(doc->repeated_members, (std::map<std::size_t, std::string>{{0, "a"}, {4, "b"}}));
}

TEST(ParseRows, AnythingButAnArrayIsRefused) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"a": 1})", "invalid type: map, expected a sequence"},
      {R"("rows")", "invalid type: string, expected a sequence"},
      {"12", "invalid type: number, expected a sequence"},
      {"null", "invalid type: null, expected a sequence"},
  };
  for (const auto& [text, message] : cases) {
    auto doc = parse_rows(text);
    ASSERT_FALSE(doc) << text;
    EXPECT_TRUE(doc.error().is(TimeSeriesError::Kind::Serde));
    EXPECT_NE(doc.error().to_string().find(message), std::string::npos)
        << doc.error().to_string();
  }
  EXPECT_NE(parse_rows(nested_arrays(10'000)).error().to_string().find("deeper than 128"),
            std::string::npos);
}

TEST(QuoteValue, ShortValuesAreCompactJson) {
  EXPECT_EQ(quote_value(nlohmann::json::parse(R"({"a": [1, 2], "b": "x"})")),
            R"({"a":[1,2],"b":"x"})");
  EXPECT_EQ(quote_value("uri"), R"("uri")");
}

TEST(QuoteValue, LongValuesAreCut) {
  const std::string quoted = quote_value(std::string(1000, 'x'));
  EXPECT_EQ(quoted.size(), kQuotedValueLimit);
  EXPECT_EQ(quoted, "\"" + std::string(kQuotedValueLimit - 4, 'x') + "...");
  // A cut never splits a multi-byte character: "é" is two bytes.
  std::string accents;
  for (int i = 0; i < 100; ++i) accents += "\xc3\xa9";
  const std::string cut = quote_value(accents);
  ASSERT_TRUE(cut.ends_with("..."));
  const std::string body = cut.substr(1, cut.size() - 4);
  EXPECT_EQ(body.size() % 2, 0u);
  EXPECT_TRUE(nlohmann::json::accept("\"" + body + "\""));
}

}  // namespace
}  // namespace kestrava::openapi
