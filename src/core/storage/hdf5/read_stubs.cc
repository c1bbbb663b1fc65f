// Placeholder bodies of the read operations until the read path lands; each
// refuses with an IntegrityError so nothing mistakes it for a real answer.
#include "storage/hdf5/backend.h"

namespace kestrava {

namespace {
// Shared by the stubs that return a Result or Status, so they all fail with the same kind and text
// whatever the arguments.
TimeSeriesError not_built() { return TimeSeriesError::integrity("not built"); }
}  // namespace

// read.cc defines this same member, as it does the others below, so a binary can link only one of
// the two files.
Result<TypedArray> Hdf5Backend::get_array(const ContentHash&, Dtype) const {
  return fail(not_built());
}
Result<std::vector<TypedArray>> Hdf5Backend::read_arrays(std::span<const ContentHash>,
                                                         std::span<const Dtype>) const {
  return fail(not_built());
}
Result<TypedArray> Hdf5Backend::get_slice(const ContentHash&, Dtype, size_t, size_t) const {
  return fail(not_built());
}
// The buffer is neither cleared nor filled here: it keeps its earlier bytes, and only the Status
// tells the caller not to use them.
Status Hdf5Backend::read_index_into(std::span<const ContentHash>, Dtype, size_t,
                                    ByteBuffer&) const {
  return fail(not_built());
}
Status Hdf5Backend::read_indices_into(std::span<const ContentHash>, Dtype,
                                      std::span<const size_t>, ByteBuffer&) const {
  return fail(not_built());
}
Result<std::vector<size_t>> Hdf5Backend::array_shape(const ContentHash&) const {
  return fail(not_built());
}
Status Hdf5Backend::read_window_block_into(const ContentHash&, Dtype, size_t, size_t, size_t,
                                           ByteBuffer&) const {
  return fail(not_built());
}
// An error rather than false, which would claim that the array is absent.
Result<bool> Hdf5Backend::contains(const ContentHash&) const { return fail(not_built()); }
Result<std::vector<Instant>> Hdf5Backend::get_timestamps(const ContentHash&) const {
  return fail(not_built());
}
// The return type has no room for an error, so the list is simply empty, just as for a store
// without time axes.
std::vector<ContentHash> Hdf5Backend::timestamp_hashes() const { return {}; }
// Gives one entry even when no refs are passed, repeating the text of not_built() because plain
// strings carry no error kind.
std::vector<std::string> Hdf5Backend::verify(std::span<const ArrayRef>) const {
  return {"not built"};
}

}  // namespace kestrava
