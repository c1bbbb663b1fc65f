/*
 * Forwards each call to whichever series type the variant holds; the getters return references
 * into that value, so they must not outlive it.
 */
#include "types/time_series_data.h"

namespace kestrava {

const Descriptors& TimeSeriesData::descriptors() const {
  return std::visit([](const auto& s) -> const Descriptors& { return s.descriptors(); }, value);
}

void TimeSeriesData::set_descriptors(Descriptors descriptors) {
  std::visit([&](auto& s) { s.set_descriptors(std::move(descriptors)); }, value);
}

const std::string& TimeSeriesData::name() const {
  // Without the explicit reference return type the lambda would return a copy, leaving the caller
  // a dangling reference.
  return std::visit([](const auto& s) -> const std::string& { return s.name; }, value);
}

const TypedArray& TimeSeriesData::data() const {
  return std::visit([](const auto& s) -> const TypedArray& { return s.data; }, value);
}

}  // namespace kestrava
