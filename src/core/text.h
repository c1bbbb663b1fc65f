// Small text helpers shared by many messages: the quoted form of a caller's
// text and the bracketed list form of shapes and dimensions.
#pragma once

#include <concepts>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

namespace kestrava::text {

// A caller's text as messages quote it: in double quotes, with inner double
// quotes and backslashes escaped ("a\"b").
std::string quoted(std::string_view s);

// Decimal digits with at most one leading "+" (no blanks, no "-") as an
// unsigned 64-bit value; nothing when the text is not that or overflows.
std::optional<uint64_t> parse_unsigned(std::string_view s);

// A list of numbers as "[2, 3]"; an empty list is "[]".
template <class T>
std::string list(std::span<const T> items) {
  return fmt::format("[{}]", fmt::join(items, ", "));
}
template <class T>
std::string list(const std::vector<T>& items) {
  return list(std::span<const T>(items));
}

}  // namespace kestrava::text
