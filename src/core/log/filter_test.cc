/*
 * Checks the filter from the bottom up: level words, single directives, then whole filters. The
 * directive tests compare parsed structures and exact error texts. The filter tests ask enabled()
 * about chosen targets and levels, mostly through a shared probe helper that supplies no open
 * spans, while the span selector test builds its own span lists.
 */
#include "log/filter.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kestrava::log {
namespace {

TEST(LogLevel, ReadsWordsInAnyCaseAndNumbers) {
  const std::vector<std::pair<std::string, Level>> cases = {
      {"off", Level::Off},     {"error", Level::Error}, {"WARN", Level::Warn},
      {"Info", Level::Info},   {"debug", Level::Debug}, {"trace", Level::Trace},
      {"0", Level::Off},       {"1", Level::Error},     {"5", Level::Trace}};
  for (const auto& [text, level] : cases) {
    auto parsed = parse_level(text);
    ASSERT_TRUE(parsed) << text;
    EXPECT_EQ(*parsed, level) << text;
  }
  // "05" fails because a number must be a single digit, and "warning" because a word must match in
  // full length, not just by its start.
  for (std::string bad : {"6", "loud", "", "warning", "-1", "05"}) {
    auto parsed = parse_level(bad);
    ASSERT_FALSE(parsed) << bad;
    EXPECT_EQ(parsed.error(), kLevelParseError);
  }
}

TEST(Directive, ReadsEachForm) {
  struct Case {
    std::string text;
    Directive want;
  };
  // Expected values are listed as target, span, field, level. Where the text gives no level, Trace
  // is expected, since that is the member's default. "[{count}]" leaves the span name unset, so it
  // would accept any span that records that field.
  const std::vector<Case> cases = {
      {"debug", {std::nullopt, std::nullopt, std::nullopt, Level::Debug}},
      {"kestrava_core=trace", {"kestrava_core", std::nullopt, std::nullopt, Level::Trace}},
      {"kestrava_core::storage::hdf5=2",
       {"kestrava_core::storage::hdf5", std::nullopt, std::nullopt, Level::Warn}},
      {"kestrava_core", {"kestrava_core", std::nullopt, std::nullopt, Level::Trace}},
      {"kestrava_core[add_requests]=info",
       {"kestrava_core", "add_requests", std::nullopt, Level::Info}},
      {"[put_array{hash=ab}]=debug",
       {std::nullopt, "put_array", FieldMatch{"hash", "ab"}, Level::Debug}},
      {"[{count}]", {std::nullopt, std::nullopt, FieldMatch{"count", std::nullopt}, Level::Trace}},
  };
  for (const auto& c : cases) {
    auto d = Directive::parse(c.text);
    ASSERT_TRUE(d) << c.text << ": " << d.error();
    EXPECT_EQ(*d, c.want) << c.text;
  }
}

TEST(Directive, RefusesMalformedPiecesWithTheFacadeTexts) {
  // The error shows how far parsing got. "a b=debug" takes "a" as its target and then finds a
  // space where '=' should be. A bad field inside closed braces is quoted without them, as "=1",
  // but an unclosed one is quoted from its opening brace, as "{a".
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"kestrava_core=loud", std::string(kLevelParseError)},
      {"kestrava_core=", std::string(kLevelParseError)},
      {"=debug", "invalid filter directive"},
      {"a b=debug", "invalid filter directive"},
      {"kestrava_core[span=debug", "invalid filter directive: missing ']' in kestrava_core[span=debug"},
      {"[]=debug", "invalid filter directive"},
      {"x[span{=1}]", "invalid field filter: =1"},
      {"x[span{a]", "invalid field filter: {a"},
  };
  for (const auto& [text, error] : cases) {
    auto d = Directive::parse(text);
    ASSERT_FALSE(d) << text;
    EXPECT_EQ(d.error(), error) << text;
  }
}

// One question to a filter and the answer expected from it.
struct Probe {
  std::string target;
  Level level;
  bool passes;
};

// The empty span list means directives with a span or field selector cannot match here; only
// targets and levels are tested.
void expect_filter(const Filter& f, const std::vector<Probe>& probes) {
  for (const auto& p : probes) {
    EXPECT_EQ(f.enabled(p.target, p.level, {}), p.passes)
        << p.target << " at " << level_name(p.level);
  }
}

TEST(Filter, DefaultLetsOnlyErrorsThrough) {
  // Nothing, only separators, and one unreadable piece all leave the list empty, so each ends with
  // the error fallback.
  for (std::string text : {"", ",,", "kestrava_core=loud"}) {
    std::vector<std::string> ignored;
    auto f = Filter::parse_lenient(text, [&](std::string_view piece, std::string_view) {
      ignored.emplace_back(piece);
    });
    expect_filter(f, {{"kestrava_core::store", Level::Error, true},
                      {"kestrava_core::store", Level::Warn, false},
                      {"other", Level::Error, true}});
  }
}

