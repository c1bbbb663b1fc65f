#include "storage/hdf5/journal_driver.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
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

// One file open through the driver.
struct Open {
  H5FD_t* inner = nullptr;  // sec2
  int fd = -1;              // sec2's descriptor: where old bytes are read
  std::string path;
  std::unique_ptr<journal::Writer> writer;  // read-write opens
  std::unique_ptr<journal::View> view;      // read-only opens of a file whose journal is hot
  journal::Fd reader_lock;                  // read-only opens: the journal, locked shared
  bool created = false;
  uint64_t commits = 0;  // flushes committed since the open
  dev_t dev = 0;
  ino_t ino = 0;
};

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

bool own_writer(const char* name) {
  struct stat st;
  if (::stat(name, &st) != 0) return false;
  std::lock_guard lock(writers_mutex());
  return std::ranges::any_of(writers(), [&](const DriverFile* w) {
    return w->open->dev == st.st_dev && w->open->ino == st.st_ino;
  });
}

H5FD_t* open_sec2(const char* name, unsigned flags, haddr_t maxaddr) {
  const hid_t fapl = H5Pcreate(H5P_FILE_ACCESS);
  if (fapl < 0) return nullptr;
  H5FD_t* inner = H5Pset_fapl_sec2(fapl) < 0 ? nullptr : H5FDopen(name, flags, fapl, maxaddr);
  H5Pclose(fapl);
  return inner;
}

