/*
 * Checks association queries at three levels: the SQL text and values a filter renders to, the
 * generic store calls run once against each table, and the typed inserts and summary built for one
 * table. The generic tests take the table as their parameter and start from three rows that the
 * fixture inserts, so the row ids they expect depend on that insertion order. The typed tests open
 * a catalog of their own, in memory or on disk, because they need other rows or have to drop the
 * tables first.
 */
#include "metadata/associations.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "metadata/metadata_store.h"
#include "testing/association_rows.h"
#include "testing/catalog.h"
#include "testing/temp_dir.h"

namespace kestrava {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using metadata::AssociationCount;
using metadata::AssociationRow;
using metadata::AssociationTable;
using metadata::Endpoint;
using metadata::EndpointFilter;
using metadata::kParentChildAssociations;
using metadata::kSupplementalAttributeAssociations;
using metadata::SqlValue;
using K = TimeSeriesError::Kind;
using Types = std::vector<std::string>;

TEST(EndpointFilterTest, RendersConditionsWithTheTablesColumns) {
  struct Case {
    EndpointFilter filter;
    const AssociationTable* table;
    std::string text;
    std::vector<SqlValue> values;
  };
  // The last two cases pin the empty type list: it renders as a false condition with no
  // placeholder, so the value list stays empty as well. Leaving the condition out instead would
  // turn "no type" into "every row".
  const std::vector<Case> cases = {
      {{}, &kParentChildAssociations, "WHERE 1=1", {}},
      {{.first_id = 7, .second_types = Types{"Bus", "Arc"}},
       &kParentChildAssociations,
       "WHERE 1=1 AND parent_id = ? AND child_type IN (?, ?)",
       {int64_t{7}, "Bus", "Arc"}},
      {{.first_id = 1, .second_id = 2, .first_types = Types{"Gen"}, .second_types = Types{"Ab"}},
       &kSupplementalAttributeAssociations,
       "WHERE 1=1 AND component_id = ? AND attribute_id = ? AND component_type IN (?) AND "
       "attribute_type IN (?)",
       {int64_t{1}, int64_t{2}, "Gen", "Ab"}},
      {{.first_types = Types{}}, &kParentChildAssociations, "WHERE 1=1 AND 0", {}},
      {{.second_types = Types{}}, &kSupplementalAttributeAssociations, "WHERE 1=1 AND 0", {}},
  };
  // Text and values are compared separately because the placeholders carry no names: two integers
  // bound in the wrong order would leave the text unchanged.
  for (const auto& c : cases) {
    const metadata::Clause clause = c.filter.to_sql(*c.table);
    EXPECT_EQ(clause.text, c.text);
    EXPECT_EQ(clause.values, c.values);
  }
  EXPECT_EQ(metadata::count_expression(kSupplementalAttributeAssociations, AssociationCount::Rows),
            "COUNT(*)");
  EXPECT_EQ(metadata::count_expression(kSupplementalAttributeAssociations,
                                       AssociationCount::DistinctSecond),
            "COUNT(DISTINCT attribute_id)");
  EXPECT_EQ(metadata::count_expression(kSupplementalAttributeAssociations,
                                       AssociationCount::DistinctFirst),
            "COUNT(DISTINCT component_id)");
}

// Every operation on both tables, which share one shape: rows (1 Gen -> 10
// Bus), (1 Gen -> 11 Arc), (2 Load -> 10 Bus) in each.
class AssociationTablesTest : public ::testing::TestWithParam<const AssociationTable*> {
 protected:
  // The inserts take ids 1, 2 and 3 in this order, and the tests below rely on those numbers. A
  // failed assertion here is fatal, so the test body does not run on a half-filled table.
  void SetUp() override {
    for (auto [a, at, b, bt] : {std::tuple{1, "Gen", 10, "Bus"}, std::tuple{1, "Gen", 11, "Arc"},
                                std::tuple{2, "Load", 10, "Bus"}}) {
      auto id = store.assoc_insert(table(), a, at, b, bt, "dup");
      ASSERT_TRUE(id) << id.error().to_string();
    }
  }
  const AssociationTable& table() const { return *GetParam(); }

