/*
 * Parses and prints ISO-8601 periods and does grid arithmetic with them. A period is either a
 * count of calendar months or a fixed span, and neither is converted into the other, so the
 * operations branch on the kind. add_to defines where step k of a grid lies, jumping from the
 * start in one go; step counts estimated from calendar months are confirmed by calling it.
 * Arithmetic that overflows ends as nullopt or an error, not as a wrapped number.
 */
#include "types/period.h"

#include <algorithm>
#include <limits>

namespace kestrava {

namespace {

// Days and weeks are fixed multiples here, so P1D and PT24H give the same period. Months and years
// have no entry because their length varies.
constexpr int64_t kMsPerSecond = 1'000;
constexpr int64_t kMsPerMinute = 60'000;
constexpr int64_t kMsPerHour = 3'600'000;
constexpr int64_t kMsPerDay = 86'400'000;
constexpr int64_t kMsPerWeek = 604'800'000;

bool is_unicode_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
         c == 0x205F || c == 0x3000;
}

// Decodes s as exactly one UTF-8 sequence; nothing when it is not one
// well-formed character.
std::optional<char32_t> decode_utf8(std::string_view s) {
  // Reads the first byte unconditionally, so s must not be empty; both loops in trim_unicode
  // ensure that.
  const auto b0 = static_cast<unsigned char>(s[0]);
  size_t len;
  char32_t c;
  if (b0 < 0x80) return b0;
  if ((b0 & 0xE0) == 0xC0) { len = 2; c = b0 & 0x1F; }
  else if ((b0 & 0xF0) == 0xE0) { len = 3; c = b0 & 0x0F; }
  else if ((b0 & 0xF8) == 0xF0) { len = 4; c = b0 & 0x07; }
  else return std::nullopt;
  if (s.size() != len) return std::nullopt;
  for (size_t i = 1; i < len; ++i) {
    const auto b = static_cast<unsigned char>(s[i]);
    if ((b & 0xC0) != 0x80) return std::nullopt;
    c = (c << 6) | (b & 0x3F);
  }
  // An overlong form is not a character (C0 A0 must not read as a blank).
  static constexpr char32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
  // kMin is indexed by sequence length: two bytes must encode at least 0x80, three at least 0x800,
  // four at least 0x10000. Surrogates and values above 0x10FFFF are refused too.
  if (c < kMin[len] || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return std::nullopt;
  return c;
}

// Length of the UTF-8 sequence that starts with byte b (1 for a stray byte).
size_t utf8_length(unsigned char b) {
  if ((b & 0xE0) == 0xC0) return 2;
  if ((b & 0xF0) == 0xE0) return 3;
  if ((b & 0xF8) == 0xF0) return 4;
  return 1;
}

// The text without leading and trailing white space in the Unicode sense.
std::string_view trim_unicode(std::string_view s) {
  while (!s.empty()) {
    // Capped at the bytes left. A sequence cut off at the end then fails decode_utf8's length
    // check, which ends the trimming.
    const size_t len = std::min(utf8_length(static_cast<unsigned char>(s[0])), s.size());
    const auto c = decode_utf8(s.substr(0, len));
    if (!c || !is_unicode_space(*c)) break;
    s.remove_prefix(len);
  }
  while (!s.empty()) {
    // Walks back over continuation bytes to the lead byte, taking at most four bytes. For E2 80 83
    // it stops at E2 and decodes U+2003, a space, so all three bytes are removed together.
    size_t start = s.size() - 1;
    while (start > 0 && s.size() - start < 4 &&
           (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80)
      --start;
    const auto c = decode_utf8(s.substr(start));
    if (!c || !is_unicode_space(*c)) break;
    s.remove_suffix(s.size() - start);
  }
  return s;
}

// A run of decimal digits as a signed 64-bit number; nothing on any other
// character or on overflow.
std::optional<int64_t> parse_i64(std::string_view digits) {
  // An empty run is an error, not zero. A sign is refused as well, so results are never negative
  // and callers apply the sign themselves.
  if (digits.empty()) return std::nullopt;
  int64_t v = 0;
  for (char ch : digits) {
    if (ch < '0' || ch > '9') return std::nullopt;
    if (__builtin_mul_overflow(v, int64_t{10}, &v) ||
        __builtin_add_overflow(v, int64_t{ch - '0'}, &v))
      return std::nullopt;
  }
  return v;
}

// total += n * unit, overflow-checked.
bool accumulate(int64_t& total, int64_t n, int64_t unit) {
  int64_t product;
  // After a failed addition total may already hold the wrapped sum, so a caller must discard it
  // when this returns false.
  return !__builtin_mul_overflow(n, unit, &product) &&
         !__builtin_add_overflow(total, product, &total);
}

// The milliseconds of a seconds number: "12" or "12.5" (1 to 3 fraction digits).
std::optional<int64_t> seconds_to_millis(std::string_view number) {
  const size_t point = number.find('.');
  if (point == std::string_view::npos) {
    auto s = parse_i64(number);
    int64_t ms = 0;
    if (!s || !accumulate(ms, *s, kMsPerSecond)) return std::nullopt;
    return ms;
  }
  const std::string_view whole = number.substr(0, point);
  const std::string_view frac = number.substr(point + 1);
  // Both sides of the point need digits, so ".5" and "5." fail. "1.2.3" gets past this check with
  // the fraction "2.3", and parse_i64 then rejects its second point.
  if (whole.empty() || frac.empty() || frac.size() > 3) return std::nullopt;
  auto s = parse_i64(whole);
  auto f = parse_i64(frac);
  if (!s || !f) return std::nullopt;
  int64_t ms = *f;
  // Scales the fraction to thousandths by its digit count: "12.5" gives 5, then 500, and 12500 in
  // total, while "0.05" gives 5, then 50.
  for (size_t i = frac.size(); i < 3; ++i) ms *= 10;
  if (!accumulate(ms, *s, kMsPerSecond)) return std::nullopt;
  return ms;
}

// A month or millisecond count of the same variant as the period.
int64_t count_of(const Period& p) {
  return p.is_months() ? p.month_count() : p.span().whole_millis();
}

}  // namespace

const Duration& Period::span() const {
  if (!is_fixed()) fatal("Period::span called on a month period");
  return std::get<Fixed>(value_).span;
}

int32_t Period::month_count() const {
  if (!is_months()) fatal("Period::month_count called on a fixed period");
  return std::get<Months>(value_).count;
}

namespace period {

// Splits "3D12H" style text into number and unit pairs, with the unit upper-cased. Numbers are
// only gathered as digits and points; the caller checks their value and which units are allowed. A
// unit without a number or a number without a unit fails, but an empty part yields an empty list.
std::optional<std::vector<Component>> parse_components(std::string_view part) {
  std::vector<Component> out;
  size_t pos = 0;
  while (pos < part.size()) {
    const size_t start = pos;
    while (pos < part.size() && ((part[pos] >= '0' && part[pos] <= '9') || part[pos] == '.'))
      ++pos;
    if (pos == start || pos == part.size()) return std::nullopt;
    char unit = part[pos];
    if (unit >= 'a' && unit <= 'z') unit = static_cast<char>(unit - 'a' + 'A');
    if (unit < 'A' || unit > 'Z') return std::nullopt;
    out.push_back({part.substr(start, pos - start), unit});
    ++pos;
  }
  return out;
}

// Uses only the year and month fields and ignores the day: 31 January to 1 February counts as 1,
// and December to the next January is 12 + (1 - 12) = 1. Callers therefore treat the result as an
// estimate to confirm with add_to.
int64_t months_between(Instant a, Instant b) {
  const CivilTime ca = a.civil();
  const CivilTime cb = b.civil();
  // Covered years are far from overflowing this.
  return (static_cast<int64_t>(cb.year) - ca.year) * 12 +
         (static_cast<int64_t>(cb.month) - static_cast<int64_t>(ca.month));
}

// instants must not be empty and k must index into it. The expected position is computed afresh
// from index 0, as in infer.
std::string divergence_message(std::span<const Instant> instants, size_t k, Duration d) {
  const auto lands = Period::fixed(d).add_to(instants[0], static_cast<int64_t>(k));
  return fmt::format(
      "timestamps are not on a regular grid: index {} is {}, but a grid stepping from index 0 "
      "({}) by {} lands on {}. These instants need an explicit timeline -- store them as a "
      "NonSequentialTimeSeries (or, if each value holds until the next, a "
      "PersistentTimeSeries).",
      k, instants[k], instants[0], d,
      lands ? lands->to_string() : std::string("an unrepresentable date"));
}

}  // namespace period

Result<Period> Period::from_iso8601(std::string_view text) {
  const std::string_view t = trim_unicode(text);
  auto bad = [&] { return invalid("invalid ISO-8601 period '{}'", t); };

  bool negative = false;
  std::string_view rest;
  // The sign is accepted only in front of the P and applies to the whole period.
  if (t.starts_with("-P")) {
    negative = true;
    rest = t.substr(2);
  } else if (t.starts_with("P")) {
    rest = t.substr(1);
  } else {
    return bad();
  }
  // The split at T gives M its meaning: P1M is one month and PT1M is one minute. Without a T,
  // substr takes the whole rest as the date part.
  const size_t tpos = rest.find('T');
  const std::string_view date_part = rest.substr(0, tpos);
  const std::string_view time_part =
      tpos == std::string_view::npos ? std::string_view{} : rest.substr(tpos + 1);

  auto date = period::parse_components(date_part);
  auto time = period::parse_components(time_part);
  if (!date || !time) return bad();

  int64_t months = 0;
  int64_t millis = 0;
  // The flags record which kind of unit was seen, as the totals cannot: P0M must become a month
  // period and P0D a fixed one, though both totals are zero.
  bool calendar = false;
  bool fixed = false;
  // Components add up, so P1W1D is 604,800,000 + 86,400,000 = 691,200,000 ms and P1Y6M is 18
  // months.
  for (const auto& c : *date) {
    if (c.number.find('.') != std::string_view::npos) return bad();
    auto n = parse_i64(c.number);
    if (!n) return bad();
    bool ok;
    switch (c.unit) {
      case 'Y': ok = accumulate(months, *n, 12); calendar = true; break;
      case 'M': ok = accumulate(months, *n, 1); calendar = true; break;
      case 'W': ok = accumulate(millis, *n, kMsPerWeek); fixed = true; break;
      case 'D': ok = accumulate(millis, *n, kMsPerDay); fixed = true; break;
      default: ok = false;
    }
    if (!ok) return bad();
  }
  for (const auto& c : *time) {
    bool ok;
    if (c.unit == 'S') {
      auto ms = seconds_to_millis(c.number);
      ok = ms && accumulate(millis, *ms, 1);
    } else if (c.unit == 'H' || c.unit == 'M') {
      auto n = parse_i64(c.number);
      ok = n && accumulate(millis, *n, c.unit == 'H' ? kMsPerHour : kMsPerMinute);
    } else {
      ok = false;
    }
    if (!ok) return bad();
    fixed = true;
  }

  if (calendar && fixed)
    return invalid("ISO-8601 period '{}' mixes calendar (Y/M) and fixed (D/H/M/S) units", t);
  if (calendar) {
    // The parsed total is never negative, so negating it cannot overflow. The range is tested
    // after the sign is applied, which admits -P2147483648M but not P2147483648M.
    const int64_t signed_months = negative ? -months : months;
    if (signed_months < std::numeric_limits<int32_t>::min() ||
        signed_months > std::numeric_limits<int32_t>::max())
      return bad();
    return Period::months(static_cast<int32_t>(signed_months));
  }
  if (fixed) return Period::fixed_millis(negative ? -millis : millis);
  // Reached when no component was read, as for "P" or "PT".
  return bad();
}

std::string Period::to_iso8601() const {
  if (is_months()) {
    const int64_t n = month_count();
    const char* sign = n < 0 ? "-" : "";
    const int64_t m = n < 0 ? -n : n;
    // Whole years print as years and other counts stay in months: 24 gives P2Y, 18 gives P18M.
    // Zero is kept out of the year form and prints as P0M.
    if (n != 0 && m % 12 == 0) return fmt::format("{}P{}Y", sign, m / 12);
    return fmt::format("{}P{}M", sign, m);
  }
  const int64_t ms = span().whole_millis();
  const char* sign = ms < 0 ? "-" : "";
  // Negating in unsigned arithmetic keeps the magnitude right even for the smallest int64_t, whose
  // positive counterpart does not fit the signed type.
  uint64_t c = ms < 0 ? 0 - static_cast<uint64_t>(ms) : static_cast<uint64_t>(ms);
  // Peels off the largest unit first: 90,061,500 ms becomes P1DT1H1M1.5S. Weeks are not used, so
  // P1W prints as P7D.
  const uint64_t days = c / kMsPerDay;
  c %= kMsPerDay;
  const uint64_t hours = c / kMsPerHour;
  c %= kMsPerHour;
  const uint64_t minutes = c / kMsPerMinute;
  c %= kMsPerMinute;
  const uint64_t seconds = c / kMsPerSecond;
  const uint64_t millis = c % kMsPerSecond;

  std::string date = days >= 1 ? fmt::format("{}D", days) : "";
  std::string time;
  if (hours >= 1) time += fmt::format("{}H", hours);
  if (minutes >= 1) time += fmt::format("{}M", minutes);
  if (seconds > 0 || millis > 0) {
    if (millis == 0) {
      time += fmt::format("{}S", seconds);
    } else {
      // Padding to three digits keeps the leading zeros that give the fraction its value: 50 ms is
      // "050", then "05", printed as 0.05S.
      std::string frac = fmt::format("{:03}", millis);
      frac.erase(frac.find_last_not_of('0') + 1);
      time += fmt::format("{}.{}S", seconds, frac);
    }
  }
  // A zero span has no parts, yet must still print text that from_iso8601 accepts.
  if (date.empty() && time.empty()) return fmt::format("{}PT0S", sign);
  if (time.empty()) return fmt::format("{}P{}", sign, date);
  return fmt::format("{}P{}T{}", sign, date, time);
}

std::string Period::debug() const {
  if (is_months()) return fmt::format("Months({})", month_count());
  return fmt::format("Fixed {{ seconds: {}, nanos: {} }}", span().seconds(), span().nanos());
}

// A fixed span with a sub-millisecond part also answers false, so false does not by itself mean
// zero or negative.
bool Period::is_positive() const {
  if (is_months()) return month_count() > 0;
  return span().whole_millis() >= 1 && !span().has_sub_millisecond();
}

// Finds step k directly from start, for negative k too, instead of repeating single steps. A
// product out of range gives nullopt.
std::optional<Instant> Period::add_to(Instant start, int64_t k) const {
  if (is_months()) {
    int64_t m;
    if (__builtin_mul_overflow(k, static_cast<int64_t>(month_count()), &m)) return std::nullopt;
    if (m < -2'147'483'647 || m > 2'147'483'647) return std::nullopt;
    if (m == 0) return start;
    return start.plus_months(m);
  }
  int64_t p;
  if (__builtin_mul_overflow(k, span().whole_millis(), &p)) return std::nullopt;
  if (p == std::numeric_limits<int64_t>::min()) return std::nullopt;
  return start.plus_millis(p);
}

// The largest number of steps that does not pass t. It is 0 when t is not after start or the
// period is not positive, so it is never negative.
int64_t Period::floor_steps(Instant start, Instant t) const {
  if (!(t > start)) return 0;
  if (is_months()) {
    const int64_t n = month_count();
    if (n <= 0) return 0;
    // The estimate ignores the day and is corrected in both directions. From 15 January to 10
    // March by P1M it is 2, but step 2 is 15 March, so it drops to 1.
    int64_t e = std::max<int64_t>(period::months_between(start, t) / n, 0);
    while (e > 0) {
      const auto x = add_to(start, e);
      if (x && *x <= t) break;
      --e;
    }
    while (true) {
      const auto x = add_to(start, e + 1);
      if (!x || *x > t) break;
      ++e;
    }
    return e;
  }
  const int64_t d = span().whole_millis();
  if (d <= 0) return 0;
  // Integer division rounds down here because t is after start: 90 minutes by PT1H gives 1.
  return t.since(start).whole_millis() / d;
}

// Adds one step when the floor falls short of t: 90 minutes by PT1H has floor 1 and gives 2. An
// exact hit keeps the floor, and a t at or before start gives 0.
int64_t Period::ceil_steps(Instant start, Instant t) const {
  const int64_t f = floor_steps(start, t);
  const auto x = add_to(start, f);
  if (!x || *x < t) return f + 1;
  return f;
}

Result<int64_t> Period::steps_between(Instant start, Instant t) const {
  auto off_grid = [&](std::string_view how) {
    return invalid("timestamp {} is {} the {} grid starting at {}", t, how, to_iso8601(),
                   start);
  };
  if (t < start) return off_grid("before");
  const int64_t n = count_of(*this);
  if (n < 1) return invalid("period must be strictly positive");
  int64_t k;
  if (is_months()) {
    const int64_t e = period::months_between(start, t);
    if (e < 0 || e % n != 0) return off_grid("not aligned to");
    k = e / n;
  } else {
    const int64_t v = t.since(start).whole_millis();
    if (v % n != 0) return off_grid("not aligned to");
    k = v / n;
  }
  // Division alone does not prove a hit. From 15 January to 16 March by P1M there are 2 calendar
  // months, but step 2 lands on 15 March, so t is off the grid. A step that cannot be represented
  // counts as a miss as well.
  if (add_to(start, k) != t) return off_grid("not aligned to");
  return k;
}

// This period is the unit and other is what gets measured: PT1H into P1D gives 86,400,000 /
// 3,600,000 = 24. Months and fixed spans are refused as a pair, since no fixed ratio holds between
// them.
Result<uint64_t> Period::divide_into(const Period& other) const {
  if (is_months() != other.is_months())
    return invalid("cannot combine periods of different kinds: {} and {}", to_iso8601(),
                   other.to_iso8601());
  const int64_t unit = count_of(*this);
  const int64_t measured = count_of(other);
  if (unit < 1) return invalid("period must be strictly positive");
  if (measured < 1 || measured % unit != 0)
    return invalid("{} is not a positive integer multiple of {}", other.to_iso8601(),
                   to_iso8601());
  return static_cast<uint64_t>(measured / unit);
}

// Tries a fixed step taken from the first two instants, then a monthly one. 1 January, 1 February
// and 1 March 2023 fail at index 2, where 31-day steps land on 4 March, and become P1M. The first
// two alone give P31D, because the fixed step wins whenever it fits.
Result<Period> Period::infer(std::span<const Instant> instants) {
  const size_t n = instants.size();
  if (n < 2)
    return invalid(
        "cannot infer a resolution from {} timestamp(s): a grid needs at least two to have a "
        "step. Construct with an explicit resolution instead.",
        n);
  if (!(instants[1] > instants[0]))
    return invalid(
        "timestamps must be strictly increasing, but index 1 ({}) is not after index 0 ({})",
        instants[1], instants[0]);

  const Duration d = instants[1].since(instants[0]);
  const Period step = Period::fixed(d);
  // Index 0 is the start of the grid and cannot miss, so 0 is free to mean that every instant
  // fitted.
  size_t first_miss = 0;
  for (size_t i = 1; i < n; ++i) {
    if (step.add_to(instants[0], static_cast<int64_t>(i)) != instants[i]) {
      first_miss = i;
      break;
    }
  }
  if (first_miss == 0) return step;

  auto diverged = [&](size_t k) {
    return invalid("{}", period::divergence_message(instants, k, d));
  };
  const int64_t m = period::months_between(instants[0], instants[1]);
  // Two instants in the same calendar month cannot be a month step apart.
  if (m < 1) return diverged(first_miss);
  // Covered instants are less than 2^31 months apart.
  std::optional<Period> monthly;
  // months_between ignores days and can count one month more than the step that reaches the
  // instant, so m - 1 is tried when m does not land exactly.
  if (Period::months(static_cast<int32_t>(m)).add_to(instants[0], 1) == instants[1])
    monthly = Period::months(static_cast<int32_t>(m));
  else if (m > 1 &&
           Period::months(static_cast<int32_t>(m - 1)).add_to(instants[0], 1) == instants[1])
    monthly = Period::months(static_cast<int32_t>(m - 1));
  if (!monthly) return diverged(first_miss);
  // Starts from index 0 again for each instant. On failure the later of the two first misses is
  // reported, the index by which both the fixed and the monthly grid have failed.
  for (size_t j = 1; j < n; ++j)
    if (monthly->add_to(instants[0], static_cast<int64_t>(j)) != instants[j])
      return diverged(std::max(first_miss, j));
  return *monthly;
}

// Tells whether a grid restarted at step a meets the same instants as the original for count
// points. Only month periods can differ, when the anchor falls on another day of the month than
// start.
bool Period::sub_grid_is_anchorable(Instant start, int64_t a, int64_t count) const {
  if (is_fixed() || a == 0 || count <= 1) return true;
  const auto anchor = add_to(start, a);
  if (!anchor) return true;
  if (anchor->civil().day == start.civil().day) return true;
  // With a = 2 and count = 3, steps 1 and 2 from the anchor must equal steps 3 and 4 from start.
  // Two positions that are both unrepresentable compare equal and count as agreement.
  for (int64_t i = 1; i < count; ++i) {
    int64_t ai;
    const auto from_start =
        __builtin_add_overflow(a, i, &ai) ? std::nullopt : add_to(start, ai);
    if (add_to(*anchor, i) != from_start) return false;
  }
  return true;
}

}  // namespace kestrava
