// storage::check_dtype: the one test every array read makes that the dtype
// found in storage is the dtype the catalog records for the array.
#pragma once

#include <cstdint>
#include <span>

#include "error.h"
#include "types/array.h"
#include "types/hash.h"

namespace kestrava::storage {

// Nothing when `stored` equals `expected`; otherwise IntegrityError "array
// {hash hex} is stored as {stored} but the catalog says {expected}".
Status check_dtype(const ContentHash& hash, Dtype stored, Dtype expected);

}  // namespace kestrava::storage
