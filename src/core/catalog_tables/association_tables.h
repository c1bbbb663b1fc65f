// AssociationTables: the store's two association tables, parent/child edges
// between components and supplemental attributes attached to components. A
// view on one Store.
//
// Writes run the write guard (a transaction SQLite rolled back is refused,
// then a savepoint that a read-only catalog refuses) and are all or nothing.
// Reads answer as for an empty table when an old catalog opened read-only
// lacks it.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "error.h"
#include "metadata/associations.h"
#include "catalog_tables/parent_child_filter.h"
#include "store/store.h"

namespace kestrava {

class AssociationTables {
 public:
  explicit AssociationTables(Store& store) : store_(store) {}

  // The new row id; DuplicateAssociation when the (parent, child) pair is
  // recorded, whatever the type names.
  Result<int64_t> add_parent_child_association(metadata::ParentChildAssociation association);
  // The new row ids in input order; the first failure leaves none.
  Result<std::vector<int64_t>> add_parent_child_associations(
      std::span<const metadata::ParentChildAssociation> associations);
  Result<bool> has_parent_child_association(const ParentChildFilter& filter);
  // The matching edges with their ids, ascending by id.
  Result<std::vector<metadata::ParentChildAssociation>> list_parent_child_associations(
      const ParentChildFilter& filter);
  // The distinct parent (child) ids of the matching edges, ascending.
  Result<std::vector<int64_t>> list_parents(const ParentChildFilter& filter);
  Result<std::vector<int64_t>> list_children(const ParentChildFilter& filter);
  Result<int64_t> count_parent_child_associations(const ParentChildFilter& filter);
  // Deletes the matching edges (every edge for an empty filter); how many.
  Result<int64_t> remove_parent_child_associations(const ParentChildFilter& filter);
  // Rewrites every end equal to `old_id` to `new_id`, relabelled with the
  // type name new_id already carries when it carries one; the edges touched.
  // DuplicateAssociation, with nothing changed, when two edges would
  // coincide.
  Result<int64_t> replace_parent_child_component_id(int64_t old_id, int64_t new_id);

  Result<int64_t> add_supplemental_attribute_association(
      metadata::SupplementalAttributeAssociation association);
  Result<std::vector<int64_t>> add_supplemental_attribute_associations(
      std::span<const metadata::SupplementalAttributeAssociation> associations);
  Result<bool> has_supplemental_attribute_association(const ParentChildFilter& filter);
  Result<std::vector<metadata::SupplementalAttributeAssociation>>
  list_supplemental_attribute_associations(const ParentChildFilter& filter);
  // The distinct component (attribute) ids of the matching rows, ascending.
  Result<std::vector<int64_t>> list_components_with_attributes(const ParentChildFilter& filter);
  Result<std::vector<int64_t>> list_supplemental_attribute_ids(const ParentChildFilter& filter);
  Result<int64_t> count_supplemental_attribute_associations(const ParentChildFilter& filter);
  // The distinct attributes (components) among the matching rows.
  Result<int64_t> count_supplemental_attributes(const ParentChildFilter& filter);
  Result<int64_t> count_components_with_attributes(const ParentChildFilter& filter);
  Result<int64_t> remove_supplemental_attribute_associations(const ParentChildFilter& filter);
  // Moves every attachment of `old_id` to `new_id`, relabelled with the
  // component type new_id already carries when it carries one; the rows
  // moved. DuplicateAssociation, with nothing moved, when new_id already
  // carries one of the attributes.
  Result<int64_t> replace_supplemental_attribute_component_id(int64_t old_id, int64_t new_id);
  // Rows per (attribute type, component type), ascending by both.
  Result<std::vector<metadata::SupplementalAttributeSummaryRow>> supplemental_attribute_summary();
  // Rows per attribute type, ascending.
  Result<std::vector<std::pair<std::string, int64_t>>> supplemental_attribute_counts_by_type();

 private:
  Store& store_;
};

}  // namespace kestrava
