// Instant, the engine's UTC date-time at nanosecond precision, and Duration,
// a signed span between two instants; plus the helpers that turn stored
// millisecond axes and RFC 3339 texts into instants and back.
#pragma once

#include <compare>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "error.h"

namespace kestrava {

// A signed span of time: whole seconds (rounded down for a negative span with
// a fraction) plus a nanosecond part 0 to 999,999,999 that adds to them. Every
// span's whole milliseconds fit in a signed 64-bit integer.
class Duration {
 public:
  static constexpr int64_t kNanosPerSecond = 1'000'000'000;
  static constexpr int64_t kNanosPerMilli = 1'000'000;

  constexpr Duration() = default;

  // Any signed 64-bit count of milliseconds.
  static Duration from_millis(int64_t ms);
  // The span of `seconds` plus `nanos` (below one second); nothing when the
  // nanosecond part is out of range or the whole milliseconds would not fit.
  static std::optional<Duration> from_parts(int64_t seconds, uint32_t nanos);
  // The span of a signed nanosecond count; nothing outside the span's range.
  static std::optional<Duration> from_nanos(__int128 nanos);

  int64_t seconds() const { return seconds_; }
  uint32_t nanos() const { return nanos_; }
  __int128 total_nanos() const;
  // The length in milliseconds truncated toward zero (-1.5 ms counts as -1).
  int64_t whole_millis() const;
  bool has_sub_millisecond() const { return nanos_ % kNanosPerMilli != 0; }
  bool is_zero() const { return seconds_ == 0 && nanos_ == 0; }
  bool is_negative() const { return seconds_ < 0; }

  // The seconds-only ISO 8601 form: "PT3600S", "PT0.5S", "-PT1S"; a zero span
  // is "P0D". Used where a message shows a raw span rather than a period.
  std::string seconds_text() const;

  friend auto operator<=>(const Duration&, const Duration&) = default;

 private:
  constexpr Duration(int64_t s, uint32_t n) : seconds_(s), nanos_(n) {}
  int64_t seconds_ = 0;
  uint32_t nanos_ = 0;
};

// A UTC calendar date and time of day, as an Instant breaks down.
struct CivilTime {
  int32_t year = 1970;
  uint32_t month = 1;   // 1 to 12
  uint32_t day = 1;     // 1 to the month's length
  uint32_t hour = 0;    // 0 to 23
  uint32_t minute = 0;  // 0 to 59
  uint32_t second = 0;  // 0 to 59, or 60 during a leap second
  uint32_t nanos = 0;   // 0 to 999,999,999

  friend bool operator==(const CivilTime&, const CivilTime&) = default;
};

// A UTC instant: seconds since 1970-01-01T00:00:00Z plus a nanosecond part.
// A leap second is held as the preceding second with a nanosecond part of one
// second or more, so it stays distinguishable (and orders between :59 and the
// next minute). Instants cover the years -32767 to 32767, the range of the
// calendar arithmetic underneath.
class Instant {
 public:
  static constexpr int32_t kMinYear = -32767;
  static constexpr int32_t kMaxYear = 32767;

  // 1970-01-01 00:00:00 UTC.
  constexpr Instant() = default;

  // The instant `seconds` after the epoch plus `nanos` (up to 1,999,999,999
  // for a leap second); nothing outside the covered years or when a leap
  // second is asked for on a second that is not the last of its minute.
  static std::optional<Instant> from_unix(int64_t seconds, uint32_t nanos);
  // The instant of a calendar date and time; nothing when any field is out of
  // range (day 30 of February, hour 24) or the year is not covered. Second 60
  // is a leap second and is accepted only at minute's end (any HH:MM:60).
  static std::optional<Instant> from_civil(const CivilTime& c);
  // Shorthand for whole-second civil instants; fatal when the fields are
  // invalid, so only for constants known to be valid (tests, fixed anchors).
  static Instant at(int32_t year, uint32_t month, uint32_t day, uint32_t hour = 0,
                    uint32_t minute = 0, uint32_t second = 0, uint32_t nanos = 0);

