// The Store's operations on the two association tables: parent/child edges
// between components and supplemental attributes attached to components. Both
// tables have one shape, so each operation is written once over the table
// descriptor and given its family's names and row type below.
#include "catalog_tables/association_tables.h"

namespace kestrava {

namespace {

using metadata::AssociationCount;
using metadata::AssociationTable;
using metadata::Endpoint;
using metadata::ParentChildAssociation;
using metadata::SupplementalAttributeAssociation;

// The table descriptor speaks of a first and a second end. Here the first is the parent and the
// second the child; for the attachments below it, the first is the component and the second the
// attribute. Every Endpoint and Distinct choice in this file rests on that order.
const AssociationTable& kEdges = metadata::kParentChildAssociations;
const AssociationTable& kAttachments = metadata::kSupplementalAttributeAssociations;

// Both families use this one filter, so first and second mean parent and child for edges,
// component and attribute for attachments. An empty type list is passed on as an empty list, which
// matches no row, while a filter with nothing set matches every row.
metadata::EndpointFilter endpoint_filter(const ParentChildFilter& f) {
  return {.first_id = f.first_id,
          .second_id = f.second_id,
          .first_types = f.first_types,
          .second_types = f.second_types};
}

// The row type picks the overload, so insert_all reaches the right table without being given a
// descriptor.
Result<int64_t> insert_one(MetadataStore& catalog, const ParentChildAssociation& a) {
  return catalog.insert_parent_child_association(a);
}

Result<int64_t> insert_one(MetadataStore& catalog, const SupplementalAttributeAssociation& a) {
  return catalog.insert_supplemental_attribute_association(a);
}

// Declared without a general body: a row type needs its own specialisation below before list_rows
// can be used with it.
template <class Row>
Row from_row(metadata::AssociationRow&& r);

template <>
ParentChildAssociation from_row(metadata::AssociationRow&& r) {
  // Takes the type names out of `r` by move, so the catalog's row is spent afterwards.
  return {.id = r.id,
          .parent_id = r.first_id,
          .parent_type = std::move(r.first_type),
          .child_id = r.second_id,
          .child_type = std::move(r.second_type)};
}

template <>
SupplementalAttributeAssociation from_row(metadata::AssociationRow&& r) {
  // The neutral ends get their names here: first becomes the component, second the attribute.
  return {.id = r.id,
          .component_id = r.first_id,
          .component_type = std::move(r.first_type),
          .attribute_id = r.second_id,
          .attribute_type = std::move(r.second_type)};
}

// Row and `table` are chosen separately and the compiler does not tie them together. A caller must
// pass the descriptor that belongs to Row, or edges would come back labelled as attachments.
template <class Row>
Result<std::vector<Row>> list_rows(MetadataStore& catalog, const AssociationTable& table,
                                   const ParentChildFilter& filter) {
  KESTRAVA_TRY(std::vector<metadata::AssociationRow> rows,
               catalog.assoc_list(table, endpoint_filter(filter)));
  std::vector<Row> out;
  out.reserve(rows.size());
  // Keeps the order in which the catalog returned the rows, which callers are promised is
  // ascending by id.
  for (auto& r : rows) out.push_back(from_row<Row>(std::move(r)));
  return out;
}

// The bodies both families share; each member function below names its table.
template <class Row>
Result<std::vector<int64_t>> insert_all(MetadataStore& catalog, sqlite::Savepoint sp,
                                        std::span<const Row> rows) {
  // The savepoint is taken by value, so this function decides its fate: it lasts until the commit
  // below or ends uncommitted on an early return. An empty `rows` skips the loop, commits and
  // gives an empty list.
  std::vector<int64_t> ids;
  ids.reserve(rows.size());
  for (const Row& row : rows) {
    // The first failure drops the savepoint, and with it the rows before.
    KESTRAVA_TRY(const int64_t id, insert_one(catalog, row));
    ids.push_back(id);
  }
  // Commits only after the last insert, and the ids are handed out only if that succeeds, so a
  // caller never holds ids of rows that were not kept.
  KESTRAVA_TRY_VOID(sp.commit());
  return ids;
}

// Owns the savepoint as insert_all does. The count is known before the commit but returned only
// after it, so a failed commit reports its error and not a number of deleted rows.
Result<int64_t> delete_rows(MetadataStore& catalog, sqlite::Savepoint sp,
                            const AssociationTable& table, const ParentChildFilter& filter) {
  KESTRAVA_TRY(const int64_t deleted, catalog.assoc_delete(table, endpoint_filter(filter)));
  KESTRAVA_TRY_VOID(sp.commit());
  return deleted;
}

}  // namespace

// ---- Parent/child edges ----

Result<int64_t> AssociationTables::add_parent_child_association(
    ParentChildAssociation association) {
  // A batch of one, so a single add passes the same guard and savepoint as many. The span points
  // at the by-value parameter, which outlives the call.
  KESTRAVA_TRY(auto ids, add_parent_child_associations(std::span(&association, 1)));
  // One row in gives one id out, so a successful batch here is never empty.
  return ids.front();
}

Result<std::vector<int64_t>> AssociationTables::add_parent_child_associations(
    std::span<const ParentChildAssociation> associations) {
  // The guard runs before the rows are looked at, so a read-only catalog refuses even an empty
  // batch.
  KESTRAVA_TRY(sqlite::Savepoint sp, store_.begin_catalog_write());
  return insert_all(store_.catalog(), std::move(sp), associations);
}

Result<bool> AssociationTables::has_parent_child_association(const ParentChildFilter& filter) {
  // Reads take no savepoint and skip the write guard, which is why they still work on a read-only
  // catalog.
  return store_.catalog().assoc_has(kEdges, endpoint_filter(filter));
}

Result<std::vector<ParentChildAssociation>> AssociationTables::list_parent_child_associations(
    const ParentChildFilter& filter) {
  return list_rows<ParentChildAssociation>(store_.catalog(), kEdges, filter);
}

Result<std::vector<int64_t>> AssociationTables::list_parents(const ParentChildFilter& filter) {
  // The filter usually names the child and the answer is the other end: with edges 1 to 2 and 5 to
  // 2, second_id 2 gives 1 and 5.
  return store_.catalog().assoc_ids(kEdges, endpoint_filter(filter), Endpoint::First);
}

Result<std::vector<int64_t>> AssociationTables::list_children(const ParentChildFilter& filter) {
  // Sorted by id value, not by insertion: edges 1 to 3 and then 1 to 2 give 2, 3 for first_id 1.
  return store_.catalog().assoc_ids(kEdges, endpoint_filter(filter), Endpoint::Second);
}

Result<int64_t> AssociationTables::count_parent_child_associations(
    const ParentChildFilter& filter) {
  return store_.catalog().assoc_count(kEdges, endpoint_filter(filter), AssociationCount::Rows);
}

Result<int64_t> AssociationTables::remove_parent_child_associations(
    const ParentChildFilter& filter) {
  KESTRAVA_TRY(sqlite::Savepoint sp, store_.begin_catalog_write());
  return delete_rows(store_.catalog(), std::move(sp), kEdges, filter);
}

Result<int64_t> AssociationTables::replace_parent_child_component_id(int64_t old_id,
                                                                     int64_t new_id) {
  KESTRAVA_TRY(sqlite::Savepoint sp, store_.begin_catalog_write());
  // When the rewrite would make two edges coincide, the error returns from here before the commit,
  // and the savepoint takes back whatever had been changed.
  KESTRAVA_TRY(const int64_t changed,
               store_.catalog().replace_parent_child_component_id(old_id, new_id));
  KESTRAVA_TRY_VOID(sp.commit());
  return changed;
}

// ---- Supplemental-attribute attachments ----

Result<int64_t> AssociationTables::add_supplemental_attribute_association(
    SupplementalAttributeAssociation association) {
  // Goes through the batch form for the same reason as the single edge above.
  KESTRAVA_TRY(auto ids, add_supplemental_attribute_associations(std::span(&association, 1)));
  return ids.front();
}

Result<std::vector<int64_t>> AssociationTables::add_supplemental_attribute_associations(
    std::span<const SupplementalAttributeAssociation> associations) {
  KESTRAVA_TRY(sqlite::Savepoint sp, store_.begin_catalog_write());
  return insert_all(store_.catalog(), std::move(sp), associations);
}

Result<bool> AssociationTables::has_supplemental_attribute_association(
    const ParentChildFilter& filter) {
  return store_.catalog().assoc_has(kAttachments, endpoint_filter(filter));
}

Result<std::vector<SupplementalAttributeAssociation>>
AssociationTables::list_supplemental_attribute_associations(const ParentChildFilter& filter) {
  return list_rows<SupplementalAttributeAssociation>(store_.catalog(), kAttachments, filter);
}

Result<std::vector<int64_t>> AssociationTables::list_components_with_attributes(
    const ParentChildFilter& filter) {
  return store_.catalog().assoc_ids(kAttachments, endpoint_filter(filter), Endpoint::First);
}

Result<std::vector<int64_t>> AssociationTables::list_supplemental_attribute_ids(
    const ParentChildFilter& filter) {
  // An attribute attached to several matching components is listed once.
  return store_.catalog().assoc_ids(kAttachments, endpoint_filter(filter), Endpoint::Second);
}

Result<int64_t> AssociationTables::count_supplemental_attribute_associations(
    const ParentChildFilter& filter) {
  return store_.catalog().assoc_count(kAttachments, endpoint_filter(filter),
                                      AssociationCount::Rows);
}

Result<int64_t> AssociationTables::count_supplemental_attributes(const ParentChildFilter& filter) {
  // Counts attributes, not rows: attachments (1, 7), (2, 7), (1, 8) and (3, 9) are four rows but
  // three attributes.
  return store_.catalog().assoc_count(kAttachments, endpoint_filter(filter),
                                      AssociationCount::DistinctSecond);
}

Result<int64_t> AssociationTables::count_components_with_attributes(
    const ParentChildFilter& filter) {
  // For those same four rows the distinct first ends are 1, 2 and 3, so the answer is three.
  return store_.catalog().assoc_count(kAttachments, endpoint_filter(filter),
                                      AssociationCount::DistinctFirst);
}

Result<int64_t> AssociationTables::remove_supplemental_attribute_associations(
    const ParentChildFilter& filter) {
  KESTRAVA_TRY(sqlite::Savepoint sp, store_.begin_catalog_write());
  return delete_rows(store_.catalog(), std::move(sp), kAttachments, filter);
}

Result<int64_t> AssociationTables::replace_supplemental_attribute_component_id(int64_t old_id,
                                                                               int64_t new_id) {
  KESTRAVA_TRY(sqlite::Savepoint sp, store_.begin_catalog_write());
  // Rows move as a group: if one of them clashes with an attribute `new_id` already carries, none
  // is moved.
  KESTRAVA_TRY(const int64_t changed,
               store_.catalog().replace_supplemental_attribute_component_id(old_id, new_id));
  KESTRAVA_TRY_VOID(sp.commit());
  return changed;
}

Result<std::vector<metadata::SupplementalAttributeSummaryRow>>
AssociationTables::supplemental_attribute_summary() {
  return store_.catalog().supplemental_attribute_summary();
}

Result<std::vector<std::pair<std::string, int64_t>>>
AssociationTables::supplemental_attribute_counts_by_type() {
  // Groups by the second end's type name, so rows of one attribute type are added up across
  // component types.
  return store_.catalog().assoc_counts_by_type(kAttachments, Endpoint::Second);
}

}  // namespace kestrava
