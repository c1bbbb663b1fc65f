/*
 * Moves datetimes, timedeltas and zone spellings between Python and the engine's Instant,
 * TimeReference and Period. On the way in, extract_instant reduces a datetime to its UTC fields
 * and records separately how it was spelled; vector_reference then requires a group of them to
 * agree on one spelling. On the way out, a Speller built from such a spelling turns instants back
 * into datetimes. The datetime classes and the UTC object are cached for the process, and the UTC
 * object is compared by identity.
 */
#include "conversions/instants.h"

#include <charconv>
#include <cmath>
#include <system_error>
#include <type_traits>
#include <variant>

#include <fmt/format.h>

#include "binding/calls.h"
#include "conversions/exceptions.h"
#include "text.h"

namespace kestrava::pyext {

namespace {

// An attribute of the datetime module, fetched once and kept for the process.
PyObject* datetime_attr(PyObject*& slot, const char* name) {
  if (slot == nullptr) {
    py::Ref module = py::import_module("datetime");
    py::Ref value = py::attr(module.get(), name);
    // The import can let another thread in; keep whichever value came first.
    if (slot == nullptr) slot = value.release();
  }
  // The caller borrows this pointer; the slot keeps the strong reference.
  return slot;
}

PyObject* datetime_class() {
  static PyObject* slot = nullptr;
  return datetime_attr(slot, "datetime");
}

PyObject* timedelta_class() {
  static PyObject* slot = nullptr;
  return datetime_attr(slot, "timedelta");
}

PyObject* timezone_class() {
  static PyObject* slot = nullptr;
  return datetime_attr(slot, "timezone");
}

int64_t int_attr(PyObject* o, const char* name) {
  py::Ref value = py::attr(o, name);
  const long long v = PyLong_AsLongLong(value.get());
  // Only a pending exception tells a failure from an attribute that really is -1, such as the days
  // of timedelta(seconds=-1).
  if (v == -1 && PyErr_Occurred() != nullptr) throw py::ErrorSet{};
  return v;
}

// The UTC instant of a datetime's own fields (the caller made them UTC).
Instant instant_of_fields(PyObject* dt) {
  CivilTime c;
  c.year = static_cast<int32_t>(int_attr(dt, "year"));
  c.month = static_cast<uint32_t>(int_attr(dt, "month"));
  c.day = static_cast<uint32_t>(int_attr(dt, "day"));
  c.hour = static_cast<uint32_t>(int_attr(dt, "hour"));
  c.minute = static_cast<uint32_t>(int_attr(dt, "minute"));
  c.second = static_cast<uint32_t>(int_attr(dt, "second"));
  const int64_t micros = int_attr(dt, "microsecond");
  // A datetime subclass can override the attribute, so the range is tested before scaling; the
  // largest accepted value, 999,999, becomes 999,999,000 nanoseconds and fits in 32 bits.
  if (micros < 0 || micros >= 1'000'000) {
    InvalidParameterError::new_err(fmt::format("datetime has microsecond {}", micros)).raise();
  }
  c.nanos = static_cast<uint32_t>(micros) * 1000;
  auto instant = Instant::from_civil(c);
  if (!instant) {
    InvalidParameterError::new_err(
        fmt::format("datetime fields {}-{}-{} {}:{}:{} do not form a date", c.year, c.month,
                    c.day, c.hour, c.minute, c.second))
        .raise();
  }
  return *instant;
}

// The zone spelling of a tzinfo's `key`, when it has one that validates. Any
// failure along the way only means the tzinfo is not an IANA zone.
std::optional<TimeReference> zone_spelling(PyObject* tzinfo) {
  // A zoneinfo.ZoneInfo carries its IANA name in this attribute, while a datetime.timezone has
  // none and returns here.
  PyObject* key = PyObject_GetAttrString(tzinfo, "key");
  if (key == nullptr) {
    PyErr_Clear();
    return std::nullopt;
  }
  // Keeps the string alive, and with it the UTF-8 buffer that data points into, until the bytes
  // are copied below.
  py::Ref held = py::Ref::steal(key);
  // The key can be None, as for a ZoneInfo read from a file without a name.
  if (!PyUnicode_Check(key)) return std::nullopt;
  Py_ssize_t size = 0;
  const char* data = PyUnicode_AsUTF8AndSize(key, &size);
  if (data == nullptr) {
    PyErr_Clear();
    return std::nullopt;
  }
  TimeReference zone = TimeReference::Zone{std::string(data, static_cast<size_t>(size))};
  if (!zone.validate()) return std::nullopt;
  return zone;
}

// The shortest decimal that reads back as `s`, without an exponent or a
// trailing ".0" (90, 30.5, 0.000001).
std::string plain_decimal(double s) {
  // In fixed notation the largest double has 309 digits and the smallest needs 326 characters, so
  // every finite value fits.
  char buffer[400];
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, s, std::chars_format::fixed);
  if (ec != std::errc()) return fmt::format("{}", s);
  return std::string(buffer, end);
}

// The fixed-offset spelling of a UTC offset given as a timedelta.
TimeReference offset_spelling(PyObject* offset) {
  py::Ref total = py::call_method(offset, "total_seconds");
  const double s = PyFloat_AsDouble(total.get());
  if (s == -1.0 && PyErr_Occurred() != nullptr) throw py::ErrorSet{};
  // Non-finite values are ruled out first. An offset of -18,000 seconds passes and becomes -300
  // minutes, while 1,172 seconds leaves a remainder of 32 and is refused.
  if (!std::isfinite(s) || s != std::trunc(s) || std::fmod(s, 60.0) != 0.0) {
    InvalidParameterError::new_err(
        fmt::format("the timestamp's UTC offset is {} seconds, which is not a whole number of "
                    "minutes; the store records an offset in minutes, so this spelling cannot "
                    "be stored faithfully",
                    plain_decimal(s)))
        .raise();
  }
  // The widest offset that passes is 1,439 minutes either way, which also keeps the cast to
  // int32_t in range.
  if (std::fabs(s / 60.0) >= 1440.0) {
    InvalidParameterError::new_err(
        fmt::format("the timestamp's UTC offset is {} seconds, which is not a real UTC offset; "
                    "it must be strictly within a day of UTC",
                    plain_decimal(s)))
        .raise();
  }
  return TimeReference::FixedOffset{static_cast<int32_t>(s / 60.0)};
}

// datetime(y, m, d, H, M, S, us, tzinfo) from an instant's UTC fields (or
// wall-clock fields, for an offset); `tzinfo` may be Py_None.
py::Ref make_datetime(Instant t, PyObject* tzinfo) {
  const CivilTime c = t.civil();
  // A datetime holds nothing finer than microseconds, so the remaining digits are dropped: 1,999
  // nanoseconds becomes 1 microsecond.
  py::Ref fields[] = {py::to_py(static_cast<int64_t>(c.year)),
                      py::to_py(static_cast<int64_t>(c.month)),
                      py::to_py(static_cast<int64_t>(c.day)),
                      py::to_py(static_cast<int64_t>(c.hour)),
                      py::to_py(static_cast<int64_t>(c.minute)),
                      py::to_py(static_cast<int64_t>(c.second)),
                      py::to_py(static_cast<int64_t>(c.nanos / 1000))};
  // The datetime constructor raises ValueError for a year outside 1 to 9999.
  return py::call(datetime_class(), fields[0].get(), fields[1].get(), fields[2].get(),
                  fields[3].get(), fields[4].get(), fields[5].get(), fields[6].get(), tzinfo);
}

// datetime.timezone of `minutes` east of UTC.
py::Ref fixed_timezone(int32_t minutes) {
  py::Ref count = py::to_py(static_cast<int64_t>(minutes) * 60);
  // The first two positional arguments of timedelta are days and seconds, hence the zero: -300
  // minutes becomes timedelta(0, -18000).
  py::Ref zero = py::to_py(int64_t{0});
  py::Ref delta = py::call(timedelta_class(), zero.get(), count.get());
  return py::call(timezone_class(), delta.get());
}

// Spells instants in one reference: the tzinfo is made once, while an unknown
// zone warns for every instant it spells.
class Speller {
 public:
  // With no reference, or with Utc, no field is set and spell() falls through to a plain UTC
  // datetime.
  explicit Speller(const std::optional<TimeReference>& reference) {
    if (!reference) return;
    std::visit(
        [&](const auto& v) {
          using V = std::decay_t<decltype(v)>;
          if constexpr (std::is_same_v<V, TimeReference::FixedOffset>) {
            offset_minutes_ = v.minutes;
            tzinfo_ = fixed_timezone(v.minutes);
          } else if constexpr (std::is_same_v<V, TimeReference::Zoneless>) {
            zoneless_ = true;
          } else if constexpr (std::is_same_v<V, TimeReference::Zone>) {
            zone_name_ = v.name;
            // Any Python exception from the lookup counts as an unknown zone, including a failed
            // import of zoneinfo.
            try {
              tzinfo_ = zone_info(v.name);
            } catch (const py::ErrorSet&) {
              // Unknown to this interpreter: rendered in UTC, with a warning each time.
              PyErr_Clear();
              unknown_zone_ = true;
            }
          }
        },
        reference->value());
  }

