#include "metadata/recent_cache.h"

#include <string>

#include <gtest/gtest.h>

namespace kestrava {
namespace {

using Cache = RecentCache<char, std::string, 4>;

TEST(RecentCache, LookupRefreshesButStoringAgainDoesNot) {
  Cache cache;
  for (char k : {'A', 'B', 'C', 'D'}) cache.put(k, std::string(1, k));
  EXPECT_EQ(cache.get('A'), "A");  // A is now the newest
  cache.put('E', "E");              // drops B, the oldest after A's refresh
  EXPECT_EQ(cache.get('B'), std::nullopt);
  EXPECT_EQ(cache.size(), 4u);

  cache.put('C', "changed");  // held already: neither replaced nor refreshed
  EXPECT_EQ(cache.get('D'), "D");
  EXPECT_EQ(cache.get('A'), "A");
  EXPECT_EQ(cache.get('E'), "E");
  cache.put('F', "F");  // C is the oldest now
  EXPECT_EQ(cache.get('C'), std::nullopt);
}

TEST(RecentCache, MissLeavesOrderUnchanged) {
  Cache cache;
  for (char k : {'A', 'B', 'C', 'D'}) cache.put(k, std::string(1, k));
  EXPECT_EQ(cache.get('Z'), std::nullopt);
  cache.put('E', "E");
  EXPECT_EQ(cache.get('A'), std::nullopt);
  EXPECT_EQ(cache.get('B'), "B");
}

}  // namespace
}  // namespace kestrava
