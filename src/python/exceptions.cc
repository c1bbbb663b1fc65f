/*
 * Turns engine errors into Python exceptions in two steps. map_err picks a class and a message and
 * returns them as a PendingError; raise() then resolves the class object and raises it with that
 * message. Class objects are found or created on first use and kept in one table for the life of
 * the process. The ExcClass value is the index that ties names, docs and cached classes together.
 */
#include "exceptions.h"

#include <fmt/format.h>

#include "binding/errors.h"
#include "binding/shared.h"

namespace kestrava::pyext {

namespace {
// Indexed by the numeric value of ExcClass, so the order has to follow the enumerators. A missing
// last entry would still compile and leave an empty name.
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

// What each class stands for, in the order of kNames.
constexpr std::array<const char*, kExcClassCount> kDocs = {
    "The base of every error kestrava raises on its own account (argument\n"
    "errors of the wrong Python kind are TypeError). Raised itself for a closed\n"
    "store (\"store is closed\") and a store already open in this process.",
    "No association has the id asked for, or no stored array has the hash.",
    "The association belongs to another owner than the one the call named.",
    "The owner already has a series of that name, type, grid and features.",
    "The attachment or parent/child edge is already recorded.",
    "An imported association id is already in use in this store.",
    "An argument the store refuses: its message says which and why.",
    "A file contradicts itself (damaged or hostile): a stored value failed its\n"
    "checks. Nothing is read from it as if it were sound.",
    "A write on a store opened with read_only=True.",
    "The operating system refused a file operation; the message names the\n"
    "path and the cause.",
    "A failed connection; part of the hierarchy for callers that catch it,\n"
    "raised by no operation of this build.",
    "The array file was written in an on-disk format this build does not read.",
    "The catalog or the exchange's text failed (a SQLite error, JSON that does\n"
    "not parse).",
    "A store (or its catalog file) is already where a new one would go.",
    "The array file and the catalog are halves of two different saves (or the\n"
    "catalog file is missing); a note says how to recover where it can.",
    "The catalog is of an older revision and the store was opened read-only;\n"
    "open it once for writing to upgrade it.",
    "The catalog was written by a newer kestrava than this one.",
};

}  // namespace

// The view points at a string literal, so it stays valid for the whole process; at() throws for a
// value outside the table.
std::string_view exc_class_name(ExcClass cls) { return kNames.at(static_cast<size_t>(cls)); }

// Returns a borrowed pointer, since the static table holds the reference. It calls into the Python
// API, so the caller must hold the GIL.
PyObject* exception_class(ExcClass cls) {
  static std::array<PyObject*, kExcClassCount> classes{};
  // A reference into a fixed-size array: the recursive call for the base class below fills another
  // slot and leaves this one valid.
  PyObject*& slot = classes.at(static_cast<size_t>(cls));
  if (slot != nullptr) return slot;
  // A class already shared under this name is adopted instead of creating a second one, because
  // except clauses match by class identity and not by name.
  if (py::Ref shared = py::shared_attribute(exc_class_name(cls))) {
    // Checked before the slot is filled, so an object of the wrong kind is not cached.
    if (PyExceptionClass_Check(shared.get()) == 0) {
      py::raise(PyExc_SystemError, "a shared exception class is not an exception class");
    }
    slot = shared.release();
    return slot;
  }
  // Every class but TimeSeriesError derives from it, so asking for NotFoundError first creates or
  // finds the base. TimeSeriesError takes Exception instead, which ends the recursion after one
  // level.
  PyObject* base = cls == ExcClass::TimeSeriesError ? PyExc_Exception
                                                    : exception_class(ExcClass::TimeSeriesError);
  // Python splits the dotted name at its last dot: "kestrava.NotFoundError" gives module kestrava
  // and class NotFoundError.
  const std::string qualified = fmt::format("kestrava.{}", exc_class_name(cls));
  // The module attribute and every raised instance share this one object,
  // which lives until the process ends.
  slot = PyErr_NewExceptionWithDoc(qualified.c_str(), kDocs.at(static_cast<size_t>(cls)), base,
                                   nullptr);
  // The slot is still null here, so a later call tries again.
  if (slot == nullptr) throw py::ErrorSet{};
  return slot;
}

void PendingError::raise() const { py::raise(exception_class(cls), message); }

// The message is a fixed text, the bare payload or the error's full rendering, depending on the
// kind.
PendingError map_err(TimeSeriesError error) {
  using K = TimeSeriesError::Kind;
  switch (error.kind()) {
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
    // No class of its own: callers get the base class and can tell this case only by its message.
    case K::StoreInUse: return {ExcClass::TimeSeriesError, error.to_string()};
    case K::ReadOnlyStore: return {ExcClass::ReadOnlyStoreError, "store is read-only"};
    case K::ConnectionError: return {ExcClass::ConnectionError, error.payload_text()};
    case K::Io: return {ExcClass::IoError, error.payload_text()};
    // SQLite and serde failures share StorageError, and the prefix tells them apart: a payload
    // "disk full" reads "sqlite: disk full".
    case K::Sqlite:
      return {ExcClass::StorageError, fmt::format("sqlite: {}", error.payload_text())};
    case K::Serde:
      return {ExcClass::StorageError, fmt::format("serde: {}", error.payload_text())};
  }
  // Reached only by a kind without a case above; with no default label, compilers can warn when a
  // new enumerator is left out.
  fatal(fmt::format("no Python exception for engine error {}", error.debug()));
}

// Only builds the error; the caller has to call raise() on it.
PendingError closed_store_error() { return {ExcClass::TimeSeriesError, "store is closed"}; }

}  // namespace kestrava::pyext