  py::Ref spell(Instant t) const {
    // extract_instant stored a naive datetime's own fields as if they were UTC, so writing the UTC
    // fields without a tzinfo gives the same wall time back.
    if (zoneless_) return make_datetime(t, Py_None);
    if (offset_minutes_) {
      // Shifts the instant so that its UTC fields read as local wall time: 12:00 UTC at -300
      // minutes becomes 07:00. Attaching the matching tzinfo then makes the datetime name the
      // original moment again.
      auto wall = t.plus_millis(static_cast<int64_t>(*offset_minutes_) * 60'000);
      if (!wall) {
        InvalidParameterError::new_err(
            fmt::format("{} cannot be written with a UTC offset of {} minutes", t.to_string(),
                        *offset_minutes_))
            .raise();
      }
      return make_datetime(*wall, tzinfo_.get());
    }
    py::Ref utc = make_datetime(t, utc_object());
    if (unknown_zone_) {
      warn_unknown_zone(zone_name_);
      return utc;
    }
    // A named zone's offset can change with the date, so the conversion is left to astimezone
    // instead of a fixed shift.
    if (tzinfo_) return py::call_method(utc.get(), "astimezone", tzinfo_.get());
    return utc;
  }

 private:
  bool zoneless_ = false;
  bool unknown_zone_ = false;
  std::optional<int32_t> offset_minutes_;
  std::string zone_name_;
  py::Ref tzinfo_;
};

}  // namespace

PyObject* utc_object() {
  static PyObject* slot = nullptr;
  if (slot == nullptr) {
    py::Ref utc = py::attr(timezone_class(), "utc");
    if (slot == nullptr) slot = utc.release();
  }
  return slot;
}

PyInstant extract_instant(PyObject* o) {
  if (!py::is_instance(o, datetime_class())) {
    InvalidParameterError::new_err(fmt::format("expected a datetime, got {}", py::type_name(o)))
        .raise();
  }
  PyObject* utc = utc_object();
  py::Ref offset = py::call_method(o, "utcoffset");
  // None marks a naive datetime, even one whose tzinfo declines to give an offset. replace() sets
  // UTC without moving the fields, so a naive 09:30 is stored as 09:30 UTC and marked Zoneless;
  // astimezone would instead assume the machine's local zone.
  if (offset.get() == Py_None) {
    py::Ref kwargs = py::check(PyDict_New());
    py::check_status(PyDict_SetItemString(kwargs.get(), "tzinfo", utc));
    py::Ref no_args = py::tuple_of();
    py::Ref replace = py::attr(o, "replace");
    py::Ref as_utc = py::call_with(replace.get(), no_args.get(), kwargs.get());
    return {instant_of_fields(as_utc.get()), TimeReference::Zoneless{}};
  }
  py::Ref tzinfo = py::attr(o, "tzinfo");
  // A usable zone name takes precedence over the offset, because the offset alone could not
  // reproduce the zone's rules for other dates.
  std::optional<TimeReference> spelling = zone_spelling(tzinfo.get());
  // This is identity, not equality: a different tzinfo with a zero offset and no usable key is
  // recorded as FixedOffset 0, not as Utc.
  const bool is_utc = tzinfo.get() == utc;
  if (!spelling) {
    spelling = is_utc ? TimeReference(TimeReference::Utc{}) : offset_spelling(offset.get());
  }
  // Fields are read directly only when they are already UTC; otherwise the datetime is converted
  // first, so 12:00 at +02:00 is read as 10:00.
  if (is_utc) return {instant_of_fields(o), std::move(*spelling)};
  py::Ref converted = py::call_method(o, "astimezone", utc);
  return {instant_of_fields(converted.get()), std::move(*spelling)};
}

std::optional<TimeReference> vector_reference(std::span<const PyInstant> instants) {
  // An empty group has no spelling to report, which differs from Zoneless, the spelling of naive
  // datetimes.
  if (instants.empty()) return std::nullopt;
  const TimeReference& first = instants[0].time_reference;
  // Comparing each element with the first is enough to prove that they all agree, and the error
  // names the first index that does not.
  for (size_t i = 1; i < instants.size(); ++i) {
    if (instants[i].time_reference != first) {
      InvalidParameterError::new_err(
          fmt::format("timestamps disagree about how they are spelled: element 0 is {} but "
                      "element {} is {}; one series records one spelling",
                      first.as_storage_string(), i,
                      instants[i].time_reference.as_storage_string()))
          .raise();
    }
  }
  return first;
}

py::Ref spell_instant(Instant instant, const std::optional<TimeReference>& reference) {
  return Speller(reference).spell(instant);
}

py::Ref spell_instants(std::span<const Instant> instants,
                       const std::optional<TimeReference>& reference) {
  const Speller speller(reference);
  py::Ref list = py::check(PyList_New(static_cast<Py_ssize_t>(instants.size())));
  for (size_t i = 0; i < instants.size(); ++i) {
    py::Ref dt = speller.spell(instants[i]);
    // PyList_SetItem takes over the reference even when it fails, hence release(). If spell throws
    // midway, the unfilled slots are still null, which list deallocation accepts.
    py::check_status(PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), dt.release()));
  }
  return list;
}

