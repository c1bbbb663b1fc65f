// GoogleTest printers for the time values, so a failed expectation shows
// "2024-01-01 00:00:00 UTC" or "PT1H" instead of raw bytes.
#pragma once

#include <ostream>

#include "timestamps.h"
#include "types/period.h"
#include "types/time_reference.h"

namespace kestrava {

inline void PrintTo(const Instant& t, std::ostream* os) { *os << t.to_string(); }
inline void PrintTo(const Duration& d, std::ostream* os) { *os << d.seconds_text(); }
inline void PrintTo(const Period& p, std::ostream* os) { *os << p.debug(); }
inline void PrintTo(const TimeReference& r, std::ostream* os) { *os << r.as_storage_string(); }
inline void PrintTo(const TimeSeriesError& e, std::ostream* os) { *os << e.debug(); }

}  // namespace kestrava
