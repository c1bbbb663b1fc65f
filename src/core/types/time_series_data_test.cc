/*
 * Checks that the wrapper behaves alike for all six alternatives: their index order, the
 * forwarding of name, data and descriptors, and equality. The tests draw on one_of_each, which
 * builds a minimal value of each type over the same start instant, so what differs between them is
 * mainly the type.
 */
#include "types/time_series_data.h"

#include <gtest/gtest.h>

#include "testing/arrays.h"
#include "testing/time_printers.h"

namespace kestrava {
namespace {

using testing::array_of;

const Instant kT0 = Instant::at(2024, 1, 1);
const Period kHour = Period::fixed_millis(3'600'000);

// The element count is the product of the dims, so {1, 1, 1} yields one element and {2} yields
// two, each equal to 3.
TypedArray ints(std::vector<size_t> shape) {
  size_t n = 1;
  for (size_t d : shape) n *= d;
  return array_of<int16_t>(std::move(shape), std::vector<int16_t>(n, 3), Dtype::I16);
}

// One value of each alternative, in the variant's order.
std::vector<TimeSeriesData> one_of_each() {
  // Each series converts implicitly to TimeSeriesData. The order matters, because the index test
  // compares list positions with variant indexes.
  return {
      SingleTimeSeries(kT0, kHour, 2, ints({2}), "single"),
      NonSequentialTimeSeries({kT0}, ints({1}), "nonsequential"),
      Deterministic(kT0, kHour, kHour, kHour, 1, ints({1, 1}), "deterministic"),
      Probabilistic(kT0, kHour, kHour, kHour, 1, {0.5}, ints({1, 1, 1}), "probabilistic"),
      Scenarios(kT0, kHour, kHour, kHour, 1, 1, ints({1, 1, 1}), "scenarios"),
      PersistentTimeSeries({kT0}, ints({1}), "persistent"),
  };
}

TEST(TimeSeriesData, AlternativesInTheirFixedOrder) {
  const auto all = one_of_each();
  for (size_t i = 0; i < all.size(); ++i) EXPECT_EQ(all[i].value.index(), i);
  EXPECT_EQ(all[1].name(), "nonsequential");
  EXPECT_EQ(all[5].name(), "persistent");
  // Same fields under the two explicit-timestamp types are still two values.
  EXPECT_NE(all[1], all[5]);
}

TEST(TimeSeriesData, SetDescriptorsReplacesAllSevenOnEveryType) {
  Descriptors d;
  d.units = "MW";
  d.quantity_kind = "power";
  d.unit_system = UnitSystem::ComponentBase;
  d.time_reference = TimeReference::Zone{"Europe/Berlin"};
  d.component_field = "max_active_power";
  d.element_type = ElementType::Tuple(2, Dtype::I16);
  d.application_data = "{\"k\":1}";

  for (auto v : one_of_each()) {
    // Starts with everything unset and scalars of the array's dtype.
    EXPECT_EQ(v.descriptors(), Descriptors::for_dtype(Dtype::I16)) << v.name();
    // These are copies, not references: name() and data() refer into v, so a reference would
    // follow any change and the later comparisons would prove nothing.
    const auto name = v.name();
    const auto data = v.data();
    v.set_descriptors(d);
    EXPECT_EQ(v.descriptors(), d) << name;
    EXPECT_EQ(v.name(), name);
    EXPECT_EQ(v.data(), data);
    // Replacing with fresh descriptors clears what was set before.
    v.set_descriptors(Descriptors::for_dtype(Dtype::I16));
    EXPECT_FALSE(v.descriptors().units) << name;
  }
}

TEST(TimeSeriesData, DescriptorsTakePartInEquality) {
  TimeSeriesData a = SingleTimeSeries(kT0, kHour, 2, ints({2}), "single");
  // A copy starts out equal, so the later inequality can come only from the changed
  // component_field.
  TimeSeriesData b = a;
  EXPECT_EQ(a, b);
  auto d = b.descriptors();
  d.component_field = "rating";
  b.set_descriptors(d);
  EXPECT_NE(a, b);
}

}  // namespace
}  // namespace kestrava