py::Ref zone_info(std::string_view name) {
  py::Ref module = py::import_module("zoneinfo");
  py::Ref zone_class = py::attr(module.get(), "ZoneInfo");
  py::Ref key = py::to_py(name);
  // A name the interpreter cannot resolve leaves a Python exception set and throws py::ErrorSet,
  // which the Speller constructor turns into its UTC fallback.
  return py::call(zone_class.get(), key.get());
}

void warn_unknown_zone(std::string_view name) {
  const std::string message = fmt::format(
      "time_reference names the IANA zone {}, which this interpreter's tz database does not "
      "have; the instants are stored either way, but rendering them in that zone needs a "
      "database that knows it (try installing or updating the tzdata package)",
      text::quoted(name));
  // A warning filter can turn this warning into an exception, and spelling an instant in an
  // unknown zone then fails instead of returning the UTC datetime.
  py::check_status(PyErr_WarnEx(PyExc_UserWarning, message.c_str(), 2));
}

std::string render_catalog_timestamp(Instant instant,
                                     const std::optional<TimeReference>& reference) {
  // A missing reference still gets a numeric offset; only Zoneless drops it. A zone or fixed
  // offset does not change the text, since nothing but the style is passed on.
  const bool zoneless = reference && reference->is_zoneless();
  return timestamps::to_rfc3339(
      instant, zoneless ? timestamps::OffsetStyle::None : timestamps::OffsetStyle::Numeric);
}

