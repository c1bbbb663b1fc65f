// Importing association rows into a store: catalog rows for arrays and time
// axes that arrived with the array file, checked against their own fields
// and against what the store holds before anything is written. The JSON
// readers (import_rows.h) hand their decoded rows here.
#pragma once

#include <cstdint>
#include <vector>

#include "error.h"
#include "store/store.h"
#include "types/time_series_metadata.h"

namespace kestrava::openapi {

// Writes catalog rows for arrays and time axes the store already holds;
// never writes array data. Every row is checked first: the add path's rules
// on its fields, its time axis held and as long as it says, its array held
// with the declared shape and the dtype of its element type (a row without
// a length takes the held array's), a view's windows within its source;
// then explicit ids all or none, each at least 1, below the largest id and
// above the catalog's high-water mark. The rows go in one savepoint,
// DeterministicSingleTimeSeries rows after the rest, each view sharing the
// array of a SingleTimeSeries source. All or nothing; the number of rows
// written. ReadOnlyStore first on a read-only store.
Result<uint64_t> import_association_rows(Store& store, std::vector<TimeSeriesMetadata> rows);

}  // namespace kestrava::openapi
