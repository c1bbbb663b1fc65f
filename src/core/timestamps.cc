/*
 * Does calendar and span arithmetic on whole seconds plus a nanosecond part, and converts both to
 * and from text and milliseconds. Moves and differences by a span go through a 128-bit nanosecond
 * total, split again by floored division so that the nanosecond part is never negative. from_civil
 * checks the fields and hands over to from_unix, which holds the year bounds and the leap-second
 * rule; civil() takes an instant apart again for printing and month steps. The RFC 3339 parser
 * reads its fields left to right, then builds the instant through those same two checks.
 */
#include "timestamps.h"

#include <algorithm>
#include <chrono>
#include <limits>
#include <utility>

namespace kestrava {

namespace {

constexpr int64_t kNs = Duration::kNanosPerSecond;
constexpr int64_t kNsPerMs = Duration::kNanosPerMilli;
constexpr int64_t kSecondsPerDay = 86'400;

// Integer division in C++ truncates toward zero; this rounds down, so that times before 1970 fall
// in the right day: -1 second over 86,400 gives day -1, not day 0. b must not be zero.
int64_t floor_div(int64_t a, int64_t b) {
  int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

__int128 floor_div128(__int128 a, __int128 b) {
  __int128 q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

// Whole seconds (rounded down) and the non-negative milliseconds left over;
// safe for every value, the most negative included.
std::pair<int64_t, uint32_t> split_millis(int64_t ms) {
  // -1500 ms first divides into -1 s and -500 ms, then becomes -2 s and 500 ms.
  int64_t s = ms / 1000;
  int64_t rem = ms % 1000;
  if (rem < 0) {
    s -= 1;
    rem += 1000;
  }
  return {s, static_cast<uint32_t>(rem)};
}

// Days since 1970-01-01 of a valid civil date; the caller checks the fields.
constexpr int64_t days_from_civil(int32_t y, uint32_t m, uint32_t d) {
  const std::chrono::year_month_day ymd{std::chrono::year{y}, std::chrono::month{m},
                                        std::chrono::day{d}};
  return std::chrono::sys_days{ymd}.time_since_epoch().count();
}

// The calendar library applies the leap-year rule. m must be 1 to 12, or the day returned is
// unspecified.
uint32_t last_day_of(int32_t y, uint32_t m) {
  const std::chrono::year_month_day_last l{
      std::chrono::year{y}, std::chrono::month_day_last{std::chrono::month{m}}};
  return static_cast<unsigned>(l.day());
}

// The covered seconds: from the first second of kMinYear to the last of kMaxYear.
// Constant-initialised, so instants built during other files' static
// initialisation see the right bounds.
constexpr int64_t kMinSeconds = days_from_civil(Instant::kMinYear, 1, 1) * kSecondsPerDay;
// The start of the day after the last one, less a second: 23:59:59 on December 31.
constexpr int64_t kMaxSeconds =
    (days_from_civil(Instant::kMaxYear, 12, 31) + 1) * kSecondsPerDay - 1;

// The fraction digits of a sub-second part: "" when zero, else 3, 6 or 9
// digits, the shortest that is exact.
std::string fraction_digits(uint32_t nanos) {
  if (nanos == 0) return "";
  // The zero padding carries meaning: 1,500,000 ns is not a whole millisecond count, so it takes
  // six digits and reads 001500.
  if (nanos % 1'000'000 == 0) return fmt::format("{:03}", nanos / 1'000'000);
  if (nanos % 1'000 == 0) return fmt::format("{:06}", nanos / 1'000);
  return fmt::format("{:09}", nanos);
}

// A year as four digits, or with a sign and at least four digits outside 0-9999.
std::string year_text(int32_t y) {
  if (y >= 0 && y <= 9999) return fmt::format("{:04}", y);
  // The width of 5 includes the sign: -5 gives "-0005" and 12345 gives "+12345".
  return fmt::format("{:+05}", y);
}

}  // namespace

// ---- Duration ----

Duration Duration::from_millis(int64_t ms) {
  const auto [s, rem] = split_millis(ms);
  // rem is at most 999, so the product stays below one second and fits in 32 bits.
  return Duration(s, rem * static_cast<uint32_t>(kNsPerMs));
}

std::optional<Duration> Duration::from_parts(int64_t seconds, uint32_t nanos) {
  if (nanos >= kNs) return std::nullopt;
  // Widened before multiplying, since the product would overflow 64 bits beyond about 9.2 billion
  // seconds.
  return from_nanos(static_cast<__int128>(seconds) * kNs + nanos);
}

std::optional<Duration> Duration::from_nanos(__int128 nanos) {
  // Whole milliseconds (truncated toward zero) must fit in 64 bits.
  const __int128 ms = nanos / kNsPerMs;
  if (ms > std::numeric_limits<int64_t>::max() || ms < std::numeric_limits<int64_t>::min())
    return std::nullopt;
  // The range check above truncates, but the split rounds down: -1.5 s is stored as -2 s plus
  // 500,000,000 ns. Having passed that check, the seconds fit in 64 bits.
  const __int128 s = floor_div128(nanos, kNs);
  return Duration(static_cast<int64_t>(s), static_cast<uint32_t>(nanos - s * kNs));
}

__int128 Duration::total_nanos() const {
  return static_cast<__int128>(seconds_) * kNs + nanos_;
}

int64_t Duration::whole_millis() const {
  // Truncates just as the check in from_nanos does, so the narrowing cast loses nothing.
  return static_cast<int64_t>(total_nanos() / kNsPerMs);
}

std::string Duration::seconds_text() const {
  if (is_zero()) return "P0D";
  const __int128 total = total_nanos();
  // The stored parts cannot be printed directly for a negative span: -2 s plus 500,000,000 ns must
  // read -PT1.5S. The sign is therefore split from the total and the digits come from the
  // magnitude.
  const unsigned __int128 abs =
      total < 0 ? static_cast<unsigned __int128>(-(total + 1)) + 1
                : static_cast<unsigned __int128>(total);
  const auto secs = static_cast<uint64_t>(abs / kNs);
  auto frac = static_cast<uint32_t>(abs % kNs);
  std::string out = total < 0 ? "-PT" : "PT";
  out += fmt::format("{}", secs);
  if (frac != 0) {
    std::string digits = fmt::format("{:09}", frac);
    // Trims 500000000 to 5. frac is not zero here, so at least one digit remains.
    digits.erase(digits.find_last_not_of('0') + 1);
    out += '.';
    out += digits;
  }
  out += 'S';
  return out;
}

// ---- Instant ----

std::optional<Instant> Instant::from_unix(int64_t seconds, uint32_t nanos) {
  if (seconds < kMinSeconds || seconds > kMaxSeconds) return std::nullopt;
  if (nanos >= 2 * kNs) return std::nullopt;
  // A nanosecond part of a full second or more marks a leap second, which must sit on a :59.
  // Second 119 passes (60 + 59) and 120 does not; rounding down makes the rule hold before 1970
  // too, where -1 is a :59.
  if (nanos >= kNs && floor_div(seconds, 60) * 60 + 59 != seconds) return std::nullopt;
  return Instant(seconds, nanos);
}

std::optional<Instant> Instant::from_civil(const CivilTime& c) {
  if (c.year < kMinYear || c.year > kMaxYear) return std::nullopt;
  if (c.month < 1 || c.month > 12) return std::nullopt;
  // The month has to be checked first, because last_day_of needs a valid one.
  if (c.day < 1 || c.day > last_day_of(c.year, c.month)) return std::nullopt;
  if (c.hour > 23 || c.minute > 59 || c.second > 60 || c.nanos >= kNs) return std::nullopt;
  const bool leap = c.second == 60;
  const int64_t s = days_from_civil(c.year, c.month, c.day) * kSecondsPerDay +
                    c.hour * 3600 + c.minute * 60 + (leap ? 59 : c.second);
  // 23:59:60.25 is stored as 23:59:59 with 1,250,000,000 ns.
  return from_unix(s, c.nanos + (leap ? static_cast<uint32_t>(kNs) : 0));
}

Instant Instant::at(int32_t year, uint32_t month, uint32_t day, uint32_t hour,
                    uint32_t minute, uint32_t second, uint32_t nanos) {
  auto t = from_civil({year, month, day, hour, minute, second, nanos});
  if (!t) fatal(fmt::format("Instant::at given an invalid date-time {}-{}-{} {}:{}:{}.{}",
                            year, month, day, hour, minute, second, nanos));
  return *t;
}

uint32_t Instant::subsec_nanos() const {
  // Takes off the full second that only marks the leap second, leaving the fraction a reader
  // expects.
  return is_leap_second() ? nanos_ - static_cast<uint32_t>(kNs) : nanos_;
}

CivilTime Instant::civil() const {
  const int64_t days = floor_div(seconds_, kSecondsPerDay);
  // Between 0 and 86,399 because the day was rounded down: second -1 gives day -1 and 86,399,
  // which is 1969-12-31 23:59:59.
  const int64_t sod = seconds_ - days * kSecondsPerDay;
  const std::chrono::year_month_day ymd{
      std::chrono::sys_days{std::chrono::days{days}}};
  CivilTime c;
  c.year = static_cast<int>(ymd.year());
  c.month = static_cast<unsigned>(ymd.month());
  c.day = static_cast<unsigned>(ymd.day());
  c.hour = static_cast<uint32_t>(sod / 3600);
  c.minute = static_cast<uint32_t>(sod / 60 % 60);
  // The stored :59 is shown as 60 during a leap second.
  c.second = static_cast<uint32_t>(sod % 60) + (is_leap_second() ? 1 : 0);
  c.nanos = subsec_nanos();
  return c;
}

// A leap second spills into the next second here: 59 s with 1,500,000,000 ns totals 60.5 s. Two
// instants that compare as different can therefore have the same total.
__int128 Instant::elapsed_nanos() const {
  return static_cast<__int128>(seconds_) * kNs + nanos_;
}

// The remainder is below one second, so the result is never a leap second. The bounds are compared
// in 128 bits, before the cast narrows the seconds.
std::optional<Instant> Instant::from_elapsed_nanos(__int128 nanos) {
  const __int128 s = floor_div128(nanos, kNs);
  if (s < kMinSeconds || s > kMaxSeconds) return std::nullopt;
  return Instant(static_cast<int64_t>(s), static_cast<uint32_t>(nanos - s * kNs));
}

int64_t Instant::unix_millis() const {
  return static_cast<int64_t>(floor_div128(elapsed_nanos(), kNsPerMs));
}

std::optional<Instant> Instant::plus(Duration d) const {
  // Returns early to keep a leap second intact; the trip through total nanoseconds would turn it
  // into the first second of the next minute. plus_millis does the same.
  if (d.is_zero()) return *this;
  return from_elapsed_nanos(elapsed_nanos() + d.total_nanos());
}

std::optional<Instant> Instant::plus_millis(int64_t ms) const {
  if (ms == 0) return *this;
  return from_elapsed_nanos(elapsed_nanos() + static_cast<__int128>(ms) * kNsPerMs);
}

std::optional<Instant> Instant::plus_months(int64_t months) const {
  if (months == 0) return *this;
  const CivilTime c = civil();
  int64_t total = 0;  // months since year 0, January
  // The year is small, so only a very large months argument can overflow; that gives nothing, like
  // any other uncovered target.
  if (__builtin_mul_overflow(static_cast<int64_t>(c.year), int64_t{12}, &total) ||
      __builtin_add_overflow(total, static_cast<int64_t>(c.month) - 1, &total) ||
      __builtin_add_overflow(total, months, &total))
    return std::nullopt;
  // Rounding down keeps the month within 1 to 12 for negative totals: -1 gives year -1 and month
  // 12.
  const int64_t y = floor_div(total, 12);
  if (y < kMinYear || y > kMaxYear) return std::nullopt;
  const auto year = static_cast<int32_t>(y);
  const auto month = static_cast<uint32_t>(total - y * 12 + 1);
  // 2024-01-31 plus one month becomes 2024-02-29. Stepping month by month would instead carry the
  // shortened day onward.
  const uint32_t day = std::min(c.day, last_day_of(year, month));
  const int64_t sod = seconds_ - floor_div(seconds_, kSecondsPerDay) * kSecondsPerDay;
  // Built directly, as the year is already checked. The time of day and raw nanoseconds stay as
  // they were, so a leap second remains on its :59.
  return Instant(days_from_civil(year, month, day) * kSecondsPerDay + sod, nanos_);
}

// Negative when `earlier` is in fact later, and zero between a leap second and the moment of the
// next minute that it counts as.
Duration Instant::since(Instant earlier) const {
  // Covered instants are a few thousand years apart at most, so the span fits.
  auto d = Duration::from_nanos(elapsed_nanos() - earlier.elapsed_nanos());
  if (!d) fatal("span between two covered instants does not fit a Duration");
  return *d;
}

std::string Instant::to_string() const {
  const CivilTime c = civil();
  const std::string frac = fraction_digits(c.nanos);
  return fmt::format("{}-{:02}-{:02} {:02}:{:02}:{:02}{}{} UTC", year_text(c.year), c.month,
                     c.day, c.hour, c.minute, c.second, frac.empty() ? "" : ".", frac);
}

namespace timestamps {

std::string to_rfc3339(Instant t, OffsetStyle offset, SecondsStyle seconds) {
  const CivilTime c = t.civil();
  // Whole cuts the fraction instead of rounding, so 59.9 stays 59 and no carry reaches the other
  // fields.
  const std::string frac = seconds == SecondsStyle::Whole ? "" : fraction_digits(c.nanos);
  std::string_view suffix;
  switch (offset) {
    case OffsetStyle::Z: suffix = "Z"; break;
    case OffsetStyle::Numeric: suffix = "+00:00"; break;
    case OffsetStyle::None: suffix = ""; break;
  }
  return fmt::format("{}-{:02}-{:02}T{:02}:{:02}:{:02}{}{}{}", year_text(c.year), c.month,
                     c.day, c.hour, c.minute, c.second, frac.empty() ? "" : ".", frac,
                     suffix);
}

namespace {

// A left-to-right reader over an RFC 3339 text.
class Rfc3339Reader {
 public:
  explicit Rfc3339Reader(std::string_view s) : s_(s) {}

  bool at_end() const { return pos_ >= s_.size(); }
  // Has no bounds check of its own, so at_end() must be asked first.
  char peek() const { return s_[pos_]; }

  // Exactly n decimal digits.
  Result<uint32_t> digits(size_t n) {
    uint32_t v = 0;
    for (size_t i = 0; i < n; ++i) {
      if (at_end()) return invalid("premature end of input");
      const char ch = s_[pos_];
      if (ch < '0' || ch > '9') return invalid("input contains invalid characters");
      v = v * 10 + static_cast<uint32_t>(ch - '0');
      ++pos_;
    }
    return v;
  }

  // One character out of `allowed`.
  Result<char> one_of(std::string_view allowed) {
    if (at_end()) return invalid("premature end of input");
    const char ch = s_[pos_];
    if (allowed.find(ch) == std::string_view::npos)
      return invalid("input contains invalid characters");
    ++pos_;
    return ch;
  }

  // The digits of a fraction after its point: at least one, the first nine kept.
  Result<uint32_t> fraction() {
    uint32_t v = 0;
    size_t n = 0;
    while (!at_end() && s_[pos_] >= '0' && s_[pos_] <= '9') {
      // Digits after the ninth are still consumed, so that the reader ends up at the offset rather
      // than inside the fraction.
      if (n < 9) v = v * 10 + static_cast<uint32_t>(s_[pos_] - '0');
      ++n;
      ++pos_;
    }
    if (n == 0)
      return invalid("{}", at_end() ? "premature end of input" : "input contains invalid characters");
    // Scales to nanoseconds: ".25" reads as 25 with two digits, and seven more factors of ten make
    // 250,000,000.
    for (size_t i = n; i < 9; ++i) v *= 10;
    return v;
  }

 private:
  std::string_view s_;
  size_t pos_ = 0;
};

}  // namespace

Result<OffsetDateTime> parse_rfc3339_with_offset(std::string_view text) {
  Rfc3339Reader r(text);
  CivilTime c;
  KESTRAVA_TRY(const uint32_t year, r.digits(4));
  c.year = static_cast<int32_t>(year);
  KESTRAVA_TRY_VOID(r.one_of("-"));
  KESTRAVA_TRY(c.month, r.digits(2));
  KESTRAVA_TRY_VOID(r.one_of("-"));
  KESTRAVA_TRY(c.day, r.digits(2));
  KESTRAVA_TRY_VOID(r.one_of("Tt "));
  KESTRAVA_TRY(c.hour, r.digits(2));
  KESTRAVA_TRY_VOID(r.one_of(":"));
  KESTRAVA_TRY(c.minute, r.digits(2));
  KESTRAVA_TRY_VOID(r.one_of(":"));
  KESTRAVA_TRY(c.second, r.digits(2));
  if (!r.at_end() && r.peek() == '.') {
    KESTRAVA_TRY_VOID(r.one_of("."));
    KESTRAVA_TRY(c.nanos, r.fraction());
  }
  KESTRAVA_TRY(const char sign, r.one_of("Zz+-"));
  int32_t offset = 0;
  if (sign == '+' || sign == '-') {
    KESTRAVA_TRY(const uint32_t oh, r.digits(2));
    KESTRAVA_TRY_VOID(r.one_of(":"));
    KESTRAVA_TRY(const uint32_t om, r.digits(2));
    if (oh > 23 || om > 59) return invalid("input is out of range");
    // The hours and minutes share the one sign: -05:30 is -19,800 seconds.
    offset = static_cast<int32_t>(oh * 3600 + om * 60) * (sign == '-' ? -1 : 1);
  }
  if (!r.at_end()) return invalid("trailing input");

  if (c.month < 1 || c.month > 12 || c.day < 1 || c.hour > 23 || c.minute > 59 ||
      c.second > 60)
    return invalid("input is out of range");
  if (c.day > last_day_of(c.year, c.month))
    return invalid("input is out of range");
  // Second 60 is validated in local time. Offsets are whole minutes, so a leap second is still on
  // a :59 after the shift: 00:59:60+01:00 becomes 23:59:60 UTC on the day before.
  auto local = Instant::from_civil(c);
  if (!local) return invalid("input is out of range");
  // The local wall clock minus its offset; a leap second keeps its mark.
  auto utc = Instant::from_unix(local->unix_seconds() - offset, local->raw_nanos());
  if (!utc) return invalid("input is out of range");
  // An offset can carry the instant out of the four-digit years, and no RFC
  // 3339 text could then write it back.
  if (utc->year() < 0 || utc->year() > 9999) return invalid("input is out of range");
  return OffsetDateTime{*utc, offset};
}

Result<Instant> parse_rfc3339(std::string_view text) {
  KESTRAVA_TRY(auto parsed, parse_rfc3339_with_offset(text));
  return parsed.utc;
}

Result<std::vector<Instant>> from_millis(std::span<const int64_t> millis) {
  std::vector<Instant> out;
  out.reserve(millis.size());
  for (const int64_t ms : millis) {
    const auto [s, rem] = split_millis(ms);
    auto t = Instant::from_unix(s, rem * static_cast<uint32_t>(kNsPerMs));
    // The first uncovered value ends the whole conversion; no partial list is returned.
    if (!t) return integrity("stored timestamp {} ms is outside the representable range", ms);
    out.push_back(*t);
  }
  return out;
}

std::optional<size_t> index_at(std::span<const Instant> sorted, Instant t) {
  // upper_bound finds the first instant after t, so the answer is the one before it. With
  // duplicates that is the last equal one: for t = 3 in 1, 3, 3, 5, n is 3 and the index 2. The
  // list must be in ascending order.
  const auto n = static_cast<size_t>(
      std::upper_bound(sorted.begin(), sorted.end(), t) - sorted.begin());
  if (n == 0) return std::nullopt;
  return n - 1;
}

}  // namespace timestamps

}  // namespace kestrava
