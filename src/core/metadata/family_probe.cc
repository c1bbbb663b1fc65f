/*
 * Answers whether a matching association row exists by running one of two fixed queries through a
 * shared helper, which binds the key in parameter order and steps once.
 */
#include "metadata/family_probe.h"

namespace kestrava::metadata {
namespace {

// Resolution is compared with IS because "= NULL" is never true in SQL, so rows without a
// resolution could not be found.
constexpr std::string_view kProbe =
    "SELECT 1 FROM time_series_associations "
    "WHERE owner_id = ?1 AND owner_category = ?2 AND time_series_type = ?3 AND name = ?4 "
    "AND resolution IS ?5 AND features_hash = ?6 LIMIT 1";

constexpr std::string_view kProbeOnArray =
    "SELECT 1 FROM time_series_associations "
    "WHERE owner_id = ?1 AND owner_category = ?2 AND time_series_type = ?3 AND name = ?4 "
    "AND resolution IS ?5 AND features_hash = ?6 AND data_hash = ?7 LIMIT 1";

// The extra hashes are bound after the six key values: none for kProbe, one for kProbeOnArray,
// where it becomes ?7. Query and arguments must therefore be chosen together.
template <class... Extra>
Result<bool> probe(MetadataStore& catalog, std::string_view sql, const FamilyKey& key,
                   const Extra&... extra) {
  const std::optional<std::string> resolution =
      key.resolution ? std::optional(key.resolution->to_iso8601()) : std::nullopt;
  KESTRAVA_TRY(auto stmt, catalog.connection().prepare_cached(sql));
  KESTRAVA_TRY_VOID(stmt->bind_all(key.owner_id, owner_category_code(key.owner_category),
                                   time_series_type::code(key.time_series_type), key.name,
                                   resolution, sqlite::Blob{key.features_hash.bytes},
                                   sqlite::Blob{extra.bytes}...));
  return stmt->step();
}

}  // namespace

Result<bool> forecast_family_conflict(MetadataStore& catalog, const FamilyKey& key) {
  return probe(catalog, kProbe, key);
}

Result<bool> forecast_family_conflict_on_array(MetadataStore& catalog, const FamilyKey& key,
                                               const ContentHash& data_hash) {
  return probe(catalog, kProbeOnArray, key, data_hash);
}

}  // namespace kestrava::metadata
