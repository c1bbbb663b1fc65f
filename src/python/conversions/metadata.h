// A catalog row as the dict the store methods hand to Python, and the
// conversions of its parts that other store results share.
#pragma once

#include <Python.h>

#include "binding/ref.h"
#include "types/hash.h"
#include "types/time_series_metadata.h"

namespace kestrava::pyext {

// A new dict of a catalog row: the 24 keys always, in their fixed order,
// None for the absent values; instants as render_catalog_timestamp texts in
// the row's time reference.
py::Ref metadata_to_dict(const TimeSeriesMetadata& row);

// A period's ISO 8601 text, or None.
py::Ref period_or_none(const std::optional<Period>& p);

// The content hash of a data_hash argument: 64 hexadecimal characters in
// either case; InvalidParameterError "data_hash must be a 64-character hex
// string" otherwise.
ContentHash parse_data_hash(std::string_view text);

}  // namespace kestrava::pyext
