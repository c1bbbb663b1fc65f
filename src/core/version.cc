/*
 * Splits the text at dots and parses each piece as an unsigned number, giving up at the first
 * piece that fails.
 */
#include "version.h"

#include "text.h"

namespace kestrava::version {

std::optional<Semver> parse_semver(std::string_view text) {
  Semver out{};
  size_t part = 0;
  size_t start = 0;
  while (true) {
    const size_t dot = text.find('.', start);
    const auto piece = text.substr(start, dot == std::string_view::npos
                                              ? std::string_view::npos
                                              : dot - start);
    // Checked before the store, so a fourth piece, even the empty one after "1.2.3.", cannot write
    // past the array.
    if (part == 3) return std::nullopt;
    auto v = text::parse_unsigned<uint64_t>(piece);
    if (!v) return std::nullopt;
    out[part++] = *v;
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  if (part != 3) return std::nullopt;
  return out;
}

}  // namespace kestrava::version