  // GoogleTest builds a new fixture for each test, so every test gets its own store and one test's
  // inserts and deletes cannot shift the ids another expects.
  MetadataStore store = testing::memory_catalog();
};

TEST_P(AssociationTablesTest, ListCountHasIdsByEndpoint) {
  auto all = store.assoc_list(table(), {});
  ASSERT_TRUE(all);
  EXPECT_THAT(*all, ElementsAre(AssociationRow{1, 1, "Gen", 10, "Bus"},
                                AssociationRow{2, 1, "Gen", 11, "Arc"},
                                AssociationRow{3, 2, "Load", 10, "Bus"}));

  // The id lists hold distinct ids in ascending order, and the expected counts are taken from
  // their sizes. Rows 1 and 2 share first id 1, so the unfiltered case expects three rows but two
  // firsts.
  struct Case {
    EndpointFilter filter;
    std::vector<int64_t> row_ids;
    std::vector<int64_t> firsts;
    std::vector<int64_t> seconds;
  };
  // With second_id 10, rows 1 and 3 remain: their first ids are 1 and 2, while their shared second
  // id appears once, giving counts of 2, 2 and 1. An unknown type in a list adds nothing, and
  // "arc" does not find "Arc".
  const std::vector<Case> cases = {
      {{}, {1, 2, 3}, {1, 2}, {10, 11}},
      {{.first_id = 1}, {1, 2}, {1}, {10, 11}},
      {{.second_id = 10}, {1, 3}, {1, 2}, {10}},
      {{.first_id = 1, .second_id = 10}, {1}, {1}, {10}},
      {{.first_types = Types{"Load", "Nope"}}, {3}, {2}, {10}},
      {{.second_types = Types{"Arc"}}, {2}, {1}, {11}},
      {{.second_types = Types{"arc"}}, {}, {}, {}},
      {{.first_types = Types{}}, {}, {}, {}},
      {{.first_id = 1, .second_types = Types{}}, {}, {}, {}},
  };
  // One filter goes through list, count, has and ids in turn, so the four calls must agree on
  // which rows it selects.
  for (const auto& c : cases) {
    auto rows = store.assoc_list(table(), c.filter);
    ASSERT_TRUE(rows);
    std::vector<int64_t> ids;
    for (const auto& r : *rows) ids.push_back(r.id);
    EXPECT_EQ(ids, c.row_ids);
    EXPECT_EQ(store.assoc_count(table(), c.filter, AssociationCount::Rows),
              static_cast<int64_t>(c.row_ids.size()));
    EXPECT_EQ(store.assoc_count(table(), c.filter, AssociationCount::DistinctFirst),
              static_cast<int64_t>(c.firsts.size()));
    EXPECT_EQ(store.assoc_count(table(), c.filter, AssociationCount::DistinctSecond),
              static_cast<int64_t>(c.seconds.size()));
    EXPECT_EQ(store.assoc_has(table(), c.filter), !c.row_ids.empty());
    EXPECT_EQ(store.assoc_ids(table(), c.filter, Endpoint::First), c.firsts);
    EXPECT_EQ(store.assoc_ids(table(), c.filter, Endpoint::Second), c.seconds);
  }
}

// Uniqueness rests on the two ids alone; changing both type names does not make a new row. The
// last argument of the insert is the text that comes back in the duplicate error.
TEST_P(AssociationTablesTest, DuplicatePairIsRefusedWhateverItsLabels) {
  auto again = store.assoc_insert(table(), 1, "Other", 10, "Labels", "the pair exists");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), TimeSeriesError::duplicate_association("the pair exists"));
  // The refused insert adds no row and uses up no id, which is why the reverse pair gets 4 and not
  // 5.
  EXPECT_EQ(store.assoc_count(table(), {}, AssociationCount::Rows), 3);
  // The reverse pair is another edge.
  EXPECT_EQ(store.assoc_insert(table(), 10, "Bus", 1, "Gen", "dup"), 4);
}

