/*
 * Stores, queries and rewrites two edge tables of the SQLite catalog, parent-child and
 * supplemental attribute, whose rows each join a typed first endpoint to a typed second one. An
 * AssociationTable supplies the table and column names, so the assoc_ methods can build their SQL
 * for either table, and an EndpointFilter supplies the WHERE clause with the values to bind. Reads
 * give an empty or zero answer when the opened catalog lacks the table. Inserts and id rewrites
 * turn a constraint violation into DuplicateAssociation with wording that names the ids.
 */
#include "metadata/associations.h"

#include <sqlite3.h>

#include "metadata/metadata_store.h"
#include "metadata/row_readers.h"

namespace kestrava {
namespace metadata {

// Starts from "1=1" so that each condition can simply be appended with AND. The placeholders are
// positional, so a value must be pushed in the same order as its text: first_id 7 and second_id 9
// give two "= ?" conditions and the values {7, 9}. A filter with nothing set matches every row,
// which for assoc_delete means the whole table.
Clause EndpointFilter::to_sql(const AssociationTable& table) const {
  Clause c{.text = "WHERE 1=1", .values = {}};
  if (first_id) {
    c.text += fmt::format(" AND {} = ?", table.first_id);
    c.values.emplace_back(*first_id);
  }
  if (second_id) {
    c.text += fmt::format(" AND {} = ?", table.second_id);
    c.values.emplace_back(*second_id);
  }
  if (first_types) push_in_list(c, table.first_type, *first_types);
  if (second_types) push_in_list(c, table.second_type, *second_types);
  return c;
}

// For three rows whose first ids are 1, 1 and 2, Rows counts 3 and DistinctFirst counts 2.
std::string count_expression(const AssociationTable& table, AssociationCount count) {
  switch (count) {
    case AssociationCount::Rows:
      return "COUNT(*)";
    case AssociationCount::DistinctFirst:
      return fmt::format("COUNT(DISTINCT {})", table.first_id);
    case AssociationCount::DistinctSecond:
      return fmt::format("COUNT(DISTINCT {})", table.second_id);
  }
  // Reached only with a value outside the enum. The switch has no default label, so a compiler can
  // warn when a new enumerator is not handled.
  fatal("unknown association count");
}

}  // namespace metadata

namespace {

using metadata::AssociationTable;
using metadata::Clause;
using metadata::EndpointFilter;

// With type_column, lets a query choose its endpoint at run time while the SQL still takes its
// column names from the table description.
std::string_view id_column(const AssociationTable& t, metadata::Endpoint e) {
  return e == metadata::Endpoint::First ? t.first_id : t.second_id;
}

std::string_view type_column(const AssociationTable& t, metadata::Endpoint e) {
  return e == metadata::Endpoint::First ? t.first_type : t.second_type;
}

// Whether the table existed when the catalog was opened.
bool present(const MetadataStore& store, const AssociationTable& t) {
  // Matches by table name, and whatever is not the supplemental attribute table counts as
  // parent-child. A third table would need its own branch here.
  return t.table == metadata::kSupplementalAttributeAssociations.table
             ? store.has_supplemental_attribute_associations()
             : store.has_parent_child_associations();
}

// The type name `id` already carries in the table, the lookup's first row;
// nothing when no row names it. `sql` binds the id as ?1.
Result<std::optional<std::string>> carried_type(sqlite::Connection& conn, std::string_view sql,
                                                int64_t id) {
  KESTRAVA_TRY(sqlite::Statement stmt, conn.prepare(sql));
  KESTRAVA_TRY_VOID(stmt.bind_all(id));
  KESTRAVA_TRY(const bool row, stmt.step());
  if (!row) return std::optional<std::string>();
  KESTRAVA_TRY(std::string type, stmt.get_text(0));
  return std::optional<std::string>(std::move(type));
}

// One component id rewritten to another: the type lookup (only when the ids
// differ), then the update with ?1 = new, ?2 = old, ?3 = the type or NULL; a
// constraint violation becomes DuplicateAssociation `duplicate`.
Result<int64_t> rewrite_component(sqlite::Connection& conn, std::string_view lookup,
                                  std::string_view update, int64_t old_id, int64_t new_id,
                                  std::string duplicate) {
  std::optional<std::string> type;
  // When the new id is already in the table, the rewritten rows take over its type, so that one
  // component does not appear under two types. With equal ids, or a new id no row names, `type`
  // stays empty and binds as NULL, and the COALESCE in the update keeps each row's own type.
  if (old_id != new_id) {
    KESTRAVA_TRY(type, carried_type(conn, lookup, new_id));
  }
  Status updated = conn.execute(update, new_id, old_id, type);
  if (!updated) {
    if (sqlite::is_constraint_violation(updated.error()))
      return fail(TimeSeriesError::duplicate_association(std::move(duplicate)));
    return fail(std::move(updated).error());
  }
  // The number of rows the update matched, 0 when no row names the old id. A row that names it at
  // both ends counts once.
  return conn.changes();
}

// The cached statement for `sql`, with the clause's values bound.
Result<sqlite::CachedStatement> prepare_bound(sqlite::Connection& conn, const std::string& sql,
                                              const Clause& clause) {
  KESTRAVA_TRY(sqlite::CachedStatement stmt, conn.prepare_cached(sql));
  KESTRAVA_TRY_VOID(metadata::bind_values(*stmt, clause.values));
  return stmt;
}

}  // namespace

Result<int64_t> MetadataStore::assoc_insert(const AssociationTable& t, int64_t first_id,
                                            std::string_view first_type, int64_t second_id,
                                            std::string_view second_type,
                                            std::string duplicate_message) {
  // Table and column names cannot be bound as SQL parameters, so they are formatted into the text;
  // the ids and types are bound.
  const std::string sql = fmt::format("INSERT INTO {} ({}, {}, {}, {}) VALUES (?1, ?2, ?3, ?4)",
                                      t.table, t.first_id, t.first_type, t.second_id,
                                      t.second_type);
  KESTRAVA_TRY(sqlite::CachedStatement stmt, conn_.prepare_cached(sql));
  KESTRAVA_TRY_VOID(stmt->bind_all(first_id, first_type, second_id, second_type));
  if (auto done = stmt->run(); !done) {
    // The only constraint these tables carry beyond NOT NULL on bound
    // values is the unique endpoint pair.
    if (sqlite::is_constraint_violation(done.error()))
      return fail(TimeSeriesError::duplicate_association(std::move(duplicate_message)));
    return fail(std::move(done).error());
  }
  // Must be read before another insert on this connection, which would replace the value.
  return conn_.last_insert_rowid();
}

Result<std::vector<metadata::AssociationRow>> MetadataStore::assoc_list(
    const AssociationTable& t, const EndpointFilter& filter) {
  std::vector<metadata::AssociationRow> rows;
  // Without this test the query would fail on a missing table instead of giving an empty list.
  if (!present(*this, t)) return rows;
  const Clause clause = filter.to_sql(t);
  KESTRAVA_TRY(sqlite::CachedStatement stmt,
               prepare_bound(conn_,
                             fmt::format("SELECT id, {}, {}, {}, {} FROM {} {} ORDER BY id",
                                         t.first_id, t.first_type, t.second_id, t.second_type,
                                         t.table, clause.text),
                             clause));
  // The column indexes below follow the order of the SELECT list: id, first id, first type, second
  // id, second type. Ordering by id keeps the result stable between calls.
  while (true) {
    KESTRAVA_TRY(const bool more, stmt->step());
    if (!more) return rows;
    KESTRAVA_TRY(const int64_t id, stmt->get_i64(0));
    KESTRAVA_TRY(const int64_t first_id, stmt->get_i64(1));
    KESTRAVA_TRY(std::string first_type, stmt->get_text(2));
    KESTRAVA_TRY(const int64_t second_id, stmt->get_i64(3));
    KESTRAVA_TRY(std::string second_type, stmt->get_text(4));
    rows.push_back({id, first_id, std::move(first_type), second_id, std::move(second_type)});
  }
}

Result<int64_t> MetadataStore::assoc_count(const AssociationTable& t,
                                           const EndpointFilter& filter,
                                           metadata::AssociationCount count) {
  if (!present(*this, t)) return 0;
  const Clause clause = filter.to_sql(t);
  KESTRAVA_TRY(sqlite::CachedStatement stmt,
               prepare_bound(conn_,
                             fmt::format("SELECT {} FROM {} {}",
                                         metadata::count_expression(t, count), t.table,
                                         clause.text),
                             clause));
  KESTRAVA_TRY(const bool row, stmt->step());
  // An aggregate without GROUP BY gives exactly one row even when nothing matches, with a count of
  // 0, so a missing row means a broken assumption and not an empty table.
  if (!row) fatal("an aggregate query returned no row");
  return stmt->get_i64(0);
}

Result<bool> MetadataStore::assoc_has(const AssociationTable& t, const EndpointFilter& filter) {
  if (!present(*this, t)) return false;
  const Clause clause = filter.to_sql(t);
  KESTRAVA_TRY(sqlite::CachedStatement stmt,
               prepare_bound(conn_, fmt::format("SELECT 1 FROM {} {} LIMIT 1", t.table, clause.text),
                             clause));
  // Whether the first step finds a row is the answer; LIMIT 1 spares SQLite from looking for more.
  return stmt->step();
}

Result<std::vector<int64_t>> MetadataStore::assoc_ids(const AssociationTable& t,
                                                      const EndpointFilter& filter,
                                                      metadata::Endpoint endpoint) {
  if (!present(*this, t)) return std::vector<int64_t>();
  const Clause clause = filter.to_sql(t);
  const std::string_view column = id_column(t, endpoint);
  // An id that stands in several matching rows is returned once, and the ids come in ascending
  // order.
  KESTRAVA_TRY(sqlite::CachedStatement stmt,
               prepare_bound(conn_,
                             fmt::format("SELECT DISTINCT {} FROM {} {} ORDER BY {}", column,
                                         t.table, clause.text, column),
                             clause));
  return metadata::read_ids(*stmt);
}

Result<int64_t> MetadataStore::assoc_delete(const AssociationTable& t,
                                            const EndpointFilter& filter) {
  const Clause clause = filter.to_sql(t);
  KESTRAVA_TRY(sqlite::Statement stmt,
               conn_.prepare(fmt::format("DELETE FROM {} {}", t.table, clause.text)));
  KESTRAVA_TRY_VOID(metadata::bind_values(stmt, clause.values));
  KESTRAVA_TRY_VOID(stmt.run());
  // Counts the rows of the latest completed statement on the connection, so nothing else may run
  // between the delete and this call.
  return sqlite3_changes64(conn_.raw());
}

Result<std::vector<std::pair<std::string, int64_t>>> MetadataStore::assoc_counts_by_type(
    const AssociationTable& t, metadata::Endpoint endpoint) {
  if (!present(*this, t)) return std::vector<std::pair<std::string, int64_t>>();
  const std::string_view column = type_column(t, endpoint);
  // Rows of types A, B and A give (A, 2) and (B, 1), sorted by type name.
  KESTRAVA_TRY(sqlite::CachedStatement stmt,
               conn_.prepare_cached(fmt::format(
                   "SELECT {0}, COUNT(*) FROM {1} GROUP BY {0} ORDER BY {0}", column, t.table)));
  return metadata::read_text_counts(*stmt);
}

Result<std::vector<metadata::SupplementalAttributeSummaryRow>>
MetadataStore::supplemental_attribute_summary() {
  std::vector<metadata::SupplementalAttributeSummaryRow> out;
  if (!has_supplemental_attribute_associations()) return out;
  KESTRAVA_TRY(sqlite::CachedStatement stmt,
               conn_.prepare_cached(
                   "SELECT attribute_type, component_type, COUNT(*) "
                   "FROM supplemental_attribute_associations "
                   "GROUP BY attribute_type, component_type "
                   "ORDER BY attribute_type, component_type"));
  // The reader returns the two text columns in SELECT order, so `first` is the attribute type and
  // `second` the component type, the reverse of the endpoint order used when inserting.
  KESTRAVA_TRY(auto groups, metadata::read_text_pair_counts(*stmt));
  out.reserve(groups.size());
  for (auto& g : groups) out.push_back({std::move(g.first), std::move(g.second), g.count});
  return out;
}

// The parent is the first endpoint and the child the second. The pair is directed: an edge from 1
// to 2 and one from 2 to 1 are different pairs.
Result<int64_t> MetadataStore::insert_parent_child_association(
    const metadata::ParentChildAssociation& a) {
  return assoc_insert(
      metadata::kParentChildAssociations, a.parent_id, a.parent_type, a.child_id, a.child_type,
      fmt::format("component {} is already the parent of component {}", a.parent_id, a.child_id));
}

// The component goes in as the first endpoint and the attribute as the second, although the
// message names the attribute first. A repeat of component 5 with attribute 3 reads "attribute 3
// is already attached to component 5".
Result<int64_t> MetadataStore::insert_supplemental_attribute_association(
    const metadata::SupplementalAttributeAssociation& a) {
  return assoc_insert(
      metadata::kSupplementalAttributeAssociations, a.component_id, a.component_type,
      a.attribute_id, a.attribute_type,
      fmt::format("attribute {} is already attached to component {}", a.attribute_id,
                  a.component_id));
}

// A component can stand at either end of an edge, so the lookup searches both columns and the
// update tests each end separately. SQLite evaluates all SET expressions against the old row, so
// the type cases still see the old id although the id is assigned before them. Rewriting 3 to 8
// turns the edges (3, 5) and (2, 3) into (8, 5) and (2, 8) and returns 2; had (8, 5) existed
// already, the result would be DuplicateAssociation.
Result<int64_t> MetadataStore::replace_parent_child_component_id(int64_t old_id, int64_t new_id) {
  return rewrite_component(
      conn_,
      "SELECT parent_type FROM parent_child_associations WHERE parent_id = ?1\n"
      "                 UNION ALL\n"
      "                 SELECT child_type FROM parent_child_associations WHERE "
      "child_id = ?1\n"
      "                 LIMIT 1",
      "UPDATE parent_child_associations\n"
      "             SET parent_id   = CASE WHEN parent_id = ?2 THEN ?1 ELSE "
      "parent_id END,\n"
      "                 parent_type = CASE WHEN parent_id = ?2 THEN COALESCE(?3, "
      "parent_type)\n"
      "                                    ELSE parent_type END,\n"
      "                 child_id    = CASE WHEN child_id  = ?2 THEN ?1 ELSE "
      "child_id  END,\n"
      "                 child_type  = CASE WHEN child_id  = ?2 THEN COALESCE(?3, "
      "child_type)\n"
      "                                    ELSE child_type END\n"
      "             WHERE parent_id = ?2 OR child_id = ?2",
      old_id, new_id,
      fmt::format("rewriting component {} to {} would duplicate an edge", old_id, new_id));
}

// Only the component end is rewritten; an attribute whose id happens to equal `old_id` is left
// alone. If components 4 and 6 both carry attribute 9, rewriting 4 to 6 would produce the pair (6,
// 9) twice and is refused as a duplicate. Otherwise the moved rows take the type that 6 already
// has, or keep their own when 6 is new to the table.
Result<int64_t> MetadataStore::replace_supplemental_attribute_component_id(int64_t old_id,
                                                                           int64_t new_id) {
  return rewrite_component(conn_,
                           "SELECT component_type FROM supplemental_attribute_associations\n"
                           "                 WHERE component_id = ?1 LIMIT 1",
                           "UPDATE supplemental_attribute_associations\n"
                           "             SET component_id = ?1,\n"
                           "                 component_type = COALESCE(?3, component_type)\n"
                           "             WHERE component_id = ?2",
                           old_id, new_id,
                           fmt::format("component {} already carries an attribute that "
                                       "component {} carries",
                                       new_id, old_id));
}

}  // namespace kestrava
