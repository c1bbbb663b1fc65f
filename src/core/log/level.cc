/*
 * Maps levels to and from text, relying on each enumerator's number being both its digit and its
 * index in the word table.
 */
#include "log/level.h"

#include <array>
#include <cctype>

namespace kestrava::log {

std::string_view level_name(Level level) {
  switch (level) {
    case Level::Off: return "OFF";
    case Level::Error: return "ERROR";
    case Level::Warn: return "WARN";
    case Level::Info: return "INFO";
    case Level::Debug: return "DEBUG";
    case Level::Trace: return "TRACE";
  }
  // Reached only by a value that is none of the enumerators.
  return "OFF";
}

std::expected<Level, std::string> parse_level(std::string_view text) {
  static constexpr std::array<std::string_view, 6> kWords = {"off",  "error", "warn",
                                                             "info", "debug", "trace"};
  // Only a single character counts as a number; "05" falls through to the words and fails.
  if (text.size() == 1 && text[0] >= '0' && text[0] <= '5') {
    return static_cast<Level>(text[0] - '0');
  }
  for (size_t i = 0; i < kWords.size(); ++i) {
    const auto word = kWords[i];
    if (word.size() != text.size()) continue;
    bool same = true;
    for (size_t j = 0; j < word.size() && same; ++j) {
      // The table is lower case, so only the input is folded; the cast keeps negative char values
      // out of tolower, where they are undefined.
      same = std::tolower(static_cast<unsigned char>(text[j])) == word[j];
    }
    if (same) return static_cast<Level>(i);
  }
  return std::unexpected(std::string(kLevelParseError));
}

}  // namespace kestrava::log
