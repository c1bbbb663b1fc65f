#include "version.h"

namespace kestrava::version {

namespace {

std::optional<uint64_t> parse_part(std::string_view p) {
  if (!p.empty() && p.front() == '+') p.remove_prefix(1);
  if (p.empty()) return std::nullopt;
  uint64_t v = 0;
  for (char c : p) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto d = static_cast<uint64_t>(c - '0');
    if (__builtin_mul_overflow(v, uint64_t{10}, &v)) return std::nullopt;
    if (__builtin_add_overflow(v, d, &v)) return std::nullopt;
  }
  return v;
}

}  // namespace

std::optional<Semver> parse_semver(std::string_view text) {
  Semver out{};
  size_t part = 0;
  size_t start = 0;
  while (true) {
    const size_t dot = text.find('.', start);
    const auto piece = text.substr(start, dot == std::string_view::npos
                                              ? std::string_view::npos
                                              : dot - start);
    if (part == 3) return std::nullopt;
    auto v = parse_part(piece);
    if (!v) return std::nullopt;
    out[part++] = *v;
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  if (part != 3) return std::nullopt;
  return out;
}

}  // namespace kestrava::version