TEST_P(AssociationTablesTest, DeleteRemovesMatchingRowsAndIdsAreNeverReissued) {
  // An empty type list must delete nothing; if it were taken as no condition, this call would
  // clear the table.
  EXPECT_EQ(store.assoc_delete(table(), {.first_types = Types{}}), 0);
  EXPECT_EQ(store.assoc_delete(table(), {.second_id = 10}), 2);
  EXPECT_EQ(store.assoc_delete(table(), {.second_id = 10}), 0);
  // Two rows began with first id 1, but row 1 went with the second_id 10 delete, so only row 2 is
  // left to count.
  EXPECT_EQ(store.assoc_delete(table(), {.first_id = 1}), 1);
  // The table has to be empty here for the last check to mean something: a plain SQLite integer
  // primary key would start again at 1.
  EXPECT_EQ(store.assoc_count(table(), {}, AssociationCount::Rows), 0);
  // Row 3 held the highest id; the next row gets a higher one still.
  EXPECT_EQ(store.assoc_insert(table(), 1, "Gen", 10, "Bus", "dup"), 4);
}

TEST_P(AssociationTablesTest, CountsByTypeOfEitherEndpoint) {
  using Counts = std::vector<std::pair<std::string, int64_t>>;
  // Groups come back in text order of the type and count rows, not distinct ids: "Gen" has 2
  // although both rows name the same first id.
  EXPECT_EQ(store.assoc_counts_by_type(table(), Endpoint::First),
            (Counts{{"Gen", 2}, {"Load", 1}}));
  EXPECT_EQ(store.assoc_counts_by_type(table(), Endpoint::Second),
            (Counts{{"Arc", 1}, {"Bus", 2}}));
}

INSTANTIATE_TEST_SUITE_P(BothTables, AssociationTablesTest,
                         ::testing::Values(&kParentChildAssociations,
                                           &kSupplementalAttributeAssociations),
                         [](const auto& info) {
                           // The parameter is a pointer to a table constant, so comparing
                           // addresses is enough to tell the tables apart. The two names must
                           // differ, as GoogleTest rejects duplicate test names in a suite.
                           return info.param == &kParentChildAssociations ? "ParentChild"
                                                                          : "SupplementalAttribute";
                         });

TEST(AssociationInsertTest, TypedEntryPointsCarryTheirDuplicateTexts) {
  MetadataStore store = testing::memory_catalog();
  const metadata::ParentChildAssociation edge{.id = 99, .parent_id = 1, .parent_type = "Gen",
                                              .child_id = 2, .child_type = "Bus"};
  const metadata::SupplementalAttributeAssociation attached{
      .id = 99, .component_id = 3, .component_type = "Gen", .attribute_id = 5,
      .attribute_type = "Geo"};
  // The ids of the two tables run independently from 1; the given id is ignored.
  EXPECT_EQ(store.insert_parent_child_association(edge), 1);
  EXPECT_EQ(store.insert_supplemental_attribute_association(attached), 1);

  // The same edge again fails on its ids, and the message is built from them: parent_id 1 and
  // child_id 2 become "component 1" and "component 2".
  auto dup_edge = store.insert_parent_child_association(edge);
  ASSERT_FALSE(dup_edge);
  EXPECT_EQ(dup_edge.error(),
            TimeSeriesError::duplicate_association("component 1 is already the parent of component 2"));
  // Here the message names the attribute before the component, the reverse of the table's endpoint
  // order.
  auto dup_attached = store.insert_supplemental_attribute_association(attached);
  ASSERT_FALSE(dup_attached);
  EXPECT_EQ(dup_attached.error(),
            TimeSeriesError::duplicate_association("attribute 5 is already attached to component 3"));

  // Only the ids are swapped and the types stay where they were, since the types play no part in
  // uniqueness. The new edge gets id 2, as the refused one consumed none.
  auto reversed = edge;
  std::swap(reversed.parent_id, reversed.child_id);
  EXPECT_EQ(store.insert_parent_child_association(reversed), 2);
}

