#include "storage/common.h"
#include "text.h"

#include <fmt/format.h>

namespace kestrava::common {

namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string encode_shape(std::span<const size_t> shape) {
  if (shape.empty()) return "s";
  return fmt::format("{}", fmt::join(shape, "x"));
}

Result<std::vector<size_t>> decode_shape(std::string_view text) {
  if (text == "s") return std::vector<size_t>{};
  std::vector<size_t> shape;
  size_t pos = 0;
  while (true) {
    size_t cut = text.find('x', pos);
    auto piece = text.substr(pos, cut == std::string_view::npos ? std::string_view::npos : cut - pos);
    auto v = text::parse_unsigned<size_t>(piece);
    if (!v) return integrity("bad element shape '{}'", text);
    shape.push_back(*v);
    if (cut == std::string_view::npos) break;
    pos = cut + 1;
  }
  return shape;
}

Result<ContentHash> parse_hex_hash(std::string_view text) {
  ContentHash out{};
  if (text.size() != 64) return integrity("expected 64 hex chars, got {}", text::quoted(text));
  for (size_t i = 0; i < 32; ++i) {
    int hi = hex_value(text[2 * i]);
    int lo = hex_value(text[2 * i + 1]);
    if (hi < 0 || lo < 0) return integrity("expected 64 hex chars, got {}", text::quoted(text));
    out.bytes[i] = static_cast<uint8_t>(hi << 4 | lo);
  }
  return out;
}

}  // namespace kestrava::common
