/*
 * Tests moving the rows of one owner to another owner id, with rows written directly into an
 * in-memory catalog. Cases that succeed check the returned count, and some also read the rows back
 * to see that category and owner type were left alone. Cases that fail read the rows back to show
 * that a conflict on one series stops the move of the others too. Because the rows are inserted
 * past the store's add path, a test can choose type, category, resolution and features freely
 * without building any arrays.
 */
#include <gtest/gtest.h>

#include "metadata/open.h"
#include "store/store.h"
#include "testing/association_rows.h"
#include "testing/catalog.h"

namespace kestrava {
namespace {

using K = TimeSeriesError::Kind;
using testing::RowSpec;

// Codes as they are written into the rows. The conflict test below shows 2 and 3 reported as
// Deterministic and DeterministicSingleTimeSeries.
constexpr int64_t kComponent = 0;
constexpr int64_t kAttribute = 1;
constexpr int64_t kDeterministic = 2;
constexpr int64_t kDeterministicSingle = 3;

class ReplaceOwner : public ::testing::Test {
 protected:
  ReplaceOwner()
      : store(*Store::create_with_catalog(std::nullopt, true, CompressionPolicy::none(),
                                          CatalogMode::Memory)) {}

  int64_t add(RowSpec row) { return testing::insert_row(store.catalog().connection(), row); }
  // Rows share the resolution PT1H, so two of them with equal name and features fall in one family
  // unless a test changes something.
  static RowSpec row(int64_t owner, std::string name, int64_t category = kComponent,
                     int64_t type = 0) {
    RowSpec r;
    r.owner_id = owner;
    r.owner_category = category;
    r.name = std::move(name);
    r.type = type;
    r.resolution = "PT1H";
    return r;
  }
  // "owner/category" of the row with that id.
  std::string owner_of(int64_t id) {
    // SQL joins the three columns into one text. A row of owner 2 in category 0 with owner type
    // Bus reads "2/0/Bus".
    auto& conn = store.catalog().connection();
    auto stmt = conn.prepare(
        "SELECT owner_id || '/' || owner_category || '/' || owner_type FROM "
        "time_series_associations WHERE id = ?1");
    EXPECT_TRUE(stmt && stmt->bind_all(id) && *stmt->step());
    return *stmt->get_text(0);
  }

  Store store;
};

// Two of the four rows match both owner 1 and the Component category. The third has the right
// owner but another category, and the fourth already belongs to owner 2.
TEST_F(ReplaceOwner, MovesEveryRowOfTheOwnerInThatCategoryOnly) {
  const int64_t a = add(row(1, "load"));
  const int64_t b = add(row(1, "price"));
  const int64_t other_category = add(row(1, "load", kAttribute));
  RowSpec typed = row(2, "wind");
  typed.owner_type = "Bus";
  const int64_t other_owner = add(typed);

  EXPECT_EQ(*store.replace_owner(1, 2, OwnerCategory::Component), 2u);
  // Ids and owner types stay, even where the new owner's rows carry another.
  EXPECT_EQ(owner_of(a), "2/0/Generator");
  EXPECT_EQ(owner_of(b), "2/0/Generator");
  EXPECT_EQ(owner_of(other_category), "1/1/Generator");
  EXPECT_EQ(owner_of(other_owner), "2/0/Bus");
}

// Moving an owner onto itself is no error and counts the rows the update matches, here 2. The last
// call gives 0 because owner 1 has no rows in that category.
TEST_F(ReplaceOwner, NoRowsMovesNothingAndOntoItselfCountsItsRows) {
  add(row(1, "load"));
  add(row(1, "price"));
  EXPECT_EQ(*store.replace_owner(7, 8, OwnerCategory::Component), 0u);
  EXPECT_EQ(*store.replace_owner(1, 1, OwnerCategory::Component), 2u);
  EXPECT_EQ(*store.replace_owner(1, 2, OwnerCategory::SupplementalAttribute), 0u);
}

// 'price' has no counterpart at owner 2 and could move on its own. It stays because the check
// refuses the move as a whole.
TEST_F(ReplaceOwner, ForecastFamilyConflictMovesNothing) {
  const int64_t moving = add(row(1, "load", kComponent, kDeterministic));
  const int64_t plain = add(row(1, "price"));
  const int64_t existing = add(row(2, "load", kComponent, kDeterministicSingle));
  auto r = store.replace_owner(1, 2, OwnerCategory::Component);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(K::InvalidParameter));
  EXPECT_EQ(r.error().text(),
            "cannot move owner 1 to 2: 'load' would put a Deterministic and a "
            "DeterministicSingleTimeSeries in the same series family; they are mutually "
            "exclusive");
  EXPECT_EQ(owner_of(moving), "1/0/Generator");
  EXPECT_EQ(owner_of(plain), "1/0/Generator");
  EXPECT_EQ(owner_of(existing), "2/0/Generator");
}

// A family is told apart by resolution and features as well as by name. Both rows of owner 2 are
// called 'load', but one is daily and the other carries a feature, so the move goes through.
TEST_F(ReplaceOwner, OtherResolutionOrFeaturesIsAnotherFamily) {
  add(row(1, "load", kComponent, kDeterministic));
  RowSpec daily = row(2, "load", kComponent, kDeterministicSingle);
  daily.resolution = "P1D";
  add(daily);
  RowSpec featured = row(2, "load", kComponent, kDeterministicSingle);
  featured.features = {{"scenario", FeatureValue::Int(1)}};
  add(featured);
  EXPECT_EQ(*store.replace_owner(1, 2, OwnerCategory::Component), 1u);
}

// Here the types are equal, so the family check passes and the clash is one of identity. It is
// reported as DuplicateTimeSeries, and 'price' stays put as well.
TEST_F(ReplaceOwner, DuplicateIdentityMovesNothing) {
  const int64_t a = add(row(1, "load"));
  const int64_t b = add(row(1, "price"));
  add(row(2, "load"));
  auto r = store.replace_owner(1, 2, OwnerCategory::Component);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(K::DuplicateTimeSeries));
  EXPECT_EQ(owner_of(a), "1/0/Generator");
  EXPECT_EQ(owner_of(b), "1/0/Generator");
}

}  // namespace
}  // namespace kestrava
