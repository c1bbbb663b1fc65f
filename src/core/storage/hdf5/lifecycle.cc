// Creating and opening the array file, rebuilding the backend's state from
// it, the mutex with its poisoned mark, and the file-level operations.
#include <algorithm>
#include <exception>

#include <fmt/format.h>

#include "log/log.h"
#include "storage/hdf5/attr.h"
#include "storage/hdf5/backend.h"
#include "storage/hdf5/dataset_check.h"
#include "storage/hdf5/file.h"
#include "storage/hdf5/format.h"
#include "storage/hdf5/journal_driver.h"
#include "storage/hdf5/typed_io.h"

namespace kestrava {

namespace hdf5 {

namespace {

TimeSeriesError no_prefix(std::string_view name) {
  return TimeSeriesError::integrity(fmt::format("dataset {} has neither a '{}' nor an '{}' prefix",
                                                name, format::kRegularPrefix,
                                                format::kIrregularPrefix));
}

}  // namespace

// An empty string marks a free column, so this gives the lowest free index. With columns 0 and 1
// taken and 2 empty it returns 2, and with no empty entry nullopt.
std::optional<size_t> DatasetState::first_free() const {
  auto it =
      std::find_if(columns.begin(), columns.end(), [](const std::string& s) { return s.empty(); });
  if (it == columns.end()) return std::nullopt;
  return static_cast<size_t>(it - columns.begin());
}

size_t DatasetState::free_count() const {
  return static_cast<size_t>(std::count_if(columns.begin(), columns.end(),
                                           [](const std::string& s) { return s.empty(); }));
}

// Takes over the handles and leaves index, packs and path unset. create() and opened() set the
// path afterwards, because they resolve it from the file that has by then moved into the state.
FileState FileState::empty(File file, Group single_group, Group timestamps_group,
                           const CompressionPolicy& compression, bool read_only) {
  FileState inner;
  inner.format_version = std::string(format::kDataFormatVersion);
  inner.file = std::move(file);
  inner.single_group = std::move(single_group);
  inner.timestamps_group = std::move(timestamps_group);
  inner.compression = compression;
  inner.read_only = read_only;
  return inner;
}

// `checked` is the caller's mark in the driver's running count of failures. With a count of 3 and
// a mark of 2 the mark becomes 3 and the driver is asked about this file; the next call finds 3 on
// both sides and returns at once.
std::optional<TimeSeriesError> new_failure(hid_t file, uint64_t& checked) {
  const uint64_t seen = journal_driver::failures_seen();
  if (seen == checked) return std::nullopt;
  checked = seen;
  Guard guard;
  std::optional<TimeSeriesError> failed = journal_driver::failure(file);
  // The failure is reported through the return value, so the pending copy is taken here and
  // dropped.
  if (failed) (void)take_io_failure();
  return failed;
}

// The write failure is tested before `closed`, because a file that could not be opened again after
// one has both set. The caller then learns the cause and its code instead of a bare EBADF.
Status FileState::refuse_if_failed() const {
  if (failure)
    return fail(TimeSeriesError::io(
        fmt::format("{}; since then the store reads the array file as it stood at its last "
                    "flush and writes nothing: close the store and open it again to write",
                    failure->text()),
        failure->code()));
  if (closed)
    return fail(TimeSeriesError::io(fmt::format("the array file {} is closed", path), EBADF));
  return {};
}

// Every check precedes the mark, so a refused write leaves the state as it was. A file that failed
// over is also read-only, and testing the failure first reports the I/O error instead of a
// read-only store. The mark is set before the write itself, so a write that stops halfway still
// makes close_file() flush.
Status FileState::begin_write() {
  KESTRAVA_TRY_VOID(refuse_if_failed());
  if (read_only) return fail(TimeSeriesError::read_only_store());
  // A forked child inherits this state but has another process id, so it is turned away before it
  // can touch the parent's file.
  if (journal_driver::current_pid() != owner) return fail(TimeSeriesError::forked_writer(owner));
  written_since_flush = true;
  return {};
}

// Leaves the file handle alone. HDF5 can keep a file open while objects in it are held, so
// fail_over() and close_file() both call this before they close the file.
void FileState::release_handles() {
  release_point_plans();
  handles.clear();
  single_group.reset();
  timestamps_group.reset();
}

void FileState::fail_over(TimeSeriesError why) {
  Guard guard;
  KESTRAVA_WARN(log::target::kHdf5,
                "array file write failed; reading it as it stood at its last flush",
                {"error", why.to_string()});
  // Nothing of the file stays open: the library drops what it holds of the
  // failed writes, and the driver keeps the journal for the next open. The
  // file is opened again through the folder it was found in.
  std::optional<journal::Place> place = journal_driver::place_of(file.get());
  // The place had to be asked for above, while the file handle was still valid.
  release_handles();
  file.reset();
  (void)journal_driver::take_close_error();
  // Both branches open read-only. The pin is a local of the lambda, so it covers the whole of
  // opened() and ends with it.
  Result<FileState> reopened = [&] {
    if (!place) return opened(path, true);
    journal_driver::PinnedOpen pinned(*place);
    return opened(place->path, true);
  }();
  // opened() builds a fresh state from the file alone, so what only the old state knew is copied
  // across before it is replaced.
  if (reopened) {
    reopened->path = path;
    reopened->owner = owner;
    reopened->placement = placement;
    reopened->failures_checked = failures_checked;
    *this = std::move(*reopened);
  } else {
    KESTRAVA_WARN(log::target::kHdf5, "array file not opened again after a write failure",
                  {"error", reopened.error().to_string()});
    // With no file to read, the state is closed as well as read-only, and close_file() will find
    // nothing to flush.
    read_only = true;
    written_since_flush = false;
    closed = true;
  }
  // Set last, since the assignment above replaces the whole state and would wipe it.
  failure = std::move(why);
}

Status FileState::close_file() {
  // A file that failed over is answered for once, by the close that ends
  // it: the caller learns that the file keeps only its last flush.
  std::optional<TimeSeriesError> failed = std::exchange(failure, std::nullopt);
  // A repeated close succeeds without doing anything, unless a failure is still waiting to be
  // told.
  if (closed && !failed) return {};
  Guard guard;
  Status flushed;
  // A flush is due only for writes made by this process. A forked child closes its copy without
  // flushing the parent's changes.
  if (!failed && !read_only && written_since_flush && journal_driver::current_pid() == owner) {
    flushed = settle(flush(file));
    // Settling a failed flush can record a failure in the state. It is taken out again here, so
    // this close reports it and the next one does not.
    failed = std::exchange(failure, std::nullopt);
  }
  if (failed)
    flushed = fail(TimeSeriesError::io(
        fmt::format("{}; the array file was not closed cleanly, and the next open rolls it back "
                    "to its last flush",
                    failed->text()),
        failed->code()));
  release_handles();
  closed = true;
  // After a failed reopen there is no handle to close, only the status to hand back.
  if (!file.valid()) return flushed;
  (void)journal_driver::take_close_error();
  // An old close error was discarded just before, so one found afterwards belongs to this close.
  // It replaces the library's own status.
  Status closed_file = file.close("close the array file");
  if (std::optional<TimeSeriesError> error = journal_driver::take_close_error())
    closed_file = fail(std::move(*error));
  // When both steps fail the flush error is returned, as it is the one that tells of lost data.
  if (!flushed) return flushed;
  return closed_file;
}

Result<FileState> FileState::opened(const std::string& path, bool read_only) {
  Guard guard;
  KESTRAVA_TRY(File file, open_file(path, read_only));
  // The version is compared as exact text, so 0.19.00 is refused where 0.19.0 is expected, and a
  // file without the attribute reports "unspecified".
  std::string version =
      read_str_attr(file.get(), format::kDataFormatVersionAttr).value_or("unspecified");
  if (version != format::kDataFormatVersion)
    return fail(
        TimeSeriesError::incompatible_format(version, std::string(format::kDataFormatVersion)));
  CompressionPolicy compression =
      format::parse_compression(read_str_attr(file.get(), format::kCompressionAttr));
  KESTRAVA_TRY(Group single,
               open_group(file.get(), format::inner_group_path(format::kSingleGroup)));
  KESTRAVA_TRY(Group timestamps,
               open_group(file.get(), format::inner_group_path(format::kTimestampsGroup)));
  FileState inner =
      empty(std::move(file), std::move(single), std::move(timestamps), compression, read_only);
  inner.path = journal_driver::resolved_path(inner.file.get()).value_or(path);
  KESTRAVA_TRY_VOID(inner.rebuild_index());
  return inner;
}

// Fills the in-memory maps from the names and hash rows in the file; array data is not read. The
// first bad name or dataset ends the open with an error.
Status FileState::rebuild_index() {
  KESTRAVA_SPAN(span, log::Level::Info, log::target::kHdf5, "rebuild_index");
  KESTRAVA_TRY(auto names, member_names(single_group.get()));
  for (const std::string& name : names) {
    // Length is tested in two steps, around the suffix test. A one-character name fails here, a
    // bare "_h" is skipped as hash rows, and "arr" fails at the second test.
    if (name.size() < 2) return fail(no_prefix(name));
    // Hash rows are read together with the packed dataset they belong to, so a set without one is
    // passed over.
    if (name.ends_with(format::kHashRowSuffix)) continue;
    if (name.size() < 4) return fail(no_prefix(name));
    if (name.starts_with(format::kStandalonePrefix)) {
      KESTRAVA_TRY(ContentHash hash,
                   hash::parse_hex_hash(std::string_view(name).substr(format::kStandalonePrefix.size())));
      standalone.insert(name);
      index.insert_or_assign(hash, Location::standalone(name));
      continue;
    }
    KESTRAVA_TRY(PackKey key, format::parse_dataset_name(name));
    const std::string rows_name = format::hash_row_name(name);
    auto rows_ds = open_dataset(single_group.get(), rows_name);
    if (!rows_ds)
      return fail(open_failure(
          single_group.get(), rows_name, rows_ds.error(),
          TimeSeriesError::integrity(fmt::format("missing hash dataset {}", rows_name))));
    // Shape and element type are checked before the read, so a damaged header cannot make
    // read_all() load a dataset of arbitrary size.
    KESTRAVA_TRY_VOID(
        check_dataset(*rows_ds, DatasetForm::hash_rows_of(key.dtype, key.element_shape),
                      compression));
    KESTRAVA_TRY(auto rows, read_all(*rows_ds, Dtype::U8));
    // The dataset is read as single bytes: 1000 rows of 64 bytes give 64000 bytes and so 1000
    // columns.
    const size_t columns = rows.size() / format::kHashRowWidth;
    DatasetState state{rows_name, key.element_shape, std::vector<std::string>(columns), key.n,
                       key.dtype};
    KESTRAVA_TRY(std::vector<format::HashRow> used, format::parse_hash_rows(rows, rows_name));
    // Columns without a used row keep their empty string, which is what first_free() and
    // free_count() look for. Should a hash occur twice, the location read last stays in the index.
    for (format::HashRow& row : used) {
      index.insert_or_assign(row.hash, Location::packed(name, row.column));
      state.columns[row.column] = std::move(row.text);
    }
    packs[key].push_back(name);
    datasets.insert_or_assign(name, std::move(state));
  }
  // One key can have several datasets; sorting makes their order depend on the names alone.
  for (auto& [key, list] : packs) std::sort(list.begin(), list.end());

  KESTRAVA_TRY(auto axes, member_names(timestamps_group.get()));
  for (const std::string& name : axes) {
    if (name.size() < 4 || !name.starts_with(format::kTimeAxisPrefix))
      return integrity("unexpected object {} in the {} group", name, format::kTimestampsGroup);
    KESTRAVA_TRY(ContentHash hash,
                 hash::parse_hex_hash(std::string_view(name).substr(format::kTimeAxisPrefix.size())));
    time_axes.insert(hash);
  }
  return {};
}

}  // namespace hdf5

// The mark is read with the mutex held, so a thread that was waiting while another holder failed
// sees it. The count of exceptions in flight is kept for the destructor.
Hdf5Backend::Locked::Locked(const Hdf5Backend& backend)
    : backend_(backend), lock_(backend.mutex_), uncaught_(std::uncaught_exceptions()) {
  if (backend.poisoned_.load()) {
    lock_.unlock();
    fatal("mutex poisoned");
  }
  inner_ = &backend.inner_;
}

// The body runs before lock_ is destroyed, so the mark is set before the next thread can enter.
// Only an exception begun since the lock was taken counts: a lock used in cleanup during an older
// unwinding starts at 1, ends at 1 and poisons nothing.
Hdf5Backend::Locked::~Locked() {
  // A fatal stop unwinding through a held lock may have left the state half
  // changed; every later operation refuses to trust it.
  if (std::uncaught_exceptions() > uncaught_) backend_.poisoned_.store(true);
}

// Takes no lock, so the caller must be the sole user of the backend for as long as it keeps the
// reference.
hdf5::FileState& Hdf5Backend::exclusive() {
  if (poisoned_.load()) fatal("mutex poisoned");
  return inner_;
}

Result<std::unique_ptr<Hdf5Backend>> Hdf5Backend::create(
    const std::string& path, const CompressionPolicy& compression,
    std::optional<std::string_view> generation) {
  namespace f = hdf5::format;
  hdf5::Guard guard;
  KESTRAVA_TRY(hdf5::File file, hdf5::create_file(path));
  KESTRAVA_TRY_VOID(hdf5::write_str_attr(file.get(), f::kDataFormatVersionAttr, f::kDataFormatVersion));
  KESTRAVA_TRY_VOID(
      hdf5::write_str_attr(file.get(), f::kCompressionAttr, f::compression_text(compression)));
  KESTRAVA_TRY_VOID(
      hdf5::write_str_attr(file.get(), f::kStorageBackendAttr, f::kStorageBackendValue));
  KESTRAVA_TRY(hdf5::Group series, hdf5::create_group(file.get(), f::kTimeSeriesGroup));
  KESTRAVA_TRY(hdf5::Group single,
               hdf5::create_group(series.get(), f::kSingleGroup, f::kArrayGroupHeapBytes));
  KESTRAVA_TRY(hdf5::Group timestamps,
               hdf5::create_group(series.get(), f::kTimestampsGroup, f::kArrayGroupHeapBytes));
  // The stamp goes in before the one flush: a store's catalog commits its
  // stamp only once the array file holds it, so a kill at any moment leaves
  // either a pair that opens or a file the next create may replace.
  if (generation)
    KESTRAVA_TRY_VOID(hdf5::write_str_attr(file.get(), f::kCatalogGenerationAttr, *generation));
  // Flushed at once: a process killed before its first add leaves a file
  // that opens, not one rolled back to nothing.
  KESTRAVA_TRY_VOID(hdf5::flush(file));
  hdf5::FileState inner = hdf5::FileState::empty(std::move(file), std::move(single),
                                                 std::move(timestamps), compression, false);
  inner.path = hdf5::journal_driver::resolved_path(inner.file.get()).value_or(path);
  return std::unique_ptr<Hdf5Backend>(new Hdf5Backend(std::move(inner)));
}

Result<std::unique_ptr<Hdf5Backend>> Hdf5Backend::open(const std::string& path, bool read_only) {
  KESTRAVA_TRY(hdf5::FileState inner, hdf5::FileState::opened(path, read_only));
  return std::unique_ptr<Hdf5Backend>(new Hdf5Backend(std::move(inner)));
}

bool Hdf5Backend::read_only() const { return lock()->read_only; }

// Held in memory only: a backend opened later needs it set again, while fail_over() carries it
// across.
void Hdf5Backend::set_packed_placement(hdf5::PackedPlacement placement) {
  lock()->placement = placement;
}

// Time axes are kept in a set of their own, so the hash of an axis gives NotFound here.
Result<ArrayLocation> Hdf5Backend::locate(const ContentHash& hash) const {
  auto inner = lock();
  auto it = inner->index.find(hash);
  if (it == inner->index.end()) return fail(TimeSeriesError::not_found());
  const hdf5::Location& loc = it->second;
  std::string path = hdf5::format::single_path(loc.name);
  if (loc.is_packed()) return ArrayLocation::packed(std::move(path), loc.column);
  return ArrayLocation::standalone(std::move(path));
}

Result<CompactReport> Hdf5Backend::compact() {
  return invalid("this backend cannot compact in place; compact through Store::compact");
}

// Hash-row datasets and time axes are not counted. Three arrays in a packed dataset of 1000
// columns plus one standalone array give 997 free columns and 2 datasets.
StorageStats Hdf5Backend::stats() const {
  auto inner = lock();
  StorageStats s;
  for (const auto& [name, state] : inner->datasets) s.free_columns += state.free_count();
  s.datasets = inner->datasets.size() + inner->standalone.size();
  return s;
}

// A failed file is refused before the read-only test, which would otherwise report success for a
// file that failed over.
Status Hdf5Backend::flush() {
  auto inner = lock();
  KESTRAVA_TRY_VOID(inner->refuse_if_failed());
  if (inner->read_only) return {};
  return settled(*inner, [&]() -> Status {
    KESTRAVA_TRY_VOID(hdf5::flush(inner->file));
    // Reached only when the flush succeeded; after a failure both records still describe unflushed
    // work.
    inner->unflushed.clear();
    inner->written_since_flush = false;
    return {};
  });
}

Status Hdf5Backend::close() {
  auto inner = lock();
  return inner->close_file();
}

Status Hdf5Backend::refuse_if_failed() const { return lock()->refuse_if_failed(); }

// A poisoned state may be half changed, so it is not flushed. Otherwise an error can only be
// logged, as a destructor has no caller to return it to.
Hdf5Backend::~Hdf5Backend() {
  if (poisoned_.load()) return;
  if (Status closed = inner_.close_file(); !closed)
    KESTRAVA_WARN(log::target::kHdf5, "array file not closed cleanly; its journal rolls it back",
                  {"error", closed.error().to_string()});
}

std::optional<std::string> Hdf5Backend::generation() const {
  auto inner = lock();
  return hdf5::read_str_attr(inner->file.get(), hdf5::format::kCatalogGenerationAttr);
}

// The new stamp is not flushed here; it lasts once a later flush or close succeeds.
Status Hdf5Backend::set_generation(std::string_view stamp) {
  auto inner = lock();
  KESTRAVA_TRY_VOID(inner->begin_write());
  return settled(*inner, [&] {
    return hdf5::replace_str_attr(inner->file.get(), hdf5::format::kCatalogGenerationAttr, stamp);
  });
}

std::optional<std::string> Hdf5Backend::stored_format_version() const {
  return lock()->format_version;
}

// The lock is taken and dropped only so that a poisoned backend stops here as it does elsewhere.
bool Hdf5Backend::pending_format_upgrade() const {
  (void)lock();
  return false;
}

Status Hdf5Backend::finish_format_upgrade() {
  (void)lock();
  return {};
}

CompressionPolicy Hdf5Backend::compression() const { return lock()->compression; }

}  // namespace kestrava
