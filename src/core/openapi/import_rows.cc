/*
 * Turns JSON text into catalog rows in two ways: time-series rows through import_ts_rows, and
 * supplemental-attribute links through import_supplemental_attribute_rows. Both run a callback per
 * row that validates the row against a schema, decodes its members by position, and collects the
 * result in a local vector. Time-series rows take a longer path, since the declared wire type
 * picks the validator and then decides which members RowMembers lets decode_ts_row see. Time axes
 * are fetched from the store after the last row has decoded. The store is handed the collected
 * rows in a single call at the end, so a refusal while decoding leaves it as it was.
 */
#include "openapi/import_rows.h"

#include <array>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "catalog_tables/association_tables.h"
#include "openapi/catalog_import.h"
#include "openapi/json_input.h"
#include "openapi/row_decoder.h"
#include "openapi/schema/schema.h"
#include "openapi/ts_wire.h"
#include "types/hash.h"

namespace kestrava::openapi {

namespace {

using nlohmann::json;

// The members of a time-series row, in the decoder's order.
enum Ts : std::size_t {
  // Numbering starts at zero and follows kTsMembers, because an enumerator is used directly as an
  // index into that table and into Declared. Insert or move a member in both places at once, and
  // keep kTsMemberCount last so that it stays the table's size.
  kOwnerId,
  kOwnerType,
  kOwnerCategory,
  kTimeSeriesType,
  kName,
  kFeatures,
  kUri,
  kTimestampsUri,
  kDataHash,
  kElementType,
  kElementShape,
  kArrayShape,
  kTimeReference,
  kAssociationId,
  kUnits,
  kQuantityKind,
  kUnitSystem,
  kComponentField,
  kApplicationData,
  kInitialTimestamp,
  kResolution,
  kLength,
  kHorizon,
  kInterval,
  kCount,
  kPercentiles,
  kScenarioCount,
  kTsMemberCount,
};

using MK = MemberKind;
// The members marked true are the ones decode_ts_row dereferences without a test, while it tests
// the others or copies them as optionals. Changing a true to false therefore needs a matching
// check there. The table's order also shows in the message for an unknown field.
constexpr std::array<Member, kTsMemberCount> kTsMembers{{
    {"owner_id", MK::I64, true},
    {"owner_type", MK::String, true},
    {"owner_category", MK::String, true},
    {"time_series_type", MK::String, true},
    {"name", MK::String, true},
    {"features", MK::Object, true},
    {"uri", MK::String, true},
    {"timestamps_uri", MK::String, false},
    {"data_hash", MK::String, false},
    {"element_type", MK::String, true},
    {"element_shape", MK::U64List, true},
    {"array_shape", MK::U64List, false},
    {"time_reference", MK::String, false},
    {"association_id", MK::I64, false},
    {"units", MK::String, false},
    {"quantity_kind", MK::String, false},
    {"unit_system", MK::String, false},
    {"component_field", MK::String, false},
    {"application_data", MK::String, false},
    {"initial_timestamp", MK::String, false},
    {"resolution", MK::String, false},
    {"length", MK::U64, false},
    {"horizon", MK::String, false},
    {"interval", MK::String, false},
    {"count", MK::U64, false},
    {"percentiles", MK::F64List, false},
    {"scenario_count", MK::U64, false},
}};

// These index kSaMembers by position, just as Ts indexes kTsMembers. All four members are marked
// true, and the import below dereferences them on that basis.
enum Sa : std::size_t { kComponentId, kComponentType, kAttributeId, kAttributeType };
constexpr std::array<Member, 4> kSaMembers{{
    {"component_id", MK::I64, true},
    {"component_type", MK::String, true},
    {"attribute_id", MK::I64, true},
    {"attribute_type", MK::String, true},
}};

// Which members each wire type's document declares, looked up once.
using Declared = std::array<bool, kTsMemberCount>;
// The table is built by the first call and shared by later ones. The reference returned points
// into static storage, which is why RowMembers can keep it without owning it.
const Declared& declared_members(TimeSeriesType type) {
  static const auto table = [] {
    // Rows of the table are addressed by code(t), not by position in kAll, so the codes have to
    // stay below the size of kAll.
    std::array<Declared, std::size(time_series_type::kAll)> out{};
    for (const TimeSeriesType t : time_series_type::kAll)
      for (std::size_t i = 0; i < kTsMemberCount; ++i)
        out[time_series_type::code(t)][i] = declares(t, kTsMembers[i].name);
    return out;
  }();
  return table[time_series_type::code(type)];
}

// The row's members as its type reads them: a member its type does not
// declare reads as absent.
class RowMembers {
 public:
  // Decoding has already happened by now, so a member the type does not declare must still have
  // had the right JSON kind. What this class hides is the value: a SingleTimeSeries row with
  // "horizon": "not a period" gets past decoding and then reads as having no horizon.
  RowMembers(DecodedMembers members, TimeSeriesType type)
      : members_(std::move(members)), declared_(declared_members(type)) {}

