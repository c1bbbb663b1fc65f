/*
 * Gives NonSequentialTimeSeries its repr and its Python class by passing both to the
 * explicit_series templates, which do the work; what is added here is the class's doc text.
 */
#include "series_nonsequential.h"

#include "series_explicit.h"

namespace kestrava::pyext {

std::string SeriesTraits<NonSequentialTimeSeries>::repr(const NonSequentialTimeSeries& s) {
  return explicit_series::repr(kPythonName, s);
}

PyTypeObject* register_non_sequential_time_series() {
  return explicit_series::class_builder<NonSequentialTimeSeries>(
             "A static series at explicit instants: value i belongs to timestamps[i],\n"
             "and between two instants the series holds no value (outages, events,\n"
             "irregular measurements).")
      .build();
}

}  // namespace kestrava::pyext
