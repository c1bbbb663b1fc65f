// AddRequest: one series to attach to an owner, as the add path receives it.
// Everything descriptive comes from the series value itself; the request adds
// only the owner and the features that tell the series apart.
#pragma once

#include <concepts>
#include <cstdint>
#include <string>
#include <utility>
#include <variant>

#include "error.h"
#include "types/metadata.h"
#include "types/time_series_data.h"

namespace kestrava {

// The series value of a request: owned by it, or borrowed from the caller
// (a Python series object) for the length of the add call, so that an add
// copies no array on its way in.
class RequestSeries {
 public:
  template <class V>
    requires std::constructible_from<TimeSeriesData, V&&>
  RequestSeries(V&& value)  // NOLINT(google-explicit-constructor): a request owns by default
      : value_(TimeSeriesData(std::forward<V>(value))) {}

  // Borrows `value`, which must outlive every use of the request.
  static RequestSeries borrow(const TimeSeriesData& value) { return RequestSeries(&value); }

  const TimeSeriesData& get() const {
    if (const auto* own = std::get_if<TimeSeriesData>(&value_)) return *own;
    return *std::get<const TimeSeriesData*>(value_);
  }
  const TimeSeriesData& operator*() const { return get(); }
  const TimeSeriesData* operator->() const { return &get(); }
  // The owned value, to change it; a borrowed one is never changed (fatal).
  TimeSeriesData& mutable_value() {
    if (auto* own = std::get_if<TimeSeriesData>(&value_)) return *own;
    fatal("a borrowed series value cannot be changed");
  }

 private:
  explicit RequestSeries(const TimeSeriesData* borrowed) : value_(borrowed) {}
  std::variant<TimeSeriesData, const TimeSeriesData*> value_;
};

struct AddRequest {
  int64_t owner_id = 0;
  std::string owner_type;
  OwnerCategory owner_category = OwnerCategory::Component;
  RequestSeries time_series;
  Features features;

  // The request with `f` in place of its features.
  AddRequest with_features(Features f) && {
    features = std::move(f);
    return std::move(*this);
  }
};

}  // namespace kestrava
