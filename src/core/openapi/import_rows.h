// Reading JSON documents of the wire contract into a store: time-series
// rows for arrays and time axes its array file already holds, and
// supplemental-attribute links. Every row of a document is checked and
// decoded before anything is written, and then all rows go in or none.
#pragma once

#include <cstdint>
#include <string_view>

#include "error.h"
#include "store/store.h"

namespace kestrava::openapi {

// Parses `text` as a JSON array (Serde otherwise), checks each row against
// its wire type's schema document, decodes it into a catalog row (members
// its type does not declare are ignored; a forecast row without
// "array_shape" takes the shape its axes imply), loads the time axes
// NonSequentialTimeSeries rows name, and hands the rows to
// import_association_rows (catalog_import.h). The number of rows written.
// The first failing row, in document order, ends the call with nothing
// written.
Result<uint64_t> import_ts_rows(Store& store, std::string_view text);

// Parses `text` as a JSON array of supplemental-attribute links, checks and
// decodes every one, then adds them all in one savepoint; the number added.
// A link already attached is DuplicateAssociation, with nothing added.
Result<uint64_t> import_supplemental_attribute_rows(Store& store, std::string_view text);

}  // namespace kestrava::openapi