TEST(AssociationInsertTest, SummaryGroupsByAttributeThenComponentType) {
  MetadataStore store = testing::memory_catalog();
  // Attribute 1 is attached to components 1 and 3, both "Gen", so the Geo/Gen group counts 2;
  // counting distinct attributes would give 1.
  for (auto [c, ct, a, at] : {std::tuple{1, "Gen", 1, "Geo"}, std::tuple{2, "Bus", 1, "Geo"},
                              std::tuple{3, "Gen", 1, "Geo"}, std::tuple{1, "Gen", 2, "Cost"}}) {
    ASSERT_TRUE(store.insert_supplemental_attribute_association(
        {.component_id = c, .component_type = ct, .attribute_id = a, .attribute_type = at}));
  }
  using Row = metadata::SupplementalAttributeSummaryRow;
  EXPECT_EQ(store.supplemental_attribute_summary(),
            (std::vector<Row>{{"Cost", "Gen", 1}, {"Geo", "Bus", 1}, {"Geo", "Gen", 2}}));
}

TEST(AssociationInsertTest, OtherFailuresStaySqliteErrors) {
  MetadataStore store = testing::memory_catalog();
  // Dropping the table makes the insert fail for a reason other than a duplicate, so the error
  // must not be reported as one.
  ASSERT_TRUE(store.connection().execute_batch("DROP TABLE parent_child_associations;"));
  auto r = store.insert_parent_child_association({.parent_id = 1, .child_id = 2});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), K::Sqlite);
}

// A read-only catalog written before the association tables existed answers
// every read as for an empty table.
TEST(AssociationInsertTest, MissingTablesOnAReadOnlyCatalogAnswerEmpty) {
  // Declared before the stores, the directory is destroyed after them, so the database is closed
  // before its directory goes away.
  testing::TempDir dir;
  const auto path = dir.file("old.sqlite");
  {
    // The inner scope ends the writable store before the file is opened again, so the read-only
    // store starts from a catalog that already lacks both tables.
    auto store = MetadataStore::open_path(path, false);
    ASSERT_TRUE(store);
    ASSERT_TRUE(store->connection().execute_batch(
        "DROP TABLE parent_child_associations; DROP TABLE supplemental_attribute_associations;"));
  }
  auto store = MetadataStore::open_path(path, true);
  ASSERT_TRUE(store) << store.error().to_string();
  // Confirms the setup: had opening the file brought the tables back, the checks below would pass
  // on ordinary empty tables.
  ASSERT_FALSE(store->has_parent_child_associations());
  for (const AssociationTable* t : {&kParentChildAssociations, &kSupplementalAttributeAssociations}) {
    // Optional also requires the call to succeed, so an error cannot pass for an empty list.
    EXPECT_THAT(store->assoc_list(*t, {}), ::testing::Optional(IsEmpty()));
    EXPECT_EQ(store->assoc_count(*t, {}, AssociationCount::Rows), 0);
    // Compared with false because testing the result itself would only say whether the call
    // succeeded.
    EXPECT_EQ(store->assoc_has(*t, {}), false);
    EXPECT_THAT(store->assoc_ids(*t, {}, Endpoint::First), ::testing::Optional(IsEmpty()));
    EXPECT_THAT(store->assoc_counts_by_type(*t, Endpoint::First), ::testing::Optional(IsEmpty()));
  }
  EXPECT_THAT(store->supplemental_attribute_summary(), ::testing::Optional(IsEmpty()));
}

}  // namespace
}  // namespace kestrava
