// The catalog's revision: reading and writing it, bringing a writable catalog
// up to the current revision, and checking a read-only one.
#pragma once

#include <cstdint>

#include "error.h"
#include "metadata/sqlite/connection.h"

namespace kestrava::metadata::migrate {

// The catalog's revision: 1 when schema_version is absent or empty.
Result<int64_t> read_revision(sqlite::Connection& conn);

// Records the current revision (CATALOG_SCHEMA_REVISION) in schema_version.
Status write_revision(sqlite::Connection& conn);

// Brings a writable catalog to the current revision: a newer one is
// CatalogTooNew and left untouched; an older one with an association table
// runs the ladder (with foreign keys off around it); then the schema batch and
// the revision write run and commit together in one transaction.
Status apply(sqlite::Connection& conn);

// Checks a catalog opened read-only: a newer one is CatalogTooNew, an older
// one with an association table CatalogMigrationRequired; a current or empty
// one passes.
Status check_read_only(sqlite::Connection& conn);

}  // namespace kestrava::metadata::migrate
