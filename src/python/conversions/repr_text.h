// The quoted form in which representations show a caller's text.
#pragma once

#include <string>
#include <string_view>

namespace kestrava::pyext {

// The UTF-8 text between double quotes, with a backslash before each double
// quote and backslash; tab, carriage return, line feed and NUL as \t \r \n
// \0; any other character that str.isprintable() refuses as \u{hex}.
// Raises (py::ErrorSet) only when Python cannot build a string.
std::string debug_quoted(std::string_view text);

}  // namespace kestrava::pyext
