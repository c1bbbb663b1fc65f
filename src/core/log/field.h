// Field: one typed name/value pair recorded on a span or an event.
#pragma once

#include <concepts>
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>

namespace kestrava::log {

using FieldValue = std::variant<int64_t, uint64_t, double, bool, std::string>;

struct Field {
  // Integers keep their signedness, text is copied; the name must outlive the
  // call that records it (a literal, in practice).
  template <class V>
  Field(std::string_view field_name, V&& v) : name(field_name), value(convert(std::forward<V>(v))) {}

  std::string_view name;
  FieldValue value;

 private:
  template <class V>
  static FieldValue convert(V&& v) {
    using D = std::remove_cvref_t<V>;
    if constexpr (std::same_as<D, bool>) {
      return v;
    } else if constexpr (std::signed_integral<D>) {
      return static_cast<int64_t>(v);
    } else if constexpr (std::unsigned_integral<D>) {
      return static_cast<uint64_t>(v);
    } else if constexpr (std::floating_point<D>) {
      return static_cast<double>(v);
    } else {
      return std::string(std::string_view(v));
    }
  }
};

// The value as a log line writes it: numbers and booleans bare, text quoted.
std::string render_value(const FieldValue& value);
// The value as a field selector of a directive compares it: text unquoted.
std::string match_text(const FieldValue& value);

}  // namespace kestrava::log
