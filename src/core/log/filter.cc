/*
 * Turns directive text into a list of directives and decides from that list whether a span or
 * event is written. Text is split at commas and each piece becomes one Directive; the strict
 * reader gives up on the first bad piece, the lenient one skips it. The Filter constructor then
 * derives the highest level and the span flag from the list, and nothing here updates them later.
 * A query first tests that highest level, then lets the single best-ranked matching directive
 * decide.
 */
#include "log/filter.h"

#include <algorithm>
#include <cctype>

namespace kestrava::log {

namespace {

constexpr std::string_view kInvalidDirective = "invalid filter directive";

bool is_target_char(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_' || c == ':' || c == '-' ||
         c == '.';
}

bool is_name_char(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_' || c == '-' || c == '.';
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front())) != 0) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back())) != 0) s.remove_suffix(1);
  return s;
}

// Splits at the first '=' only, so "a=b=c" is name "a" with value "b=c". "a=" holds an empty value
// that must match exactly, while "a" alone holds none and accepts any value.
std::expected<FieldMatch, std::string> parse_field(std::string_view text) {
  const auto eq = text.find('=');
  FieldMatch m;
  m.name = std::string(text.substr(0, eq));
  if (m.name.empty() || !std::all_of(m.name.begin(), m.name.end(), is_name_char)) {
    return std::unexpected("invalid field filter: " + std::string(text));
  }
  if (eq != std::string_view::npos) m.value = std::string(text.substr(eq + 1));
  return m;
}

// Splits at every ",", trims each piece and drops the empty ones.
template <class F>
void for_each_piece(std::string_view text, F&& f) {
  while (true) {
    const auto comma = text.find(',');
    const auto piece = trim(text.substr(0, comma));
    if (!piece.empty()) f(piece);
    if (comma == std::string_view::npos) return;
    text.remove_prefix(comma + 1);
  }
}

bool target_matches(const std::optional<std::string>& directive, std::string_view target) {
  // A plain string prefix: "kestrava_core" covers "kestrava_core::store" and "kestrava_core_x"
  // alike.
  return !directive || target.starts_with(*directive);
}

// Name and field must both hold on the same span; a span that fails either is passed over and the
// next one is tried.
bool span_matches(const Directive& d, std::span<const SpanContext> spans) {
  if (!d.is_dynamic()) return true;
  for (const auto& s : spans) {
    if (d.span && s.name != *d.span) continue;
    if (!d.field) return true;
    for (const auto& [name, value] : s.fields) {
      if (name == d.field->name && (!d.field->value || value == *d.field->value)) return true;
    }
  }
  return false;
}

}  // namespace

std::expected<Directive, std::string> Directive::parse(std::string_view piece) {
  Directive d;
  // Levels are tried first, so "debug" or "3" is read as a level and not as a target.
  if (auto level = parse_level(piece)) {
    d.level = *level;
    return d;
  }
  // The scan stops at the first character a target cannot hold, which leaves '[' or '=' at the
  // head of the rest.
  size_t i = 0;
  while (i < piece.size() && is_target_char(piece[i])) ++i;
  if (i > 0) d.target = std::string(piece.substr(0, i));
  std::string_view rest = piece.substr(i);
  if (rest.starts_with('[')) {
    const auto close = rest.find(']');
    if (close == std::string_view::npos) {
      return std::unexpected(std::string(kInvalidDirective) + ": missing ']' in " + std::string(piece));
    }
    std::string_view inner = rest.substr(1, close - 1);
    rest.remove_prefix(close + 1);
    const auto brace = inner.find('{');
    const auto name = inner.substr(0, brace);
    if (!std::all_of(name.begin(), name.end(), is_name_char)) {
      return std::unexpected(std::string(kInvalidDirective));
    }
    if (!name.empty()) d.span = std::string(name);
    if (brace != std::string_view::npos) {
      // The closing brace guarantees at least two characters from the opening one, so the length
      // below cannot wrap. For "span{a=1}" the size is 9 and the brace is at 4, which leaves 3
      // characters: "a=1".
      if (!inner.ends_with('}')) {
        return std::unexpected("invalid field filter: " + std::string(inner.substr(brace)));
      }
      auto field = parse_field(inner.substr(brace + 1, inner.size() - brace - 2));
      if (!field) return std::unexpected(field.error());
      d.field = std::move(*field);
    }
    if (!d.is_dynamic() && !d.target) return std::unexpected(std::string(kInvalidDirective));
  }
  if (!d.target && !d.is_dynamic()) return std::unexpected(std::string(kInvalidDirective));
  if (rest.empty()) return d;  // a selector alone: every level
  if (!rest.starts_with('=')) return std::unexpected(std::string(kInvalidDirective));
  auto level = parse_level(rest.substr(1));
  if (!level) return std::unexpected(level.error());
  d.level = *level;
  return d;
}

Filter::Filter(std::vector<Directive> directives) : directives_(std::move(directives)) {
  for (const auto& d : directives_) {
    if (static_cast<uint8_t>(d.level) > static_cast<uint8_t>(max_level_)) max_level_ = d.level;
    has_dynamic_ = has_dynamic_ || d.is_dynamic();
  }
}

std::expected<Filter, std::string> Filter::parse(std::string_view text) {
  std::vector<Directive> directives;
  std::optional<std::string> error;
  for_each_piece(text, [&](std::string_view piece) {
    // The callback cannot end the split early, so later pieces are passed over to keep the first
    // error.
    if (error) return;
    auto d = Directive::parse(piece);
    if (d) {
      directives.push_back(std::move(*d));
    } else {
      error = std::move(d.error());
    }
  });
  if (error) return std::unexpected(std::move(*error));
  return Filter(std::move(directives));
}

Filter Filter::parse_lenient(
    std::string_view text,
    const std::function<void(std::string_view, std::string_view)>& ignored) {
  std::vector<Directive> directives;
  for_each_piece(text, [&](std::string_view piece) {
    auto d = Directive::parse(piece);
    if (d) {
      directives.push_back(std::move(*d));
    } else if (ignored) {
      ignored(piece, d.error());
    }
  });
  // The fallback names no target or span, so it matches everything and lets errors through.
  if (directives.empty()) {
    Directive fallback;
    fallback.level = Level::Error;
    directives.push_back(std::move(fallback));
  }
  return Filter(std::move(directives));
}

bool Filter::enabled(std::string_view target, Level level,
                     std::span<const SpanContext> spans) const {
  // A level above every directive's limit cannot pass whichever one matches, so the list need not
  // be searched.
  if (!passes(level, max_level_)) return false;
  const Directive* best = nullptr;
  auto rank = [](const Directive& d) {
    // Pairs compare left to right: "[s]=debug" ranks (1, 0) and beats "kestrava_core=trace" at (0,
    // 14). Adding 1 to the size keeps even an empty target above an absent one.
    return std::make_pair(d.is_dynamic() ? 1 : 0, d.target ? d.target->size() + 1 : 0);
  };
  for (const auto& d : directives_) {
    if (!target_matches(d.target, target) || !span_matches(d, spans)) continue;
    // On equal specificity the later directive wins, as a later word overrides.
    if (best == nullptr || rank(d) >= rank(*best)) best = &d;
  }
  // The winner decides alone, so a specific directive can silence what a broader one allows; with
  // no match nothing passes.
  return best != nullptr && passes(level, best->level);
}

}  // namespace kestrava::log
