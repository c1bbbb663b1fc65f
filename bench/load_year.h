// The benchmarks' series values: a load-like year of hourly f64 steps.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstring>
#include <vector>

#include "error.h"
#include "types/array.h"

namespace kestrava::bench {

// `steps` values of a daily cycle, offset per `series`, so deflate has
// structure to work with but no two series are equal (equal arrays would be
// stored once).
inline TypedArray load_year(size_t series, size_t steps) {
  std::vector<double> v(steps);
  for (size_t i = 0; i < steps; ++i)
    v[i] = std::round((100.0 + double(series) * 0.01 +
                       40.0 * std::sin(double(i % 24) * 0.2617993877991494)) *
                      100.0) /
           100.0;
  std::vector<uint8_t> bytes(v.size() * sizeof(double));
  std::memcpy(bytes.data(), v.data(), bytes.size());
  auto array = TypedArray::make({steps}, std::move(bytes), Dtype::F64);
  if (!array) fatal(array.error().text());
  return std::move(*array);
}

}  // namespace kestrava::bench
