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
        if (b < 0x20 || b == 0x7f)
          out += fmt::format("\\u{{{:x}}}", b);
        else
          out.push_back(c);
    }
  }
  out.push_back('"');
  return out;
}

}  // namespace kestrava::text