  bool has(Ts i) const { return declared_[i] && members_.has(i); }
  std::optional<std::string> string(Ts i) const {
    return declared_[i] ? members_.string(i) : std::nullopt;
  }
  std::optional<uint64_t> u64(Ts i) const { return declared_[i] ? members_.u64(i) : std::nullopt; }
  std::optional<int64_t> i64(Ts i) const { return declared_[i] ? members_.i64(i) : std::nullopt; }
  std::optional<std::vector<uint64_t>> u64_list(Ts i) const {
    return declared_[i] ? members_.u64_list(i) : std::nullopt;
  }
  std::optional<std::vector<double>> f64_list(Ts i) const {
    return declared_[i] ? members_.f64_list(i) : std::nullopt;
  }
  // Unlike the accessors above, this one skips the declared test and dereferences at once. It
  // suits only a member that is sure to be present, as the required "features" is.
  const json& object(Ts i) const { return *members_.object(i); }

 private:
  DecodedMembers members_;
  const Declared& declared_;
};

std::string wire_type_list() {
  std::string out;
  for (const auto& wire : schema::kWireTypes) {
    if (!out.empty()) out += ", ";
    out += wire.name;
  }
  return out;
}

// Step 1 of a row: its declared wire type and that type's validator.
Result<const schema::Validator*> wire_validator(const json& row, std::size_t index) {
  const auto& validators = schema::time_series_validators();
  // This word stays in the message when the row is not an object, has no time_series_type, or
  // gives one that is not a string. A string that names no wire type is quoted instead.
  std::string declared = "nothing";
  if (row.is_object()) {
    const auto it = row.find("time_series_type");
    if (it != row.end() && it->is_string()) {
      const auto found = validators.find(it->get<std::string>());
      // Success hands back a pointer to the map's own entry, not a copy of the validator. It also
      // tells the caller that the row is an object whose time_series_type is a string.
      if (found != validators.end()) return &found->second;
      declared = quote_text(it->get<std::string>());
    }
  }
  return invalid(
      "time_series_associations row {} declares time_series_type {}, which is not one of the six "
      "the wire contract defines ({})",
      index, declared, wire_type_list());
}

// A stored shape rebuilt from a forecast row's axes when the row gives no
// "array_shape": [H, count], behind the percentiles or scenarios of a
// Probabilistic or Scenarios, then the wire element shape.
Result<std::vector<size_t>> forecast_shape(const RowMembers& m, TimeSeriesType type,
                                           const TimeSeriesMetadata& row,
                                           const std::vector<size_t>& element_shape) {
  // The three axes are tested together before any is dereferenced. With a resolution of 1 hour, a
  // horizon of 4 hours, a count of 2 and element shape [3], a Deterministic row gets [4, 2, 3].
  // With scalar elements, three percentiles give a Probabilistic row [3, 4, 2], and five scenarios
  // give a Scenarios row [5, 4, 2].
  if (!row.resolution || !row.horizon || !row.count)
    return invalid("the row gives neither array_shape nor the resolution, horizon and count "
                   "its stored shape follows from");
  KESTRAVA_TRY(const uint64_t h, time_series::compute_h(*row.resolution, *row.horizon));
  std::vector<size_t> shape;
  if (type == TimeSeriesType::Probabilistic) {
    if (!row.percentiles) return invalid("the row gives neither array_shape nor percentiles");
    shape.push_back(row.percentiles->size());
  } else if (type == TimeSeriesType::Scenarios) {
    // The scenario count comes from the wire members because decode_ts_row does not copy it into
    // the metadata, unlike the percentiles.
    const auto scenarios = m.u64(kScenarioCount);
    if (!scenarios) return invalid("the row gives neither array_shape nor scenario_count");
    shape.push_back(*scenarios);
  }
  shape.push_back(h);
  shape.push_back(*row.count);
  shape.insert(shape.end(), element_shape.begin(), element_shape.end());
  return shape;
}

// The axis hash travels beside the metadata because decoding does not touch the store. It is set
// for a NonSequentialTimeSeries alone, and import_ts_rows later swaps it for the loaded
// timestamps.
struct DecodedTsRow {
  TimeSeriesMetadata metadata;
  std::optional<ContentHash> axis;
};

// Step 4 of a row: its members as a catalog row, checked in a fixed order.
Result<DecodedTsRow> decode_ts_row(const RowMembers& m) {
  const std::string name = *m.string(kName);
  // Messages use the shortened name, while the metadata keeps the full one.
  const std::string label = cut_text(name);
  DecodedTsRow out;
  TimeSeriesMetadata& row = out.metadata;
  row.name = name;
  row.owner_id = *m.i64(kOwnerId);
  row.owner_type = *m.string(kOwnerType);
  if (const auto id = m.i64(kAssociationId)) row.id = TimeSeriesId{*id};

  // A data_hash wins over uri. When it is present the uri is not examined, so that may be free
  // text; when it is absent the uri itself has to be the hash.
  if (const auto text = m.string(kDataHash)) {
    auto hash = hash::parse_hex_hash(*text);
    if (!hash)
      return invalid("row '{}': data_hash {} is not a 64-character hex hash", label,
                     quote_text(*text));
    row.data_hash = *hash;
  } else {
    const std::string uri = *m.string(kUri);
    auto hash = hash::parse_hex_hash(uri);
    if (!hash)
      return invalid(
          "row '{}': neither data_hash nor uri names a stored array; uri {} is not a hash, and "
          "this import resolves arrays by content hash",
          label, quote_text(uri));
    row.data_hash = *hash;
  }

  const std::string type_text = *m.string(kTimeSeriesType);
  const auto type = time_series_type::parse(type_text);
  if (!type) return invalid("unknown time_series_type {}", quote_text(type_text));
  row.time_series_type = *type;

  const std::string category = *m.string(kOwnerCategory);
  if (category == "Component")
    row.owner_category = OwnerCategory::Component;
  else if (category == "SupplementalAttribute")
    row.owner_category = OwnerCategory::SupplementalAttribute;
  else
    return invalid("unknown owner_category {}", quote_text(category));

  const std::string element = *m.string(kElementType);
  const auto element_type = ElementType::parse(element);
  if (!element_type) return invalid("unknown element_type {}", quote_text(element));
  row.element_type = *element_type;

  if (const auto text = m.string(kInitialTimestamp)) {
    auto t = timestamps::parse_rfc3339(*text);
    if (!t)
      return invalid("initial_timestamp {}: {}", quote_text(*text),
                     cut_text(t.error().text(), kQuotedMessageLimit));
    row.initial_timestamp = *t;
  }
  if (const auto text = m.string(kUnitSystem)) {
    if (*text == "COMPONENT_BASE")
      row.unit_system = UnitSystem::ComponentBase;
    else if (*text == "NATURAL_UNITS")
      row.unit_system = UnitSystem::NaturalUnits;
    else
      return invalid("unknown unit_system {}; expected NATURAL_UNITS or COMPONENT_BASE",
                     quote_text(*text));
  }
  // Pairing each member with the address of its metadata field lets one loop parse all three
  // periods. The first malformed one in this order is reported, under its wire name from
  // kTsMembers.
  const std::array<std::pair<Ts, std::optional<Period>*>, 3> periods{
      {{kResolution, &row.resolution}, {kHorizon, &row.horizon}, {kInterval, &row.interval}}};
  for (const auto& [member, field] : periods) {
    if (const auto text = m.string(member)) {
      KESTRAVA_TRY(*field, parse_period(*text, kTsMembers[member].name));
    }
  }
  if (const auto text = m.string(kTimeReference)) {
    auto reference = TimeReference::parse(*text);
    if (!reference)
      return invalid("row '{}': time_reference: {}", label,
                     cut_text(reference.error().to_string(), kQuotedMessageLimit));
    row.time_reference = *reference;
  }

  // The member table marks timestamps_uri as optional because the other types do without it, so
  // its presence is enforced here. Only the hash's form is checked at this point, not whether the
  // store holds the axis.
  if (*type == TimeSeriesType::NonSequentialTimeSeries) {
    const auto text = m.string(kTimestampsUri);
    if (!text)
      return invalid(
          "row '{}': a NonSequentialTimeSeries carries its time axis as timestamps_uri, and this "
          "row has none \u2014 without it the document does not say which of the store's axes "
          "the row sits on",
          label);
    auto axis = hash::parse_hex_hash(*text);
    if (!axis)
      return invalid(
          "row '{}': timestamps_uri {} is not a 64-character hex hash, and this import resolves "
          "time axes by content hash",
          label, quote_text(*text));
    out.axis = *axis;
  }

  row.units = m.string(kUnits);
  row.quantity_kind = m.string(kQuantityKind);
  row.component_field = m.string(kComponentField);
  row.application_data = m.string(kApplicationData);
  // The count and percentiles have to be in place before the shape is worked out, since
  // forecast_shape takes them from the metadata.
  row.count = m.u64(kCount);
  row.percentiles = m.f64_list(kPercentiles);

  const auto element_shape = *m.u64_list(kElementShape);
  // A given array_shape takes precedence: the length member is then not read, and element_shape is
  // not copied to the metadata. A single series with array_shape [24] and length 5 therefore
  // imports with length 24.
  if (const auto shape = m.u64_list(kArrayShape)) {
    if (shape->empty()) return invalid("row '{}': array_shape must have at least the time axis", label);
    row.set_array_shape(std::vector<size_t>(shape->begin(), shape->end()));
  } else if (*type == TimeSeriesType::Deterministic || *type == TimeSeriesType::Probabilistic ||
             *type == TimeSeriesType::Scenarios) {
    auto shape = forecast_shape(m, *type, row, {element_shape.begin(), element_shape.end()});
    if (!shape)
      return invalid("row '{}': cannot rebuild the stored shape from the row's axes: {}", label,
                     shape.error().text());
    row.set_array_shape(*shape);
  } else {
    // A view's length is its source's, which the store reads off the array.
    row.length = m.u64(kLength);
    row.element_shape.assign(element_shape.begin(), element_shape.end());
  }

  KESTRAVA_TRY(row.features, features_from_plain(m.object(kFeatures)));
  return out;
}

}  // namespace

Result<uint64_t> import_ts_rows(Store& store, std::string_view text) {
  // Each row's members become a catalog row as soon as the row is read; the
  // axis each NonSequentialTimeSeries row names is looked up once every row
  // has passed.
  std::vector<TimeSeriesMetadata> rows;
  // An index is stored, not a pointer or reference, because rows may reallocate as it grows.
  std::vector<std::pair<std::size_t, ContentHash>> axes;
  KESTRAVA_TRY_VOID(for_each_row(text, [&](std::size_t i, json&& value,
                                           const std::string* repeated) -> Status {
    // The lookup must come first, since it both selects the schema and establishes that the type
    // member exists as a string, which the value.at call below depends on.
    KESTRAVA_TRY(const schema::Validator* validator, wire_validator(value, i));
    KESTRAVA_TRY_VOID(schema::validate(*validator, value, "time_series_associations", i));
    // A name given twice has to arrive through repeated, because a parsed JSON object holds one
    // value per key and no longer shows the repetition.
    auto members = decode_members(value, kTsMembers, repeated);
    if (!members) return invalid("row {}: {}", i, members.error().text());
    // The validator has fixed the type to one of the six wire names.
    const auto type = *time_series_type::parse(value.at("time_series_type").get<std::string>());
    KESTRAVA_TRY(DecodedTsRow row, decode_ts_row(RowMembers(std::move(*members), type)));
    // Taken before the push_back, rows.size() is the index this row is about to receive: 2 for the
    // third row.
    if (row.axis) axes.emplace_back(rows.size(), *row.axis);
    rows.push_back(std::move(row.metadata));
    return {};
  }));

  // Because this loop waits for the whole document, an unknown axis in row 2 is reported only if
  // no later row fails to decode.
  for (const auto& [at, hash] : axes) {
    TimeSeriesMetadata& row = rows[at];
    auto axis = store.backend().get_timestamps(hash);
    if (!axis)
      return invalid(
          "row '{}': timestamps_uri names time axis {}, which this store does not hold \u2014 "
          "the axis arrives with the artifact, like the arrays",
          cut_text(row.name), hash::hash_hex(hash));
    row.timestamps = std::move(*axis);
    row.timestamps_hash = hash;
  }
  // This runs for an empty document too, so "[]" still meets the checks made there, such as the
  // refusal of a read-only store.
  return import_association_rows(store, std::move(rows));
}

Result<uint64_t> import_supplemental_attribute_rows(Store& store, std::string_view text) {
  // Links have a single form, so one validator serves the whole document and no type lookup is
  // needed.
  const schema::Validator& validator = schema::supplemental_attribute_validator();
  std::vector<metadata::SupplementalAttributeAssociation> links;
  KESTRAVA_TRY_VOID(for_each_row(text, [&](std::size_t i, json&& value,
                                           const std::string* repeated) -> Status {
    KESTRAVA_TRY_VOID(schema::validate(validator, value, "supplemental_attribute_associations", i));
    auto m = decode_members(value, kSaMembers, repeated);
    if (!m) return invalid("row {}: {}", i, m.error().text());
    links.push_back({.component_id = *m->i64(kComponentId),
                     .component_type = *m->string(kComponentType),
                     .attribute_id = *m->i64(kAttributeId),
                     .attribute_type = *m->string(kAttributeType)});
    return {};
  }));
  // The links go over in one call once all have decoded, and the result counts the ids that come
  // back. A link repeated inside the document is refused here, not in the callback.
  KESTRAVA_TRY(const auto ids,
               AssociationTables(store).add_supplemental_attribute_associations(links));
  return ids.size();
}

}  // namespace kestrava::openapi
