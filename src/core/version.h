// The data-format version text of the array file ("1.2.3") and its parser.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

namespace kestrava::version {

using Semver = std::array<uint64_t, 3>;

// Reads "major.minor.patch": exactly three parts, each an optional single "+"
// and one or more decimal digits that fit in 64 bits. Anything else (a fourth
// or empty part, a sign, a blank) gives nothing.
std::optional<Semver> parse_semver(std::string_view text);

}  // namespace kestrava::version
