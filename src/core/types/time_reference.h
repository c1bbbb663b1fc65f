// TimeReference: how a series spells its instants (UTC, a fixed offset, a named
// zone, or zoneless wall clocks), with its stored text; and TimeRange, the
// bounds of a query by time, checked against a series' reference.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <fmt/format.h>

#include "error.h"
#include "timestamps.h"

namespace kestrava {

class TimeReference {
 public:
  struct Utc {
    friend bool operator==(const Utc&, const Utc&) = default;
  };
  // Minutes east of UTC; a real offset is strictly within a day.
  struct FixedOffset {
    int32_t minutes = 0;
    friend bool operator==(const FixedOffset&, const FixedOffset&) = default;
  };
  // An IANA zone name, checked for its shape only, never looked up.
  struct Zone {
    std::string name;
    friend bool operator==(const Zone&, const Zone&) = default;
  };
  // Wall-clock times that name no instant.
  struct Zoneless {
    friend bool operator==(const Zoneless&, const Zoneless&) = default;
  };
  using Value = std::variant<Utc, FixedOffset, Zone, Zoneless>;

  TimeReference(Utc v) : value_(v) {}                // NOLINT(google-explicit-constructor)
  TimeReference(FixedOffset v) : value_(v) {}        // NOLINT(google-explicit-constructor)
  TimeReference(Zone v) : value_(std::move(v)) {}    // NOLINT(google-explicit-constructor)
  TimeReference(Zoneless v) : value_(v) {}           // NOLINT(google-explicit-constructor)

  const Value& value() const { return value_; }
  bool is_zoneless() const { return std::holds_alternative<Zoneless>(value_); }

  // The stored text, also the display: "utc", "+05:30" (sign always, "+00:00"
  // for zero), the zone name unchanged, or "zoneless".
  std::string as_storage_string() const;

  // Reads a stored text, exactly and case-sensitively: "zoneless", "utc", an
  // offset (+HH, +HHMM, +HH:MM), else a zone name that must pass validate().
  static Result<TimeReference> parse(std::string_view text);

  // InvalidParameter when an offset is a day or more, or a zone name is empty,
  // over 64 bytes, a non-zone spelling, an offset, or not shaped like an IANA
  // name (1 to 3 slash-separated components, each a letter then letters,
  // digits, '_', '+' or '-').
  Status validate() const;

  friend bool operator==(const TimeReference&, const TimeReference&) = default;

 private:
  Value value_;
};

namespace time_reference {

inline constexpr size_t kMaxZoneNameBytes = 64;

// The signed minutes of "+HH", "+HHMM" or "+HH:MM" (or with "-"), hours below
// 24 and minutes below 60; nothing for any other text.
std::optional<int32_t> parse_offset(std::string_view text);

}  // namespace time_reference

// The bounds of a query by time, and whether the caller gave them as wall
// clocks without a zone.
struct TimeRange {
  Instant start;
  Instant end;
  bool zoneless = false;

  // Refuses bounds that cannot be mapped onto a series' timestamps: instant
  // bounds against a zoneless series, wall-clock bounds against any series
  // that is not zoneless (an unspecified reference included). `label` names
  // the series in the message ("this series").
  Status check_against(const std::optional<TimeReference>& reference,
                       std::string_view label) const;

  friend bool operator==(const TimeRange&, const TimeRange&) = default;
};

}  // namespace kestrava

template <>
struct fmt::formatter<kestrava::TimeReference> : formatter<std::string_view> {
  auto format(const kestrava::TimeReference& r, format_context& ctx) const {
    return formatter<std::string_view>::format(r.as_storage_string(), ctx);
  }
};
