// The module's 17 exception classes, map_err (every engine error onto one of
// them) and the errors the binding raises in the module's own words.
#pragma once

#include <Python.h>

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "error.h"

namespace kestrava::pyext {

// The classes in the order the module adds them; TimeSeriesError is the base
// of every other one, and derives from Exception.
enum class ExcClass : uint8_t {
  TimeSeriesError,
  NotFoundError,
  OwnerMismatchError,
  DuplicateTimeSeriesError,
  DuplicateAssociationError,
  DuplicateAssociationIdError,
  InvalidParameterError,
  IntegrityError,
  ReadOnlyStoreError,
  IoError,
  ConnectionError,
  IncompatibleFormatError,
  StorageError,
  StoreExistsError,
  MismatchedArtifactError,
  CatalogMigrationRequiredError,
  CatalogTooNewError,
};
inline constexpr size_t kExcClassCount = 17;

// "TimeSeriesError", "NotFoundError", ...
std::string_view exc_class_name(ExcClass cls);

// The class object, created the first time it is needed and kept for the
// process (or taken from the module classes are shared with); a re-import
// gets the same object. Raises (ErrorSet) only when
// Python cannot create it.
PyObject* exception_class(ExcClass cls);

// An exception to raise, not yet materialised: its class and its message,
// the one argument the instance will carry.
struct PendingError {
  ExcClass cls;
  std::string message;

  // Sets it as the current Python exception and throws py::ErrorSet.
  [[noreturn]] void raise() const;
};

// The Python exception for an engine error; total over all 18 variants.
PendingError map_err(TimeSeriesError error);

// The binding's own argument errors.
struct InvalidParameterError {
  static PendingError new_err(std::string message) {
    return {ExcClass::InvalidParameterError, std::move(message)};
  }
  static PendingError new_err(const char* message) { return new_err(std::string(message)); }
};

// TimeSeriesError "store is closed": a store method that needs the engine
// store, after the store was closed (checked after argument conversion).
PendingError closed_store_error();

// The value of an engine result, or its error raised through map_err.
template <class T>
T unwrap(Result<T> result) {
  if (!result) map_err(std::move(result).error()).raise();
  return std::move(*result);
}
inline void unwrap(Status status) {
  if (!status) map_err(std::move(status).error()).raise();
}

}  // namespace kestrava::pyext
