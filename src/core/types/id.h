// TimeSeriesId: the catalog id of one association. The catalog assigns it and
// never reissues it, so callers keep it as a durable reference.
#pragma once

#include <compare>
#include <cstdint>
#include <string>

#include <fmt/format.h>

namespace kestrava {

struct TimeSeriesId {
  int64_t value = 0;

  friend auto operator<=>(const TimeSeriesId&, const TimeSeriesId&) = default;
  // The bare decimal number.
  std::string to_string() const { return std::to_string(value); }
};

}  // namespace kestrava

template <>
struct fmt::formatter<kestrava::TimeSeriesId> : formatter<int64_t> {
  auto format(kestrava::TimeSeriesId id, format_context& ctx) const {
    return formatter<int64_t>::format(id.value, ctx);
  }
};

template <>
struct std::hash<kestrava::TimeSeriesId> {
  size_t operator()(kestrava::TimeSeriesId id) const noexcept {
    return std::hash<int64_t>{}(id.value);
  }
};
