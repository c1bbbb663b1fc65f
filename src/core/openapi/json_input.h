// Reading JSON documents that come from outside the program, and quoting
// their values in messages.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "error.h"
#include "json_text.h"

namespace kestrava::openapi {

// Arrays and objects may nest this deep in a document read from outside;
// deeper ones are refused before they are built.
inline constexpr int kMaxNestingDepth = json_text::kMaxNestingDepth;

// Parses one JSON value (only white space may follow it). Text that is not
// JSON, or nests past kMaxNestingDepth, is the Serde error.
Result<nlohmann::json> parse_document(std::string_view text);

// Takes one row of a document of rows: its index, the row, and the first
// member name the row's object gives twice (the row keeps the last value),
// or nullptr. A failure ends the reading of rows.
using RowSink = std::function<Status(std::size_t index, nlohmann::json&& row,
                                     const std::string* repeated)>;

// Reads a document of rows (a JSON array of arbitrary values) as
// parse_document does, handing each row to `row` as soon as it is read and
// keeping none, so a long document never stands in memory as values all at
// once. A value that is not an array is the Serde error "invalid type: {},
// expected a sequence" naming its kind. The whole text is read before the
// first failure of `row` is returned: a document that is not JSON fails as
// such, whatever its rows hold.
Status for_each_row(std::string_view text, const RowSink& row);

// How messages name the kind of a JSON value: "map", "sequence", "string",
// "number", "boolean" or "null".
std::string_view kind_word(const nlohmann::json& value);

// Values quoted in messages are cut to this many bytes, then "...".
inline constexpr std::size_t kQuotedValueLimit = json_text::kQuotedValueLimit;

// The value as compact JSON, cut to a readable length.
std::string quote_value(const nlohmann::json& value);
// A caller's text in double quotes with backslash escapes (text::quoted),
// cut to a readable length.
std::string quote_text(std::string_view text);
// `text` cut to `limit` bytes ending in "...", never inside a UTF-8
// sequence; shorter text unchanged.
std::string cut_text(std::string text, std::size_t limit = kQuotedValueLimit);

// Another parser's message quoted inside ours may quote the caller's whole
// value; it is cut to this many bytes.
inline constexpr std::size_t kQuotedMessageLimit = 400;

}  // namespace kestrava::openapi
