// Reading JSON documents that come from outside the program, and quoting
// their values in messages.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "error.h"

namespace kestrava::openapi {

// Arrays and objects may nest this deep in a document read from outside;
// deeper ones are refused before they are built.
inline constexpr int kMaxNestingDepth = 128;

// Parses one JSON value (only white space may follow it). Text that is not
// JSON, or nests past kMaxNestingDepth, is the Serde error.
Result<nlohmann::json> parse_document(std::string_view text);

// Values quoted in messages are cut to this many bytes, then "...".
inline constexpr std::size_t kQuotedValueLimit = 80;

// The value as compact JSON, cut to a readable length.
std::string quote_value(const nlohmann::json& value);

}  // namespace kestrava::openapi
