// The clean-up queries of the write paths: which of the arrays and time axes
// a write touched no catalog row references any more, so that they may be
// deleted from the array file.
#pragma once

#include <span>
#include <string_view>
#include <vector>

#include "error.h"
#include "metadata/metadata_store.h"
#include "metadata/sqlite/connection.h"
#include "store/open_txn.h"
#include "types/hash.h"

namespace kestrava::store {

// The entries of `objects` that no row of `catalog` references, each once,
// in first-seen order. Asks nothing of the catalog when both lists are
// empty; otherwise reads inside a savepoint of its own.
Result<FileObjects> unreferenced(MetadataStore& catalog, const FileObjects& objects);

// The hashes no row references in `column`, which must be "data_hash" or
// "timestamps_hash" (any other name is a fatal internal error: it is written
// into the SQL). Each hash is probed once, in first-seen order.
Result<std::vector<ContentHash>> unreferenced_in(sqlite::Connection& conn,
                                                 std::span<const ContentHash> hashes,
                                                 std::string_view column);

}  // namespace kestrava::store
