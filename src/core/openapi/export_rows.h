// Writing a store's association rows as JSON documents of the wire
// contract: the time-series rows a listing filter selects, and every
// supplemental-attribute link.
#pragma once

#include <string>

#include "error.h"
#include "store/store.h"
#include "types/list_filter.h"

namespace kestrava::openapi {

// The rows `filter` selects (listing meaning: Deterministic covers its
// views) as one compact JSON array, PersistentTimeSeries rows left out,
// sorted by owner id, owner category, type, name, resolution text, interval
// text and features, each object's members in byte order. InvalidParameter
// for a filter that names PersistentTimeSeries (before anything is read)
// and for a float feature that is not finite; listing errors unchanged.
Result<std::string> export_ts_rows(Store& store, const ListFilter& filter);

// Every supplemental-attribute link as one compact JSON array of objects
// "component_id", "component_type", "attribute_id", "attribute_type",
// sorted by component id, then attribute id.
Result<std::string> export_supplemental_attribute_rows(Store& store);

}  // namespace kestrava::openapi
