#include "types/list_filter.h"

#include <type_traits>

#include <gtest/gtest.h>

namespace kestrava {
namespace {

// The Python layer fills a filter from keywords with designated
// initializers, which needs an aggregate whose fields keep their order.
static_assert(std::is_aggregate_v<ListFilter>);

TEST(ListFilter, UnnamedKeywordsConstrainNothing) {
  const ListFilter f{.owner_id = 7, .time_series_type = TimeSeriesType::Deterministic,
                     .length = uint64_t{24}, .features_exact = true};
  EXPECT_EQ(f.owner_id, 7);
  EXPECT_FALSE(f.owner_category || f.owner_type || f.name || f.name_glob || f.component_field ||
               f.zoneless || f.resolution || f.interval || f.initial_timestamp || f.features);
  EXPECT_NE(f, ListFilter{});
}

}  // namespace
}  // namespace kestrava
