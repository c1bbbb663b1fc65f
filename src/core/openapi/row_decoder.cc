/*
 * Checks one parsed JSON object against a list of members and gives access to the values by their
 * position in that list. decode_members does the checking: it matches each name, has check_kind
 * judge the value, and stores a pointer into the row. The readers of DecodedMembers then convert
 * without checking again, so they rely on decode_members having run with the same list and on the
 * row still being alive. A check returns nothing when the value is fine and the finished message
 * when it is not, and the first message ends the decoding.
 */
#include "openapi/row_decoder.h"

#include <limits>

#include <fmt/format.h>

#include "openapi/json_input.h"

namespace kestrava::openapi {

namespace {

using nlohmann::json;

// How a refusal names the value it got.
std::string unexpected(const json& value) {
  switch (value.type()) {
    case json::value_t::string:
      return fmt::format("string {}", quote_value(value));
    // Both integer types share one wording, so a message does not show whether the number was
    // stored as signed or unsigned.
    case json::value_t::number_integer:
    case json::value_t::number_unsigned:
      return fmt::format("integer `{}`", value.dump());
    case json::value_t::number_float:
      return fmt::format("floating point `{}`", value.dump());
    case json::value_t::boolean:
      return fmt::format("boolean `{}`", value.dump());
    default:
      // Maps, sequences and null are named by kind alone, which keeps possibly large contents out
      // of the message.
      return std::string(kind_word(value));
  }
}

// For a value of the wrong family, such as a string where a number belongs: `invalid type: string
// "x", expected i64`.
std::string type_error(const json& value, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", unexpected(value), expected);
}

// For an integer outside the range of the wanted integer type: -1 for a u64 gives "invalid value:
// integer `-1`, expected u64".
std::string value_error(const json& value, std::string_view expected) {
  return fmt::format("invalid value: {}, expected {}", unexpected(value), expected);
}

// is_number_integer holds for signed and unsigned storage alike, and the parser stores integers
// without a minus sign as unsigned. Only those can be too large, so only they are compared with
// the maximum: 9223372036854775807 fits and 9223372036854775808 does not. Without this check,
// reading the latter as int64_t would give a wrong number without an error.
bool fits_i64(const json& v) {
  return v.is_number_integer() &&
         (!v.is_number_unsigned() ||
          v.get<uint64_t>() <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max()));
}

// Nothing when `value` can be read as a signed 64-bit integer.
std::optional<std::string> check_i64(const json& value) {
  if (fits_i64(value)) return std::nullopt;
  // Reached only by integers that are too large. A number written as 1.0 is stored as floating
  // point and gets the type error below, although its value is whole.
  if (value.is_number_integer()) return value_error(value, "i64");
  return type_error(value, "i64");
}

std::optional<std::string> check_u64(const json& value) {
  // Goes by how the number is stored, not by its value. Parsed text stores 5 as unsigned and -5 as
  // signed, but a JSON value built in code from a signed 5 is stored as signed and would be
  // refused.
  if (value.is_number_unsigned()) return std::nullopt;
  if (value.is_number_integer()) return value_error(value, "u64");
  return type_error(value, "u64");
}

std::optional<std::string> check_f64(const json& value) {
  // Integers pass as well; f64_list turns them into doubles when it reads them.
  if (value.is_number()) return std::nullopt;
  return type_error(value, "f64");
}

template <class Item>
std::optional<std::string> check_list(const json& value, Item item) {
  if (!value.is_array()) return type_error(value, "a sequence");
  // Stops at the first bad element, and the message describes that element without its position.
  // An empty array passes. A null element is refused, unlike a null member, which counts as
  // absent: `[1, null]` for a U64List gives "invalid type: null, expected u64".
  for (const json& v : value)
    if (auto bad = item(v)) return bad;
  return std::nullopt;
}

// Decides which values the readers may meet later. A new MemberKind needs a case here, because a
// kind without one falls through to the final return and is accepted unchecked.
std::optional<std::string> check_kind(const json& value, MemberKind kind) {
  switch (kind) {
    case MemberKind::I64:
      return check_i64(value);
    case MemberKind::U64:
      return check_u64(value);
    case MemberKind::String:
      if (value.is_string()) return std::nullopt;
      return type_error(value, "a string");
    case MemberKind::Object:
      if (value.is_object()) return std::nullopt;
      return type_error(value, "a map");
    case MemberKind::U64List:
      return check_list(value, check_u64);
    case MemberKind::F64List:
      return check_list(value, check_f64);
  }
  return std::nullopt;
}

// Lists the known names in the order of the member list, for example "unknown field `c`, expected
// one of `a`, `b`". Only the unknown name is cut, as it comes from the document and can be of any
// length.
std::string unknown_field(std::string_view name, std::span<const Member> members) {
  std::string expected;
  for (const Member& m : members) {
    if (!expected.empty()) expected += ", ";
    expected += fmt::format("`{}`", m.name);
  }
  return fmt::format("unknown field `{}`, expected one of {}", cut_text(std::string(name)),
                     expected);
}

}  // namespace

