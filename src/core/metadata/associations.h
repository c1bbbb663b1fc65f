// The rows of the two association tables (parent/child edges between
// components, supplemental attributes attached to components) and the filter
// on their endpoints that every association query renders into SQL.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "metadata/clause.h"
#include "metadata/schema.h"

namespace kestrava::metadata {

// A directed edge between two components; `id` is absent before insertion and
// ignored by it.
struct ParentChildAssociation {
  std::optional<int64_t> id{};
  int64_t parent_id = 0;
  std::string parent_type{};
  int64_t child_id = 0;
  std::string child_type{};
  friend bool operator==(const ParentChildAssociation&, const ParentChildAssociation&) = default;
};

// A supplemental attribute attached to a component; `id` as above.
struct SupplementalAttributeAssociation {
  std::optional<int64_t> id{};
  int64_t component_id = 0;
  std::string component_type{};
  int64_t attribute_id = 0;
  std::string attribute_type{};
  friend bool operator==(const SupplementalAttributeAssociation&,
                         const SupplementalAttributeAssociation&) = default;
};

// One listed row of either table, endpoints in the table's first/second order.
struct AssociationRow {
  int64_t id = 0;
  int64_t first_id = 0;
  std::string first_type{};
  int64_t second_id = 0;
  std::string second_type{};
  friend bool operator==(const AssociationRow&, const AssociationRow&) = default;
};

// One group of the supplemental-attribute summary.
struct SupplementalAttributeSummaryRow {
  std::string attribute_type{};
  std::string component_type{};
  int64_t count = 0;
  friend bool operator==(const SupplementalAttributeSummaryRow&,
                         const SupplementalAttributeSummaryRow&) = default;
};

// Which endpoint of a row: the parent or component (first), the child or
// attribute (second).
enum class Endpoint : uint8_t { First, Second };

// What an association count counts: rows, or the distinct ids of one endpoint
// (COUNT(*), COUNT(DISTINCT <first_id>), COUNT(DISTINCT <second_id>)).
enum class AssociationCount : uint8_t { Rows, DistinctFirst, DistinctSecond };

// Selects rows of one association table by their endpoints. An absent field
// imposes nothing; a present but empty type list matches no row; conditions
// combine with AND. Type names compare as exact text.
struct EndpointFilter {
  std::optional<int64_t> first_id{};
  std::optional<int64_t> second_id{};
  std::optional<std::vector<std::string>> first_types{};
  std::optional<std::vector<std::string>> second_types{};

  // "WHERE 1=1" followed by one condition per present field, in the order
  // first id, second id, first types, second types, with the table's column
  // names and the values bound in text order.
  Clause to_sql(const AssociationTable& table) const;

  friend bool operator==(const EndpointFilter&, const EndpointFilter&) = default;
};

// The SQL expression of a count over `table`.
std::string count_expression(const AssociationTable& table, AssociationCount count);

}  // namespace kestrava::metadata
