/*
 * Binds the series whose values exist just at its listed instants, by handing its representation
 * and its class construction to the shared explicit_series helpers; the text describing the data
 * is added here.
 */
#include "series/nonsequential.h"

#include "series/explicit.h"

namespace kestrava::pyext {

std::string SeriesTraits<NonSequentialTimeSeries>::repr(const NonSequentialTimeSeries& s) {
  return explicit_series::repr(kPythonName, s);
}

PyTypeObject* register_non_sequential_time_series() {
  return explicit_series::class_builder<NonSequentialTimeSeries>(
             "The values: shape (N,) or (N, *element axes), N = len(timestamps);\n"
             "data[i] belongs to timestamps[i], and between two instants the series\n"
             "holds no value (outages, events, irregular measurements).")
      .build();
}

}  // namespace kestrava::pyext
