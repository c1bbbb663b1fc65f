/*
 * Turns engine errors into Python exceptions in two steps: map_err picks a class and a message as
 * a plain PendingError, and raise() later makes it the current Python exception. Class objects are
 * looked up or created on first use and then cached. A class offered through binding/shared.h is
 * preferred to a new one, and creating any derived class first obtains TimeSeriesError as its
 * base.
 */
#include "conversions/exceptions.h"

#include <fmt/format.h>

#include "binding/errors.h"
#include "binding/shared.h"

namespace kestrava::pyext {

namespace {
// Indexed by the numeric value of ExcClass, so both lists must keep the same order: IoError is 9
// and its name sits at index 9.
constexpr std::array<std::string_view, kExcClassCount> kNames = {
    "TimeSeriesError",          "NotFoundError",
    "OwnerMismatchError",       "DuplicateTimeSeriesError",
    "DuplicateAssociationError", "DuplicateAssociationIdError",
    "InvalidParameterError",    "IntegrityError",
    "ReadOnlyStoreError",       "IoError",
    "ConnectionError",          "IncompatibleFormatError",
    "StorageError",             "StoreExistsError",
    "MismatchedArtifactError",  "CatalogMigrationRequiredError",
    "CatalogTooNewError",
};
}  // namespace

std::string_view exc_class_name(ExcClass cls) { return kNames.at(static_cast<size_t>(cls)); }

PyObject* exception_class(ExcClass cls) {
  static std::array<PyObject*, kExcClassCount> classes{};
  // A reference into the static table, so assigning to slot below is what caches the class.
  PyObject*& slot = classes.at(static_cast<size_t>(cls));
  if (slot != nullptr) return slot;
  if (py::Ref shared = py::shared_attribute(exc_class_name(cls))) {
    if (PyExceptionClass_Check(shared.get()) == 0) {
      py::raise(PyExc_SystemError, "a shared exception class is not an exception class");
    }
    slot = shared.release();
    return slot;
  }
  // The recursion is one level deep, because TimeSeriesError itself takes the Exception branch.
  PyObject* base = cls == ExcClass::TimeSeriesError ? PyExc_Exception
                                                    : exception_class(ExcClass::TimeSeriesError);
  const std::string qualified = fmt::format("kestrava.{}", exc_class_name(cls));
  // The module attribute and every raised instance share this one object,
  // which lives until the process ends.
  slot = PyErr_NewException(qualified.c_str(), base, nullptr);
  // The slot stays null after a failure, so a later call tries again.
  if (slot == nullptr) throw py::ErrorSet{};
  return slot;
}

void PendingError::raise() const { py::raise(exception_class(cls), message); }

PendingError map_err(TimeSeriesError error) {
  using K = TimeSeriesError::Kind;
  // There is no default label, which lets the compiler warn about a Kind without a case; a value
  // that matches none reaches fatal below.
  switch (error.kind()) {
    // NotFound, DuplicateTimeSeries and ReadOnlyStore get fixed text that carries nothing from the
    // error; the other kinds build their message from payload_text() or to_string().
    case K::NotFound: return {ExcClass::NotFoundError, "time series not found"};
    case K::OwnerMismatch: return {ExcClass::OwnerMismatchError, error.to_string()};
    case K::DuplicateTimeSeries:
      return {ExcClass::DuplicateTimeSeriesError, "a time series with that key already exists"};
    case K::DuplicateAssociation:
      return {ExcClass::DuplicateAssociationError, error.payload_text()};
    case K::DuplicateAssociationId:
      return {ExcClass::DuplicateAssociationIdError, error.to_string()};
    case K::InvalidParameter: return {ExcClass::InvalidParameterError, error.payload_text()};
    case K::IntegrityError: return {ExcClass::IntegrityError, error.payload_text()};
    case K::IncompatibleFormat: return {ExcClass::IncompatibleFormatError, error.to_string()};
    case K::CatalogMigrationRequired:
      return {ExcClass::CatalogMigrationRequiredError, error.to_string()};
    case K::CatalogTooNew: return {ExcClass::CatalogTooNewError, error.to_string()};
    case K::MismatchedArtifact: return {ExcClass::MismatchedArtifactError, error.to_string()};
    case K::StoreExists: return {ExcClass::StoreExistsError, error.to_string()};
    // This kind has no class of its own, so Python code can tell it from other base-class errors
    // only by the message.
    case K::StoreInUse: return {ExcClass::TimeSeriesError, error.to_string()};
    case K::ReadOnlyStore: return {ExcClass::ReadOnlyStoreError, "store is read-only"};
    case K::ConnectionError: return {ExcClass::ConnectionError, error.payload_text()};
    case K::Io: return {ExcClass::IoError, error.payload_text()};
    // Sqlite and Serde share StorageError, and the prefix tells them apart.
    case K::Sqlite:
      return {ExcClass::StorageError, fmt::format("sqlite: {}", error.payload_text())};
    case K::Serde:
      return {ExcClass::StorageError, fmt::format("serde: {}", error.payload_text())};
  }
  fatal(fmt::format("no Python exception for engine error {}", error.debug()));
}

PendingError closed_store_error() { return {ExcClass::TimeSeriesError, "store is closed"}; }

}  // namespace kestrava::pyext
