// Points inside a save or compaction at which tests make it fail, to see what
// a failure or a stop there leaves behind. Nothing is installed outside the
// tests, and then every point lets the save go on.
#pragma once

#include <cstdint>
#include <functional>

#include "error.h"

namespace kestrava::store {

enum class SaveStep : uint8_t {
  // Both temporaries of a save are written and flushed; nothing renamed.
  Staged,
  // The new array file has been renamed into place; the catalog has not.
  BetweenRenames,
  // A rewritten array file for the store's own path (a compaction, or a
  // save of a catalog held in memory) is written and flushed; not renamed.
  RepackWritten,
  // That file has been renamed over the store's own; not yet reopened.
  Swapped,
};

// What runs at each point: success lets the save go on, an error ends it
// there as that step's own failure would.
using SaveFault = std::function<Status(SaveStep)>;

// Installs `fault` for every later save of this process; an empty function
// removes it. Not thread-safe: tests set it while no save runs.
void set_save_fault(SaveFault fault);

// Runs the installed fault at `step`; success when none is installed.
Status save_step(SaveStep step);

}  // namespace kestrava::store
