#include "openapi/json_input.h"

#include <set>

#include <fmt/format.h>

#include "json_text.h"
#include "text.h"

namespace kestrava::openapi {

namespace {

using nlohmann::json;

// Watches the members of the objects directly inside a top-level array and
// notes the first name each one repeats. The parser reports the array at
// depth 0, its items at depth 1 and their members' names at depth 2.
class RepeatWatch {
 public:
  explicit RepeatWatch(std::map<std::size_t, std::string>* out) : out_(out) {}

  void see(int depth, json::parse_event_t event, const json& parsed) {
    if (!out_) return;
    using E = json::parse_event_t;
    if (depth == 0 && event == E::array_start) top_array_ = true;
    if (!top_array_) return;
    if (depth == 1 && (event == E::object_start || event == E::array_start || event == E::value)) {
      ++item_;
      names_.clear();
    } else if (depth == 2 && event == E::key && parsed.is_string()) {
      if (!names_.insert(parsed.get<std::string>()).second)
        out_->try_emplace(item_ - 1, parsed.get<std::string>());
    }
  }

 private:
  std::map<std::size_t, std::string>* out_;
  bool top_array_ = false;
  std::size_t item_ = 0;
  std::set<std::string> names_;
};

Result<json> parse_limited(std::string_view text, std::map<std::size_t, std::string>* repeated) {
  RepeatWatch watch(repeated);
  auto parsed = json_text::parse(text, [&watch](int depth, json::parse_event_t event,
                                                const json& value) {
    watch.see(depth, event, value);
  });
  if (!parsed) return fail(TimeSeriesError::serde(std::move(parsed).error()));
  return std::move(*parsed);
}

}  // namespace

std::string_view kind_word(const nlohmann::json& value) {
  switch (value.type()) {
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
      return "number";
  }
}

Result<nlohmann::json> parse_document(std::string_view text) {
  return parse_limited(text, nullptr);
}

Result<RowsDocument> parse_rows(std::string_view text) {
  RowsDocument doc;
  KESTRAVA_TRY(json value, parse_limited(text, &doc.repeated_members));
  if (!value.is_array())
    return fail(TimeSeriesError::serde(
        fmt::format("invalid type: {}, expected a sequence", kind_word(value))));
  doc.rows = std::move(value.get_ref<json::array_t&>());
  return doc;
}

std::string cut_text(std::string text, std::size_t limit) {
  return text::cut(std::move(text), limit);
}

std::string quote_value(const nlohmann::json& value) { return json_text::quote(value); }

std::string quote_text(std::string_view text) { return cut_text(text::quoted(text)); }

}  // namespace kestrava::openapi
