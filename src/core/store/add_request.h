// AddRequest: one series to attach to an owner, as the add path receives it.
// Everything descriptive comes from the series value itself; the request adds
// only the owner and the features that tell the series apart.
#pragma once

#include <concepts>
#include <cstdint>
#include <string>
#include <type_traits>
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

  // Borrows `value` (one of the six series values), which must outlive
  // every use of the request.
  template <class V>
    requires std::constructible_from<TimeSeriesData::Variant, const V&>
  static RequestSeries borrow(const V& value) {
    return RequestSeries(Borrowed(&value));
  }

  // Calls `f` with the series value, whichever of the six it is.
  template <class F>
  decltype(auto) visit(F&& f) const {
    if (const auto* own = std::get_if<TimeSeriesData>(&value_)) return std::visit(f, own->value);
    return std::visit([&](const auto* v) -> decltype(auto) { return f(*v); },
                      std::get<Borrowed>(value_));
  }

  const std::string& name() const {
    return visit([](const auto& s) -> const std::string& { return s.name; });
  }
  const TypedArray& data() const {
    return visit([](const auto& s) -> const TypedArray& { return s.data; });
  }
  const Descriptors& descriptors() const {
    return visit([](const auto& s) -> const Descriptors& { return s.descriptors(); });
  }
  // The owned value, to change it; a borrowed one is never changed (fatal).
  TimeSeriesData& mutable_value() {
    if (auto* own = std::get_if<TimeSeriesData>(&value_)) return *own;
    fatal("a borrowed series value cannot be changed");
  }

 private:
  using Borrowed = std::variant<const SingleTimeSeries*, const NonSequentialTimeSeries*,
                                const Deterministic*, const Probabilistic*, const Scenarios*,
                                const PersistentTimeSeries*>;
  explicit RequestSeries(Borrowed borrowed) : value_(borrowed) {}
  std::variant<TimeSeriesData, Borrowed> value_;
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
