// static_read and the row read beneath it: each group of a static
// reader is read with one backend call straight into its value buffer,
// unless one of its arrays is still pending in the write buffer.
#include <algorithm>

#include "reader/static_reader.h"
#include "store/store.h"

namespace kestrava {

namespace {

// Where `t` lies on a grid or timestamp timeline.
Result<size_t> index_of(const Timeline& timeline, Instant t) {
  if (const auto* grid = std::get_if<Timeline::Grid>(&timeline.value)) {
    KESTRAVA_TRY(const uint64_t k, reader::index_on_grid(grid->initial, grid->resolution,
                                                         grid->length, t, "grid"));
    return static_cast<size_t>(k);
  }
  const auto& instants = std::get<Timeline::Timestamps>(timeline.value).instants;
  const auto it = std::lower_bound(instants.begin(), instants.end(), t);
  if (it == instants.end() || *it != t)
    return invalid(
        "timestamp {} is not on the reader's timeline (an irregular timeline has no value between "
        "its timestamps, so only the {} stored instants are readable)",
        t, instants.size());
  return static_cast<size_t>(it - instants.begin());
}

// The cursor of every breakpoint vector at `t`: the position of its last
// breakpoint at or before t. A vector that starts after t has no value there;
// the refusal names the first column (in group order) that uses it.
Status place_cursors(StaticReader& reader, Instant t) {
  const auto& vectors = std::get<Timeline::Breakpoints>(reader.timeline.value).vectors;
  reader.cursors.clear();
  for (size_t v = 0; v < vectors.size(); ++v) {
    const auto at = timestamps::index_at(vectors[v], t);
    if (at) {
      reader.cursors.push_back(*at);
      continue;
    }
    const std::string first =
        vectors[v].empty() ? std::string("<none>") : vectors[v].front().to_string();
    for (const StaticGroup& g : reader.groups)
      for (size_t c = 0; c < g.vector_indices.size(); ++c)
        if (g.vector_indices[c] == v)
          return invalid(
              "timestamp {} is before the first breakpoint ({}) of PersistentTimeSeries "
              "association {}, where a step function is undefined. Start the sweep at or after "
              "that instant, or narrow the reader so it excludes that series.",
              t, first, g.ids[c].value);
    return invalid(
        "timestamp {} is before the first breakpoint ({}) of one of the reader's breakpoint "
        "vectors, where a step function is undefined",
        t, first);
  }
  return {};
}

// Reads the group's columns into its values: row `index` of every column
// when `rows` is empty, else rows[i] of the i-th. The group's prepared read
// is made at its first read and kept for the next.
Status read_group(const Store& store, StaticGroup& g, size_t index) {
  if (!g.prepared) g.prepared.emplace(g.data_hashes, g.storage_dtype());
  return store.arrays().read_prepared_into(*g.prepared, index, g.rows, g.values);
}

Status read_groups(const Store& store, StaticReader& reader, Instant t) {
  if (std::holds_alternative<Timeline::Breakpoints>(reader.timeline.value)) {
    KESTRAVA_TRY_VOID(place_cursors(reader, t));
    for (StaticGroup& g : reader.groups) {
      g.rows.clear();
      for (size_t v : g.vector_indices) {
        if (v >= reader.cursors.size())
          return integrity(
              "reader column references breakpoint vector {}, but the timeline interned only {}",
              v, reader.cursors.size());
        g.rows.push_back(reader.cursors[v]);
      }
      KESTRAVA_TRY_VOID(read_group(store, g, 0));
      g.filled = true;
    }
    return {};
  }

  KESTRAVA_TRY(const size_t index, index_of(reader.timeline, t));
  for (StaticGroup& g : reader.groups) {
    g.rows.clear();
    for (size_t offset : g.offsets) g.rows.push_back(index + offset);
    KESTRAVA_TRY_VOID(read_group(store, g, index));
    g.filled = true;
  }
  return {};
}

}  // namespace

Status static_read(const Store& store, StaticReader& reader, Instant t) {
  auto done = read_groups(store, reader, t);
  if (!done)
    for (StaticGroup& g : reader.groups) g.filled = false;
  return done;
}

}  // namespace kestrava
