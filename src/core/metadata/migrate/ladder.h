// The revision ladder: the steps that bring an older catalog's tables up to
// the current revision, each run and recorded in a transaction of its own.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "error.h"
#include "metadata/sqlite/connection.h"

namespace kestrava::metadata::migrate {

struct MigrationStep {
  std::string_view description;
  // Runs inside the ladder's open transaction.
  Status (*apply)(sqlite::Connection&);
  // The revision the catalog has once the step has run.
  int64_t target;
};

// Every step, in order.
std::span<const MigrationStep> steps();

// Runs, in order, every step whose target is above `current`. Each step runs
// in a transaction with the write of its target revision and a foreign-key
// check; a failing step is rolled back whole and its failure returned, while
// the steps before it stay committed.
Status run_ladder(sqlite::Connection& conn, int64_t current);

// The step to revision 2: rebuilds time_series_associations with the type
// guard that has no upper bound, keeping every row, its id and the table's
// AUTOINCREMENT high-water mark. Drops the view and the table's indexes; the
// schema batch creates them again.
Status relax_time_series_type_check(sqlite::Connection& conn);

// Replaces the revision held in schema_version (creating the table if absent).
Status record_revision(sqlite::Connection& conn, int64_t revision);

}  // namespace kestrava::metadata::migrate