H5FD_t* drv_open(const char* name, unsigned flags, hid_t /*fapl*/, haddr_t maxaddr) {
  t_open_error.reset();
  const bool rw = (flags & H5F_ACC_RDWR) != 0;
  const bool create = (flags & H5F_ACC_CREAT) != 0;
  // The library's tentative open of a file that is to be created: answer
  // quietly that there is none.
  if (!create && ::access(name, F_OK) != 0) return nullptr;

  auto open = std::make_unique<Open>();
  open->path = name;
  open->created = create;
  journal::Fd journal;
  bool journal_existed = false;
  const std::string jpath = journal::journal_path(open->path);
  if (rw && !create) {
    // Rolled back before sec2 reads the file's size and before the
    // library reads its superblock.
    struct stat st;
    journal_existed = ::lstat(jpath.c_str(), &st) == 0;
    auto locked = journal::open_locked(open->path, true, false);
    if (!locked) return refuse_open(std::move(locked.error())), nullptr;
    journal = std::move(*locked);
    if (auto rolled = journal::roll_back_locked(open->path, journal.get()); !rolled) {
      if (!journal_existed) (void)::unlink(jpath.c_str());
      return refuse_open(std::move(rolled.error())), nullptr;
    }
  } else if (!rw && !own_writer(name)) {
    // A writer in this process shares its open file with the library, and
    // holds the lock a reader would wait for.
    auto locked = journal::open_locked(open->path, false, true);
    if (!locked) return refuse_open(std::move(locked.error())), nullptr;
    if (locked->valid()) {
      auto view = journal::View::read(open->path, *locked);
      if (!view) return refuse_open(std::move(view.error())), nullptr;
      open->view = std::move(*view);
      open->reader_lock = std::move(*locked);
    }
  }

  open->inner = open_sec2(name, flags, maxaddr);
  auto undo_journal = [&] {
    if (rw && !create && !journal_existed) (void)::unlink(jpath.c_str());
  };
  if (open->inner == nullptr) return undo_journal(), nullptr;
  void* handle = nullptr;
  if (H5FDget_vfd_handle(open->inner, H5P_DEFAULT, &handle) < 0 || handle == nullptr) {
    H5FDclose(open->inner);
    return undo_journal(), nullptr;
  }
  open->fd = *static_cast<int*>(handle);

  if (rw) {
    if (create) {
      // A brand-new file: a journal left at this path belongs to a file
      // that is gone, and is never applied.
      auto locked = journal::open_locked(open->path, true, false);
      if (locked && ::ftruncate(locked->get(), 0) != 0)
        locked = fail(TimeSeriesError::io(
            fmt::format("cannot empty the array file's journal {}: {}", jpath, std::strerror(errno)),
            errno));
      if (!locked) {
        H5FDclose(open->inner);
        (void)::unlink(name);
        return refuse_open(std::move(locked.error())), nullptr;
      }
      journal = std::move(*locked);
    }
    auto writer = journal::Writer::start(open->path, std::move(journal), open->fd);
    if (!writer) {
      H5FDclose(open->inner);
      if (create) (void)::unlink(name);
      undo_journal();
      return refuse_open(std::move(writer.error())), nullptr;
    }
    open->writer = std::move(*writer);
    struct stat st;
    if (::fstat(open->fd, &st) == 0) {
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
  herr_t result = 0;
  if (H5FDclose(open->inner) < 0) {
    result = -1;
    if (open->writer) open->writer->mark_failed();
  }
  if (open->writer) {
    // What the library wrote while closing (its last flush, the superblock)
    // is kept when the file is new or a flush was committed since the open;
    // an open that never committed leaves the file as it found it.
    if (Status done = open->writer->finish(open->created || open->commits > 0); !done) {
      push_io("journal_close", done.error());
      result = -1;
    }
  }
  return result;
}

herr_t drv_write(H5FD_t* f, H5FD_mem_t type, hid_t dxpl, haddr_t addr, size_t size,
                 const void* buf) {
  Open& o = of(f);
  if (!o.writer) return -1;
  const auto* bytes = static_cast<const uint8_t*>(buf);
  if (Status saved = o.writer->before_write(addr, std::span(bytes, size), type != H5FD_MEM_DRAW);
      !saved) {
    push_io("journal_write", saved.error());
    return -1;
  }
  if (journal::IoHook* hook = journal::io_hook()) {
    const size_t allowed = std::min(hook->before(journal::IoOp::FileWrite, size), size);
    if (allowed < size) {
      if (allowed > 0) (void)H5FDwrite(o.inner, type, dxpl, addr, allowed, buf);
      hook->stop();
    }
  }
  if (H5FDwrite(o.inner, type, dxpl, addr, size, buf) < 0) {
    o.writer->mark_failed();
    return -1;
  }
  if (journal::IoHook* hook = journal::io_hook()) hook->after(journal::IoOp::FileWrite, o.path);
  return 0;
}

herr_t drv_truncate(H5FD_t* f, hid_t dxpl, hbool_t closing) {
  Open& o = of(f);
  if (!o.writer) return H5FDtruncate(o.inner, dxpl, closing);
  // A cut below the size at the last flush takes old bytes away: they are
  // saved first.
  if (Status saved = o.writer->before_truncate(H5FDget_eoa(o.inner, H5FD_MEM_DEFAULT)); !saved) {
    push_io("journal_truncate", saved.error());
    return -1;
  }
  if (journal::IoHook* hook = journal::io_hook()) hook->before(journal::IoOp::FileTruncate, 0);
  if (H5FDtruncate(o.inner, dxpl, closing) < 0) {
    o.writer->mark_failed();
    return -1;
  }
  if (journal::IoHook* hook = journal::io_hook()) hook->after(journal::IoOp::FileTruncate, o.path);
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
  if (H5FDflush(o.inner, dxpl, closing) < 0) {
    if (o.writer) o.writer->mark_failed();
    return -1;
  }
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

Status commit_flushed(hid_t file) {
  H5O_info_t info;
  if (H5Oget_info2(file, &info, H5O_INFO_BASIC) < 0) return fail(last_error("identify file"));
  DriverFile* found = nullptr;
  {
    std::lock_guard lock(writers_mutex());
    for (DriverFile* w : writers())
      if (w->pub.fileno == info.fileno) found = w;
  }
  if (found == nullptr) return {};
  Open& o = *found->open;
  KESTRAVA_TRY_VOID(o.writer->commit(H5FDget_eof(o.inner, H5FD_MEM_DEFAULT)));
  ++o.commits;
  return {};
}

bool writes(const std::string& path) { return own_writer(path.c_str()); }

std::optional<TimeSeriesError> take_open_error() { return std::exchange(t_open_error, std::nullopt); }

}  // namespace kestrava::hdf5::journal_driver
