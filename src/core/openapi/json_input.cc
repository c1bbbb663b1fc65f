/*
 * Puts a strict JSON reader from `json_text` behind this module's error types, and words the
 * messages that mention outside values. A whole document goes through parse_document; a long array
 * goes through for_each_row, which passes rows to a callback and then decides which of three
 * failures to report. The quoting helpers share one cutting routine, so outside text put into a
 * message stays short.
 */
#include "openapi/json_input.h"

#include <fmt/format.h>

#include "json_text.h"
#include "text.h"

namespace kestrava::openapi {

namespace {
using nlohmann::json;
}  // namespace

std::string_view kind_word(const nlohmann::json& value) {
  switch (value.type()) {
    // "map" and "sequence" are the words the refusals use, not JSON's own "object" and "array";
    // the tests compare these messages literally.
    case json::value_t::object:
      return "map";
    case json::value_t::array:
      return "sequence";
    case json::value_t::string:
      return "string";
    case json::value_t::boolean:
      return "boolean";
    case json::value_t::null:
      return "null";
    default:
      // Signed, unsigned and floating point numbers are separate types in nlohmann::json and share
      // this one word.
      return "number";
  }
}

Result<nlohmann::json> parse_document(std::string_view text) {
  auto parsed = json_text::parse(text);
  if (!parsed) return fail(std::move(parsed).error());
  return std::move(*parsed);
}

// Three outcomes compete here, and the order of the checks after the parse ranks them: broken text
// first, then a document that is not an array, then the row's own refusal.
Status for_each_row(std::string_view text, const RowSink& row) {
  // Kept outside the callback because the callback can only answer go on or stop; the reason for
  // stopping has to survive until the text has been read to its end.
  std::optional<TimeSeriesError> refused;
  auto parsed = json_text::parse_items(
      text, [&](std::size_t index, json&& value, const std::string* repeated) {
        Status taken = row(index, std::move(value), repeated);
        if (!taken) refused = std::move(taken).error();
        // False once a row is refused, which stops further rows from being handed over. For `[1,
        // "bad", 3, 4]` with "bad" refused, the callback runs twice.
        return !refused;
      });
  // Must come before the look at `refused`: a text that is broken after the refused row is
  // reported as broken JSON, not as a bad row.
  if (!parsed) return fail(std::move(parsed).error());
  // A value in the result is the document itself when it was not an array, so a bare `null`
  // arrives here as a present JSON null and is named "null".
  if (*parsed)
    return fail(TimeSeriesError::serde(
        fmt::format("invalid type: {}, expected a sequence", kind_word(**parsed))));
  if (refused) return fail(std::move(*refused));
  return {};
}

std::string cut_text(std::string text, std::size_t limit) {
  // The parameter has the same name as the namespace, but a name before `::` is looked up among
  // namespaces and types only, so this still reaches the namespace.
  return text::cut(std::move(text), limit);
}

std::string quote_value(const nlohmann::json& value) { return json_text::quote(value); }

// Quoting comes before cutting, so the quote mark and the added backslashes count toward the
// limit, and a text that is cut loses its closing quote.
std::string quote_text(std::string_view text) { return cut_text(text::quoted(text)); }

}  // namespace kestrava::openapi
