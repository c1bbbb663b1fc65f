// Rewriting a store's live set into a brand-new array file: every array and
// time axis a catalog row references, each once, packed datasets created at
// exactly the width their live columns need. Saves and compaction write their
// new file this way instead of copying the old one, which keeps the holes
// removals leave.
#include <algorithm>
#include <map>
#include <unordered_map>

#include "log/log.h"
#include "metadata/filter.h"
#include "storage/placement.h"
#include "storage/hdf5/backend.h"
#include "storage/hdf5/presized.h"
#include "store/read_window.h"
#include "maintenance/maintenance.h"

namespace kestrava {

namespace {

// How one distinct array goes into the new file.
struct ArrayPlan {
  ContentHash hash;
  ArrayLayout layout;
  PackGroup group;
  Dtype dtype = Dtype::F64;
  // Where the source holds it, which orders the reads: pending arrays first,
  // then by dataset name and column.
  ArrayLocation source;
};

bool source_order(const ArrayLocation& a, const ArrayLocation& b) {
  // InMemory (pending or a memory backend) sorts by kind first.
  if (a.kind != b.kind) return a.kind == ArrayLocation::Kind::InMemory;
  if (a.path != b.path) return a.path < b.path;
  return a.column < b.column;
}

}  // namespace

Status Maintenance::materialize_into(Hdf5Backend& target) {
  KESTRAVA_SPAN(span, log::Level::Info, log::target::kStore, "materialize_into");
  // No catalog references the new file until it is renamed into place.
  target.set_packed_placement(hdf5::PackedPlacement::FreeColumn);
  KESTRAVA_TRY(const std::vector<TimeSeriesMetadata> rows,
               store_.catalog().list(MetadataFilter{.where = ListFilter{}}, nullptr));

  // Plans, one per distinct array, in list order; a layout other than
  // packed, once met, wins.
  std::vector<ArrayPlan> plans;
  std::unordered_map<ContentHash, size_t> plan_of;
  std::vector<ContentHash> axes;
  std::unordered_map<ContentHash, bool> axis_seen;
  for (const TimeSeriesMetadata& row : rows) {
    const ArrayLayout layout = placement::layout_for(row.time_series_type);
    std::optional<PackGroup> group;
    if (row.timestamps_hash) {
      group = PackGroup::irregular(*row.timestamps_hash);
      if (axis_seen.emplace(*row.timestamps_hash, true).second)
        axes.push_back(*row.timestamps_hash);
    } else {
      KESTRAVA_TRY(const Period resolution,
                   read_window::required(row.resolution, time_series_type::name(row.time_series_type),
                                         "resolution"));
      group = PackGroup::regular(resolution);
    }
    auto [at, fresh] = plan_of.emplace(row.data_hash, plans.size());
    if (fresh) {
      plans.push_back({row.data_hash, layout, *group, Dtype::F64, ArrayLocation::in_memory()});
    } else if (plans[at->second].layout.kind == ArrayLayout::Kind::Packed) {
      plans[at->second].layout = layout;
    }
  }

  // The dtype each array is read with, its place in the source, and its pack
  // key; packed members are counted per key.
  const ReadThrough source = store_.arrays();
  std::map<PackKey, std::vector<size_t>> members;
  std::vector<size_t> standalone;
  for (size_t i = 0; i < plans.size(); ++i) {
    ArrayPlan& plan = plans[i];
    KESTRAVA_TRY(const std::optional<ElementType> element,
                 store_.catalog().element_type_for_hash(plan.hash));
    plan.dtype = element ? element->dtype() : Dtype::F64;
    KESTRAVA_TRY(plan.source, source.locate(plan.hash));
    KESTRAVA_TRY(const std::vector<size_t> shape, source.array_shape(plan.hash));
    if (plan.layout.kind != ArrayLayout::Kind::Packed || placement::never_packed(shape)) {
      standalone.push_back(i);
      continue;
    }
    PackKey key{plan.dtype, {shape.begin() + 1, shape.end()}, shape.front(), plan.group};
    members[key].push_back(i);
  }

  // Time axes first: an irregular dataset's name refers to its axis.
  for (const ContentHash& axis : axes) {
    KESTRAVA_TRY(const std::vector<Instant> instants, store_.backend().get_timestamps(axis));
    KESTRAVA_TRY_VOID(target.put_timestamps(axis, instants));
  }

  // Packed keys in the order of their first member in the source, each
  // key's members in source order: the reads sweep the old file dataset by
  // dataset and column by column.
  auto by_source = [&](size_t a, size_t b) {
    return source_order(plans[a].source, plans[b].source);
  };
  std::vector<std::pair<PackKey, std::vector<size_t>>> keys;
  for (auto& [key, list] : members) {
    std::sort(list.begin(), list.end(), by_source);
    const ArrayLayout layout = placement::packable_layout(key, list.size(), target);
    if (layout.kind != ArrayLayout::Kind::Packed) {
      plans[list.front()].layout = layout;
      standalone.push_back(list.front());
      continue;
    }
    keys.emplace_back(key, std::move(list));
  }
  std::sort(keys.begin(), keys.end(), [&](const auto& a, const auto& b) {
    return by_source(a.second.front(), b.second.front());
  });
  for (const auto& [key, list] : keys) {
    KESTRAVA_TRY(const std::vector<hdf5::PresizedDataset> datasets,
                 hdf5::presize_packed(target, key, list.size()));
    size_t next = 0;
    for (const hdf5::PresizedDataset& ds : datasets) {
      std::vector<ContentHash> hashes;
      std::vector<const ArrayPlan*> column_plans;
      for (size_t j = 0; j < ds.columns; ++j) {
        column_plans.push_back(&plans[list[next + j]]);
        hashes.push_back(plans[list[next + j]].hash);
      }
      next += ds.columns;
      KESTRAVA_TRY_VOID(hdf5::fill_packed(
          target, ds.name, hashes,
          [&](size_t column, size_t start, size_t end) -> Result<TypedArray> {
            const ArrayPlan& p = *column_plans[column];
            return source.get_slice(p.hash, p.dtype, start, end);
          }));
    }
  }

  std::sort(standalone.begin(), standalone.end(), by_source);
  for (size_t i : standalone) {
    const ArrayPlan& plan = plans[i];
    KESTRAVA_TRY(const TypedArray array, source.get_array(plan.hash, plan.dtype));
    KESTRAVA_TRY_VOID(target.put_array(plan.hash, array, plan.group, plan.layout));
  }
  return {};
}

}  // namespace kestrava
