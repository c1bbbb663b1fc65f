/*
 * Checks that minted stamps have the promised length and alphabet and do not repeat, then that a
 * pair of stamps passes only when both sides agree. The pair check runs over a table of refused
 * pairs, followed by the full text of two refusals.
 */
#include "store/generation.h"

#include <set>

#include <gtest/gtest.h>

namespace kestrava::store {
namespace {

using K = TimeSeriesError::Kind;

bool lower_hex(const std::string& s) {
  return s.find_first_not_of("0123456789abcdef") == std::string::npos;
}

TEST(Generation, StampsAreFreshLowercaseHex) {
  std::set<std::string> seen;
  for (int i = 0; i < 1000; ++i) {
    const std::string stamp = mint_generation();
    EXPECT_EQ(stamp.size(), 32u);
    EXPECT_TRUE(lower_hex(stamp)) << stamp;
    // insert reports false for a stamp already in the set, so one repeat among the 1000 fails
    // here; calls this close together lean on the counter, not on the clock.
    EXPECT_TRUE(seen.insert(stamp).second) << "repeated " << stamp;
  }
  const std::string tag = temp_tag();
  EXPECT_EQ(tag.size(), 16u);
  EXPECT_TRUE(lower_hex(tag));
}

TEST(Generation, PairCheck) {
  using S = std::optional<std::string>;
  const S a = "0123456789abcdef0123456789abcdef";
  // The same digits as a in the other case: equal as a hex number, different as bytes, so it must
  // be refused.
  const S upper = "0123456789ABCDEF0123456789ABCDEF";
  EXPECT_TRUE(check_generation_pair(std::nullopt, std::nullopt));
  EXPECT_TRUE(check_generation_pair(a, a));

  struct Case {
    S h5, catalog;
    const char* h5_text;
    const char* catalog_text;
  };
  // The text pointers borrow from a and upper, which outlive the table. The stamp with a trailing
  // space is a temporary, so its expected text is a literal instead.
  const Case refused[] = {
      {a, std::nullopt, a->c_str(), "none"},
      {std::nullopt, a, "none", a->c_str()},
      {a, upper, a->c_str(), upper->c_str()},
      {a, *a + " ", a->c_str(), "0123456789abcdef0123456789abcdef "},
  };
  for (const Case& c : refused) {
    auto r = check_generation_pair(c.h5, c.catalog);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is(K::MismatchedArtifact));
    EXPECT_EQ(r.error().h5(), c.h5_text);
    EXPECT_EQ(r.error().sqlite_stamp(), c.catalog_text);
  }
  // An absent catalog stamp and a differing one get different explanations, so both texts are
  // pinned whole.
  EXPECT_EQ(check_generation_pair(a, std::nullopt).error().to_string(),
            "the HDF5 file and its catalog do not carry the same generation stamp (HDF5: "
            "0123456789abcdef0123456789abcdef, catalog: none); the catalog carries none: it is "
            "missing, or it was made beside the array file without the array file's stamp (by "
            "hand, by another program, or by a rebuild that was stopped), so it is not the "
            "catalog the array file was saved with");
  EXPECT_EQ(check_generation_pair(a, upper).error().to_string(),
            "the HDF5 file and its catalog do not carry the same generation stamp (HDF5: "
            "0123456789abcdef0123456789abcdef, catalog: 0123456789ABCDEF0123456789ABCDEF); they "
            "are halves of two different saves, most likely because a save was interrupted "
            "between writing the two files or because one of them was copied, replaced, or "
            "created without the other");
}

}  // namespace
}  // namespace kestrava::store
