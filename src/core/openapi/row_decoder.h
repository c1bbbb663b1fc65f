// Decoding one row object of a document into a fixed list of members, with
// the refusals of a strict record reader: a member it does not know, a
// member named twice, a needed member missing, a value of the wrong kind.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "error.h"

namespace kestrava::openapi {

// What one member holds.
enum class MemberKind : uint8_t { I64, U64, String, Object, U64List, F64List };

struct Member {
  std::string_view name;
  MemberKind kind;
  bool needed;
};

// The members of one decoded row by their position in the member list. A
// member that is absent or JSON null reads as nothing; every present value
// has been checked to be of its member's kind, so the readers cannot fail.
class DecodedMembers {
 public:
  explicit DecodedMembers(std::vector<const nlohmann::json*> values)
      : values_(std::move(values)) {}

  bool has(std::size_t i) const { return values_[i] != nullptr; }
  std::optional<int64_t> i64(std::size_t i) const;
  std::optional<uint64_t> u64(std::size_t i) const;
  std::optional<std::string> string(std::size_t i) const;
  // The object of an Object member.
  const nlohmann::json* object(std::size_t i) const { return values_[i]; }
  std::optional<std::vector<uint64_t>> u64_list(std::size_t i) const;
  std::optional<std::vector<double>> f64_list(std::size_t i) const;

 private:
  std::vector<const nlohmann::json*> values_;
};

// Decodes `row` by `members`; `repeated` is a member name the row's text
// gives twice, when it does. The decoder's message on failure: "duplicate
// field `{}`", "unknown field `{}`, expected one of `a`, `b`, ...",
// "invalid type: {}, expected {}" or "invalid value: {}, expected {}" for a
// value of the wrong kind, "missing field `{}`" for the first needed member
// absent, in list order. The result points into `row`.
Result<DecodedMembers> decode_members(const nlohmann::json& row,
                                      std::span<const Member> members,
                                      const std::string* repeated);

}  // namespace kestrava::openapi
