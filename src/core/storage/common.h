// Spellings shared by the array file's names: the element-shape text ("s",
// "2x3"), unsigned decimal pieces, and the 64-character hex text of a hash.
#pragma once

#include <array>
#include <charconv>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "error.h"
#include "hash.h"

namespace kestrava::common {

// An element shape as names spell it: "s" for the empty shape, otherwise the
// lengths joined by 'x' ("2x3").
std::string encode_shape(std::span<const size_t> shape);

// Reads encode_shape's text back; each 'x'-separated piece must pass
// text::parse_unsigned. Otherwise IntegrityError "bad element shape '{text}'".
Result<std::vector<size_t>> decode_shape(std::string_view text);

// Exactly 64 characters of 0-9, a-f or A-F, read two per byte; otherwise
// IntegrityError "expected 64 hex chars, got {text}" with the text quoted and
// its control characters escaped.
Result<ContentHash> parse_hex_hash(std::string_view text);

}  // namespace kestrava::common