TEST(Filter, TargetDirectivesOverrideTheGlobalLevel) {
  auto f = Filter::parse("warn,kestrava_core=trace");
  ASSERT_TRUE(f);
  EXPECT_EQ(f->max_level(), Level::Trace);
  expect_filter(*f, {{"other", Level::Warn, true},
                     {"other", Level::Info, false},
                     {"kestrava_core::storage::hdf5", Level::Trace, true},
                     {"kestrava_core", Level::Debug, true}});

  // Both directives match the storage target, and the longer one wins with rank 23 against 14, so
  // its lower level holds. "elsewhere" matches neither, so even an error is dropped.
  auto narrow = Filter::parse("kestrava_core=trace,kestrava_core::storage=error");
  ASSERT_TRUE(narrow);
  expect_filter(*narrow, {{"kestrava_core::storage::hdf5", Level::Warn, false},
                          {"kestrava_core::store", Level::Warn, true},
                          {"elsewhere", Level::Error, false}});

  // Off as the winning level blocks errors too, although the bare "debug" would let them pass.
  auto off = Filter::parse("debug,kestrava_core::metadata=off");
  ASSERT_TRUE(off);
  expect_filter(*off, {{"kestrava_core::metadata", Level::Error, false},
                       {"kestrava_core::store", Level::Debug, true}});
}

TEST(Filter, SpanSelectorsLookAtTheOpenSpans) {
  auto f = Filter::parse("error,[add_requests]=debug,[put_array{hash=ab}]=trace");
  ASSERT_TRUE(f);
  EXPECT_TRUE(f->has_dynamic());
  // SpanContext only views its fields, so these vectors must outlive the contexts built from them.
  const std::vector<std::pair<std::string, std::string>> hash_ab = {{"hash", "ab"}};
  const std::vector<std::pair<std::string, std::string>> hash_cd = {{"hash", "cd"}};
  const std::vector<SpanContext> in_add = {{"add_requests", {}}};
  const std::vector<SpanContext> in_put_ab = {{"put_array", hash_ab}};
  const std::vector<SpanContext> in_put_cd = {{"put_array", hash_cd}};
  EXPECT_TRUE(f->enabled("kestrava_core::store", Level::Debug, in_add));
  // The highest level is Trace, so the early test passes; the selector for this span then outranks
  // the bare "error" and stops at Debug.
  EXPECT_FALSE(f->enabled("kestrava_core::store", Level::Trace, in_add));
  EXPECT_FALSE(f->enabled("kestrava_core::store", Level::Debug, {}));
  EXPECT_TRUE(f->enabled("kestrava_core::storage", Level::Trace, in_put_ab));
  // The hash differs, so the put_array selector does not match and the bare "error" decides.
  EXPECT_FALSE(f->enabled("kestrava_core::storage", Level::Trace, in_put_cd));
}

TEST(Filter, StrictReadingStopsAtTheFirstBadPiece) {
  // "also bad" would give a different text, so seeing the level error proves the first failure was
  // the one kept.
  auto bad = Filter::parse("debug,kestrava_core=loud,also bad");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), kLevelParseError);

  // No default is added: an empty text passes nothing.
  for (std::string text : {"", ",", " , "}) {
    auto empty = Filter::parse(text);
    ASSERT_TRUE(empty) << text;
    EXPECT_TRUE(empty->directives().empty());
    EXPECT_FALSE(empty->enabled("kestrava_core", Level::Error, {}));
  }
}

TEST(Filter, LenientReadingReportsEachSkippedPiece) {
  std::vector<std::pair<std::string, std::string>> ignored;
  // The empty piece between the two commas is dropped before parsing, which is why two reports are
  // expected and not three. "=x" is refused for lacking a target before its level is read.
  auto f = Filter::parse_lenient("kestrava_core=loud,,debug,=x", [&](auto piece, auto error) {
    ignored.emplace_back(piece, error);
  });
  ASSERT_EQ(ignored.size(), 2u);
  EXPECT_EQ(ignored[0].first, "kestrava_core=loud");
  EXPECT_EQ(ignored[0].second, kLevelParseError);
  EXPECT_EQ(ignored[1].first, "=x");
  ASSERT_EQ(f.directives().size(), 1u);
  // One directive survived, so no error fallback was added and Debug passes.
  expect_filter(f, {{"kestrava_core", Level::Debug, true}, {"x", Level::Trace, false}});
}

}  // namespace
}  // namespace kestrava::log
