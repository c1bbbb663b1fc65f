// Reading JSON text that comes from outside the program (a caller's document,
// a JSON column of a catalog file) and quoting its values in messages. Both
// bound what a hostile text can cost: nesting deeper than kMaxNestingDepth is
// refused before it is built, a long array can be read an item at a time,
// and a quoted value is cut to a readable length.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "error.h"

namespace kestrava::json_text {

// Arrays and objects may nest this deep; deeper ones are refused.
inline constexpr int kMaxNestingDepth = 128;

// Parses one JSON value (only white space may follow it). Failure (Serde): the
// JSON reader's message, that the text holds a NUL character (which JSON allows
// nowhere, and which would otherwise end the text early), or that it nests
// past kMaxNestingDepth.
Result<nlohmann::json> parse(std::string_view text);

// Takes one item of an array: its index, the item, and the first member name
// the item repeats when it is an object that names one twice (the item keeps
// the last value), else nullptr. Returns whether to go on.
using ItemSink =
    std::function<bool(std::size_t index, nlohmann::json&& item, const std::string* repeated)>;

// Reads `text` as parse() does, but when its value is an array hands each
// item to `item` as soon as the item is complete and keeps none: a long array
// never stands in memory whole. Once `item` says stop, no later item is built
// or handed over, yet the rest of the text is still read, so text that is not
// JSON fails all the same (and that failure is the one returned). The result
// is the value when it is not an array, else nothing.
Result<std::optional<nlohmann::json>> parse_items(std::string_view text, const ItemSink& item);

// Quoted values are cut to this many bytes, then "...".
inline constexpr std::size_t kQuotedValueLimit = 80;

// The value as compact JSON (bytes that are not UTF-8 replaced), cut to
// kQuotedValueLimit bytes at most as text::cut cuts.
std::string quote(const nlohmann::json& value);

}  // namespace kestrava::json_text
