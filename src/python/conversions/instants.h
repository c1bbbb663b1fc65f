// Instants, time zones and periods between Python and the engine: a Python
// datetime becomes a UTC Instant together with the TimeReference it was
// spelled in, and instants go back to Python spelled the same way again.
#pragma once

#include <Python.h>

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "binding/convert.h"
#include "binding/ref.h"
#include "timestamps.h"
#include "types/period.h"
#include "types/time_reference.h"

namespace kestrava::pyext {

// An instant taken from one Python datetime, with the spelling it came in.
// The instant keeps the datetime's microseconds; whether a sub-millisecond
// part is acceptable is for the place that uses it to decide.
struct PyInstant {
  Instant instant;
  TimeReference time_reference = TimeReference::Utc{};
};

// The interpreter's datetime.timezone.utc (borrowed), fetched on first use and
// kept for the life of the process.
PyObject* utc_object();

// The instant and spelling of a datetime (subclasses count). Anything else is
// InvalidParameterError "expected a datetime, got {type}"; an offset that is
// not whole minutes or not within a day is refused; exceptions raised by the
// datetime's own methods propagate.
PyInstant extract_instant(PyObject* o);

// The one spelling a list of instants shares; nothing for an empty list.
// InvalidParameterError names the first element spelled differently.
std::optional<TimeReference> vector_reference(std::span<const PyInstant> instants);

// A new datetime for the instant in the series' spelling: aware UTC for utc
// or none, a fixed datetime.timezone, the zoneinfo zone (UTC with a
// UserWarning when the interpreter does not know it), or naive for zoneless.
// Microseconds are the finest digits kept.
py::Ref spell_instant(Instant instant, const std::optional<TimeReference>& reference);

// A new list of spell_instant results, in order; the first error ends it.
py::Ref spell_instants(std::span<const Instant> instants,
                       const std::optional<TimeReference>& reference);

// zoneinfo.ZoneInfo(name), or the Python exception raised on the way (the
// module missing, the zone unknown, a key the module refuses).
py::Ref zone_info(std::string_view name);

// Issues the UserWarning for a zone this interpreter's tz database lacks;
// throws ErrorSet when the warning machinery raises (warnings as errors).
void warn_unknown_zone(std::string_view name);

// The text form of an instant in dicts and table metadata: RFC 3339 in UTC
// with "+00:00", or without an offset for a zoneless series; a 3, 6 or 9
// digit fraction only when there is a sub-second part.
std::string render_catalog_timestamp(Instant instant,
                                     const std::optional<TimeReference>& reference);

// A period from an ISO 8601 duration text (refusals carry the engine's whole
// display text) or a datetime.timedelta (exact, sign kept, zero and negative
// spans included); TypeError for anything else.
Period pyany_to_period(PyObject* o);

}  // namespace kestrava::pyext

namespace kestrava::py {

// A single-instant argument.
template <>
struct FromPy<pyext::PyInstant> {
  static pyext::PyInstant extract(PyObject* o, const Where& where);
};

}  // namespace kestrava::py
