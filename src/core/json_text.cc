#include "json_text.h"

#include <fmt/format.h>

#include "text.h"

namespace kestrava::json_text {

namespace {

// Thrown from the parser's callback to stop at the first level too deep.
struct TooDeep {};

}  // namespace

MsgResult<nlohmann::json> parse(std::string_view text, const ParseObserver& observe) {
  using nlohmann::json;
  const json::parser_callback_t limit = [&observe](int depth, json::parse_event_t event,
                                                   json& parsed) {
    if ((event == json::parse_event_t::object_start ||
         event == json::parse_event_t::array_start) &&
        depth >= kMaxNestingDepth) {
      throw TooDeep{};
    }
    if (observe) observe(depth, event, parsed);
    return true;
  };
  try {
    return json::parse(text.begin(), text.end(), limit);
  } catch (const TooDeep&) {
    return fail_msg(fmt::format("JSON document nests arrays and objects deeper than {} levels",
                                kMaxNestingDepth));
  } catch (const json::exception& e) {
    return fail_msg(e.what());
  }
}

std::string quote(const nlohmann::json& value) {
  return text::cut(value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace),
                   kQuotedValueLimit);
}

}  // namespace kestrava::json_text
