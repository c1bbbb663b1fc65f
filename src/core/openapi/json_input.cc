#include "openapi/json_input.h"

#include <fmt/format.h>

namespace kestrava::openapi {

namespace {

// Thrown from the parser's callback to stop at the first level too deep.
struct TooDeep {
  std::size_t depth;
};

}  // namespace

Result<nlohmann::json> parse_document(std::string_view text) {
  using nlohmann::json;
  const json::parser_callback_t limit = [](int depth, json::parse_event_t event, json&) {
    if ((event == json::parse_event_t::object_start ||
         event == json::parse_event_t::array_start) &&
        depth >= kMaxNestingDepth) {
      throw TooDeep{static_cast<std::size_t>(depth) + 1};
    }
    return true;
  };
  try {
    return json::parse(text.begin(), text.end(), limit);
  } catch (const TooDeep&) {
    return fail(TimeSeriesError::serde(fmt::format(
        "JSON document nests arrays and objects deeper than {} levels", kMaxNestingDepth)));
  } catch (const json::exception& e) {
    return fail(TimeSeriesError::serde(e.what()));
  }
}

std::string quote_value(const nlohmann::json& value) {
  std::string text = value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  if (text.size() <= kQuotedValueLimit) return text;
  std::size_t cut = kQuotedValueLimit - 3;
  // Never split a UTF-8 sequence: back up to the start of a character.
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  text.resize(cut);
  text += "...";
  return text;
}

}  // namespace kestrava::openapi
