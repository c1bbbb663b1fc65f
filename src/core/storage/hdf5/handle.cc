/*
 * Runs HDF5 library calls under one process-wide lock and turns their failures into
 * TimeSeriesError values. A negative status goes through check to last_error, which drains the
 * library's error stack into one message, unless an operating-system failure was noted on the same
 * thread, which is then returned instead. Handles close their ids through close_id, chosen by kind
 * at compile time, so an id only meets the close function of its own kind.
 */
#include "storage/hdf5/handle.h"

#include <optional>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "text.h"

namespace kestrava::hdf5 {

namespace {

// The lock is recursive because last_error and the handle closes take a Guard of their own while
// their caller may already hold one.
std::recursive_mutex& hdf5_mutex() {
  static std::recursive_mutex m;
  return m;
}

std::string message_text(hid_t msg) {
  char buf[256] = {};
  H5E_type_t type;
  if (H5Eget_msg(msg, &type, buf, sizeof buf) < 0) return {};
  return buf;
}

herr_t collect(unsigned /*n*/, const H5E_error2_t* e, void* data) {
  auto* out = static_cast<std::vector<std::string>*>(data);
  std::string major = message_text(e->maj_num);
  std::string minor = message_text(e->min_num);
  out->push_back(fmt::format("{}(): {} (major: {}, minor: {})", e->func_name ? e->func_name : "?",
                             e->desc ? e->desc : "", major, minor));
  return 0;
}

template <Kind K>
herr_t close_id(hid_t id) {
  if constexpr (K == Kind::File) return H5Fclose(id);
  if constexpr (K == Kind::Group) return H5Gclose(id);
  if constexpr (K == Kind::Dataset) return H5Dclose(id);
  if constexpr (K == Kind::Space) return H5Sclose(id);
  if constexpr (K == Kind::Type) return H5Tclose(id);
  if constexpr (K == Kind::Plist) return H5Pclose(id);
  if constexpr (K == Kind::Attr) return H5Aclose(id);
}

}  // namespace

Guard::Guard() : lock_(hdf5_mutex()) {
  // HDF5 keeps its automatic printing per thread in thread-safe builds and
  // process-wide otherwise; switching it off once per thread covers both.
  thread_local bool printing_off = false;
  if (!printing_off) {
    H5Eset_auto2(H5E_DEFAULT, nullptr, nullptr);
    printing_off = true;
  }
}

TimeSeriesError map_h5(std::string_view description) {
  return TimeSeriesError::integrity(fmt::format("hdf5: {}", description));
}

thread_local std::optional<TimeSeriesError> t_io_failure;

// The first failure is kept until it is taken: a second one noted in between is dropped, so the
// report names the error that came first.
void note_io_failure(TimeSeriesError error) {
  if (!t_io_failure) t_io_failure = std::move(error);
}

std::optional<TimeSeriesError> take_io_failure() { return std::exchange(t_io_failure, std::nullopt); }

TimeSeriesError last_error(std::string_view context) {
  Guard guard;
  std::vector<std::string> entries;
  H5Ewalk2(H5E_DEFAULT, H5E_WALK_DOWNWARD, collect, &entries);
  // Cleared before any return, so these entries cannot turn up in the report of a later failure.
  H5Eclear2(H5E_DEFAULT);
  if (std::optional<TimeSeriesError> io = take_io_failure()) return *io;
  if (entries.empty()) return map_h5(context);
  return map_h5(fmt::format("{}", fmt::join(entries, "; ")));
}

template <Kind K>
void Handle<K>::reset() {
  if (id_ < 0) return;
  Guard guard;
  if (close_id<K>(id_) < 0) H5Eclear2(H5E_DEFAULT);
  id_ = H5I_INVALID_HID;
}

template <Kind K>
Status Handle<K>::close(std::string_view context) {
  if (id_ < 0) return {};
  Guard guard;
  // The handle is emptied before the result is looked at, so the destructor does not close the
  // same id again after a failed close.
  const herr_t rc = close_id<K>(std::exchange(id_, H5I_INVALID_HID));
  return check(rc, context);
}

template class Handle<Kind::File>;
template class Handle<Kind::Group>;
template class Handle<Kind::Dataset>;
template class Handle<Kind::Space>;
template class Handle<Kind::Type>;
template class Handle<Kind::Plist>;
template class Handle<Kind::Attr>;

Result<std::string> c_name(std::string_view s) {
  if (s.find('\0') != std::string_view::npos)
    return fail(map_h5(fmt::format("name {} contains a NUL byte", text::quoted(s))));
  return std::string(s);
}

Status check(herr_t status, std::string_view context) {
  if (status < 0) return fail(last_error(context));
  return {};
}

}  // namespace kestrava::hdf5
