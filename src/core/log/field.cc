/*
 * Turns a field's typed value into text by visiting the variant with one renderer, so log lines
 * and selector matching differ by a single flag.
 */
#include "log/field.h"

#include <fmt/format.h>

#include "text.h"

namespace kestrava::log {

namespace {
// The flag reaches only the string overload; numbers and booleans come out the same both ways.
struct Renderer {
  bool quote;
  std::string operator()(int64_t v) const { return fmt::format("{}", v); }
  std::string operator()(uint64_t v) const { return fmt::format("{}", v); }
  std::string operator()(double v) const { return fmt::format("{}", v); }
  std::string operator()(bool v) const { return v ? "true" : "false"; }
  std::string operator()(const std::string& v) const { return quote ? text::quoted(v) : v; }
};
}  // namespace

std::string render_value(const FieldValue& value) { return std::visit(Renderer{true}, value); }

std::string match_text(const FieldValue& value) { return std::visit(Renderer{false}, value); }

}  // namespace kestrava::log