Period pyany_to_period(PyObject* o) {
  if (PyUnicode_Check(o)) {
    auto period = Period::from_iso8601(py::utf8(o));
    if (!period) InvalidParameterError::new_err(period.error().to_string()).raise();
    return *period;
  }
  if (py::is_instance(o, timedelta_class())) {
    // timedelta(microseconds=-1) arrives as days -1, seconds 86,399 and microseconds 999,999,
    // which gives a total of -1 second plus 999,999,000 nanoseconds.
    const int64_t days = int_attr(o, "days");
    const int64_t seconds = int_attr(o, "seconds");
    const int64_t micros = int_attr(o, "microseconds");
    int64_t total = 0;
    std::optional<Duration> span;
    // timedelta keeps seconds and microseconds non-negative and days signed,
    // which is exactly Duration's floor-seconds-plus-fraction form.
    if (!__builtin_mul_overflow(days, int64_t{86'400}, &total) &&
        !__builtin_add_overflow(total, seconds, &total) && micros >= 0 && micros < 1'000'000) {
      span = Duration::from_parts(total, static_cast<uint32_t>(micros) * 1000);
    }
    // The span is also empty when the multiplication or addition overflowed, or when a subclass
    // reported microseconds out of range.
    if (!span) {
      InvalidParameterError::new_err("the timedelta is too large to be a period").raise();
    }
    return Period::fixed(*span);
  }
  py::raise(PyExc_TypeError, "period must be a datetime.timedelta or an ISO-8601 duration string");
}

}  // namespace kestrava::pyext

namespace kestrava::py {

// The argument's position is not used, so a wrong type is reported as InvalidParameterError naming
// the type received but not the argument.
pyext::PyInstant FromPy<pyext::PyInstant>::extract(PyObject* o, const Where&) {
  return pyext::extract_instant(o);
}

}  // namespace kestrava::py
