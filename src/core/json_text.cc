#include "json_text.h"

#include <algorithm>
#include <set>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "text.h"

namespace kestrava::json_text {

namespace {

using nlohmann::json;

// The parser treats a NUL byte as the end of the text, so "[]\0..." would
// read as "[]": every NUL is refused before the parser sees the text.
std::optional<std::string> nul_error(std::string_view text) {
  const size_t at = text.find('\0');
  if (at == std::string_view::npos) return std::nullopt;
  const std::string_view before = text.substr(0, at);
  const size_t newline = before.rfind('\n');
  const size_t line_start = newline == std::string_view::npos ? 0 : newline + 1;
  return fmt::format(
      "parse error at line {}, column {}: the text holds a NUL character (U+0000), which JSON "
      "allows only escaped as \\u0000 inside a string",
      std::count(before.begin(), before.end(), '\n') + 1, at - line_start + 1);
}

// Builds the value of a text from the parser's events, as nlohmann's own DOM
// parser does, with two differences: a container that would open past
// kMaxNestingDepth stops the parse, and with a sink the items of a top-level
// array are handed over one at a time instead of being kept.
class Builder {
 public:
  explicit Builder(const ItemSink* sink) : sink_(sink) {}

  bool null() { return put(json(nullptr)); }
  bool boolean(bool v) { return put(json(v)); }
  bool number_integer(json::number_integer_t v) { return put(json(v)); }
  bool number_unsigned(json::number_unsigned_t v) { return put(json(v)); }
  bool number_float(json::number_float_t v, const json::string_t&) { return put(json(v)); }
  bool string(json::string_t& v) { return put(json(std::move(v))); }
  bool binary(json::binary_t& v) { return put(json(std::move(v))); }
  bool start_object(std::size_t) { return open(json::value_t::object); }
  bool start_array(std::size_t) { return open(json::value_t::array); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }

  bool key(json::string_t& name) {
    if (skipping()) return true;
    // Directly inside an item of the streamed array: watch for repeats.
    if (streaming_ && depth_ == 2 && !names_.insert(name).second && !repeated_)
      repeated_ = name;
    // A repeated name overwrites in place: the last value stands.
    slot_ = &(*stack_.back())[name];
    return true;
  }

  bool parse_error(std::size_t, const std::string&, const json::exception& e) {
    error_ = e.what();
    return false;
  }

  bool too_deep() const { return too_deep_; }
  const std::string& error() const { return error_; }
  json& root() { return root_; }
  bool streamed() const { return streaming_; }

 private:
  // Inside the streamed array after the sink said stop: nothing is built.
  bool skipping() const { return stopped_ && streaming_ && depth_ >= 1; }

  // Where a new value goes: the root, the item being built, the end of the
  // enclosing array, or the member slot the last key chose.
  json* place(json&& value) {
    if (depth_ == 0) {
      root_ = std::move(value);
      streaming_ = sink_ != nullptr && root_.is_array();
      return &root_;
    }
    if (streaming_ && depth_ == 1) {
      item_ = std::move(value);
      return &item_;
    }
    json& parent = *stack_.back();
    if (parent.is_array()) {
      parent.push_back(std::move(value));
      return &parent.back();
    }
    *slot_ = std::move(value);
    return slot_;
  }

  bool put(json&& value) {
    if (skipping()) return true;
    place(std::move(value));
    if (streaming_ && depth_ == 1) return hand_over();
    return true;
  }

  bool open(json::value_t type) {
    if (depth_ >= kMaxNestingDepth) {
      too_deep_ = true;
      return false;
    }
    if (!skipping()) stack_.push_back(place(json(type)));
    ++depth_;
    return true;
  }

  bool close() {
    --depth_;
    if (skipping()) return true;
    stack_.pop_back();
    if (streaming_ && depth_ == 1) return hand_over();
    return true;
  }

  // The item just completed goes to the sink; the parse goes on either way.
  bool hand_over() {
    const std::optional<std::string> repeated = std::exchange(repeated_, std::nullopt);
    names_.clear();
    if (!(*sink_)(index_++, std::move(item_), repeated ? &*repeated : nullptr)) stopped_ = true;
    item_ = json();
    return true;
  }

  const ItemSink* sink_;
  json root_;
  json item_;
  std::vector<json*> stack_;  // the open containers, innermost last
  json* slot_ = nullptr;      // where an object's next member value goes
  int depth_ = 0;             // containers open around the next event
  bool streaming_ = false;
  bool stopped_ = false;
  std::size_t index_ = 0;
  std::set<std::string> names_;  // member names of the item being built
  std::optional<std::string> repeated_;
  bool too_deep_ = false;
  std::string error_;
};

// Runs the parser over `text` into `builder`; the failure's message.
std::optional<std::string> run(std::string_view text, Builder& builder) {
  if (auto nul = nul_error(text)) return nul;
  if (json::sax_parse(text.begin(), text.end(), &builder)) return std::nullopt;
  if (builder.too_deep())
    return fmt::format("JSON document nests arrays and objects deeper than {} levels",
                       kMaxNestingDepth);
  return builder.error();
}

}  // namespace

Result<nlohmann::json> parse(std::string_view text) {
  Builder builder(nullptr);
  if (auto error = run(text, builder)) return fail(TimeSeriesError::serde(std::move(*error)));
  return std::move(builder.root());
}

Result<std::optional<nlohmann::json>> parse_items(std::string_view text, const ItemSink& item) {
  Builder builder(&item);
  if (auto error = run(text, builder)) return fail(TimeSeriesError::serde(std::move(*error)));
  if (builder.streamed()) return std::optional<nlohmann::json>();
  return std::optional<nlohmann::json>(std::move(builder.root()));
}

std::string quote(const nlohmann::json& value) {
  return text::cut(value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace),
                   kQuotedValueLimit);
}

}  // namespace kestrava::json_text
