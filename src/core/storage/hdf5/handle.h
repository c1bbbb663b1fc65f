// The HDF5 binding layer: the process-wide lock every library call runs
// under, the capture of the library's error stack as a TimeSeriesError, and
// RAII handles that close HDF5 ids (files, groups, datasets, dataspaces,
// datatypes, property lists, attributes).
#pragma once

#include <hdf5.h>

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "error.h"

namespace kestrava::hdf5 {

// Holds the process-wide reentrant HDF5 lock for its lifetime. The first
// Guard on each thread also switches the library's automatic error printing
// off, so failures come back only as values. Every HDF5 call, handle closes
// included, runs while a Guard is alive; nesting is allowed.
class Guard {
 public:
  Guard();
  Guard(const Guard&) = delete;
  Guard& operator=(const Guard&) = delete;

 private:
  std::unique_lock<std::recursive_mutex> lock_;
};

// IntegrityError "hdf5: {description}": the one form of a library failure.
TimeSeriesError map_h5(std::string_view description);

// The failure the library just reported on this thread, as map_h5 of its
// error stack's text (`context` stands in when the stack is empty); the stack
// is cleared. When the file driver met a failing disk since the last call
// (note_io_failure), that Io error instead: the library's account of what
// followed from it says less. Call with a Guard held, right after the
// failing call.
TimeSeriesError last_error(std::string_view context);

// Keeps `error`, an operating-system failure the file driver met, for the
// next last_error() on this thread.
void note_io_failure(TimeSeriesError error);
// Takes the failure note_io_failure kept, if any.
std::optional<TimeSeriesError> take_io_failure();

enum class Kind { File, Group, Dataset, Space, Type, Plist, Attr };

// One owned HDF5 id, closed (under the lock) when the handle is dropped.
template <Kind K>
class Handle {
 public:
  Handle() = default;
  explicit Handle(hid_t id) : id_(id) {}
  Handle(Handle&& o) noexcept : id_(std::exchange(o.id_, H5I_INVALID_HID)) {}
  Handle& operator=(Handle&& o) noexcept {
    if (this != &o) {
      reset();
      id_ = std::exchange(o.id_, H5I_INVALID_HID);
    }
    return *this;
  }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  ~Handle() { reset(); }

  hid_t get() const { return id_; }
  bool valid() const { return id_ >= 0; }
  // Closes the id now; a close failure is dropped (there is no caller left
  // to tell) and its error stack cleared.
  void reset();
  // Closes the id now, answering last_error(context) when that fails; the
  // handle is empty either way.
  Status close(std::string_view context);

 private:
  hid_t id_ = H5I_INVALID_HID;
};

using File = Handle<Kind::File>;
using Group = Handle<Kind::Group>;
using Dataset = Handle<Kind::Dataset>;
using Space = Handle<Kind::Space>;
using Type = Handle<Kind::Type>;
using Plist = Handle<Kind::Plist>;
using Attr = Handle<Kind::Attr>;

// A dataset handle shared between the backend's cache and the operations or
// read plans using it.
using SharedDataset = std::shared_ptr<const Dataset>;

// Takes ownership of an id a library call returned, or turns a negative id
// into last_error(context). Call with a Guard held.
template <Kind K>
Result<Handle<K>> own(hid_t id, std::string_view context) {
  if (id < 0) return fail(last_error(context));
  return Handle<K>(id);
}

// `s` as a C string for the library, or "hdf5: ..." when it holds a NUL,
// which would cut the name the library sees.
Result<std::string> c_name(std::string_view s);

// Nothing for a non-negative library status, last_error(context) otherwise.
// Call with a Guard held.
Status check(herr_t status, std::string_view context);

}  // namespace kestrava::hdf5
