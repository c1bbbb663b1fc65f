/*
 * Checks how time references are read, written, compared and validated, and how query bounds are
 * matched to a series. Parsing cases also go back through the stored text, so the reader and the
 * writer are held to each other. Values built directly are tested apart from parsed ones, because
 * the constructors check nothing and can hold what parsing would not return. Expected messages are
 * compared whole, with the long shape message assembled from a shared tail.
 */
#include "types/time_reference.h"

#include <gtest/gtest.h>

#include "testing/time_printers.h"

namespace kestrava {
namespace {

using TR = TimeReference;

const char kShapeTail[] =
    " is not shaped like an IANA name (slash-separated components of letters, digits, '_', "
    "'+' or '-', each starting with a letter), e.g. \"America/Denver\"";

// The argument is the name as the message shows it, with its quotes and escapes, so each case
// states the expected escaping itself.
std::string shape_error(std::string_view quoted) {
  return fmt::format("time reference zone name {}{}", quoted, kShapeTail);
}

TEST(TimeReferenceParse, SpellingsInOrder) {
  struct Case {
    const char* text;
    TimeReference expected;
    const char* stored;
  };
  // Several spellings end in one stored form: "+0530" gains a colon, "+05" gains its minutes and
  // "-00:00" loses its minus. Matching is case-sensitive, so "UTC" and "Zoneless" are zone names,
  // and "Etc/GMT+5" is one because an offset has to start with its sign.
  const Case cases[] = {
      {"utc", TR::Utc{}, "utc"},
      {"zoneless", TR::Zoneless{}, "zoneless"},
      {"+05:30", TR::FixedOffset{330}, "+05:30"},
      {"-08:00", TR::FixedOffset{-480}, "-08:00"},
      {"+0530", TR::FixedOffset{330}, "+05:30"},
      {"+05", TR::FixedOffset{300}, "+05:00"},
      {"-00:00", TR::FixedOffset{0}, "+00:00"},
      {"+00:00", TR::FixedOffset{0}, "+00:00"},
      {"+23:59", TR::FixedOffset{1439}, "+23:59"},
      {"-2359", TR::FixedOffset{-1439}, "-23:59"},
      {"UTC", TR::Zone{"UTC"}, "UTC"},
      {"Europe/Paris", TR::Zone{"Europe/Paris"}, "Europe/Paris"},
      {"America/Argentina/Buenos_Aires", TR::Zone{"America/Argentina/Buenos_Aires"},
       "America/Argentina/Buenos_Aires"},
      {"Etc/GMT+5", TR::Zone{"Etc/GMT+5"}, "Etc/GMT+5"},
      {"Etc/GMT-14", TR::Zone{"Etc/GMT-14"}, "Etc/GMT-14"},
      {"Zoneless", TR::Zone{"Zoneless"}, "Zoneless"},
  };
  for (const auto& c : cases) {
    auto r = TimeReference::parse(c.text);
    ASSERT_TRUE(r.has_value()) << c.text << ": " << r.error().text();
    EXPECT_EQ(*r, c.expected) << c.text;
    EXPECT_EQ(r->as_storage_string(), c.stored);
    // Formatting goes through the fmt formatter, which must print the stored text.
    EXPECT_EQ(fmt::format("{}", *r), c.stored);
    // The stored text reads back as the same reference.
    EXPECT_EQ(TimeReference::parse(r->as_storage_string()), *r) << c.text;
  }
}

TEST(TimeReferenceParse, RefusesWhatIsNeitherAnOffsetNorAZoneShape) {
  struct Case {
    std::string text;
    std::string error;
  };
  // A failed offset has no message of its own: "+24:00" is tried as a zone name next and fails
  // because it starts with a sign. The later rows fix the escaping of quotes, backslashes and
  // control characters, while the UTF-8 letter is refused but shown unchanged.
  const std::vector<Case> cases = {
      {"+24:00", shape_error("\"+24:00\"")},
      {"+12:60", shape_error("\"+12:60\"")},
      {"+5", shape_error("\"+5\"")},
      {"05:30", shape_error("\"05:30\"")},
      {"+05:30:00", shape_error("\"+05:30:00\"")},
      {"+05-30", shape_error("\"+05-30\"")},
      {"Europe/", shape_error("\"Europe/\"")},
      {"/Paris", shape_error("\"/Paris\"")},
      {"Europe//Paris", shape_error("\"Europe//Paris\"")},
      {"A/B/C/D", shape_error("\"A/B/C/D\"")},
      {"9Zone", shape_error("\"9Zone\"")},
      {"Zone name", shape_error("\"Zone name\"")},
      {"Z\xC3\xBCrich", shape_error("\"Z\xC3\xBCrich\"")},
      {"Utc ", shape_error("\"Utc \"")},
      {" utc", shape_error("\" utc\"")},
      {"Bad\"Name", shape_error("\"Bad\\\"Name\"")},
      {"Back\\slash", shape_error("\"Back\\\\slash\"")},
      {"Line\nBreak\t\x01", shape_error("\"Line\\nBreak\\t\\u{1}\"")},
      {"", "time reference zone name is empty"},
      {std::string(65, 'A'),
       "time reference zone name is 65 bytes, over the 64-byte limit; no IANA name is anywhere "
       "near that long"},
      // The length check comes before the shape check.
      {std::string(65, '/'),
       "time reference zone name is 65 bytes, over the 64-byte limit; no IANA name is anywhere "
       "near that long"},
  };
  for (const auto& c : cases) {
    auto r = TimeReference::parse(c.text);
    ASSERT_FALSE(r.has_value()) << c.text;
    // Compared as a whole error, so an error of another kind with the same text should not pass.
    EXPECT_EQ(r.error(), TimeSeriesError::invalid_parameter(c.error)) << c.text;
  }
  // One letter and 63 more make exactly 64 bytes, the longest name accepted, and a single
  // component is enough.
  EXPECT_TRUE(TimeReference::parse("A" + std::string(63, 'b')).has_value());
}

TEST(TimeReferenceValidate, ValuesBuiltDirectly) {
  struct Case {
    TimeReference ref;
    std::string error;  // empty: valid
  };
  // The "utc" and "+05:30" zones can be made only by building them directly, since parsing gives
  // those texts another kind. The offsets step across the limit on both sides, 1439 against 1440,
  // and the lowest int32_t would overflow if its sign were dropped in 32 bits.
  const std::vector<Case> cases = {
      {TR::Utc{}, ""},
      {TR::Zoneless{}, ""},
      {TR::FixedOffset{1439}, ""},
      {TR::FixedOffset{-1439}, ""},
      {TR::FixedOffset{1440},
       "time reference offset 1440 minutes is not a real UTC offset; it must be strictly "
       "within a day of UTC"},
      {TR::FixedOffset{-1440},
       "time reference offset -1440 minutes is not a real UTC offset; it must be strictly "
       "within a day of UTC"},
      {TR::FixedOffset{std::numeric_limits<int32_t>::min()},
       "time reference offset -2147483648 minutes is not a real UTC offset; it must be "
       "strictly within a day of UTC"},
      {TR::Zone{"utc"},
       "\"utc\" is the storage spelling of a non-zone time reference, so it cannot also be a "
       "zone name; the IANA zone is spelled \"UTC\""},
      {TR::Zone{"zoneless"},
       "\"zoneless\" is the storage spelling of a non-zone time reference, so it cannot also "
       "be a zone name; the IANA zone is spelled \"UTC\""},
      {TR::Zone{"+05:30"},
       "time reference zone name \"+05:30\" reads as a fixed UTC offset; declare it as one "
       "instead"},
      {TR::Zone{"-08"},
       "time reference zone name \"-08\" reads as a fixed UTC offset; declare it as one "
       "instead"},
      {TR::Zone{std::string(64, 'x')}, ""},
  };
  for (const auto& c : cases) {
    auto r = c.ref.validate();
    if (c.error.empty()) {
      EXPECT_TRUE(r.has_value()) << c.ref.as_storage_string() << ": " << r.error().text();
    } else {
      // Fatal, unlike the check above, because the next line reads the error, which exists only
      // after a refusal.
      ASSERT_FALSE(r.has_value()) << c.error;
      EXPECT_EQ(r.error(), TimeSeriesError::invalid_parameter(c.error));
    }
  }
  // Equality is by variant and payload: zero offset is not UTC, "UTC" is not utc.
  EXPECT_NE(TimeReference(TR::FixedOffset{0}), TimeReference(TR::Utc{}));
  EXPECT_NE(TimeReference(TR::Zone{"UTC"}), TimeReference(TR::Utc{}));
  // Names are compared byte for byte, so a difference in case makes two zones.
  EXPECT_NE(TimeReference(TR::Zone{"Europe/Paris"}), TimeReference(TR::Zone{"europe/paris"}));
  // Writing does not validate, so even this value has a text: 2147483648 is 35791394 * 60 + 8. Two
  // digits is a minimum width and the hours are not cut.
  EXPECT_EQ(TimeReference(TR::FixedOffset{std::numeric_limits<int32_t>::min()})
                .as_storage_string(),
            "-35791394:08");
}

TEST(TimeReferenceParse, ParseOffset) {
  struct Case {
    const char* text;
    std::optional<int32_t> minutes;
  };
  // Several rows have an accepted length but the wrong content: "+05:3" is five characters, so its
  // minutes would be ":3", and "+05300" is six without a colon at index 3. "+24" and "+00:60" are
  // the first values past each range.
  const Case cases[] = {
      {"+05:30", 330}, {"-05:30", -330}, {"+0530", 330}, {"+05", 300},   {"-00:00", 0},
      {"+23:59", 1439}, {"+24", std::nullopt}, {"+00:60", std::nullopt}, {"+5", std::nullopt},
      {"05:30", std::nullopt}, {"+05:3", std::nullopt}, {"+053:0", std::nullopt},
      {"+05:30:00", std::nullopt}, {"", std::nullopt}, {"+", std::nullopt},
      {"+0a", std::nullopt}, {"+:5", std::nullopt}, {"+05300", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(time_reference::parse_offset(c.text), c.minutes) << c.text;
}

TEST(TimeRange, CheckAgainst) {
  // The same instant serves as both bounds throughout, as the check depends on the zoneless flag
  // and the reference, not on the times.
  const Instant t = Instant::at(2024, 1, 1);
  const TimeRange zoned{t, t, false};
  const TimeRange wall{t, t, true};
  // Holds no reference, as for a series that never declared one; it is treated like one that
  // records instants.
  const std::optional<TimeReference> unspecified;
  const std::optional<TimeReference> zoneless = TimeReference(TR::Zoneless{});
  const std::optional<TimeReference> utc = TimeReference(TR::Utc{});
  const std::optional<TimeReference> paris = TimeReference(TR::Zone{"Europe/Paris"});
  const std::optional<TimeReference> offset = TimeReference(TR::FixedOffset{-480});

  // Instant bounds fit every kind of reference but zoneless, whatever zone or offset it names.
  for (const auto& ref : {unspecified, utc, paris, offset})
    EXPECT_TRUE(zoned.check_against(ref, "this series").has_value());
  EXPECT_TRUE(wall.check_against(zoneless, "this series").has_value());

  // A different label from the other cases shows that the caller's wording is put into the message
  // as given.
  EXPECT_EQ(zoned.check_against(zoneless, "this reader's timeline").error(),
            TimeSeriesError::invalid_parameter(
                "the query bounds name an instant, but this reader's timeline is zoneless "
                "(time_reference \"zoneless\"); its timestamps are wall clocks, so there is no "
                "defined mapping from an instant onto them"));

  struct Refused {
    std::optional<TimeReference> ref;
    const char* shown;
  };
  // Declared references appear as their stored text in quotes, while the missing one is a bare
  // word, so it cannot be taken for a zone of that name.
  const Refused refused[] = {
      {unspecified, "unspecified"},
      {utc, "\"utc\""},
      {paris, "\"Europe/Paris\""},
      {offset, "\"-08:00\""},
  };
  for (const auto& r : refused) {
    EXPECT_EQ(wall.check_against(r.ref, "this series").error(),
              TimeSeriesError::invalid_parameter(fmt::format(
                  "the query bounds carry no zone, but this series records instants "
                  "(time_reference {}); a wall clock does not name one, and the store will not "
                  "guess a zone for it",
                  r.shown)));
  }
}

}  // namespace
}  // namespace kestrava
