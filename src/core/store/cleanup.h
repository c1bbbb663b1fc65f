// The clean-up question of the write paths: which of the arrays and time axes
// a write touched no catalog row references any more, so that they may be
// deleted from the array file.
#pragma once

#include "error.h"
#include "metadata/metadata_store.h"
#include "store/open_txn.h"

namespace kestrava::store {

// The entries of `objects` that no row of `catalog` references, each once,
// in first-seen order. Asks nothing of the catalog when both lists are
// empty; otherwise reads inside a savepoint of its own.
Result<FileObjects> unreferenced(MetadataStore& catalog, const FileObjects& objects);

}  // namespace kestrava::store
