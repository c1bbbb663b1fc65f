// The stages of a connection's work with a catalog's logs, at which tests
// hold a call while another process acts: a writer readying the logs while
// it holds the catalog alone, a reader opening the log it reads.
#pragma once

#include <functional>
#include <string_view>

namespace kestrava {

// For tests: `step` is called at each stage with its name: a writer's
// "alone" (the catalog held alone, before its logs are readied), "readied"
// (once they are) and "shared" (once it holds its logs and lets other
// connections in); a reader's "reading a log" (before it opens the "-wal"
// it reads, which another program may take away meanwhile). An empty
// function removes it. Not thread-safe: set while no catalog is opened.
void set_catalog_log_steps(std::function<void(std::string_view stage)> step);

// Calls the installed test step, if any, with `stage`.
void catalog_log_step(std::string_view stage);

}  // namespace kestrava