// The position must lie within the member list, and the member there must be declared I64: the
// conversion does not check the range again, since check_i64 has already done so.
std::optional<int64_t> DecodedMembers::i64(std::size_t i) const {
  if (!values_[i]) return std::nullopt;
  return values_[i]->get<int64_t>();
}

std::optional<uint64_t> DecodedMembers::u64(std::size_t i) const {
  if (!values_[i]) return std::nullopt;
  return values_[i]->get<uint64_t>();
}

// Returns a copy, so the text can be kept after the row is gone.
std::optional<std::string> DecodedMembers::string(std::size_t i) const {
  if (!values_[i]) return std::nullopt;
  return values_[i]->get<std::string>();
}

std::optional<std::vector<uint64_t>> DecodedMembers::u64_list(std::size_t i) const {
  if (!values_[i]) return std::nullopt;
  return values_[i]->get<std::vector<uint64_t>>();
}

// Integer elements, which check_f64 lets through, become doubles here: `[1, 2.5]` reads as 1.0 and
// 2.5.
std::optional<std::vector<double>> DecodedMembers::f64_list(std::size_t i) const {
  if (!values_[i]) return std::nullopt;
  return values_[i]->get<std::vector<double>>();
}

// The order of the checks decides which message a row with several faults gets: its kind, then a
// repeated name, then unknown names and wrong values in the row's own iteration order, then
// missing members. An absent member is therefore reported only when everything present is in
// order.
Result<DecodedMembers> decode_members(const json& row, std::span<const Member> members,
                                      const std::string* repeated) {
  if (!row.is_object()) return invalid("{}", type_error(row, "a map"));
  // The parsed object keeps just one value per name, so a repeat can no longer be seen in `row`;
  // the caller has to bring the name along from the reading of the text.
  if (repeated) return invalid("duplicate field `{}`", cut_text(*repeated));
  // One slot per entry of the member list, in its order. A slot that stays null means absent,
  // which is what the readers and the final loop test for.
  std::vector<const json*> values(members.size(), nullptr);
  for (const auto& [name, value] : row.items()) {
    std::size_t i = 0;
    while (i < members.size() && members[i].name != name) ++i;
    if (i == members.size()) return invalid("{}", unknown_field(name, members));
    // Comes after the name check, so an unknown member is refused even when it is null. The slot
    // stays empty, so a needed member given as null ends as "missing field".
    if (value.is_null()) continue;
    if (auto bad = check_kind(value, members[i].kind)) return invalid("{}", *bad);
    // Points at the value inside `row` without copying it, so the row must outlive the result and
    // stay unchanged while the result is in use.
    values[i] = &value;
  }
  // Has to wait until the whole row has been walked, since members may come in any order. With `a`
  // and `b` both needed and neither given, the message names `a`, the first in the list.
  for (std::size_t i = 0; i < members.size(); ++i)
    if (members[i].needed && !values[i])
      return invalid("missing field `{}`", members[i].name);
  return DecodedMembers(std::move(values));
}

}  // namespace kestrava::openapi
