/*
 * Escapes, shortens and validates text one byte at a time, with no state shared between the
 * functions. Both cut and is_utf8 rest on the same mark: a UTF-8 continuation byte has 10 as its
 * top two bits.
 */
#include "text.h"

namespace kestrava::text {

std::string quoted(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('"');
  for (const char c : s) {
    const auto b = static_cast<unsigned char>(c);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        // Compares the unsigned value: bytes from 0x80 up are negative where char is signed, and
        // would otherwise be escaped instead of passing through as UTF-8.
        if (b < 0x20 || b == 0x7f)
          out += fmt::format("\\u{{{:x}}}", b);
        else
          out.push_back(c);
    }
  }
  out.push_back('"');
  return out;
}

std::string cut(std::string s, size_t limit) {
  if (s.size() <= limit) return s;
  // Leaves room for the dots: a limit of 10 keeps at most 7 bytes. s[end] is the first byte
  // dropped.
  size_t end = limit - 3;
  // Never split a UTF-8 sequence: back up to the start of a character.
  while (end > 0 && (static_cast<unsigned char>(s[end]) & 0xC0) == 0x80) --end;
  s.resize(end);
  s += "...";
  return s;
}

bool is_utf8(std::string_view text) {
  const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
  const size_t size = text.size();
  size_t i = 0;
  while (i < size) {
    uint8_t b = bytes[i];
    size_t len = 0;
    uint32_t cp = 0;
    if (b < 0x80) {
      ++i;
      continue;
    } else if ((b & 0xE0) == 0xC0) {
      len = 2;
      cp = b & 0x1F;
    } else if ((b & 0xF0) == 0xE0) {
      len = 3;
      cp = b & 0x0F;
    } else if ((b & 0xF8) == 0xF0) {
      len = 4;
      cp = b & 0x07;
    } else {
      return false;
    }
    // Refuses a sequence the text ends inside, before the loop reads past the end.
    if (i + len > size) return false;
    for (size_t k = 1; k < len; ++k) {
      if ((bytes[i + k] & 0xC0) != 0x80) return false;
      cp = cp << 6 | (bytes[i + k] & 0x3F);
    }
    // The smallest code point each length may carry, indexed by length: C0 AF decodes to 0x2F,
    // below 0x80, so it is overlong.
    static constexpr uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < kMin[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += len;
  }
  return true;
}

}  // namespace kestrava::text
