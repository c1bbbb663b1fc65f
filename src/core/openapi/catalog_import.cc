// Importing association rows: catalog rows for arrays and time axes that
// arrived with the array file. Nothing is written until every row has been
// checked against its own fields and against what the store holds.
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include <fmt/format.h>

#include "log/log.h"
#include "metadata/family_probe.h"
#include "openapi/catalog_import.h"
#include "store/forecast_family.h"
#include "store/read_window.h"
#include "store/request_parts.h"
#include "text.h"
#include "types/hash.h"
#include "types/time_series.h"

namespace kestrava::openapi {

namespace {

using Kind = TimeSeriesError::Kind;

std::string_view type_word(const TimeSeriesMetadata& row) {
  return time_series_type::name(row.time_series_type);
}

// A row's name as the messages quote it: rows come from documents, so a
// long name is cut to a readable length.
std::string label(const TimeSeriesMetadata& row) { return text::cut(row.name, 80); }

// "cannot import {type} '{name}' (owner {id}): {text}".
TimeSeriesError refusal(const TimeSeriesMetadata& row, std::string_view text) {
  return TimeSeriesError::invalid_parameter(fmt::format(
      "cannot import {} '{}' (owner {}): {}", type_word(row), label(row), row.owner_id, text));
}

// A check's InvalidParameter said of the row; other errors pass unchanged.
Status said_of(const TimeSeriesMetadata& row, Status checked) {
  if (checked || !checked.error().is(Kind::InvalidParameter)) return checked;
  return fail(refusal(row, checked.error().text()));
}

template <class T>
Result<T> need(const std::optional<T>& value, const TimeSeriesMetadata& row,
               std::string_view field) {
  if (!value) return fail(refusal(row, fmt::format("the row has no {}", field)));
  return *value;
}

// The add path's checks of the row's own fields: features, time reference,
// instants, periods and percentiles, for the fields its type needs.
Status check_fields(const TimeSeriesMetadata& row) {
  KESTRAVA_TRY_VOID(metadata::validate_features(row.features));
  if (row.time_reference) KESTRAVA_TRY_VOID(row.time_reference->validate());
  const TimeSeriesType type = row.time_series_type;
  std::vector<NamedPeriod> grid;
  if (type == TimeSeriesType::SingleTimeSeries) {
    KESTRAVA_TRY(const Instant initial, need(row.initial_timestamp, row, "initial_timestamp"));
    KESTRAVA_TRY(const Period resolution, need(row.resolution, row, "resolution"));
    KESTRAVA_TRY_VOID(require_ms(type_word(row), initial));
    if (!resolution.is_positive())
      return invalid(
          "SingleTimeSeries resolution {} is not a positive whole number of milliseconds; the "
          "store cannot represent it",
          resolution.to_iso8601());
    grid = {{"resolution", resolution}};
  } else if (time_series_type::is_forecast(type)) {
    KESTRAVA_TRY(const Instant initial, need(row.initial_timestamp, row, "initial_timestamp"));
    KESTRAVA_TRY(const Period resolution, need(row.resolution, row, "resolution"));
    KESTRAVA_TRY(const Period horizon, need(row.horizon, row, "horizon"));
    KESTRAVA_TRY(const Period interval, need(row.interval, row, "interval"));
    KESTRAVA_TRY(const uint64_t count, need(row.count, row, "count"));
    KESTRAVA_TRY_VOID(require_ms(type_word(row), initial));
    KESTRAVA_TRY_VOID(time_series::validate_forecast_periods(resolution, horizon, interval, count));
    KESTRAVA_TRY_VOID(time_series::compute_h(resolution, horizon));
    if (type == TimeSeriesType::Probabilistic) {
      KESTRAVA_TRY(const auto percentiles, need(row.percentiles, row, "percentiles"));
      KESTRAVA_TRY_VOID(time_series::validate_percentiles(percentiles));
    }
    grid = {{"resolution", resolution}, {"interval", interval}};
  } else if (row.timestamps) {
    KESTRAVA_TRY_VOID(check_axis_instants(*row.timestamps, axis_words(type)));
  }
  if (row.time_reference)
    for (const NamedPeriod& p : grid)
      KESTRAVA_TRY_VOID(check_period_on_reference(row.name, p, *row.time_reference));
  return {};
}

// The add path's checks of a stored shape: the type's leading axes (for a
// forecast, [H, count] behind its percentiles or scenarios) and element
// dims its element type can hold, none of them zero wide.
Status check_shape(const TimeSeriesMetadata& row, std::span<const size_t> shape) {
  const size_t axes = time_series_type::layout_axes(row.time_series_type);
  if (shape.size() < axes)
    return invalid("shape {} has fewer than the {} leading dims its time-series type requires",
                   text::list(shape), axes);
  if (axes > 1) {
    const uint64_t h = *time_series::compute_h(*row.resolution, *row.horizon);
    std::vector<size_t> prefix;
    if (row.time_series_type == TimeSeriesType::Probabilistic)
      prefix.push_back(row.percentiles->size());
    else if (row.time_series_type == TimeSeriesType::Scenarios)
      prefix.push_back(shape[0]);
    prefix.push_back(h);
    prefix.push_back(*row.count);
    if (auto ok = validate_forecast_shape(shape, prefix, axes, type_word(row)); !ok)
      return invalid("{}", ok.error().text());
  }
  const std::span<const size_t> dims = shape.subspan(axes);
  for (size_t d : dims)
    if (d == 0)
      return invalid(
          "array shape {} has a zero-width element dimension; every dimension after the {} "
          "layout axes must be at least 1",
          text::list(shape), axes);
  return row.element_type.validate_element_dims(dims);
}

// The add path's check that the last instant the row spans can be recorded,
// once its length is known.
Status check_recordable_end(const TimeSeriesMetadata& row) {
  if (row.time_series_type == TimeSeriesType::SingleTimeSeries)
    return require_recordable_grid_end(type_word(row), *row.resolution, *row.initial_timestamp,
                                       row.length.value_or(0));
  if (!time_series_type::is_forecast(row.time_series_type)) return {};
  const uint64_t h = *time_series::compute_h(*row.resolution, *row.horizon);
  return require_recordable_forecast_end(type_word(row), *row.resolution, *row.interval,
                                         *row.initial_timestamp, *row.count, h);
}

// Whether the held array of `hash` can be read as `dtype`. A read of no rows
// (the whole array when it has no axis) tests the dtype without moving data.
Result<bool> held_with_dtype(const Store& store, const ContentHash& hash, Dtype dtype,
                             std::span<const size_t> shape) {
  const ReadThrough arrays = store.arrays();
  const Result<TypedArray> read =
      shape.empty() ? arrays.get_array(hash, dtype) : arrays.get_slice(hash, dtype, 0, 0);
  if (read) return true;
  if (read.error().is(Kind::IntegrityError)) return false;
  return fail(read.error());
}

// The element type of the row must name the dtype its array is held with.
Status check_dtype(const Store& store, const TimeSeriesMetadata& row,
                   std::span<const size_t> shape) {
  const Dtype wanted = row.element_type.dtype();
  KESTRAVA_TRY(const bool same, held_with_dtype(store, row.data_hash, wanted, shape));
  if (same) return {};
  // Name the dtype the array is held with; only a refusal pays for the probe.
  for (const Dtype other : dtype::kAll) {
    if (other == wanted) continue;
    KESTRAVA_TRY(const bool found, held_with_dtype(store, row.data_hash, other, shape));
    if (found)
      return fail(refusal(row, fmt::format("element_type {} stores {} values, but this store "
                                           "holds array {} as {}",
                                           row.element_type, dtype::name(wanted),
                                           hash::hash_hex(row.data_hash), dtype::name(other))));
  }
  return fail(refusal(row, fmt::format("element_type {} stores {} values, but this store holds "
                                       "array {} with another dtype",
                                       row.element_type, dtype::name(wanted),
                                       hash::hash_hex(row.data_hash))));
}

// A view's windows must lie within its source's steps, which its array holds.
Status check_view_span(const TimeSeriesMetadata& row, std::span<const size_t> shape) {
  const uint64_t h = *time_series::compute_h(*row.resolution, *row.horizon);
  auto span = read_window::view_span(*row.resolution, h, *row.interval, *row.count);
  if (!span) return fail(refusal(row, span.error().text()));
  const uint64_t steps = shape[0];
  if (span->needed > steps)
    return fail(refusal(row, fmt::format("its {} windows of {} steps, issued every {} steps, run "
                                         "to step {} of its source, which holds {} steps",
                                         *row.count, h, span->interval_steps, span->needed,
                                         steps)));
  return {};
}

// What the rows of one call share while they are checked.
struct HeldAxes {
  std::optional<std::unordered_set<ContentHash>> hashes;
};

// Step by step, the checks one row must pass before anything is written; a
// row without a length takes its array's. Reads only.
Status check_row(const Store& store, TimeSeriesMetadata& row, HeldAxes& axes) {
  KESTRAVA_TRY_VOID(said_of(row, check_fields(row)));
  const TimeSeriesType type = row.time_series_type;
  if (type == TimeSeriesType::NonSequentialTimeSeries ||
      type == TimeSeriesType::PersistentTimeSeries) {
    if (!row.timestamps)
      return fail(refusal(
          row,
          "the row names no time axis, and one cannot be inferred from the values \u2014 two "
          "irregular series with identical values on different axes share one "
          "content-addressed array. A document supplies the axis as `timestamps_uri`"));
    if (row.length && *row.length != row.timestamps->size())
      return fail(refusal(row, fmt::format("it declares length {} but names a time axis of {} "
                                           "timestamps",
                                           *row.length, row.timestamps->size())));
    const ContentHash axis = hash::timestamps_hash(*row.timestamps);
    if (!axes.hashes) {
      const auto held = store.backend().timestamp_hashes();
      axes.hashes.emplace(held.begin(), held.end());
    }
    if (!axes.hashes->contains(axis))
      return fail(refusal(row, fmt::format("it names time axis {}, which this store does not "
                                           "hold \u2014 the axis arrives with the artifact, like "
                                           "the arrays",
                                           hash::hash_hex(axis))));
  }
  KESTRAVA_TRY(const bool held, store.arrays().contains(row.data_hash));
  if (!held)
    return invalid(
        "cannot import '{}' (owner {}): it names array {}, which this store does not hold. An "
        "import writes rows only \u2014 the arrays arrive with the artifact \u2014 so the row "
        "would be a dangling reference",
        label(row), row.owner_id, hash::hash_hex(row.data_hash));
  KESTRAVA_TRY(const std::vector<size_t> shape, store.arrays().array_shape(row.data_hash));
  if (auto declared = row.array_shape()) {
    if (*declared != shape)
      return invalid(
          "cannot import '{}' (owner {}): it declares shape {} for array {}, which this store "
          "holds with shape {}",
          label(row), row.owner_id, text::list(*declared), hash::hash_hex(row.data_hash),
          text::list(shape));
  } else {
    const std::span<const size_t> held_dims =
        shape.empty() ? std::span<const size_t>() : std::span(shape).subspan(1);
    if (!std::ranges::equal(row.element_shape, held_dims))
      return invalid(
          "cannot import '{}' (owner {}): it declares element shape {} for array {}, which this "
          "store holds with shape {}",
          label(row), row.owner_id, text::list(row.element_shape), hash::hash_hex(row.data_hash),
          text::list(shape));
    row.set_array_shape(shape);
    if (row.timestamps && *row.length != row.timestamps->size())
      return fail(refusal(row, fmt::format("its array holds {} steps but it names a time axis of "
                                           "{} timestamps",
                                           *row.length, row.timestamps->size())));
  }
  KESTRAVA_TRY_VOID(said_of(row, check_shape(row, shape)));
  KESTRAVA_TRY_VOID(said_of(row, check_recordable_end(row)));
  KESTRAVA_TRY_VOID(check_dtype(store, row, shape));
  if (type == TimeSeriesType::DeterministicSingleTimeSeries)
    KESTRAVA_TRY_VOID(check_view_span(row, shape));
  return {};
}

// Explicit ids: on every row or on none, and each one the catalog could
// have issued.
Status check_ids(const std::vector<TimeSeriesMetadata>& rows) {
  size_t with_id = 0;
  for (const auto& row : rows) with_id += row.id ? 1 : 0;
  if (with_id != 0 && with_id != rows.size())
    return invalid(
        "{} of {} rows carry an association_id and the rest do not; a document either supplies "
        "one for every row or for none",
        with_id, rows.size());
  return {};
}

Status check_id_value(TimeSeriesId id) {
  if (id.value < 1)
    return invalid("association id {} is not a valid explicit id; ids are positive integers",
                   id.value);
  if (id.value == std::numeric_limits<int64_t>::max())
    return invalid(
        "association id {} is not a valid explicit id: it is the largest id the catalog can "
        "hold, and no id could be issued after it",
        id.value);
  return {};
}

// A view needs a SingleTimeSeries source of its family that holds its array.
Status check_view_source(MetadataStore& catalog, const TimeSeriesMetadata& row) {
  const metadata::FamilyKey source{.owner_id = row.owner_id,
                                   .owner_category = row.owner_category,
                                   .name = row.name,
                                   .resolution = row.resolution,
                                   .features_hash = hash::features_hash(row.features),
                                   .time_series_type = TimeSeriesType::SingleTimeSeries};
  KESTRAVA_TRY(const bool shared,
               metadata::forecast_family_conflict_on_array(catalog, source, row.data_hash));
  if (shared) return {};
  KESTRAVA_TRY(const bool exists, metadata::forecast_family_conflict(catalog, source));
  if (exists)
    return invalid(
        "cannot import DeterministicSingleTimeSeries '{}' (owner {}): its SingleTimeSeries "
        "source holds another array than array {}, which the view names; a view shares its "
        "source's array",
        label(row), row.owner_id, hash::hash_hex(row.data_hash));
  return invalid(
      "cannot import DeterministicSingleTimeSeries '{}' (owner {}): it is a view of a "
      "SingleTimeSeries that is neither in this document nor already stored",
      label(row), row.owner_id);
}

}  // namespace

Result<uint64_t> import_association_rows(Store& store, std::vector<TimeSeriesMetadata> rows) {
  KESTRAVA_SPAN(span, log::Level::Info, log::target::kStore, "import_association_rows",
                {"count", rows.size()});
  if (store.read_only()) return fail(TimeSeriesError::read_only_store());
  KESTRAVA_TRY_VOID(store.check_attached());
  HeldAxes axes;
  for (TimeSeriesMetadata& row : rows) KESTRAVA_TRY_VOID(check_row(store, row, axes));
  KESTRAVA_TRY_VOID(check_ids(rows));

  // Sources before their views, each group in list order.
  std::vector<const TimeSeriesMetadata*> order;
  order.reserve(rows.size());
  for (const auto& row : rows)
    if (row.time_series_type != TimeSeriesType::DeterministicSingleTimeSeries)
      order.push_back(&row);
  for (const auto& row : rows)
    if (row.time_series_type == TimeSeriesType::DeterministicSingleTimeSeries)
      order.push_back(&row);

  KESTRAVA_TRY(auto savepoint, store.begin_catalog_write());
  if (!rows.empty() && rows.front().id) {
    for (const TimeSeriesMetadata* row : order) KESTRAVA_TRY_VOID(check_id_value(*row->id));
    KESTRAVA_TRY(const int64_t mark, store.catalog().id_high_water_mark());
    for (const TimeSeriesMetadata* row : order)
      if (row->id->value <= mark)
        return fail(TimeSeriesError::duplicate_association_id(row->id->value));
  }
  SharedSetCache cache;
  for (const TimeSeriesMetadata* row : order) {
    if (row->time_series_type == TimeSeriesType::DeterministicSingleTimeSeries)
      KESTRAVA_TRY_VOID(check_view_source(store.catalog(), *row));
    KESTRAVA_TRY_VOID(check_forecast_family_free(store.catalog(), *row, "add"));
    KESTRAVA_TRY_VOID(store.catalog().insert_row(*row, cache.feature_hashes));
  }
  KESTRAVA_TRY_VOID(savepoint.commit());
  KESTRAVA_DEBUG(log::target::kStore, "rows imported", {"count", rows.size()});
  return rows.size();
}

}  // namespace kestrava::openapi
