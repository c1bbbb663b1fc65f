// Text attributes of the array file: scalar variable-length UTF-8 strings on
// the root group (format version, compression, backend, generation stamp).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "error.h"
#include "storage/hdf5/handle.h"

namespace kestrava::hdf5 {

// The text of attribute `name` on `object` (a file or group), read up to its
// first NUL; a null string reads as "". Never fails: an absent attribute, a
// non-scalar one, one the library cannot convert to a variable-length UTF-8
// string, and a failed read all give nothing.
std::optional<std::string> read_str_attr(hid_t object, std::string_view name);

// Creates attribute `name` on `object` as a scalar variable-length UTF-8
// string holding `value`. A value containing NUL is refused before anything
// is created ("attr encode: ..."); an existing attribute fails ("hdf5: ...").
Status write_str_attr(hid_t object, std::string_view name, std::string_view value);

// Deletes attribute `name` when it exists, then write_str_attr. A value with
// NUL is refused before the delete; otherwise delete and create are two
// steps, and when the create fails the attribute is gone.
Status replace_str_attr(hid_t object, std::string_view name, std::string_view value);

}  // namespace kestrava::hdf5
