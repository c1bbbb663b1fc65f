// The benchmarks' one way to unwrap an engine result: a failure ends the run.
#pragma once

#include <utility>

#include "error.h"

namespace kestrava::bench {

template <class T>
T must(Result<T> r) {
  if (!r) fatal(r.error().to_string());
  return std::move(*r);
}
inline void must(Status s) {
  if (!s) fatal(s.error().to_string());
}

}  // namespace kestrava::bench
