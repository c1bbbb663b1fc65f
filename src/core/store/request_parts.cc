/*
 * Turns an add request into what the store needs to write it: the catalog row, the array layout,
 * the pack group and the content hash. build_request_parts runs the general checks first, then the
 * rules of the series type, and then fills the row, where forecasts have their array shape
 * checked. The first failure ends the call with an error, so a caller never gets a half-filled
 * row. The checks on instants, grids and shapes keep no state and can be called on their own.
 */
#include "store/request_parts.h"

#include <cstdint>
#include <optional>
#include <string>
#include <type_traits>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "log/log.h"
#include "storage/placement.h"
#include "text.h"
#include "types/time_series.h"

namespace kestrava {

namespace {
// One day is 24 * 3,600 * 1,000 = 86,400,000 milliseconds, so a fixed period above this limit
// lasts a day or more.
constexpr int64_t kLastMilliOfDay = 86'399'999;
}  // namespace

// A period of a day or more names a span of instants, not a step of a local
// clock; on a zone with daylight saving the two drift apart, so such grids
// are refused there.
Status check_period_on_reference(const std::string& series, const NamedPeriod& named,
                                 const TimeReference& reference) {
  // A named zone can lead to a refusal and a fixed offset to a warning; with another kind of
  // reference, the period is accepted as it is.
  const bool zone = std::holds_alternative<TimeReference::Zone>(reference.value());
  const bool offset = std::holds_alternative<TimeReference::FixedOffset>(reference.value());
  if (!zone && !offset) return {};
  bool refused = false;
  if (named.period.is_fixed()) {
    const Duration& span = named.period.span();
    // The seconds are widened before they are multiplied by 1,000, since the product of a very
    // long span may not fit in 64 bits.
    const __int128 ms = static_cast<__int128>(span.seconds()) * 1000 +
                        span.nanos() / Duration::kNanosPerMilli;
    // The sign is ignored, so minus one day is refused as well. With a zone, 23 hours give
    // 82,800,000 and pass, while 24 hours give 86,400,000 and do not.
    refused = zone && (ms > kLastMilliOfDay || -ms > kLastMilliOfDay);
  } else if (named.period.month_count() != 0) {
    // A period counted in months is refused on a zone but accepted at a fixed offset, with the
    // warning below. A count of zero months skips this branch.
    refused = zone;
    if (offset) {
      KESTRAVA_WARN(log::target::kStore,
                    "a calendar period on a series spelled at a fixed offset steps on the UTC "
                    "calendar, not the offset's: the reference is a spelling, not a grid. Expect "
                    "up to a day of drift at a month boundary. For a local-clock grid, use "
                    "NonSequentialTimeSeries with explicit timestamps.",
                    {"series", series}, {"field", named.field},
                    {"time_reference", reference.as_storage_string()});
    }
  }
  if (!refused) return {};
  return invalid(
      "series {}: a {} {} cannot be combined with the time reference {}. A period of a day or "
      "more is a span of instants, so on a zone that observes daylight saving it drifts away "
      "from the local clock it looks like -- a daily grid from local midnight lands an hour "
      "earlier after each transition, and a monthly one steps the UTC calendar. Either build it "
      "from the timeline you have (SingleTimeSeries::from_timestamps, which infers the period "
      "and proves the instants lie on it), or store an explicit instant per value with "
      "NonSequentialTimeSeries. Sub-daily periods are unaffected: an hourly grid in a DST zone "
      "is exactly the local clock.",
      text::quoted(series), named.period.to_iso8601(), named.field,
      reference.as_storage_string());
}

// Instants outside years 0000-9999 cannot be recorded in the catalog, nor
// read back as timestamps; `label` says which instant it is.
Status require_recordable_year(std::string_view label, Instant t) {
  // Years 0 and 9999 themselves are accepted.
  const int32_t year = t.year();
  if (year < 0 || year > 9999)
    return invalid("{} {} is outside years 0000-9999, which the catalog cannot record", label,
                   t);
  return {};
}

Status require_recordable_grid_end(std::string_view type_name, const Period& resolution,
                                   Instant initial, uint64_t length) {
  // A grid that runs past the years the catalog records could be stored but
  // never read back as timestamps.
  if (length == 0) return {};
  // The last value lies length - 1 steps after the first: 24 hourly values from 00:00 end at
  // 23:00. The return above for length 0 is needed because the unsigned subtraction would wrap
  // around.
  KESTRAVA_TRY(const Instant last,
               time_series::grid_instant(resolution, initial, length - 1, "grid"));
  return require_recordable_year(fmt::format("{} last timestamp", type_name), last);
}

Status require_recordable_forecast_end(std::string_view type_name, const Period& resolution,
                                       const Period& interval, Instant initial, uint64_t count,
                                       uint64_t h) {
  if (count == 0 || h == 0) return {};
  // The last instant is that of the last step in the last window. With 3 windows 24 hours apart
  // and 48 hourly steps each, starting on day 1 at 00:00, the last window starts on day 3 at 00:00
  // and ends 47 hours later, on day 4 at 23:00. A count or step number of zero returns above,
  // before either subtraction could wrap.
  KESTRAVA_TRY(const Instant start,
               time_series::grid_instant(interval, initial, count - 1, "forecast window"));
  KESTRAVA_TRY(const Instant last,
               time_series::grid_instant(resolution, start, h - 1, "forecast horizon"));
  return require_recordable_year(fmt::format("{} last timestamp", type_name), last);
}

Status require_whole_millisecond(std::string_view label, Instant t) {
  // Tested first, so a leap second that also has a fraction finer than a millisecond is reported
  // as a leap second.
  if (t.is_leap_second())
    return invalid(
        "{} {} is a leap second; the store records instants as unix milliseconds, which cannot "
        "express one \u2014 it would be stored as the following second, and two series a leap "
        "second apart would share one stored timestamp. Use the second before or after it.",
        label, t);
  if (t.has_sub_millisecond())
    return invalid(
        "{} {} is finer than a millisecond; the store records instants to the millisecond, as "
        "it does periods. Truncate to a whole millisecond, or scale the unit and record it in "
        "`units`.",
        label, t);
  return {};
}

namespace {

// Texts for the shared axis checks: the message for unequal counts, the one for wrong order, and
// the label that an instant's index is added to.
constexpr AxisWords kTimestampWords{"timestamp count, length, and data length must match",
                                    "timestamps must be strictly increasing",
                                    "NonSequentialTimeSeries timestamp"};
constexpr AxisWords kBreakpointWords{
    "PersistentTimeSeries breakpoint count, length, and data length must match",
    "PersistentTimeSeries breakpoints must be strictly increasing",
    "PersistentTimeSeries breakpoint"};

}  // namespace

// Types other than PersistentTimeSeries get the timestamp wording. The reference points at a
// constant of this file, so callers may keep it.
const AxisWords& axis_words(TimeSeriesType type) {
  return type == TimeSeriesType::PersistentTimeSeries ? kBreakpointWords : kTimestampWords;
}

Status check_axis_instants(std::span<const Instant> axis, const AxisWords& words) {
  // Equal neighbours are refused as well as falling ones. The order of the whole axis is checked
  // before any single instant, so an axis with both faults is reported as not increasing. An empty
  // axis passes both loops.
  for (size_t i = 1; i < axis.size(); ++i)
    if (!(axis[i - 1] < axis[i])) return invalid("{}", words.not_increasing);
  // The index goes into the label and counts from 0, so the third instant is reported as
  // "NonSequentialTimeSeries timestamp 2".
  for (size_t i = 0; i < axis.size(); ++i)
    KESTRAVA_TRY_VOID(require_whole_millisecond(fmt::format("{} {}", words.label, i), axis[i]));
  return {};
}

namespace {

// The series type a value stands for.
TimeSeriesType type_of(const RequestSeries& series) {
  // There is one overload for each series type and no catch-all, so a type added to RequestSeries
  // needs its own overload here.
  struct Visitor {
    TimeSeriesType operator()(const SingleTimeSeries&) const {
      return TimeSeriesType::SingleTimeSeries;
    }
    TimeSeriesType operator()(const NonSequentialTimeSeries&) const {
      return TimeSeriesType::NonSequentialTimeSeries;
    }
    TimeSeriesType operator()(const PersistentTimeSeries&) const {
      return TimeSeriesType::PersistentTimeSeries;
    }
    TimeSeriesType operator()(const Deterministic&) const { return TimeSeriesType::Deterministic; }
    TimeSeriesType operator()(const Probabilistic&) const { return TimeSeriesType::Probabilistic; }
    TimeSeriesType operator()(const Scenarios&) const { return TimeSeriesType::Scenarios; }
  };
  return series.visit(Visitor{});
}

// Lists the periods that check_period_on_reference has to see, with the field name for its
// messages. A type that is neither SingleTimeSeries nor a ForecastSeries falls into the last
// branch and gets no period check, which suits series with explicit timestamps.
std::vector<NamedPeriod> grid_periods(const RequestSeries& series) {
  return series.visit([](const auto& s) -> std::vector<NamedPeriod> {
    using V = std::decay_t<decltype(s)>;
    if constexpr (std::is_same_v<V, SingleTimeSeries>) {
      return {{"resolution", s.resolution}};
    } else if constexpr (std::is_base_of_v<ForecastSeries, V>) {
      return {{"resolution", s.resolution}, {"interval", s.interval}};
    } else {
      return {};
    }
  });
}

// Three numbers must agree: the timestamps given, the array's leading dimension and the declared
// length. Three timestamps with an array of four steps are refused before the instants are looked
// at.
Status check_explicit_axis(const ExplicitTimestampsSeries& s, const AxisWords& words) {
  const uint64_t t = s.timestamps.size();
  const uint64_t d = s.data.leading_length();
  if (t != d || s.length != t) return invalid("{}", words.count_mismatch);
  return check_axis_instants(s.timestamps, words);
}

Status check_single(const SingleTimeSeries& s) {
  KESTRAVA_TRY_VOID(require_ms("SingleTimeSeries", s.initial_timestamp));
  if (s.length != s.data.leading_length())
    return invalid("SingleTimeSeries declares length {} but its array holds {} time steps",
                   s.length, s.data.leading_length());
  // Has to come before the check of the grid's end, which steps along the axis by this resolution.
  if (!s.resolution.is_positive())
    return invalid(
        "SingleTimeSeries resolution {} is not a positive whole number of milliseconds; the "
        "store cannot represent it",
        s.resolution.to_iso8601());
  return require_recordable_grid_end("SingleTimeSeries", s.resolution, s.initial_timestamp,
                                     s.length);
}

// The type's own validate runs before the horizon is divided into steps, and the number of steps
// is needed to find the last instant. Keep this order, as each step relies on the one before.
template <class F>
Status check_forecast(std::string_view type_name, const F& f) {
  KESTRAVA_TRY_VOID(require_ms(type_name, f.initial_timestamp));
  KESTRAVA_TRY_VOID(f.validate());
  // The last step of the last window, which validate has shown to exist.
  KESTRAVA_TRY(const uint64_t h, time_series::compute_h(f.resolution, f.horizon));
  return require_recordable_forecast_end(type_name, f.resolution, f.interval,
                                         f.initial_timestamp, f.count, h);
}

// Rule 6: the checks of the series type itself.
Status check_type_rules(const RequestSeries& series) {
  // Both types with explicit timestamps go through the same check and differ in the wording of
  // their errors.
  struct Visitor {
    Status operator()(const SingleTimeSeries& s) const { return check_single(s); }
    Status operator()(const NonSequentialTimeSeries& s) const {
      return check_explicit_axis(s, axis_words(TimeSeriesType::NonSequentialTimeSeries));
    }
    Status operator()(const PersistentTimeSeries& s) const {
      return check_explicit_axis(s, axis_words(TimeSeriesType::PersistentTimeSeries));
    }
    Status operator()(const Deterministic& f) const { return check_forecast("Deterministic", f); }
    Status operator()(const Probabilistic& f) const { return check_forecast("Probabilistic", f); }
    Status operator()(const Scenarios& f) const { return check_forecast("Scenarios", f); }
  };
  return series.visit(Visitor{});
}

// The forecast fields of the row, and the check that the array's leading
// dims are what the row will claim.
Status fill_forecast(const ForecastSeries& f, std::vector<uint64_t> leading, size_t n,
                     std::string_view type_name, TimeSeriesMetadata& row) {
  KESTRAVA_TRY(const uint64_t h, time_series::compute_h(f.resolution, f.horizon));
  // The expected dimensions are the type's own leading ones, then the steps per window, then the
  // number of windows. Three percentiles with 4 steps and 2 windows give [3, 4, 2]; a
  // Deterministic passes no leading ones and gives [4, 2].
  leading.push_back(h);
  leading.push_back(f.count);
  const std::vector<size_t> prefix(leading.begin(), leading.end());
  if (auto ok = validate_forecast_shape(f.data.shape(), prefix, n, type_name); !ok) {
    // The shape check speaks of stored data and calls a mismatch an integrity error. Here the
    // array comes from the caller, so the same text is returned as an invalid parameter; errors of
    // another kind pass unchanged.
    if (!ok.error().is(TimeSeriesError::Kind::IntegrityError)) return ok;
    return invalid("{}", ok.error().text());
  }
  row.initial_timestamp = f.initial_timestamp;
  row.resolution = f.resolution;
  row.horizon = f.horizon;
  row.interval = f.interval;
  row.count = f.count;
  return {};
}

// Rule 7: the type's own row fields and its pack group.
Result<PackGroup> fill_type_fields(const RequestSeries& series, TimeSeriesMetadata& row) {
  // Holds a reference to the row, so each overload fills the caller's row directly and returns the
  // pack group.
  struct Visitor {
    TimeSeriesMetadata& row;
    Result<PackGroup> operator()(const SingleTimeSeries& s) const {
      row.initial_timestamp = s.initial_timestamp;
      row.resolution = s.resolution;
      // The group depends on the resolution alone, so series with different start times can share
      // it.
      return PackGroup::regular(s.resolution);
    }
    Result<PackGroup> explicit_axis(const ExplicitTimestampsSeries& s) const {
      // One hash serves both as the row's link to its time axis and as the key of the pack group,
      // so series with identical timestamps fall in the same group.
      const ContentHash axis = hash::timestamps_hash(std::span<const Instant>(s.timestamps));
      row.timestamps = s.timestamps;
      row.timestamps_hash = axis;
      return PackGroup::irregular(axis);
    }
    Result<PackGroup> operator()(const NonSequentialTimeSeries& s) const {
      return explicit_axis(s);
    }
    Result<PackGroup> operator()(const PersistentTimeSeries& s) const {
      return explicit_axis(s);
    }
    Result<PackGroup> operator()(const Deterministic& f) const {
      KESTRAVA_TRY_VOID(fill_forecast(f, {}, 2, "Deterministic", row));
      return PackGroup::regular(f.resolution);
    }
    Result<PackGroup> operator()(const Probabilistic& f) const {
      // The number of percentiles is the leading dimension of the array, which makes three
      // dimensions to check where Deterministic has two. The percentiles themselves are stored in
      // the row after the shape has passed.
      KESTRAVA_TRY_VOID(fill_forecast(f, {f.percentiles.size()}, 3, "Probabilistic", row));
      row.percentiles = f.percentiles;
      return PackGroup::regular(f.resolution);
    }
    Result<PackGroup> operator()(const Scenarios& f) const {
      KESTRAVA_TRY_VOID(fill_forecast(f, {f.scenario_count}, 3, "Scenarios", row));
      return PackGroup::regular(f.resolution);
    }
  };
  return series.visit(Visitor{row});
}

}  // namespace

// Checks that an initial timestamp can be stored and hands it back unchanged, so a caller can
// check and use it in one expression. Precision is tested before the year.
Result<Instant> require_ms(std::string_view type_name, Instant t) {
  const std::string label = fmt::format("{} initial_timestamp", type_name);
  KESTRAVA_TRY_VOID(require_whole_millisecond(label, t));
  KESTRAVA_TRY_VOID(require_recordable_year(label, t));
  return t;
}

Status validate_forecast_shape(std::span<const size_t> shape, std::span<const size_t> prefix,
                               size_t n, std::string_view label) {
  // Too short a prefix is a mistake in the calling code and not in the data, so it ends in fatal
  // instead of an error result.
  if (prefix.size() < n) fatal("a forecast shape check needs as many expected dims as it checks");
  // Must come before the loop, which reads the first n entries of the shape.
  if (shape.size() < n)
    return integrity("{}: stored shape {} has fewer dims than expected prefix {}", label,
                     text::list(shape), text::list(prefix));
  // Dimensions after the first n are not compared. With n = 2 and prefix [4, 2], the shape [4, 2,
  // 5] passes, while [2, 4] fails at dim 0 with expected 4, got 2.
  for (size_t i = 0; i < n; ++i)
    if (shape[i] != prefix[i])
      return integrity("{}: stored shape {} mismatch at dim {}: expected {}, got {}", label,
                       text::list(shape), i, prefix[i], shape[i]);
  return {};
}

// `hashes` may be null, in which case the array is hashed directly. The request is read and not
// changed; the row gets its own features and descriptors.
Result<RequestParts> build_request_parts(const AddRequest& request,
                                         hash::CallArrayHashes* hashes) {
  const RequestSeries& series = request.time_series;
  const Descriptors& descriptors = series.descriptors();
  const TypedArray& array = series.data();
  const TimeSeriesType type = type_of(series);
  const std::string_view type_name = time_series_type::name(type);
  // The leading axes of the array that are not per-step element dims.
  const size_t layout_axes = time_series_type::layout_axes(type);

  KESTRAVA_TRY_VOID(metadata::validate_features(request.features));
  KESTRAVA_TRY_VOID(descriptors.element_type.validate_array(array, layout_axes));
  // Without a time reference there is no local clock to drift from, so the period check is
  // skipped.
  if (descriptors.time_reference) {
    KESTRAVA_TRY_VOID(descriptors.time_reference->validate());
    for (const NamedPeriod& p : grid_periods(series))
      KESTRAVA_TRY_VOID(check_period_on_reference(series.name(), p, *descriptors.time_reference));
  }
  // The error is rebuilt as an invalid parameter with the type name in front, since the array came
  // with the request.
  if (auto ok = array.check_bytes(); !ok) return invalid("{}: {}", type_name, ok.error().text());
  const auto& shape = array.shape();
  // Starts after the layout axes, so a length of zero along those gets past this loop. With one
  // layout axis, [0, 3] passes here and [24, 0] is refused.
  for (size_t i = layout_axes; i < shape.size(); ++i)
    if (shape[i] == 0)
      return invalid(
          "{}: array shape {} has a zero-width element dimension; every dimension after the {} "
          "layout axes must be at least 1",
          type_name, text::list(shape), layout_axes);
  // Has to run before fill_type_fields, which computes the steps of a forecast again and relies on
  // its fields being valid.
  KESTRAVA_TRY_VOID(check_type_rules(series));

  // The array is hashed after the checks above, so a request refused there does not pay for it.
  // The group set here is overwritten below with the one that fits the type.
  RequestParts parts{.metadata = {},
                     .layout = placement::layout_for(type),
                     .group = PackGroup::regular(Period::months(0)),
                     .hash = hashes ? hashes->of(array) : hash::array_hash(array)};
  // A reference into `parts`, so filling the row fills the result.
  TimeSeriesMetadata& row = parts.metadata;
  row.owner_id = request.owner_id;
  row.owner_type = request.owner_type;
  row.owner_category = request.owner_category;
  row.time_series_type = type;
  row.name = series.name();
  row.features = request.features;
  row.set_descriptors(descriptors);
  row.set_array_shape(shape);
  row.data_hash = parts.hash;
  // Forecast shapes are checked in this step, so it can still fail; the error is returned and
  // `parts` is dropped.
  KESTRAVA_TRY(parts.group, fill_type_fields(series, row));
  return parts;
}

}  // namespace kestrava
