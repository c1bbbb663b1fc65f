// Packed datasets of a brand-new array file created at their final width and
// filled column by column: the rewrite of a store's live set into a file that
// no catalog references until it is renamed into place. A live file never
// takes these writes (it only grows by fresh datasets).
#pragma once

#include <cstddef>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "error.h"
#include "types/hash.h"
#include "storage/hdf5/backend.h"
#include "storage/pack_key.h"
#include "types/array.h"

namespace kestrava::hdf5 {

// One packed dataset made by presize_packed: its name and column count.
struct PresizedDataset {
  std::string name;
  size_t columns = 0;
};

// Creates packed datasets of `key` in `target` that hold exactly `count`
// columns between them: the key's next dataset name (the base name, then
// "__1", "__2", ...) at min(remaining, the column cap) columns each, until
// `count` is covered. None for a count of 0. Stops at the first error; the
// datasets made before it stay (the file is discarded by its caller).
Result<std::vector<PresizedDataset>> presize_packed(Hdf5Backend& target, const PackKey& key,
                                                    size_t count);

// Rows [start, end) of the array that goes into column `column`, as a
// [end - start, *element shape] array of the dataset's dtype.
using ColumnRows = std::function<Result<TypedArray>(size_t column, size_t start, size_t end)>;

// Fills the presized dataset `name` with one array per column, `hashes[j]`
// in column j (as many hashes as the dataset has columns). The data goes in
// slabs of whole chunk rows, each gathered from `rows` column by column in
// column order and written once, so every chunk is written exactly once;
// then the hash rows, then the index entries. An array of the wrong dtype or
// row shape is IntegrityError. Stops at the first error.
Status fill_packed(Hdf5Backend& target, const std::string& name,
                   std::span<const ContentHash> hashes, const ColumnRows& rows);

}  // namespace kestrava::hdf5
