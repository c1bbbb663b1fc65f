// The severity levels of log spans and events, and the level words and
// numbers that filter directives spell them with.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace kestrava::log {

// Ordered from least to most verbose; a filter level lets through every
// level at or below it, and Off lets nothing through.
enum class Level : uint8_t { Off = 0, Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

// The text that every unreadable level in a directive reports.
inline constexpr std::string_view kLevelParseError =
    "error parsing level filter: expected one of \"off\", \"error\", \"warn\", \"info\", "
    "\"debug\", \"trace\", or a number 0-5";

// "ERROR", "WARN", "INFO", "DEBUG", "TRACE" (and "OFF"), as log lines show them.
std::string_view level_name(Level level);

// Reads a level word in any letter case or a number 0 to 5; anything else is
// kLevelParseError.
std::expected<Level, std::string> parse_level(std::string_view text);

// Whether an event of `level` passes a filter level of `limit`.
constexpr bool passes(Level level, Level limit) {
  return level != Level::Off && static_cast<uint8_t>(level) <= static_cast<uint8_t>(limit);
}

}  // namespace kestrava::log