  int64_t unix_seconds() const { return seconds_; }
  // The nanosecond part, 1,000,000,000 or more during a leap second.
  uint32_t raw_nanos() const { return nanos_; }
  // The sub-second part within the (possibly leap) second.
  uint32_t subsec_nanos() const;
  bool is_leap_second() const { return nanos_ >= Duration::kNanosPerSecond; }
  bool has_sub_millisecond() const { return nanos_ % Duration::kNanosPerMilli != 0; }
  int32_t year() const { return civil().year; }
  CivilTime civil() const;

  // Milliseconds since the epoch, rounded down. A leap second counts as the
  // first second of the next minute, as in every other arithmetic below.
  int64_t unix_millis() const;

  // This instant moved by a span; nothing when the result is not covered.
  std::optional<Instant> plus(Duration d) const;
  std::optional<Instant> plus_millis(int64_t ms) const;
  // This instant moved by `months` calendar months in one step, the day of
  // month clamped to the target month's last day and the time of day kept;
  // nothing when the target year is not covered.
  std::optional<Instant> plus_months(int64_t months) const;
  // The exact span from `earlier` to this instant.
  Duration since(Instant earlier) const;

  // The message form: "2024-03-01 12:00:00 UTC", with ".250" (3, 6 or 9
  // digits, the shortest exact) only when there is a sub-second part.
  std::string to_string() const;

  friend auto operator<=>(const Instant&, const Instant&) = default;

 private:
  constexpr Instant(int64_t s, uint32_t n) : seconds_(s), nanos_(n) {}
  static std::optional<Instant> from_elapsed_nanos(__int128 nanos);
  __int128 elapsed_nanos() const;

  int64_t seconds_ = 0;
  uint32_t nanos_ = 0;
};

namespace timestamps {

// How an RFC 3339 text spells the UTC offset: "Z", "+00:00", or not at all
// (the wall-clock form of a zoneless series).
enum class OffsetStyle : uint8_t { Z, Numeric, None };

// How the seconds are written: with a fraction of 3, 6 or 9 digits only when
// there is a sub-second part, or always whole (the fraction dropped).
enum class SecondsStyle : uint8_t { Auto, Whole };

// The RFC 3339 text of an instant ("2024-03-01T12:00:00.250+00:00"); a leap
// second is written as second 60. Years outside 0 to 9999 carry a sign.
std::string to_rfc3339(Instant t, OffsetStyle offset = OffsetStyle::Numeric,
                       SecondsStyle seconds = SecondsStyle::Auto);

// An RFC 3339 date-time together with the offset it was written with.
struct OffsetDateTime {
  Instant utc;
  int32_t offset_seconds = 0;  // east of UTC; "Z" and "-00:00" give 0
};

// Reads YYYY-MM-DDTHH:MM:SS[.fraction] followed by "Z" or +HH:MM/-HH:MM ("T"
// may also be "t" or a blank, "Z" also "z"). A fraction longer than 9 digits
// is cut to nanoseconds. Fails (InvalidParameter) with a short description of
// what is wrong.
Result<OffsetDateTime> parse_rfc3339_with_offset(std::string_view text);
// The same, keeping only the UTC instant.
Result<Instant> parse_rfc3339(std::string_view text);

// The instants of a stored time axis of milliseconds since the epoch (each
// rounded down to whole seconds plus non-negative milliseconds); IntegrityError
// naming the first value whose date is not covered.
Result<std::vector<Instant>> from_millis(std::span<const int64_t> millis);

// In a sorted list, the index of the last instant that is not after t; nothing
// when the list is empty or t precedes its first instant.
std::optional<size_t> index_at(std::span<const Instant> sorted, Instant t);

}  // namespace timestamps

}  // namespace kestrava

template <>
struct fmt::formatter<kestrava::Instant> : formatter<std::string_view> {
  auto format(const kestrava::Instant& t, format_context& ctx) const {
    return formatter<std::string_view>::format(t.to_string(), ctx);
  }
};

template <>
struct fmt::formatter<kestrava::Duration> : formatter<std::string_view> {
  auto format(const kestrava::Duration& d, format_context& ctx) const {
    return formatter<std::string_view>::format(d.seconds_text(), ctx);
  }
};

template <>
struct std::hash<kestrava::Instant> {
  size_t operator()(const kestrava::Instant& t) const noexcept {
    return std::hash<int64_t>{}(t.unix_seconds()) * 31 + t.raw_nanos();
  }
};
