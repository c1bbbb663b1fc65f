// ParentChildFilter: the endpoint filter every read, count and removal of the
// two association tables takes (parent/child edges, supplemental-attribute
// attachments). The first endpoint is the parent or component, the second the
// child or attribute.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kestrava {

// An unset field imposes nothing; a set but empty type list matches no row.
struct ParentChildFilter {
  std::optional<int64_t> first_id{};
  std::optional<int64_t> second_id{};
  std::optional<std::vector<std::string>> first_types{};
  std::optional<std::vector<std::string>> second_types{};
  friend bool operator==(const ParentChildFilter&, const ParentChildFilter&) = default;
};

}  // namespace kestrava
