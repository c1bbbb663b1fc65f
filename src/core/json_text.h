// Reading JSON text that comes from outside the program (a caller's document,
// a JSON column of a catalog file) and quoting its values in messages. Both
// bound what a hostile text can cost: nesting deeper than kMaxNestingDepth is
// refused before it is built, and a quoted value is cut to a readable length.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "error.h"

namespace kestrava::json_text {

// Arrays and objects may nest this deep; deeper ones are refused.
inline constexpr int kMaxNestingDepth = 128;

// Sees each event of the parse as nlohmann's parser callbacks do (the depth,
// the event, the value parsed so far); it cannot drop values.
using ParseObserver =
    std::function<void(int depth, nlohmann::json::parse_event_t event, const nlohmann::json&)>;

// Parses one JSON value (only white space may follow it), telling `observe`
// of each event. Failure: the JSON reader's message, or that the text nests
// past kMaxNestingDepth.
MsgResult<nlohmann::json> parse(std::string_view text, const ParseObserver& observe = {});

// Quoted values are cut to this many bytes, then "...".
inline constexpr std::size_t kQuotedValueLimit = 80;

// The value as compact JSON (bytes that are not UTF-8 replaced), cut to
// kQuotedValueLimit bytes at most as text::cut cuts.
std::string quote(const nlohmann::json& value);

}  // namespace kestrava::json_text
