#include "openapi/json_input.h"

namespace kestrava::openapi {

Result<nlohmann::json> parse_document(std::string_view text) {
  auto parsed = json_text::parse(text);
  if (!parsed) return fail(TimeSeriesError::serde(std::move(parsed).error()));
  return std::move(*parsed);
}

std::string quote_value(const nlohmann::json& value) { return json_text::quote(value); }

}  // namespace kestrava::openapi
