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
#include "storage/pack_key.h"
#include "types/array.h"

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

// The base name of a pack key's packed datasets: "{prefix}{dtype}_{shape}_{n}_{group}"
// with prefix "sts_" (regular group, whose period's ISO 8601 text ends it) or
// "nsts_" (irregular group, ended by the time axis's hex hash), and the
// element shape as encode_shape writes it. Cannot fail.
std::string dataset_base_name(Dtype dtype, std::span<const size_t> element_shape, size_t n,
                              const PackGroup& group);

// Reads a packed dataset's name (base name, optionally followed by "__" and
// anything) back into its pack key. The caller has set aside "_h" and "arr_"
// names. IntegrityError naming the whole name: "dataset {} has neither a
// 'sts_' nor an 'nsts_' prefix", "bad dataset name {}", "bad dtype in {}",
// "bad length in {}", "bad timestamps hash in {}", "bad resolution in {}";
// and decode_shape's "bad element shape '{piece}'".
Result<PackKey> parse_dataset_name(std::string_view name);

}  // namespace kestrava::common
