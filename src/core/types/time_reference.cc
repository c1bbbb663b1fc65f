/*
 * Converts time references to and from their stored text and decides which ones are acceptable.
 * Parsing tries the two reserved words, then an offset, and takes whatever is left as a zone name,
 * which validation may refuse. Validation also rejects zone names that parsing would read as
 * another kind, so a reference that passes it comes back equal after being stored. The check of
 * query bounds stands apart: it only asks whether the bounds and the series agree on being
 * zoneless.
 */
#include "types/time_reference.h"

#include "text.h"

#include <cstdlib>

namespace kestrava {

namespace {

// Plain range comparisons do not depend on the locale, and a byte outside ASCII is not a letter
// whether char is signed or unsigned.
bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// 1 to 3 slash-separated components, each a letter followed by letters,
// digits, '_', '+' or '-'.
bool is_iana_shaped(std::string_view name) {
  size_t components = 0;
  size_t pos = 0;
  while (true) {
    const size_t slash = name.find('/', pos);
    const std::string_view part =
        name.substr(pos, slash == std::string_view::npos ? std::string_view::npos : slash - pos);
    // The empty test catches a leading, doubled or trailing slash: after "Europe/" pos equals the
    // size, which substr allows, and the last part is empty. Counting first makes a fourth
    // component fail before it is looked at.
    if (++components > 3 || part.empty() || !is_ascii_letter(part[0])) return false;
    for (const char c : part)
      if (!is_ascii_letter(c) && !is_digit(c) && c != '_' && c != '+' && c != '-') return false;
    if (slash == std::string_view::npos) return true;
    pos = slash + 1;
  }
}

// These words are the stored format. If one changed, text stored under the old word would be read
// as a zone name.
constexpr std::string_view kUtc = "utc";
constexpr std::string_view kZoneless = "zoneless";

}  // namespace

namespace time_reference {

std::optional<int32_t> parse_offset(std::string_view text) {
  if (text.empty() || (text[0] != '+' && text[0] != '-')) return std::nullopt;
  const int32_t sign = text[0] == '-' ? -1 : 1;
  for (const char c : text.substr(1))
    if (!is_digit(c) && c != ':') return std::nullopt;
  // Position 1 is valid even for a lone sign, where this is just empty; the length switch then
  // refuses it.
  std::string_view hh = text.substr(1, 2);
  std::string_view mm;
  // The length, sign included, selects the form: 3 for hours only, 5 without a colon, 6 with one.
  // "+053:0" has six characters but no colon at index 3, so it is refused.
  switch (text.size()) {
    case 3: break;
    case 5: mm = text.substr(3, 2); break;
    case 6:
      if (text[3] != ':') return std::nullopt;
      mm = text.substr(4, 2);
      break;
    default: return std::nullopt;
  }
  // Colons passed the scan above, so each digit is tested again here: "+:5" has a valid length but
  // its hours are ":5".
  auto two_digits = [](std::string_view s) -> std::optional<int32_t> {
    if (s.size() != 2 || !is_digit(s[0]) || !is_digit(s[1])) return std::nullopt;
    return (s[0] - '0') * 10 + (s[1] - '0');
  };
  const auto h = two_digits(hh);
  const auto m = mm.empty() ? std::optional<int32_t>(0) : two_digits(mm);
  if (!h || !m || *h >= 24 || *m >= 60) return std::nullopt;
  // The sign covers hours and minutes together: "-05:30" is -(5 * 60 + 30) = -330, not -270.
  return sign * (*h * 60 + *m);
}

}  // namespace time_reference

std::string TimeReference::as_storage_string() const {
  struct Visitor {
    std::string operator()(const Utc&) const { return std::string(kUtc); }
    std::string operator()(const Zoneless&) const { return std::string(kZoneless); }
    std::string operator()(const Zone& z) const { return z.name; }
    std::string operator()(const FixedOffset& o) const {
      const int64_t m = o.minutes;  // widened so that negating any int32 is safe
      const int64_t a = m < 0 ? -m : m;
      // The sign is written apart from the magnitude, so -480 gives "-08:00" and zero takes a
      // plus.
      return fmt::format("{}{:02}:{:02}", m < 0 ? '-' : '+', a / 60, a % 60);
    }
  };
  return std::visit(Visitor{}, value_);
}

Result<TimeReference> TimeReference::parse(std::string_view text) {
  // The reserved words must be matched before the zone fallback, because both are shaped like zone
  // names.
  if (text == kZoneless) return TimeReference(Zoneless{});
  if (text == kUtc) return TimeReference(Utc{});
  if (auto minutes = time_reference::parse_offset(text))
    return TimeReference(FixedOffset{*minutes});
  TimeReference zone(Zone{std::string(text)});
  // A refused name returns validate()'s error from here, so malformed offsets such as "+24:00" are
  // reported as bad zone names.
  KESTRAVA_TRY_VOID(zone.validate());
  return zone;
}

Status TimeReference::validate() const {
  if (const auto* o = std::get_if<FixedOffset>(&value_)) {
    // Widened before abs, since the magnitude of the lowest int32_t does not fit in 32 bits. 1440
    // is a full day, so 1439 is the largest offset that passes.
    if (std::abs(static_cast<int64_t>(o->minutes)) >= 1440)
      return invalid(
          "time reference offset {} minutes is not a real UTC offset; it must be strictly "
          "within a day of UTC",
          o->minutes);
    return {};
  }
  const auto* z = std::get_if<Zone>(&value_);
  if (!z) return {};
  const std::string& name = z->name;
  if (name.empty()) return invalid("time reference zone name is empty");
  // Tested before the checks that quote the name, so an overlong one is reported by size and never
  // copied into a message.
  if (name.size() > time_reference::kMaxZoneNameBytes)
    return invalid(
        "time reference zone name is {} bytes, over the {}-byte limit; no IANA name is "
        "anywhere near that long",
        name.size(), time_reference::kMaxZoneNameBytes);
  // parse() has already returned for these words, so this concerns a Zone built directly, which
  // would read back from storage as a different kind.
  if (name == kUtc || name == kZoneless)
    return invalid(
        "{} is the storage spelling of a non-zone time reference, so it cannot also be a zone "
        "name; the IANA zone is spelled \"UTC\"",
        text::quoted(name));
  if (time_reference::parse_offset(name))
    return invalid(
        "time reference zone name {} reads as a fixed UTC offset; declare it as one instead",
        text::quoted(name));
  if (!is_iana_shaped(name))
    return invalid(
        "time reference zone name {} is not shaped like an IANA name (slash-separated "
        "components of letters, digits, '_', '+' or '-', each starting with a letter), e.g. "
        "\"America/Denver\"",
        text::quoted(name));
  return {};
}

Status TimeRange::check_against(const std::optional<TimeReference>& reference,
                                std::string_view label) const {
  // A series with no reference at all counts as recording instants.
  const bool series_zoneless = reference && reference->is_zoneless();
  if (!zoneless) {
    if (series_zoneless)
      return invalid(
          "the query bounds name an instant, but {} is zoneless (time_reference "
          "\"zoneless\"); its timestamps are wall clocks, so there is no defined mapping from "
          "an instant onto them",
          label);
    return {};
  }
  if (series_zoneless) return {};
  return invalid(
      "the query bounds carry no zone, but {} records instants (time_reference {}); a wall "
      "clock does not name one, and the store will not guess a zone for it",
      label, reference ? text::quoted(reference->as_storage_string()) : "unspecified");
}

}  // namespace kestrava
