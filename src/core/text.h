// Small text helpers shared by many messages: the quoted form of a caller's
// text and the bracketed list form of shapes and dimensions.
#pragma once

#include <charconv>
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
// quotes and backslashes escaped ("a\"b") and control characters spelled
// out (\n, \u{1}), so a hostile name cannot break a message or log line apart.
std::string quoted(std::string_view s);

// Whether `text` is well-formed UTF-8: no overlong forms, surrogates or code
// points past U+10FFFF.
bool is_utf8(std::string_view text);

// An unsigned decimal number: digits only, after at most one leading '+';
// leading zeros are fine. Nothing for an empty text, any other character, or
// a value that does not fit T.
template <std::unsigned_integral T = uint64_t>
std::optional<T> parse_unsigned(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  T value{};
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}


// `s` cut to `limit` bytes (at least 4) ending in "...", never inside a
// UTF-8 sequence, so that a caller's long value reads in a message; shorter
// text unchanged.
std::string cut(std::string s, size_t limit);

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
