// Period: a time step (a series' resolution, a forecast's horizon or interval),
// either a fixed span or a count of calendar months, with its ISO 8601 text
// and the grid arithmetic the engine builds on.
#pragma once

#include <compare>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "error.h"
#include "timestamps.h"

namespace kestrava {

class Period {
 public:
  // A signed span. Spans read from text are whole milliseconds; grid
  // arithmetic only ever uses a span's whole milliseconds.
  struct Fixed {
    Duration span;
    friend auto operator<=>(const Fixed&, const Fixed&) = default;
  };
  // A signed count of calendar months; a year is 12 of them.
  struct Months {
    int32_t count = 0;
    friend auto operator<=>(const Months&, const Months&) = default;
  };
  using Value = std::variant<Fixed, Months>;

  Period(Fixed f) : value_(f) {}    // NOLINT(google-explicit-constructor)
  Period(Months m) : value_(m) {}   // NOLINT(google-explicit-constructor)
  static Period fixed(Duration span) { return Fixed{span}; }
  static Period fixed_millis(int64_t ms) { return Fixed{Duration::from_millis(ms)}; }
  static Period months(int32_t count) { return Months{count}; }

  const Value& value() const { return value_; }
  bool is_fixed() const { return std::holds_alternative<Fixed>(value_); }
  bool is_months() const { return std::holds_alternative<Months>(value_); }
  // The span of a Fixed period; fatal for a Months period.
  const Duration& span() const;
  // The count of a Months period; fatal for a Fixed period.
  int32_t month_count() const;

  // Reads an ISO 8601 duration ("PT1H", "P1M", "-P1D", "PT0.5S"): calendar
  // units give Months, day/week/time units a millisecond Fixed span; mixing
  // both kinds is refused. InvalidParameter on any malformed text.
  static Result<Period> from_iso8601(std::string_view text);
  // The canonical text: "P1Y", "P18M", "P1DT1H", "PT0.25S", "PT0S". Every
  // stored period text is this function's output.
  std::string to_iso8601() const;
  // "Fixed { seconds: 3600, nanos: 0 }" or "Months(1)", for logs and the
  // few messages that show a period's raw value.
  std::string debug() const;

  // At least one month, or at least 1 ms with no sub-millisecond part.
  bool is_positive() const;

  // start + k steps; nothing when the count overflows or the instant is not
  // covered. Months are added in one step, so the day clamps only once.
  std::optional<Instant> add_to(Instant start, int64_t k) const;

  // The number of whole steps from start that fit up to t: 0 when t is not
  // after start or the period is not positive.
  int64_t floor_steps(Instant start, Instant t) const;
  // The smallest number of steps from start that reaches t or beyond.
  int64_t ceil_steps(Instant start, Instant t) const;
  // The exact grid index of t on the grid start, start + 1 step, ...;
  // InvalidParameter when t is before start, off the grid, or the period is
  // not strictly positive.
  Result<int64_t> steps_between(Instant start, Instant t) const;
  // How many times this period fits into `other` (other / this);
  // InvalidParameter when the kinds differ, this is not positive, or other is
  // not a positive whole multiple of this.
  Result<uint64_t> divide_into(const Period& other) const;

  // The period of the regular grid on which the instants lie: a fixed span
  // when one fits, else a month count; otherwise why not, as a message.
  static Result<Period> infer(std::span<const Instant> instants);

  // Whether the grid start + i steps, re-anchored at step a (a's instant, then
  // one step at a time), reproduces steps a + 1 to a + count - 1 of the grid
  // counted from start. Only month periods can fail: their day clamps.
  bool sub_grid_is_anchorable(Instant start, int64_t a, int64_t count) const;

  // Equal only with the same variant and value (PT0S is not P0M). The order
  // (every fixed span before every month count) only serves ordered keys.
  friend bool operator==(const Period&, const Period&) = default;
  friend auto operator<=>(const Period& a, const Period& b) { return a.value_ <=> b.value_; }

 private:
  Value value_;
};

namespace period {

// Calendar months from a to b on their UTC dates, ignoring day and time of day
// (31 January to 1 February is 1).
int64_t months_between(Instant a, Instant b);

// One duration component: a number of digits and points, and its unit letter
// in upper case.
struct Component {
  std::string_view number;
  char unit;
};

// Cuts one part of a duration text (before or after "T") into components, a
// lower-case unit letter taken as upper case; nothing when any character does
// not fit the number-then-letter pattern.
std::optional<std::vector<Component>> parse_components(std::string_view part);

// The text of an infer failure at index k: what instant k is and where the
// fixed grid from instant 0 with step d expected it.
std::string divergence_message(std::span<const Instant> instants, size_t k, Duration d);

}  // namespace period

}  // namespace kestrava

template <>
struct fmt::formatter<kestrava::Period> : formatter<std::string_view> {
  auto format(const kestrava::Period& p, format_context& ctx) const {
    return formatter<std::string_view>::format(p.to_iso8601(), ctx);
  }
};

template <>
struct std::hash<kestrava::Period> {
  size_t operator()(const kestrava::Period& p) const noexcept {
    if (p.is_months()) return std::hash<int64_t>{}(p.month_count()) * 2 + 1;
    const auto& d = p.span();
    return (std::hash<int64_t>{}(d.seconds()) * 31 + d.nanos()) * 2;
  }
};
