// Filter: the directive list ("warn,kestrava_core=trace") that decides which
// spans and events a subscriber writes.
#pragma once

#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "log/level.h"

namespace kestrava::log {

// What a filter needs to know of one open span: its name and its recorded
// fields, each as name and unquoted value text.
struct SpanContext {
  std::string_view name;
  std::span<const std::pair<std::string, std::string>> fields;
};

// One field selector inside a span selector: "{field}" or "{field=value}".
struct FieldMatch {
  std::string name;
  std::optional<std::string> value;
  bool operator==(const FieldMatch&) const = default;
};

// One directive: a bare level ("debug"), a target and a level
// ("kestrava_core=trace"), a target alone (every level), each optionally
// narrowed to events inside a named span, "target[span{field=value}]=level".
struct Directive {
  std::optional<std::string> target;
  std::optional<std::string> span;
  std::optional<FieldMatch> field;
  Level level = Level::Trace;

  // Reads one directive; the error is one of the facade's failure texts
  // ("invalid filter directive", "invalid field filter: {}", the level text).
  static std::expected<Directive, std::string> parse(std::string_view piece);

  // A directive that depends on the open spans, not only on target and level.
  bool is_dynamic() const { return span.has_value() || field.has_value(); }
  bool operator==(const Directive&) const = default;
};

class Filter {
 public:
  // A filter with no directive lets nothing through.
  Filter() = default;
  explicit Filter(std::vector<Directive> directives);

  // Strict reading: the text is split at every ",", empty pieces are skipped,
  // every other piece must parse; the first that does not is the error.
  static std::expected<Filter, std::string> parse(std::string_view text);

  // Lenient reading: pieces that do not parse are skipped and reported to
  // `ignored` (piece, error); with no directive left the filter is "error".
  static Filter parse_lenient(
      std::string_view text,
      const std::function<void(std::string_view piece, std::string_view error)>& ignored);

  // The most verbose level any directive lets through; Off for none.
  Level max_level() const { return max_level_; }
  // Whether some directive looks at the open spans.
  bool has_dynamic() const { return has_dynamic_; }

  // Whether a span or event of `target` and `level` passes, with `spans` the
  // open spans of the calling thread, outermost first (a span being opened
  // includes itself). The most specific matching directive decides: one with
  // a span selector over one without, then the longer target.
  bool enabled(std::string_view target, Level level, std::span<const SpanContext> spans) const;

  const std::vector<Directive>& directives() const { return directives_; }

 private:
  std::vector<Directive> directives_;
  Level max_level_ = Level::Off;
  bool has_dynamic_ = false;
};

}  // namespace kestrava::log
