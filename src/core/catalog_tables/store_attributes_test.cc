/*
 * Runs attribute reads and writes through whole stores and pins what callers may rely on. The
 * first four tests use fresh memory stores; the last two prepare a catalog file in a temporary
 * directory, let go of it, and open it again read-only. StoreAttributes is built anew for each
 * call, so anything a later call sees was kept by the store and not by the view.
 */
#include <gtest/gtest.h>

#include "catalog_tables/store_attributes.h"
#include "metadata/schema.h"
#include "storage/memory.h"
#include "store/store.h"
#include "testing/memory_store.h"
#include "testing/open_catalog.h"
#include "testing/outcome.h"
#include "testing/temp_dir.h"

namespace kestrava {
namespace {

using K = TimeSeriesError::Kind;
using Attributes = std::map<std::string, std::string>;

// Throws rather than asserts, because gtest's ASSERT macros work only in functions returning void
// and this one must return a Store. gtest then reports the exception text as the failure of the
// running test.
Store must(Result<Store> r) {
  if (!r) throw std::runtime_error(r.error().to_string());
  return std::move(*r);
}

// Gives a separate store per call, so the tests share no attributes and can run in any order.
Store in_memory() {
  return must(Store::create_with_catalog(std::nullopt, true, CompressionPolicy::none(),
                                         CatalogMode::Memory));
}


TEST(StoreAttributes, SetReplacesAndEmptyValueIsNotAbsent) {
  Store s = in_memory();
  // The star unwraps only the Result. What is compared is the optional inside, so an absent key is
  // a successful answer that holds nothing.
  EXPECT_EQ(*StoreAttributes(s).get_store_attribute("creator"), std::nullopt);
  ASSERT_TRUE(StoreAttributes(s).set_store_attribute("creator", "first"));
  ASSERT_TRUE(StoreAttributes(s).set_store_attribute("creator", "second"));
  ASSERT_TRUE(StoreAttributes(s).set_store_attribute("note", ""));
  EXPECT_EQ(*StoreAttributes(s).get_store_attribute("creator"), "second");
  // The expected side is an optional that holds an empty text, so a read that turned an empty
  // value into nothing would fail here.
  EXPECT_EQ(*StoreAttributes(s).get_store_attribute("note"), std::optional<std::string>(""));
  EXPECT_EQ(*StoreAttributes(s).list_store_attributes(),
            (Attributes{{"creator", "second"}, {"note", ""}}));
}

TEST(StoreAttributes, ListsInKeyByteOrder) {
  Store s = in_memory();
  for (const char* key : {"b", "a", "c", "B", "\xc3\xa9"})
    ASSERT_TRUE(StoreAttributes(s).set_store_attribute(key, key));
  std::vector<std::string> keys;
  // Kept in a local so the map outlives the loop; before C++23, looping straight over the
  // dereferenced temporary would read a destroyed map.
  const Attributes listed = *StoreAttributes(s).list_store_attributes();
  for (const auto& [k, v] : listed) keys.push_back(k);
  // Bytes compare as unsigned: B is 0x42, a is 0x61, c is 0x63 and the last key starts with 0xC3.
  // An order ignoring case would move B, and one using signed bytes would put the last key first.
  EXPECT_EQ(keys, (std::vector<std::string>{"B", "a", "b", "c", "\xc3\xa9"}));
}

TEST(StoreAttributes, RemoveAnswersWhetherTheKeyWasThere) {
  Store s = in_memory();
  // Without the star this would test whether the call succeeded, which it does even when there was
  // nothing to remove.
  EXPECT_FALSE(*StoreAttributes(s).remove_store_attribute("k"));
  ASSERT_TRUE(StoreAttributes(s).set_store_attribute("k", "v"));
  EXPECT_TRUE(*StoreAttributes(s).remove_store_attribute("k"));
  EXPECT_FALSE(*StoreAttributes(s).remove_store_attribute("k"));
  EXPECT_EQ(*StoreAttributes(s).get_store_attribute("k"), std::nullopt);
}

TEST(StoreAttributes, KeyRuleOnWritesOnly) {
  struct Case {
    std::string key;
    // Empty for a key that both writes accept.
    std::string error;
  };
  // The prefix alone is already refused, since a text starts with itself. The accepted keys each
  // miss the match in one way: the prefix is not at the start, differs in case, or lacks its dot.
  const Case cases[] = {
      {"", "store attribute key must not be empty"},
      {"kestrava.", "store attribute key 'kestrava.' uses the reserved 'kestrava.' prefix"},
      {"kestrava.version",
       "store attribute key 'kestrava.version' uses the reserved 'kestrava.' prefix"},
      {"xkestrava.version", ""},
      {"Kestrava.version", ""},
      {"kestrava", ""},
  };
  for (const Case& c : cases) {
    Store s = in_memory();
    testing::expect_invalid_or_ok(StoreAttributes(s).set_store_attribute(c.key, "v"), c.error,
                                  "set " + c.key);
    testing::expect_invalid_or_ok(StoreAttributes(s).remove_store_attribute(c.key), c.error,
                                  "remove " + c.key);
    // Reads look any key up.
    EXPECT_TRUE(StoreAttributes(s).get_store_attribute(c.key)) << c.key;
  }
}

TEST(StoreAttributes, ReadOnlyStoreReadsButRefusesWritesAfterTheKeyRule) {
  testing::TempDir dir;
  const auto path = dir.file("c.sqlite");
  {
    // The enclosing block ends this writing handle before the file is opened again, so the value
    // read below has to come from the file.
    Store s = testing::store_around_catalog(path, false);
    ASSERT_TRUE(StoreAttributes(s).set_store_attribute("creator", "me"));
  }
  Store s = testing::store_around_catalog(path, true);
  EXPECT_EQ(*StoreAttributes(s).get_store_attribute("creator"), "me");
  EXPECT_EQ(StoreAttributes(s).list_store_attributes()->size(), 1u);
  auto set = StoreAttributes(s).set_store_attribute("creator", "you");
  ASSERT_FALSE(set);
  EXPECT_TRUE(set.error().is(K::ReadOnlyStore));
  auto removed = StoreAttributes(s).remove_store_attribute("creator");
  ASSERT_FALSE(removed);
  EXPECT_TRUE(removed.error().is(K::ReadOnlyStore));
  // Both refusals apply to this call. Getting InvalidParameter shows that the key is checked
  // before the catalog write begins.
  auto bad = StoreAttributes(s).set_store_attribute("kestrava.x", "v");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().is(K::InvalidParameter));
  EXPECT_EQ(*StoreAttributes(s).get_store_attribute("creator"), "me");
}

TEST(StoreAttributes, CatalogWithoutTheTableAnswersNothing) {
  testing::TempDir dir;
  const auto path = dir.file("c.sqlite");
  {
    MetadataStore catalog = testing::open_catalog(path);
    ASSERT_TRUE(catalog.connection().execute_batch("DROP TABLE store_attributes;"));
  }
  Store s = testing::store_around_catalog(path, true);
  // Confirms the premise: had opening the store put the table back, the reads below would pass
  // without ever meeting a missing table.
  ASSERT_FALSE(s.catalog().has_store_attributes());
  EXPECT_EQ(*StoreAttributes(s).get_store_attribute("creator"), std::nullopt);
  EXPECT_TRUE(StoreAttributes(s).list_store_attributes()->empty());
}

}  // namespace
}  // namespace kestrava
