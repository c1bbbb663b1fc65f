// A catalog row as the dict the store methods hand to Python.
#pragma once

#include <Python.h>

#include "binding/ref.h"
#include "types/time_series_metadata.h"

namespace kestrava::pyext {

// A new dict of a catalog row: the 24 keys always, in their fixed order,
// None for the absent values; instants as render_catalog_timestamp texts in
// the row's time reference.
py::Ref metadata_to_dict(const TimeSeriesMetadata& row);

}  // namespace kestrava::pyext
