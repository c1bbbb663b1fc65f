#include "storage/hdf5/journal_driver.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/file.h>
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

#include "file_locks.h"
#include "held_file.h"
#include "storage/hdf5/handle.h"
#include "storage/hdf5/journal.h"
#include "storage/hdf5/journal_format.h"

namespace kestrava::hdf5::journal_driver {

namespace {

std::atomic<pid_t> g_pid{0};

// One file open through the driver.
struct Open {
  journal::Place place;  // where the file lies, pinned at the open
  journal::Fd fd;        // read-only opens: the file
  std::unique_ptr<journal::Writer> writer;  // read-write opens: the file and its journal
  std::unique_ptr<journal::View> view;      // read-only opens of a file whose journal is hot
  journal::Fd reader_lock;                  // read-only opens: the journal, locked shared
  // A file this process held already when it was opened: a descriptor of
  // that hold, which is the open's lock (lock_at_open).
  journal::Fd held_lock;
  bool created = false;
  // Whether the open locked the file itself (lock_at_open): held until the
  // file is closed, whatever the library asks of unlock.
  bool locked_at_open = false;
  uint64_t commits = 0;  // flushes committed since the open
  haddr_t eoa = 0;
  uint64_t eof = 0;  // read-only opens: the file's size as a rollback would leave it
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
  int file_fd() const { return writer ? writer->file_fd() : fd.get(); }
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

// The files this process has open through the driver. Every call into the
// driver comes from a library call made under the HDF5 Guard; the mutex
// keeps the list sound on its own all the same, and across a fork.
std::mutex& files_mutex() {
  static std::mutex m;
  return m;
}
std::vector<DriverFile*>& files() {
  static std::vector<DriverFile*> list;
  return list;
}

thread_local std::optional<TimeSeriesError> t_open_error;
thread_local std::optional<TimeSeriesError> t_close_error;
// The place the next opens on this thread use instead of resolving the name
// they are given (open_pinned).
thread_local const journal::Place* t_pinned = nullptr;
// The create scope living on this thread (CreateWith).
thread_local CreateWith* t_create = nullptr;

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

void push_error(const char* func, std::string_view text, hid_t minor = H5E_CANTOPENFILE) {
  H5Epush2(H5E_DEFAULT, __FILE__, func, __LINE__, H5E_ERR_CLS, H5E_VFL, minor, "%s",
           std::string(text).c_str());
}

void refuse_open(TimeSeriesError error) {
  push_error("journal_open", error.payload_text());
  t_open_error = std::move(error);
}

void push_io(const char* func, const TimeSeriesError& error) {
  push_error(func, error.payload_text(), H5E_READERROR);
}

bool own_writer(dev_t dev, ino_t ino) {
  const pid_t self = current_pid();
  std::lock_guard lock(files_mutex());
  return std::ranges::any_of(files(), [&](const DriverFile* f) {
    return f->open->writer && f->open->owner == self && f->open->dev == dev &&
           f->open->ino == ino;
  });
}

// Whether this process has the file `dev`/`ino` open through the driver in
// any mode.
bool own_open(dev_t dev, ino_t ino) {
  const pid_t self = current_pid();
  std::lock_guard lock(files_mutex());
  return std::ranges::any_of(files(), [&](const DriverFile* f) {
    return f->open->owner == self && f->open->dev == dev && f->open->ino == ino;
  });
}

// flock(2) of the array file `fd` in `how` (LOCK_SH or LOCK_EX), without
// waiting: 0, or the errno of its answer (locks::lock_call).
int lock_file(int fd, int how) {
  return locks::lock_call(locks::LockStep::ArrayFile,
                          [&] { return ::flock(fd, how | LOCK_NB) == 0 ? 0 : errno; });
}

// Locks the array file `fd` of `open` for as long as it stays open, shared to
// read and exclusive to write, without waiting, whatever the library's
// environment (HDF5_USE_FILE_LOCKING) says: the lock is how every other
// process learns that a store has the file open, before it deletes or
// replaces the store's files. Where this process has the file open already,
// the library shares that open, which holds the lock. Where a call of this
// process holds the file (held_files: one it made, or renamed into place),
// the open keeps a descriptor of that hold as its lock: its own would meet
// that hold, and the file passes from the call to the open without a moment
// unlocked. Another process's lock refuses the open (Io EWOULDBLOCK, "in
// use"); a file system that keeps no such locks (locks::keeps_no_locks)
// lets it go on unlocked; any other answer (ENOLCK, EIO, ...) refuses it, Io
// naming the file and the errno.
bool lock_at_open(Open& open, int fd, bool write) {
  struct stat st;
  if (::fstat(fd, &st) != 0)
    return refuse_open(journal::file_failure("read", open.place.path, errno)), false;
  if (own_open(st.st_dev, st.st_ino)) return true;
  if (journal::Fd hold(held_files::dup_of(FileId::of(st))); hold.valid()) {
    open.held_lock = std::move(hold);
    open.locked_at_open = true;
    return true;
  }
  const int err = lock_file(fd, write ? LOCK_EX : LOCK_SH);
  if (err == 0) {
    open.locked_at_open = true;
    return true;
  }
  if (locks::keeps_no_locks(err)) return true;
  if (err == EWOULDBLOCK)
    return refuse_open(TimeSeriesError::io(
               fmt::format("the array file {} is locked by another process, which has it open{}: "
                           "it is in use by another process; close the store there first",
                           open.place.path, write ? "" : " for writing"),
               EWOULDBLOCK)),
           false;
  return refuse_open(journal::file_failure("lock", open.place.path, err)), false;
}

bool own_writer(const char* name) {
  struct stat st;
  return ::stat(name, &st) == 0 && own_writer(st.st_dev, st.st_ino);
}

// Deletes what a failed create made: the journal and the file, each only
// while its name still holds the one this open made.
void undo_made(const journal::Place& place, int journal_fd, int file_fd) {
  if (journal_fd >= 0) (void)journal::unlink_journal(place, journal_fd);
  if (file_fd >= 0) (void)journal::unlink_if_same(place, place.name, file_fd);
}

// The read-write open of an existing file: its journal locked, applied when
// it was written for this file, and a writer started, before the library
// reads its superblock. A file that cannot be opened so is not opened at
// all: the library reports why.
bool open_writer(Open& open) {
  const journal::Place& place = open.place;
  auto file = journal::open_at(place, O_RDWR);
  if (!file) return push_error("journal_open", file.error().payload_text()), false;
  // Before the journal is rolled back or anything written.
  if (!lock_at_open(open, file->get(), true)) return false;
  auto writer = journal::Writer::open(place.clone(), std::move(*file));
  if (!writer) return refuse_open(std::move(writer.error())), false;
  open.writer = std::move(*writer);
  return true;
}

// The creation of a new file: a journal left at its name belongs to a file
// that is gone, and is never applied. An exclusive create makes the file
// held (make_held_file): it appears at its name already locked, and the
// open keeps that hold as its lock.
bool create_writer(Open& open, unsigned flags) {
  const journal::Place& place = open.place;
  HeldFile held;
  Result<journal::Fd> file = [&]() -> Result<journal::Fd> {
    if (!(flags & H5F_ACC_EXCL))
      return journal::open_at(place, O_RDWR | O_CREAT, CreateWith::current());
    KESTRAVA_TRY(held, make_held_file(place.dir.get(), place.name, CreateWith::current(),
                                      place.path));
    journal::record_disk_event(
        journal::DiskEvent{journal::DiskEvent::Kind::Create, place.path, 0, {}, {}});
    return journal::Fd(::fcntl(held.fd(), F_DUPFD_CLOEXEC, 0));
  }();
  if (!file) {
    if (file.error().code() == EEXIST) {
      CreateWith::note_found_one();
      return push_error("journal_open", file.error().payload_text()), false;
    }
    // Any other failure to make the file is the call's own, reported as it is.
    return refuse_open(std::move(file).error()), false;
  }
  const int made_file = held.held() ? held.fd() : -1;
  if (!file->valid()) {
    const int err = errno;
    undo_made(place, -1, made_file);
    return refuse_open(journal::file_failure("open", place.path, err)), false;
  }
  // Locked before it is cut: a file at the name that another process has
  // open stays as it is.
  if (!lock_at_open(open, file->get(), true)) {
    undo_made(place, -1, made_file);
    return false;
  }
  if ((flags & H5F_ACC_TRUNC) && ::ftruncate(file->get(), 0) != 0)
    return refuse_open(journal::file_failure("truncate", place.path, errno)), false;
  auto locked = journal::open_locked(place, true, false);
  if (!locked) {
    undo_made(place, -1, made_file);
    return refuse_open(std::move(locked.error())), false;
  }
  const journal::Fd made_journal = locked->made ? locked->fd.dup() : journal::Fd();
  if (struct stat jst; locked->made && ::fstat(made_journal.get(), &jst) == 0)
    CreateWith::note_journal(FileId::of(jst));
  // The folder is synced for the file's name and the journal's at once.
  auto writer =
      journal::Writer::start(place.clone(), std::move(locked->fd), std::move(*file), true);
  if (!writer) {
    // The file is this call's own: it goes, with its journal.
    undo_made(place, made_journal.get(), made_file);
    return refuse_open(std::move(writer.error())), false;
  }
  open.writer = std::move(*writer);
  if (held.held()) CreateWith::note_file(std::move(held));
  return true;
}

// A read-only open: nothing is written; with a hot journal the file is
// served as its rollback would leave it.
bool open_reader(Open& open) {
  const journal::Place& place = open.place;
  auto file = journal::open_at(place, O_RDONLY);
  if (!file) return push_error("journal_open", file.error().payload_text()), false;
  struct stat st;
  if (::fstat(file->get(), &st) != 0)
    return push_error("journal_open", journal::file_failure("read", place.path, errno).payload_text()), false;
  open.eof = static_cast<uint64_t>(st.st_size);
  if (!lock_at_open(open, file->get(), false)) return false;
  // A writer in this process shares its open file with the library, and
  // holds the lock a reader would wait for.
  if (!own_writer(st.st_dev, st.st_ino)) {
    auto locked = journal::open_locked(place, false, true);
    if (!locked) return refuse_open(std::move(locked.error())), false;
    if (locked->fd.valid()) {
      std::string stale;
      auto view =
          journal::View::read(file->get(), place.path, locked->fd, place.journal_path(), &stale);
      if (!view) return refuse_open(std::move(view.error())), false;
      // Read as it stands: should the library then fail to open it, the
      // journal beside it is what the caller needs to hear of first.
      if (!stale.empty())
        t_open_error = TimeSeriesError::io(
            fmt::format("the array file's journal {} was not written for the array file {} "
                        "({}); it is never applied to it, and the file is read as it stands",
                        place.journal_path(), place.path, stale),
            ESTALE);
      open.view = std::move(*view);
      if (open.view) open.eof = open.view->size();
      open.reader_lock = std::move(locked->fd);
    }
  }
  open.fd = std::move(*file);
  return true;
}

H5FD_t* drv_open(const char* name, unsigned flags, hid_t /*fapl*/, haddr_t /*maxaddr*/) {
  t_open_error.reset();
  const bool rw = (flags & H5F_ACC_RDWR) != 0;
  const bool create = (flags & H5F_ACC_CREAT) != 0;
  // The library's tentative open of a file that is to be created: answer
  // quietly that there is none.
  if (!create && !t_pinned && ::access(name, F_OK) != 0) return nullptr;

  auto open = std::make_unique<Open>();
  open->owner = current_pid();
  open->created = create;
  if (t_pinned) {
    open->place = t_pinned->clone();
  } else {
    auto place = journal::locate(name, !create);
    // A folder that is not there: the library's own account of the failure.
    if (!place) return push_error("journal_open", place.error().text()), nullptr;
    open->place = std::move(*place);
  }
  const bool opened = !rw ? open_reader(*open) : create ? create_writer(*open, flags)
                                                        : open_writer(*open);
  if (!opened) return nullptr;
  struct stat st;
  if (::fstat(open->file_fd(), &st) == 0) {
    open->dev = st.st_dev;
    open->ino = st.st_ino;
  }
  auto* file = new DriverFile{};
  file->open = open.release();
  std::lock_guard lock(files_mutex());
  files().push_back(file);
  return &file->pub;
}

herr_t drv_close(H5FD_t* f) {
  auto* file = reinterpret_cast<DriverFile*>(f);
  std::unique_ptr<Open> open(file->open);
  {
    std::lock_guard lock(files_mutex());
    std::erase(files(), file);
  }
  delete file;
  // A failed close is told to the engine, never to the library: the library
  // frees the file either way, and one told of a failure keeps a half-freed
  // file that its exit handler then reads.
  t_close_error.reset();
  // A forked child only lets go of its copies of the descriptors.
  if (!open->writer || open->foreign()) return 0;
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
  if (Status done = open->writer->finish(open->created || open->commits > 0); !done) {
    record_failure(*open, done.error());
    t_close_error = std::move(done.error());
  }
  return 0;
}

herr_t drv_write(H5FD_t* f, H5FD_mem_t type, hid_t /*dxpl*/, haddr_t addr, size_t size,
                 const void* buf) {
  Open& o = of(f);
  if (!o.writer) {
    push_error("journal_write", "the array file is open read-only", H5E_WRITEERROR);
    return -1;
  }
  // The library of a forked child writing back what it inherited: the file
  // is the parent's. After a failure, the library's writes go nowhere.
  if (o.foreign() || o.failure) return 0;
  const auto* bytes = static_cast<const uint8_t*>(buf);
  if (Status written = o.writer->write(addr, std::span(bytes, size), type != H5FD_MEM_DRAW);
      !written)
    record_failure(o, std::move(written.error()));
  return 0;
}

herr_t drv_read(H5FD_t* f, H5FD_mem_t /*type*/, hid_t /*dxpl*/, haddr_t addr, size_t size,
                void* buf) {
  Open& o = of(f);
  const auto out = std::span(static_cast<uint8_t*>(buf), size);
  if (o.writer) {
    if (Status read = o.writer->read(addr, out); !read) return push_io("journal_read", read.error()), -1;
    return 0;
  }
  if (journal::pread_zero_filled(o.fd.get(), out.data(), out.size(), addr) != 0)
    return push_io("journal_read", journal::file_failure("read", o.place.path, errno)), -1;
  if (o.view)
    if (Status laid = o.view->overlay(addr, out); !laid) return push_io("journal_read", laid.error()), -1;
  return 0;
}

herr_t drv_truncate(H5FD_t* f, hid_t /*dxpl*/, hbool_t /*closing*/) {
  Open& o = of(f);
  if (!o.writer || o.foreign() || o.failure) return 0;
  if (Status cut = o.writer->truncate(o.eoa); !cut) record_failure(o, std::move(cut.error()));
  return 0;
}

herr_t drv_flush(H5FD_t* /*f*/, hid_t /*dxpl*/, hbool_t /*closing*/) {
  // What reaches the disk, and when, is the writer's to say: see commit_flushed.
  return 0;
}

haddr_t drv_get_eoa(const H5FD_t* f, H5FD_mem_t /*type*/) { return of(f).eoa; }
herr_t drv_set_eoa(H5FD_t* f, H5FD_mem_t /*type*/, haddr_t addr) {
  of(f).eoa = addr;
  return 0;
}
haddr_t drv_get_eof(const H5FD_t* f, H5FD_mem_t /*type*/) {
  const Open& o = of(f);
  return o.writer ? o.writer->size() : o.eof;
}

int drv_cmp(const H5FD_t* a, const H5FD_t* b) {
  const Open& x = of(a);
  const Open& y = of(b);
  if (x.dev != y.dev) return x.dev < y.dev ? -1 : 1;
  if (x.ino != y.ino) return x.ino < y.ino ? -1 : 1;
  return 0;
}

// The library's own lock and unlock: the open already holds the file's lock
// (lock_at_open) for as long as the file is open, and keeps it. An open that
// shares another of this process's opens is locked as the library asks.
herr_t drv_lock(H5FD_t* f, hbool_t rw) {
  Open& o = of(f);
  if (o.locked_at_open) return 0;
  const int err = lock_file(o.file_fd(), rw ? LOCK_EX : LOCK_SH);
  // A file system without locks: nothing to take.
  if (err == 0 || locks::keeps_no_locks(err)) return 0;
  push_error("journal_lock",
             fmt::format("unable to lock file, errno = {}, error message = '{}'", err,
                         std::strerror(err)),
             H5E_CANTLOCKFILE);
  return -1;
}

herr_t drv_unlock(H5FD_t* f) {
  Open& o = of(f);
  if (o.locked_at_open) return 0;
  const int err = locks::retrying_interrupted(
      [&] { return ::flock(o.file_fd(), LOCK_UN) == 0 ? 0 : errno; });
  if (err == 0 || locks::keeps_no_locks(err)) return 0;
  push_error("journal_unlock", fmt::format("unable to unlock file: {}", std::strerror(err)),
             H5E_CANTUNLOCKFILE);
  return -1;
}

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

// --- forks ----------------------------------------------------------------------

// Points the descriptor `fd` at a new open of the same file, read-only, or
// at nothing: the child keeps reading what it inherited without sharing the
// parent's open file description, whose locks would otherwise outlive the
// parent for as long as the child runs. Only calls a forked child may make.
void let_go(int fd, bool keep_reading) {
  if (fd < 0) return;
  int fresh = -1;
  if (keep_reading) {
    char path[32] = "/proc/self/fd/";
    char digits[12];
    int n = 0;
    for (unsigned v = static_cast<unsigned>(fd); n == 0 || v > 0; v /= 10)
      digits[n++] = static_cast<char>('0' + v % 10);
    size_t at = std::strlen(path);
    while (n > 0) path[at++] = digits[--n];
    path[at] = '\0';
    fresh = ::open(path, O_RDONLY | O_CLOEXEC);
  }
  if (fresh < 0) fresh = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  if (fresh < 0) return;
  (void)::dup3(fresh, fd, O_CLOEXEC);
  ::close(fresh);
}

void before_fork() { files_mutex().lock(); }
void after_fork_in_parent() { files_mutex().unlock(); }
void after_fork_in_child() {
  g_pid.store(::getpid());
  for (DriverFile* f : files()) {
    Open& o = *f->open;
    if (o.writer) {
      let_go(o.writer->file_fd(), true);
      let_go(o.writer->journal_fd(), false);
    }
    let_go(o.fd.get(), true);
    let_go(o.reader_lock.get(), false);
    let_go(o.held_lock.get(), false);
    if (o.view) let_go(o.view->journal_fd(), true);
  }
  files_mutex().unlock();
}

void watch_forks() {
  static std::once_flag once;
  std::call_once(once, [] {
    g_pid.store(::getpid());
    ::pthread_atfork(before_fork, after_fork_in_parent, after_fork_in_child);
  });
}

Result<hid_t> driver_id() {
  watch_forks();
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
  std::lock_guard lock(files_mutex());
  for (DriverFile* f : files())
    if (f->open->writer && f->pub.fileno == info.fileno) return f->open;
  return nullptr;
}

}  // namespace

Status commit_flushed(hid_t file) {
  Open* o = writer_of(file);
  if (o == nullptr || o->foreign()) return {};
  if (o->failure) return fail(*o->failure);
  if (Status committed = o->writer->commit(); !committed) {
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
  watch_forks();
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

std::optional<journal::Place> place_of(hid_t file) {
  if (Open* o = writer_of(file)) return o->place.clone();
  return std::nullopt;
}

CreateWith::CreateWith(const FileAccess& access) : access_(access), previous_(t_create) {
  t_create = this;
}
CreateWith::~CreateWith() { t_create = previous_; }

void CreateWith::note_file(HeldFile file) {
  if (!t_create) return;
  t_create->file_ = file.id();
  t_create->held_ = std::move(file);
}
void CreateWith::note_journal(const FileId& id) {
  if (t_create) t_create->journal_ = id;
}
void CreateWith::note_found_one() {
  if (t_create) t_create->found_one_ = true;
}
FileAccess CreateWith::current() { return t_create ? t_create->access_ : FileAccess::fresh(); }

PinnedOpen::PinnedOpen(const journal::Place& place) : previous_(t_pinned) { t_pinned = &place; }
PinnedOpen::~PinnedOpen() { t_pinned = previous_; }

std::optional<TimeSeriesError> take_close_error() {
  return std::exchange(t_close_error, std::nullopt);
}

bool writes(const std::string& path) { return own_writer(path.c_str()); }

std::optional<TimeSeriesError> take_open_error() { return std::exchange(t_open_error, std::nullopt); }

}  // namespace kestrava::hdf5::journal_driver
