/*
 * Runs both association tables through a Store and checks results, error texts and the state left
 * behind. Tests build rows with edge and attach, unwrap successes with must and check refusals
 * with expect_error; edges_of and attachments_of then read a whole table back, to show what a
 * write changed or left alone. Fixture tests each start from an empty memory store. The read-only
 * tests need a catalog on disk: they write it in an inner scope, let that store close, and open
 * the same path again for reading.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "catalog_tables/association_tables.h"
#include "storage/memory.h"
#include "store/store.h"
#include "summaries/summaries.h"
#include "testing/memory_store.h"
#include "testing/temp_dir.h"

namespace kestrava {
namespace {

using K = TimeSeriesError::Kind;
using metadata::ParentChildAssociation;
using metadata::SupplementalAttributeAssociation;
using Ids = std::vector<int64_t>;
// The fixture below takes the family's name for the tests' own.
using Tables = ::kestrava::AssociationTables;

// Unwraps a result or ends the test. An ASSERT macro cannot be used in a function that returns a
// value, so the failure is recorded with its error text and a throw then keeps the test from going
// on without a value.
template <class T>
T must(Result<T> r) {
  EXPECT_TRUE(r) << r.error().to_string();
  if (!r) throw std::runtime_error(r.error().to_string());
  return std::move(*r);
}

template <class T>
void expect_error(const Result<T>& r, K kind, const std::string& text) {
  // Returns from this helper only: it avoids reading an error that is not there, but the calling
  // test carries on.
  ASSERT_FALSE(r) << text;
  EXPECT_EQ(r.error().kind(), kind) << r.error().to_string();
  EXPECT_EQ(r.error().text(), text);
}

// Leaves the id unset, since the catalog assigns it on insert. The default type names suit tests
// that care only about the pair.
ParentChildAssociation edge(int64_t parent, int64_t child, std::string parent_type = "Gen",
                            std::string child_type = "Bus") {
  return {.parent_id = parent,
          .parent_type = std::move(parent_type),
          .child_id = child,
          .child_type = std::move(child_type)};
}

SupplementalAttributeAssociation attach(int64_t component, int64_t attribute,
                                        std::string component_type = "Generator",
                                        std::string attribute_type = "Outage") {
  return {.component_id = component,
          .component_type = std::move(component_type),
          .attribute_id = attribute,
          .attribute_type = std::move(attribute_type)};
}

// (parent, parent type, child, child type) of every edge, in id order.
std::vector<std::tuple<int64_t, std::string, int64_t, std::string>> edges_of(Store& s) {
  // Ids are left out of the tuples, so expected values need only the ends and names; the order
  // still reflects the ids.
  std::vector<std::tuple<int64_t, std::string, int64_t, std::string>> out;
  for (const auto& e : must(Tables(s).list_parent_child_associations({})))
    out.emplace_back(e.parent_id, e.parent_type, e.child_id, e.child_type);
  return out;
}

std::vector<std::tuple<int64_t, std::string, int64_t, std::string>> attachments_of(Store& s) {
  std::vector<std::tuple<int64_t, std::string, int64_t, std::string>> out;
  for (const auto& a : must(Tables(s).list_supplemental_attribute_associations({})))
    out.emplace_back(a.component_id, a.component_type, a.attribute_id, a.attribute_type);
  return out;
}

class AssociationTables : public ::testing::Test {
 protected:
  testing::MemoryStore m;
  // Refers into `m`, so it must be declared after it.
  Store& s = m.store;
};

TEST_F(AssociationTables, EdgeIdentityIsTheOrderedPair) {
  const int64_t first = must(Tables(s).add_parent_child_association(edge(1, 2)));
  // Same pair under other type names: the names are no part of an edge's identity.
  expect_error(Tables(s).add_parent_child_association(edge(1, 2, "Other", "Types")),
               K::DuplicateAssociation, "component 1 is already the parent of component 2");
  // 2 to 1 is another ordered pair than 1 to 2, and a component may also be its own parent.
  const int64_t reversed = must(Tables(s).add_parent_child_association(edge(2, 1)));
  const int64_t self = must(Tables(s).add_parent_child_association(edge(4, 4)));
  EXPECT_LT(first, reversed);
  EXPECT_LT(reversed, self);
  const auto listed = must(Tables(s).list_parent_child_associations({}));
  ASSERT_EQ(listed.size(), 3u);
  // Still the first row with its first type name, so the refused insert relabelled nothing.
  EXPECT_EQ(listed[0].id, first);
  EXPECT_EQ(listed[0].parent_type, "Gen");
  // The self-edge shows up from both sides: 4 is its own child and its own parent.
  EXPECT_EQ(must(Tables(s).list_children({.first_id = 4})), Ids{4});
  EXPECT_EQ(must(Tables(s).list_parents({.second_id = 4})), Ids{4});
}

TEST_F(AssociationTables, AttachmentIdentityIgnoresTypeNames) {
  must(Tables(s).add_supplemental_attribute_association(attach(3, 7, "Generator", "Outage")));
  expect_error(Tables(s).add_supplemental_attribute_association(attach(3, 7, "Bus", "Emissions")),
               K::DuplicateAssociation, "attribute 7 is already attached to component 3");
  // The names of the first call stay. The parentheses around the expected value keep the macro
  // from splitting it at the commas inside the braces.
  EXPECT_EQ(attachments_of(s), (decltype(attachments_of(s)){{3, "Generator", 7, "Outage"}}));
}

TEST_F(AssociationTables, IdsAreNeverReissued) {
  const int64_t first = must(Tables(s).add_supplemental_attribute_association(attach(3, 7)));
  ASSERT_EQ(must(Tables(s).remove_supplemental_attribute_associations({})), 1);
  // The table is empty at this point, where a plain SQLite rowid would start again from 1; the new
  // id must still exceed the removed one.
  EXPECT_GT(must(Tables(s).add_supplemental_attribute_association(attach(3, 7))), first);
}

TEST_F(AssociationTables, BatchesAreAllOrNothing) {
  // The third row repeats the pair of the first under other type names, so the clash arises within
  // the batch. The second is valid: one attribute may belong to several components.
  const std::vector<SupplementalAttributeAssociation> batch = {attach(1, 9), attach(2, 9),
                                                               attach(1, 9, "X", "Y")};
  expect_error(Tables(s).add_supplemental_attribute_associations(batch), K::DuplicateAssociation,
               "attribute 9 is already attached to component 1");
  // The two rows inserted before the clash are gone as well.
  EXPECT_EQ(must(Tables(s).count_supplemental_attribute_associations({})), 0);
  const std::vector<ParentChildAssociation> edges = {edge(1, 2), edge(1, 3), edge(1, 2)};
  expect_error(Tables(s).add_parent_child_associations(edges), K::DuplicateAssociation,
               "component 1 is already the parent of component 2");
  EXPECT_EQ(must(Tables(s).count_parent_child_associations({})), 0);

  // Leaves out the repeated third edge. That 1 to 2 now goes in also shows that the failed batch
  // left no trace of it.
  const Ids ids = must(Tables(s).add_parent_child_associations(std::span(edges).first(2)));
  ASSERT_EQ(ids.size(), 2u);
  EXPECT_LT(ids[0], ids[1]);
  // On a writable store an empty batch succeeds and yields no ids.
  EXPECT_TRUE(must(Tables(s).add_parent_child_associations({})).empty());
}

TEST_F(AssociationTables, FiltersSelectByEndpoints) {
  must(Tables(s).add_parent_child_associations(std::vector{edge(1, 3), edge(1, 2), edge(2, 1),
                                                   edge(5, 2, "Load", "Bus")}));
  // Inserted as 3 then 2, returned in ascending order.
  EXPECT_EQ(must(Tables(s).list_children({.first_id = 1})), (Ids{2, 3}));
  EXPECT_EQ(must(Tables(s).list_parents({.second_id = 2})), (Ids{1, 5}));
  EXPECT_EQ(must(Tables(s).list_parents({.second_id = 1})), Ids{2});
  // Names in a type list are alternatives, and an unknown one adds nothing: only the edge from 5
  // has a parent of type Load.
  EXPECT_EQ(
      must(Tables(s).count_parent_child_associations({.first_types = {{"Load", "Nope"}}})), 1);
  // Fields combine, so both ends must match: 1 to 3 and 5 to 2 each meet just one condition.
  EXPECT_EQ(must(Tables(s).count_parent_child_associations({.first_id = 1, .second_id = 2})), 1);
  // An empty type list matches nothing; an empty filter everything.
  const ParentChildFilter none{.second_types = std::vector<std::string>{}};
  EXPECT_FALSE(must(Tables(s).has_parent_child_association(none)));
  EXPECT_EQ(must(Tables(s).count_parent_child_associations(none)), 0);
  EXPECT_TRUE(must(Tables(s).list_parent_child_associations(none)).empty());
  // The distinction matters most for removal: an empty type list deletes nothing, whereas the
  // empty filter further down clears the table.
  EXPECT_EQ(must(Tables(s).remove_parent_child_associations(none)), 0);
  EXPECT_TRUE(must(Tables(s).has_parent_child_association({})));
  // Matching nothing is a count of zero, not an error.
  EXPECT_EQ(must(Tables(s).remove_parent_child_associations({.first_id = 99})), 0);
  EXPECT_EQ(must(Tables(s).remove_parent_child_associations({})), 4);
  EXPECT_EQ(must(Tables(s).count_parent_child_associations({})), 0);
}

TEST_F(AssociationTables, AttachmentCountsAndSummaries) {
  // Attribute 7 sits on two components and component 1 carries two attributes, so row counts and
  // distinct counts come out different.
  must(Tables(s).add_supplemental_attribute_associations(
      std::vector{attach(1, 7), attach(2, 7), attach(1, 8, "Generator", "Emissions"),
                  attach(3, 9, "Bus", "Outage")}));
  EXPECT_EQ(must(Tables(s).count_supplemental_attribute_associations({})), 4);
  EXPECT_EQ(must(Tables(s).count_supplemental_attributes({})), 3);
  EXPECT_EQ(must(Tables(s).count_components_with_attributes({})), 3);
  // The filter applies before the distinct count: component 1 has attributes 7 and 8.
  EXPECT_EQ(must(Tables(s).count_supplemental_attributes({.first_id = 1})), 2);
  EXPECT_EQ(must(Tables(s).list_supplemental_attribute_ids({.first_id = 1})), (Ids{7, 8}));
  EXPECT_EQ(must(Tables(s).list_components_with_attributes({.second_id = 7})), (Ids{1, 2}));
  // Ordered by attribute type, then component type. The last row counts 2 because components 1 and
  // 2, both Generator, carry attribute 7.
  EXPECT_EQ(must(Tables(s).supplemental_attribute_summary()),
            (std::vector<metadata::SupplementalAttributeSummaryRow>{
                {"Emissions", "Generator", 1}, {"Outage", "Bus", 1}, {"Outage", "Generator", 2}}));
  // Outage is 3 here: one row on a Bus plus two on a Generator.
  EXPECT_EQ(must(Tables(s).supplemental_attribute_counts_by_type()),
            (std::vector<std::pair<std::string, int64_t>>{{"Emissions", 1}, {"Outage", 3}}));
}

TEST_F(AssociationTables, RewritingAComponentOfEdges) {
  using Edges = decltype(edges_of(s));
  // 9 in no edge: each rewritten end keeps its own type name.
  must(Tables(s).add_parent_child_associations(std::vector{edge(1, 2), edge(3, 1, "Load", "Gen")}));
  // Component 1 is the parent in one edge and the child in the other; both ends are rewritten and
  // two edges counted.
  EXPECT_EQ(must(Tables(s).replace_parent_child_component_id(1, 9)), 2);
  EXPECT_EQ(edges_of(s), (Edges{{9, "Gen", 2, "Bus"}, {3, "Load", 9, "Gen"}}));
  // 9 already a parent under type Area: every rewritten end becomes Area.
  must(Tables(s).remove_parent_child_associations({}));
  must(Tables(s).add_parent_child_associations(
      std::vector{edge(1, 2), edge(3, 1, "Load", "Gen"), edge(9, 5, "Area", "Bus")}));
  // The edge 9 to 5 supplies the name Area but is not itself rewritten, so the count is 2 and not
  // 3.
  EXPECT_EQ(must(Tables(s).replace_parent_child_component_id(1, 9)), 2);
  // Only ends that were 1 change their name; Load and Bus at the other ends stay. The rows also
  // keep their places in id order.
  EXPECT_EQ(edges_of(s),
            (Edges{{9, "Area", 2, "Bus"}, {3, "Load", 9, "Area"}, {9, "Area", 5, "Bus"}}));
  // By itself: counts the edges touching it and changes nothing.
  EXPECT_EQ(must(Tables(s).replace_parent_child_component_id(9, 9)), 3);
  // An id that occurs in no edge is not an error.
  EXPECT_EQ(must(Tables(s).replace_parent_child_component_id(42, 43)), 0);
}

TEST_F(AssociationTables, RewritingOntoAnExistingEdgeChangesNothing) {
  using Edges = decltype(edges_of(s));
  // Rewriting 1 to 9 would turn 1 to 2 into 9 to 2, which is already there.
  must(Tables(s).add_parent_child_associations(std::vector{edge(1, 2), edge(9, 2, "Area", "Bus")}));
  expect_error(Tables(s).replace_parent_child_component_id(1, 9), K::DuplicateAssociation,
               "rewriting component 1 to 9 would duplicate an edge");
  // The type name is still Gen, so the relabelling was not kept either.
  EXPECT_EQ(edges_of(s), (Edges{{1, "Gen", 2, "Bus"}, {9, "Area", 2, "Bus"}}));
  // An edge between old and new becomes a self-edge of new.
  must(Tables(s).remove_parent_child_associations({}));
  must(Tables(s).add_parent_child_association(edge(1, 2)));
  // 2 already carries the name Bus as a child, so the rewritten parent end takes Bus in place of
  // Gen.
  EXPECT_EQ(must(Tables(s).replace_parent_child_component_id(1, 2)), 1);
  EXPECT_EQ(edges_of(s), (Edges{{2, "Bus", 2, "Bus"}}));
}

TEST_F(AssociationTables, MovingAttachments) {
  using Rows = decltype(attachments_of(s));
  must(Tables(s).add_supplemental_attribute_associations(
      std::vector{attach(3, 7), attach(3, 8), attach(5, 6, "Bus", "Outage")}));
  // Component 4 has no attachments yet, so the moved rows keep the name Generator.
  EXPECT_EQ(must(Tables(s).replace_supplemental_attribute_component_id(3, 4)), 2);
  EXPECT_EQ(attachments_of(s),
            (Rows{{4, "Generator", 7, "Outage"}, {4, "Generator", 8, "Outage"},
                  {5, "Bus", 6, "Outage"}}));
  // Component 5 is known as Bus, so the rows arriving from 4 become Bus. They still list before
  // its own row because they were inserted earlier.
  EXPECT_EQ(must(Tables(s).replace_supplemental_attribute_component_id(4, 5)), 2);
  EXPECT_EQ(attachments_of(s), (Rows{{5, "Bus", 7, "Outage"}, {5, "Bus", 8, "Outage"},
                                     {5, "Bus", 6, "Outage"}}));
  // Moving a component onto itself counts its three rows and raises no duplicate.
  EXPECT_EQ(must(Tables(s).replace_supplemental_attribute_component_id(5, 5)), 3);
  EXPECT_EQ(must(Tables(s).replace_supplemental_attribute_component_id(11, 12)), 0);
  // Attribute 7 reached component 5 in the moves above, so this new row cannot follow it there.
  must(Tables(s).add_supplemental_attribute_association(attach(1, 7)));
  expect_error(Tables(s).replace_supplemental_attribute_component_id(1, 5), K::DuplicateAssociation,
               "component 5 already carries an attribute that component 1 carries");
  EXPECT_EQ(must(Tables(s).list_supplemental_attribute_ids({.first_id = 1})), Ids{7});
}


TEST(AssociationTablesReadOnly, WritesAreRefusedAndReadsWork) {
  testing::TempDir dir;
  const auto path = dir.file("c.sqlite");
  {
    // The second argument selects read-only. Rows have to be written through a writable store
    // first, and the scope closes it before the path is opened again.
    Store s = testing::store_around_catalog(path, false);
    must(Tables(s).add_parent_child_association(edge(1, 2)));
    must(Tables(s).add_supplemental_attribute_association(attach(1, 7)));
  }
  Store s = testing::store_around_catalog(path, true);
  EXPECT_EQ(must(Tables(s).count_parent_child_associations({})), 1);
  EXPECT_EQ(must(Tables(s).list_supplemental_attribute_ids({})), Ids{7});
  // A generic lambda, since the refused calls return different result types. It returns nothing,
  // as ASSERT_FALSE requires.
  const auto refused = [](const auto& r) {
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is(K::ReadOnlyStore)) << r.error().to_string();
  };
  refused(Tables(s).add_parent_child_association(edge(5, 6)));
  // Empty batches are refused too: the guard comes before any look at the input.
  refused(Tables(s).add_parent_child_associations({}));
  refused(Tables(s).add_supplemental_attribute_associations({}));
  refused(Tables(s).remove_parent_child_associations({}));
  refused(Tables(s).remove_supplemental_attribute_associations({}));
  refused(Tables(s).replace_parent_child_component_id(1, 3));
  refused(Tables(s).replace_supplemental_attribute_component_id(1, 3));
  // Each table still has its one row after all the refused writes.
  EXPECT_EQ(must(Tables(s).count_parent_child_associations({})), 1);
  EXPECT_EQ(must(Tables(s).count_supplemental_attribute_associations({})), 1);
}

TEST(AssociationTablesReadOnly, AnOldCatalogWithoutTheTablesAnswersEmpty) {
  testing::TempDir dir;
  const auto path = dir.file("old.sqlite");
  {
    Store s = testing::store_around_catalog(path, false);
    // Imitates an old catalog by dropping the tables through the writable connection.
    ASSERT_TRUE(s.catalog().connection().execute_batch(
        "DROP TABLE parent_child_associations; DROP TABLE supplemental_attribute_associations; "
        "DROP TABLE store_attributes;"));
  }
  // Read-only, so the missing tables cannot be created on opening and the reads below really meet
  // their absence.
  Store s = testing::store_around_catalog(path, true);
  // Covers the different kinds of read: existence, listing, ids, plain and distinct counts, and
  // grouped summaries. Each must give its empty answer and not an SQL error.
  EXPECT_FALSE(must(Tables(s).has_parent_child_association({})));
  EXPECT_FALSE(must(Tables(s).has_supplemental_attribute_association({})));
  EXPECT_TRUE(must(Tables(s).list_parent_child_associations({})).empty());
  EXPECT_TRUE(must(Tables(s).list_supplemental_attribute_associations({})).empty());
  EXPECT_TRUE(must(Tables(s).list_parents({})).empty());
  EXPECT_TRUE(must(Tables(s).list_supplemental_attribute_ids({})).empty());
  EXPECT_EQ(must(Tables(s).count_parent_child_associations({})), 0);
  EXPECT_EQ(must(Tables(s).count_supplemental_attributes({})), 0);
  EXPECT_EQ(must(Tables(s).count_components_with_attributes({})), 0);
  EXPECT_TRUE(must(Tables(s).supplemental_attribute_summary()).empty());
  EXPECT_TRUE(must(Tables(s).supplemental_attribute_counts_by_type()).empty());
  // The store-wide emptiness check has to cope with the missing tables as well.
  EXPECT_TRUE(must(Summaries(s).is_empty()));
}

}  // namespace
}  // namespace kestrava
