/*
 * Pins down how outside JSON is read and quoted: what is accepted, which error wins when several
 * apply, and the exact wording that callers see. The row tests go through for_each_row, either
 * directly with a counting callback or through read_rows, which gathers the rows so they can be
 * compared as a whole. The tests that count callback runs matter as much as those on the error,
 * since they show which rows a caller may already have acted on before the failure is returned.
 * The limits are tested on both sides, at 128 and 129 levels of nesting.
 */
#include "openapi/json_input.h"

#include <map>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace kestrava::openapi {
namespace {

// Depth 2 gives `[[]]`: the innermost array is empty, and it counts as a level of its own.
std::string nested_arrays(int depth) { return std::string(depth, '[') + std::string(depth, ']'); }

TEST(ParseDocument, ReadsOneValue) {
  // The spaces on both sides of the array are part of the test: white space around the one value
  // is allowed.
  auto doc = parse_document(R"( [{"a": 1}, 2.5, "x"] )");
  ASSERT_TRUE(doc) << doc.error().to_string();
  EXPECT_EQ(doc->size(), 3u);
  EXPECT_EQ((*doc)[0]["a"], 1);
}

TEST(ParseDocument, NotJsonIsSerdeError) {
  // In turn: no value at all, an array that is never closed, a second token after a complete
  // value, and a member without its colon.
  for (const char* text : {"", "[1,", "[1] x", "{\"a\" 1}"}) {
    auto doc = parse_document(text);
    ASSERT_FALSE(doc) << text;
    EXPECT_TRUE(doc.error().is(TimeSeriesError::Kind::Serde)) << text;
  }
}

TEST(ParseDocument, AcceptsNestingUpToTheLimit) {
  EXPECT_TRUE(parse_document(nested_arrays(128)));
  // The object is one level and the 127 arrays inside it are the rest, so this also stands exactly
  // at 128.
  EXPECT_TRUE(parse_document(R"({"a":)" + nested_arrays(127) + "}"));
}

TEST(ParseDocument, RefusesNestingPastTheLimit) {
  // 129 is the first depth refused. The much larger depths check that the refusal does not depend
  // on first descending through the whole text, which could exhaust the stack in a recursive
  // reader.
  for (int depth : {129, 10'000, 1'000'000}) {
    auto doc = parse_document(nested_arrays(depth));
    ASSERT_FALSE(doc) << depth;
    EXPECT_TRUE(doc.error().is(TimeSeriesError::Kind::Serde));
    // Checking the kind alone would not do, since a plain syntax error is a Serde error too; the
    // wording shows that the depth was the cause.
    EXPECT_NE(doc.error().to_string().find("deeper than 128 levels"), std::string::npos)
        << doc.error().to_string();
  }
  // Objects count as levels too, and an unclosed deep document is refused the same way.
  std::string objects;
  // No object is closed, so the text is also incomplete. Expecting the depth message shows that
  // the limit is met before the end of the text is.
  for (int i = 0; i < 10'000; ++i) objects += R"({"a":)";
  auto doc = parse_document(objects);
  ASSERT_FALSE(doc);
  EXPECT_NE(doc.error().to_string().find("deeper than 128 levels"), std::string::npos);
}

// A document read row by row: the rows in order, and for each row that
// repeats a member, its first repeated name.
struct ReadRows {
  std::vector<nlohmann::json> rows;
  // Keyed by row index; a row without a repeated member has no entry.
  std::map<std::size_t, std::string> repeated_members;
};

// Collects what for_each_row hands over, and passes its failure on in place of the rows gathered
// so far.
Result<ReadRows> read_rows(std::string_view text) {
  ReadRows out;
  KESTRAVA_TRY_VOID(for_each_row(text, [&](std::size_t i, nlohmann::json&& row,
                                           const std::string* repeated) -> Status {
    // The index must equal the number of rows already stored, so a skipped, repeated or reordered
    // row shows up here in whichever test uses this helper.
    EXPECT_EQ(i, out.rows.size());
    out.rows.push_back(std::move(row));
    // The name is copied into the map, so the result does not depend on how long the pointer stays
    // valid after the callback.
    if (repeated) out.repeated_members.emplace(i, *repeated);
    return {};
  }));
  return out;
}

TEST(ParseRows, ReadsAnArrayAndNotesRowsThatRepeatAMember) {
  // Row 0 repeats "a" and keeps the later 3. Row 2 repeats "x" only inside the nested object of
  // "f", and row 3 is an array whose element repeats "c", so neither is noted. Row 4 repeats both
  // "b" and "c", and only "b" is reported because its repeat comes first.
  auto doc = read_rows(R"([{"a": 1, "b": 2, "a": 3}, 7, {"f": {"x": 1, "x": 2}}, [{"c": 1, "c": 2}],
                           {"b": 1, "b": 2, "c": 0, "c": 1}])");
  ASSERT_TRUE(doc) << doc.error().to_string();
  ASSERT_EQ(doc->rows.size(), 5u);
  EXPECT_EQ(doc->rows[0]["a"], 3);
  // Only the members of a row count, each row's first repeat alone.
  EXPECT_EQ(doc->repeated_members, (std::map<std::size_t, std::string>{{0, "a"}, {4, "b"}}));
}

TEST(ParseRows, RowsAreBuiltAsTheDocumentHasThem) {
  // Covers each kind of value a row can hold, nested and empty containers included.
  // 18446744073709551615 is the largest unsigned 64-bit integer, so it would be lost if integers
  // were read as signed or as floating point.
  const std::string text =
      R"([{"n": null, "t": true, "i": -3, "u": 18446744073709551615, "f": 0.5, "s": "x",)"
      R"( "o": {"a": [1, {"b": []}]}, "e": {}}, [], [[1], {"k": "v"}], "s", 2, null])";
  auto doc = read_rows(text);
  ASSERT_TRUE(doc) << doc.error().to_string();
  // The rows put back into one array must equal what nlohmann's own parser builds from the same
  // text, which makes that parser the reference for how values are built.
  EXPECT_EQ(nlohmann::json(doc->rows), nlohmann::json::parse(text));
  // An array without rows is a success with nothing handed over, not an error.
  auto empty = read_rows(" [ ] ");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->rows.empty());
}

// A row's refusal ends the reading of rows, but a document that is not JSON
// fails as such wherever its fault lies; rows after a refusal are not handed
// over.
TEST(ParseRows, TheDocumentFailsAsAWholeBeforeAnyRowDoes) {
  struct Case {
    std::string text;
    bool serde;  // else the row's refusal
    // How often the callback must have run, with the refused row included.
    std::size_t handed;
  };
  // The first case is valid JSON, so the refusal of "bad" is what comes back. In the others the
  // text is at fault after "bad": a missing bracket, a mismatched one, a second document, and
  // nesting past 128 levels. They must end in the Serde error although a row was refused earlier.
  // The last case has "bad" as its first row, hence one call and not two.
  const Case cases[] = {
      {R"([1, "bad", 3, 4])", false, 2},
      {R"([1, "bad", 3, 4)", true, 2},
      {R"([1, "bad", [[[[1]]]], {"a": [}])", true, 2},
      {R"([1, "bad", 3] [])", true, 2},
      {R"(["bad", [{"deep": )" + std::string(200, '[') + std::string(200, ']') + "}]]", true, 1},
  };
  for (const Case& c : cases) {
    std::size_t handed = 0;
    Status read = for_each_row(c.text, [&](std::size_t, nlohmann::json&& row,
                                           const std::string*) -> Status {
      // Counted before the row is judged, so the refused row is part of the total.
      ++handed;
      if (row == "bad") return invalid("row refused");
      return {};
    });
    ASSERT_FALSE(read) << c.text;
    // One comparison covers both outcomes: the error built by `invalid` for a refused row must not
    // be of the Serde kind, and a fault in the text must be.
    EXPECT_EQ(read.error().is(TimeSeriesError::Kind::Serde), c.serde) << read.error().to_string();
    EXPECT_EQ(handed, c.handed) << c.text;
  }
}

// A NUL once ended the text where it stood, so what came before it was read
// as the whole document ("[]\0..." imported nothing and succeeded).
TEST(ParseRows, ANulAnywhereIsTheJsonError) {
  struct Case {
    std::string text;
    const char* where;
  };
  // Twenty characters long, so a NUL put right after it stands in column 21.
  const std::string rows = R"([{"a": 1}, {"b": 2}])";
  // The lengths are passed explicitly because building a string from a plain literal stops at the
  // first NUL and would drop the very character under test. The cases put it after a complete
  // document, before trailing text, inside a string, on a second line and alone. In the fourth,
  // the line break restarts the count: a space, the 2, then the NUL in column 3.
  const Case cases[] = {
      {std::string("[]\0", 3) + rows, "line 1, column 3"},
      {rows + std::string("\0 garbage", 9), "line 1, column 21"},
      {std::string("[\"a\0b\"]", 7), "line 1, column 4"},
      {std::string("[1,\n 2\0]", 8), "line 2, column 3"},
      {std::string("\0", 1), "line 1, column 1"},
  };
  for (const Case& c : cases) {
    std::size_t handed = 0;
    Status read = for_each_row(c.text, [&](std::size_t, nlohmann::json&&, const std::string*) {
      ++handed;
      return Status{};
    });
    ASSERT_FALSE(read) << c.where;
    EXPECT_TRUE(read.error().is(TimeSeriesError::Kind::Serde));
    // The whole message is compared, not a part of it, so a change to its wording or to how the
    // position is counted has to be made here too.
    EXPECT_EQ(read.error().text(),
              fmt::format("parse error at {}: the text holds a NUL character (U+0000), which "
                          "JSON allows only escaped as \\u0000 inside a string",
                          c.where));
    // Holds even where two complete rows stand before the NUL, so the character has to be found
    // before the first row is handed over.
    EXPECT_EQ(handed, 0u) << c.where;
    // The same texts must fail when read as one value, so the two ways of reading agree on NUL.
    EXPECT_FALSE(parse_document(c.text)) << c.where;
  }
}

TEST(ParseRows, AnythingButAnArrayIsRefused) {
  // One case for each of four kinds that are not arrays. `null` matters most, since it must not
  // pass for an empty document.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"a": 1})", "invalid type: map, expected a sequence"},
      {R"("rows")", "invalid type: string, expected a sequence"},
      {"12", "invalid type: number, expected a sequence"},
      {"null", "invalid type: null, expected a sequence"},
  };
  for (const auto& [text, message] : cases) {
    auto doc = read_rows(text);
    ASSERT_FALSE(doc) << text;
    EXPECT_TRUE(doc.error().is(TimeSeriesError::Kind::Serde));
    EXPECT_NE(doc.error().to_string().find(message), std::string::npos)
        << doc.error().to_string();
  }
  // This text is an array, so it passes the check on the kind of document and has to be stopped by
  // the depth limit.
  EXPECT_NE(read_rows(nested_arrays(10'000)).error().to_string().find("deeper than 128"),
            std::string::npos);
}

TEST(QuoteValue, ShortValuesAreCompactJson) {
  // The spaces of the source text are gone: the value is written anew, not copied from the text it
  // came from.
  EXPECT_EQ(quote_value(nlohmann::json::parse(R"({"a": [1, 2], "b": "x"})")),
            R"({"a":[1,2],"b":"x"})");
  // The literal converts to a JSON string, so the quotes in the result come from the JSON form.
  EXPECT_EQ(quote_value("uri"), R"("uri")");
}

TEST(QuoteValue, LongValuesAreCut) {
  const std::string quoted = quote_value(std::string(1000, 'x'));
  EXPECT_EQ(quoted.size(), kQuotedValueLimit);
  // The limit covers the whole result: one opening quote, the limit minus 4 letters, and three
  // dots. The closing quote falls away with the rest of the value.
  EXPECT_EQ(quoted, "\"" + std::string(kQuotedValueLimit - 4, 'x') + "...");
  // A cut never splits a multi-byte character: "é" is two bytes.
  std::string accents;
  for (int i = 0; i < 100; ++i) accents += "\xc3\xa9";
  const std::string cut = quote_value(accents);
  ASSERT_TRUE(cut.ends_with("..."));
  // Takes off the opening quote and the three dots, four bytes in total, leaving only the accented
  // letters.
  const std::string body = cut.substr(1, cut.size() - 4);
  // An even count means that no two-byte letter was cut in half.
  EXPECT_EQ(body.size() % 2, 0u);
  // Closed with quotes again, the body must still be valid JSON; nlohmann's parser rejects broken
  // UTF-8, so this checks the bytes and not just their number.
  EXPECT_TRUE(nlohmann::json::accept("\"" + body + "\""));
}

}  // namespace
}  // namespace kestrava::openapi
