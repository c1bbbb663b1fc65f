#include "storage/hdf5/journal_driver.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "storage/hdf5/handle.h"
#include "storage/hdf5/journal.h"

namespace kestrava::hdf5::journal_driver {

namespace {

std::atomic<pid_t> g_pid{0};
std::once_flag g_pid_once;

// One file open through the driver.
struct Open {
  H5FD_t* inner = nullptr;  // sec2
  journal::Place place;     // where the file lies, pinned at the open
  std::unique_ptr<journal::Writer> writer;  // read-write opens
  std::unique_ptr<journal::View> view;      // read-only opens of a file whose journal is hot
  journal::Fd reader_lock;                  // read-only opens: the journal, locked shared
  bool created = false;
  uint64_t commits = 0;  // flushes committed since the open
  dev_t dev = 0;
  ino_t ino = 0;
  // The process that opened the file: only it writes the file and touches
  // the journal. A forked child inherits the open file, and its close (at
  // its exit, say) must leave both to the parent.
  pid_t owner = 0;
  bool foreign() const { return current_pid() != owner; }
  // The first write, truncation or sync of the file or its journal that the
  // system refused. From then on the file is written no more: the journal
  // rolls it back to its last commit at the next open.
  std::optional<TimeSeriesError> failure;
};

// Failures met since the process started: a backend asks for its file's
// only when this moved.
std::atomic<uint64_t> g_failures{0};

// What the library sees: its own header first, as every driver's file is.
struct DriverFile {
  H5FD_t pub;
  Open* open;
};

Open& of(const H5FD_t* f) { return *reinterpret_cast<const DriverFile*>(f)->open; }

// The files this process has open for writing. Every call into the driver
// comes from a library call made under the HDF5 Guard; the mutex keeps the
// list sound on its own all the same.
std::mutex& writers_mutex() {
  static std::mutex m;
  return m;
}
std::vector<DriverFile*>& writers() {
  static std::vector<DriverFile*> list;
  return list;
}

thread_local std::optional<TimeSeriesError> t_open_error;
thread_local std::optional<TimeSeriesError> t_close_error;

TimeSeriesError refused(std::string_view what, const std::string& path, int err) {
  return TimeSeriesError::io(
      fmt::format("cannot {} the array file {}: {}", what, path, std::strerror(err)), err);
}

// Records the failure of `o`'s file. The library is told the operation
// went through: the failure reaches the engine through failure() and
// last_error(), and the library's own error paths, a close that fails
// above all, are never taken over a failing disk.
void record_failure(Open& o, TimeSeriesError error) {
  if (o.writer) o.writer->mark_failed();
  if (!o.failure) {
    o.failure = error;
    g_failures.fetch_add(1);
  }
  note_io_failure(std::move(error));
}

// Runs `call`, sec2's part of an operation on `o`'s file that the crash
// tests' rig may fail as `op`; a failure is recorded as `what` with its
// errno. Answers whether it went through.
template <class F>
bool through_sec2(Open& o, std::optional<journal::IoOp> op, std::string_view what, F call) {
  int err = op ? journal::injected_failure(*op) : 0;
  if (err == 0) {
    errno = 0;
    if (call() >= 0) return true;
    err = errno != 0 ? errno : EIO;
    H5Eclear2(H5E_DEFAULT);
  }
  record_failure(o, refused(what, o.place.path, err));
  return false;
}

void push_error(const char* func, std::string_view text) {
  H5Epush2(H5E_DEFAULT, __FILE__, func, __LINE__, H5E_ERR_CLS, H5E_VFL, H5E_CANTOPENFILE, "%s",
           std::string(text).c_str());
}

void refuse_open(TimeSeriesError error) {
  push_error("journal_open", error.payload_text());
  t_open_error = std::move(error);
}

void push_io(const char* func, const TimeSeriesError& error) {
  H5Epush2(H5E_DEFAULT, __FILE__, func, __LINE__, H5E_ERR_CLS, H5E_VFL, H5E_WRITEERROR, "%s",
           error.payload_text().c_str());
}

bool own_writer(dev_t dev, ino_t ino) {
  const pid_t self = current_pid();
  std::lock_guard lock(writers_mutex());
  return std::ranges::any_of(writers(), [&](const DriverFile* w) {
    return w->open->owner == self && w->open->dev == dev && w->open->ino == ino;
  });
}

bool own_writer(const char* name) {
  struct stat st;
  return ::stat(name, &st) == 0 && own_writer(st.st_dev, st.st_ino);
}

H5FD_t* open_sec2(const char* name, unsigned flags, haddr_t maxaddr) {
  const hid_t fapl = H5Pcreate(H5P_FILE_ACCESS);
  if (fapl < 0) return nullptr;
  H5FD_t* inner = H5Pset_fapl_sec2(fapl) < 0 ? nullptr : H5FDopen(name, flags, fapl, maxaddr);
  H5Pclose(fapl);
  return inner;
}

// sec2's descriptor of `inner`.
int sec2_fd(H5FD_t* inner) {
  void* handle = nullptr;
  if (H5FDget_vfd_handle(inner, H5P_DEFAULT, &handle) < 0 || handle == nullptr) return -1;
  return *static_cast<int*>(handle);
}

bool same_file(int a, int b) {
  struct stat sa, sb;
  return ::fstat(a, &sa) == 0 && ::fstat(b, &sb) == 0 && sa.st_dev == sb.st_dev &&
         sa.st_ino == sb.st_ino;
}

// Opens `place`'s file through sec2 by the path resolved at the open, and
// checks that sec2 has the very file open at `pinned`: a file renamed into
// its place meanwhile is refused. Null, with the library's error or ours
// on its stack, when it cannot.
H5FD_t* open_pinned(const journal::Place& place, int pinned, unsigned flags, haddr_t maxaddr) {
  H5FD_t* inner = open_sec2(place.path.c_str(), flags, maxaddr);
  if (inner == nullptr) return nullptr;
  const int fd = sec2_fd(inner);
  if (fd < 0 || !same_file(fd, pinned)) {
    H5FDclose(inner);
    push_error("journal_open", fmt::format("the array file {} was replaced while it was opened",
                                           place.path));
    return nullptr;
  }
  return inner;
}

// Deletes what a failed open made: the journal, and the file when it was
// being created.
void undo_made(const journal::Place& place, bool journal_made, int file_fd) {
  if (journal_made) (void)::unlinkat(place.dir.get(), place.journal_name().c_str(), 0);
  if (file_fd >= 0) (void)journal::unlink_if_same(place, place.name, file_fd);
}

// The read-write open of an existing file: its journal locked, applied when
// it was written for this file, and a writer started. Rolled back before
// sec2 reads the file's size and before the library reads its superblock.
H5FD_t* open_writer(Open& open, unsigned flags, haddr_t maxaddr) {
  const journal::Place& place = open.place;
  journal::Fd file(::openat(place.dir.get(), place.name.c_str(),
                            O_RDWR | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK));
  // The library reports a file it cannot open (permissions, a folder).
  if (!file.valid()) return open_sec2(place.path.c_str(), flags, maxaddr);
  auto writer = journal::Writer::open(place.clone(), std::move(file));
  if (!writer) return refuse_open(std::move(writer.error())), nullptr;
  H5FD_t* inner = open_pinned(place, (*writer)->file_fd(), flags, maxaddr);
  if (inner == nullptr) {
    // Nothing was written: the journal goes, the file stays as it is.
    (void)(*writer)->finish(false);
    return nullptr;
  }
  open.writer = std::move(*writer);
  return inner;
}

// The creation of a new file, exclusively: a journal left at its name
// belongs to a file that is gone, and is never applied.
H5FD_t* create_writer(Open& open, unsigned flags, haddr_t maxaddr) {
  const journal::Place& place = open.place;
  open.inner = open_sec2(place.path.c_str(), flags, maxaddr);
  if (open.inner == nullptr) return nullptr;
  journal::Fd file(::openat(place.dir.get(), place.name.c_str(),
                            O_RDWR | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY));
  const int sec2 = sec2_fd(open.inner);
  if (!file.valid() || sec2 < 0 || !same_file(file.get(), sec2)) {
    const int err = file.valid() ? EEXIST : errno;
    if (sec2 >= 0) undo_made(place, false, sec2);
    H5FDclose(open.inner);
    return refuse_open(TimeSeriesError::io(
               fmt::format("the array file {} was replaced while it was created: {}", place.path,
                           std::strerror(err)),
               err)),
           nullptr;
  }
  auto locked = journal::open_locked(place, true, false);
  if (!locked) {
    undo_made(place, false, sec2);
    H5FDclose(open.inner);
    return refuse_open(std::move(locked.error())), nullptr;
  }
  const bool made = locked->made;
  auto writer = journal::Writer::start(place.clone(), std::move(locked->fd), std::move(file));
  if (!writer) {
    // The file is this call's own: it goes, with its journal.
    undo_made(place, made, sec2);
    H5FDclose(open.inner);
    return refuse_open(std::move(writer.error())), nullptr;
  }
  open.writer = std::move(*writer);
  return open.inner;
}

// A read-only open: nothing is written; with a hot journal the file is
// served as its rollback would leave it.
H5FD_t* open_reader(Open& open, unsigned flags, haddr_t maxaddr) {
  const journal::Place& place = open.place;
  journal::Fd file(::openat(place.dir.get(), place.name.c_str(),
                            O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK));
  if (!file.valid()) return open_sec2(place.path.c_str(), flags, maxaddr);
  struct stat st;
  // A writer in this process shares its open file with the library, and
  // holds the lock a reader would wait for.
  if (::fstat(file.get(), &st) == 0 && own_writer(st.st_dev, st.st_ino))
    return open_pinned(place, file.get(), flags, maxaddr);
  auto locked = journal::open_locked(place, false, true);
  if (!locked) return refuse_open(std::move(locked.error())), nullptr;
  if (locked->fd.valid()) {
    std::string stale;
    auto view =
        journal::View::read(file.get(), place.path, locked->fd, place.journal_path(), &stale);
    if (!view) return refuse_open(std::move(view.error())), nullptr;
    // Read as it stands: should the library then fail to open it, the
    // journal beside it is what the caller needs to hear of first.
    if (!stale.empty())
      t_open_error = TimeSeriesError::io(
          fmt::format("the array file's journal {} was not written for the array file {} ({}); "
                      "it is never applied to it, and the file is read as it stands",
                      place.journal_path(), place.path, stale),
          ESTALE);
    open.view = std::move(*view);
    open.reader_lock = std::move(locked->fd);
  }
  return open_pinned(place, file.get(), flags, maxaddr);
}

H5FD_t* drv_open(const char* name, unsigned flags, hid_t /*fapl*/, haddr_t maxaddr) {
  t_open_error.reset();
  const bool rw = (flags & H5F_ACC_RDWR) != 0;
  const bool create = (flags & H5F_ACC_CREAT) != 0;
  // The library's tentative open of a file that is to be created: answer
  // quietly that there is none.
  if (!create && ::access(name, F_OK) != 0) return nullptr;

  auto open = std::make_unique<Open>();
  open->owner = current_pid();
  open->created = create;
  auto place = journal::locate(name, !create);
  // A folder that is not there: the library's own account of the failure.
  if (!place) return push_error("journal_open", place.error().text()), nullptr;
  open->place = std::move(*place);
  H5FD_t* inner = !rw ? open_reader(*open, flags, maxaddr)
                  : create ? create_writer(*open, flags, maxaddr)
                           : open_writer(*open, flags, maxaddr);
  if (inner == nullptr) return nullptr;
  open->inner = inner;
  if (open->writer) {
    struct stat st;
    if (::fstat(open->writer->file_fd(), &st) == 0) {
      open->dev = st.st_dev;
      open->ino = st.st_ino;
    }
  }
  auto* file = new DriverFile{};
  file->open = open.release();
  if (file->open->writer) {
    std::lock_guard lock(writers_mutex());
    writers().push_back(file);
  }
  return &file->pub;
}

herr_t drv_close(H5FD_t* f) {
  auto* file = reinterpret_cast<DriverFile*>(f);
  std::unique_ptr<Open> open(file->open);
  delete file;
  {
    std::lock_guard lock(writers_mutex());
    std::erase(writers(), file);
  }
  // A failed close is told to the engine, never to the library: the library
  // frees the file either way, and one told of a failure keeps a half-freed
  // file that its exit handler then reads.
  t_close_error.reset();
  // A forked child only lets go of its copies of the descriptors.
  if (!open->writer || open->foreign()) {
    (void)H5FDclose(open->inner);
    return 0;
  }
  (void)through_sec2(*open, std::nullopt, "close", [&] { return H5FDclose(open->inner); });
  if (open->failure) {
    // The journal stays for the next open to roll the file back.
    t_close_error = TimeSeriesError::io(
        fmt::format("{}; the array file's journal {} stays beside it, and the next open rolls "
                    "the file back to its last flush",
                    open->failure->text(), open->place.journal_path()),
        open->failure->code());
    return 0;
  }
  // What the library wrote while closing (its last flush, the superblock)
  // is kept when the file is new or a flush was committed since the open;
  // an open that never committed leaves the file as it found it.
  if (Status done = open->writer->finish(open->created || open->commits > 0); !done)
    t_close_error = std::move(done.error());
  return 0;
}

herr_t drv_write(H5FD_t* f, H5FD_mem_t type, hid_t dxpl, haddr_t addr, size_t size,
                 const void* buf) {
  Open& o = of(f);
  if (!o.writer) return -1;
  // The library of a forked child writing back what it inherited: the file
  // is the parent's. After a failure, the library's writes go nowhere.
  if (o.foreign() || o.failure) return 0;
  const auto* bytes = static_cast<const uint8_t*>(buf);
  if (Status saved = o.writer->before_write(addr, std::span(bytes, size), type != H5FD_MEM_DRAW);
      !saved) {
    // Old bytes not saved are never overwritten.
    record_failure(o, std::move(saved.error()));
    return 0;
  }
  if (journal::IoHook* hook = journal::io_hook()) {
    const size_t allowed = std::min(hook->before(journal::IoOp::FileWrite, size), size);
    if (allowed < size) {
      if (allowed > 0) (void)H5FDwrite(o.inner, type, dxpl, addr, allowed, buf);
      hook->stop();
    }
  }
  if (!through_sec2(o, journal::IoOp::FileWrite, "write",
                    [&] { return H5FDwrite(o.inner, type, dxpl, addr, size, buf); }))
    return 0;
  if (journal::IoHook* hook = journal::io_hook())
    hook->after(journal::IoOp::FileWrite, o.place.path);
  return 0;
}

herr_t drv_truncate(H5FD_t* f, hid_t dxpl, hbool_t closing) {
  Open& o = of(f);
  if (!o.writer) return H5FDtruncate(o.inner, dxpl, closing);
  if (o.foreign() || o.failure) return 0;
  // A cut below the size at the last flush takes old bytes away: they are
  // saved first.
  if (Status saved = o.writer->before_truncate(H5FDget_eoa(o.inner, H5FD_MEM_DEFAULT)); !saved) {
    record_failure(o, std::move(saved.error()));
    return 0;
  }
  if (journal::IoHook* hook = journal::io_hook()) hook->before(journal::IoOp::FileTruncate, 0);
  if (!through_sec2(o, journal::IoOp::FileTruncate, "resize",
                    [&] { return H5FDtruncate(o.inner, dxpl, closing); }))
    return 0;
  if (journal::IoHook* hook = journal::io_hook())
    hook->after(journal::IoOp::FileTruncate, o.place.path);
  return 0;
}

herr_t drv_read(H5FD_t* f, H5FD_mem_t type, hid_t dxpl, haddr_t addr, size_t size, void* buf) {
  Open& o = of(f);
  if (H5FDread(o.inner, type, dxpl, addr, size, buf) < 0) return -1;
  if (!o.view) return 0;
  if (Status laid = o.view->overlay(addr, std::span(static_cast<uint8_t*>(buf), size)); !laid) {
    push_io("journal_read", laid.error());
    return -1;
  }
  return 0;
}

herr_t drv_flush(H5FD_t* f, hid_t dxpl, hbool_t closing) {
  Open& o = of(f);
  if (!o.writer) return H5FDflush(o.inner, dxpl, closing);
  if (o.foreign() || o.failure) return 0;
  (void)through_sec2(o, std::nullopt, "flush", [&] { return H5FDflush(o.inner, dxpl, closing); });
  return 0;
}

haddr_t drv_get_eoa(const H5FD_t* f, H5FD_mem_t type) { return H5FDget_eoa(of(f).inner, type); }
herr_t drv_set_eoa(H5FD_t* f, H5FD_mem_t type, haddr_t addr) { return H5FDset_eoa(of(f).inner, type, addr); }
haddr_t drv_get_eof(const H5FD_t* f, H5FD_mem_t type) {
  const Open& o = of(f);
  return o.view ? o.view->size() : H5FDget_eof(o.inner, type);
}
int drv_cmp(const H5FD_t* a, const H5FD_t* b) { return H5FDcmp(of(a).inner, of(b).inner); }
herr_t drv_lock(H5FD_t* f, hbool_t rw) { return H5FDlock(of(f).inner, rw); }
herr_t drv_unlock(H5FD_t* f) { return H5FDunlock(of(f).inner); }

herr_t drv_query(const H5FD_t* /*f*/, unsigned long* flags) {
  // Called without a file too. Neither SWMR nor a POSIX-compatible handle is
  // offered, and there is no get_handle: nothing may write around the journal.
  if (flags)
    *flags = H5FD_FEAT_AGGREGATE_METADATA | H5FD_FEAT_ACCUMULATE_METADATA | H5FD_FEAT_DATA_SIEVE |
             H5FD_FEAT_AGGREGATE_SMALLDATA | H5FD_FEAT_DEFAULT_VFD_COMPATIBLE;
  return 0;
}

constexpr haddr_t kMaxAddr = (haddr_t{1} << (8 * sizeof(off_t) - 1)) - 1;

const H5FD_class_t kClass = {
    .name = "kestrava_journal",
    .maxaddr = kMaxAddr,
    .fc_degree = H5F_CLOSE_WEAK,
    .terminate = nullptr,
    // No superblock block of the driver's own: the file stays plain HDF5.
    .sb_size = nullptr,
    .sb_encode = nullptr,
    .sb_decode = nullptr,
    .fapl_size = 0,
    .fapl_get = nullptr,
    .fapl_copy = nullptr,
    .fapl_free = nullptr,
    .dxpl_size = 0,
    .dxpl_copy = nullptr,
    .dxpl_free = nullptr,
    .open = drv_open,
    .close = drv_close,
    .cmp = drv_cmp,
    .query = drv_query,
    .get_type_map = nullptr,
    .alloc = nullptr,
    .free = nullptr,
    .get_eoa = drv_get_eoa,
    .set_eoa = drv_set_eoa,
    .get_eof = drv_get_eof,
    .get_handle = nullptr,
    .read = drv_read,
    .write = drv_write,
    .flush = drv_flush,
    .truncate = drv_truncate,
    .lock = drv_lock,
    .unlock = drv_unlock,
    .fl_map = H5FD_FLMAP_DICHOTOMY,
};

Result<hid_t> driver_id() {
  static hid_t id = H5I_INVALID_HID;
  if (id >= 0 && H5Iis_valid(id) > 0) return id;
  id = H5FDregister(&kClass);
  if (id < 0) return fail(last_error("register the array file's journal driver"));
  return id;
}

}  // namespace

Status select(hid_t fapl) {
  KESTRAVA_TRY(hid_t id, driver_id());
  return check(H5Pset_driver(fapl, id, nullptr), "select the journal driver");
}

namespace {

// The writer open through the driver as `file`, if any.
Open* writer_of(hid_t file) {
  H5O_info_t info;
  if (H5Oget_info2(file, &info, H5O_INFO_BASIC) < 0) {
    H5Eclear2(H5E_DEFAULT);
    return nullptr;
  }
  std::lock_guard lock(writers_mutex());
  for (DriverFile* w : writers())
    if (w->pub.fileno == info.fileno) return w->open;
  return nullptr;
}

}  // namespace

Status commit_flushed(hid_t file) {
  Open* o = writer_of(file);
  if (o == nullptr || o->foreign()) return {};
  if (o->failure) return fail(*o->failure);
  if (Status committed = o->writer->commit(H5FDget_eof(o->inner, H5FD_MEM_DEFAULT)); !committed) {
    record_failure(*o, committed.error());
    return fail(std::move(committed.error()));
  }
  ++o->commits;
  return {};
}

uint64_t failures_seen() { return g_failures.load(); }

pid_t current_pid() {
  // getpid(2) is a system call, asked at every write: the answer is kept,
  // and a forked child's taken when it starts.
  std::call_once(g_pid_once, [] {
    g_pid.store(::getpid());
    ::pthread_atfork(nullptr, nullptr, [] { g_pid.store(::getpid()); });
  });
  return g_pid.load(std::memory_order_relaxed);
}

std::optional<TimeSeriesError> failure(hid_t file) {
  Open* o = writer_of(file);
  if (o == nullptr) return std::nullopt;
  return o->failure;
}

std::optional<std::string> resolved_path(hid_t file) {
  if (Open* o = writer_of(file)) return o->place.path;
  return std::nullopt;
}

std::optional<TimeSeriesError> take_close_error() {
  return std::exchange(t_close_error, std::nullopt);
}

bool writes(const std::string& path) { return own_writer(path.c_str()); }

std::optional<TimeSeriesError> take_open_error() { return std::exchange(t_open_error, std::nullopt); }

}  // namespace kestrava::hdf5::journal_driver
