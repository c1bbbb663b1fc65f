#include "store/files.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <string_view>
#include <system_error>

#include <fmt/format.h>

#include "file_locks.h"
#include "file_name.h"
#include "log/log.h"
#include "metadata/open.h"
#include "storage/hdf5/journal.h"
#include "store/path_lock.h"

namespace kestrava::store {
namespace fs = std::filesystem;

PathComponents PathComponents::of(const fs::path& path) {
  const std::string& bytes = path.native();
  PathComponents out;
  out.absolute = !bytes.empty() && bytes.front() == '/';
  size_t at = 0;
  bool first = true;
  while (at <= bytes.size()) {
    const size_t slash = std::min(bytes.find('/', at), bytes.size());
    const std::string_view part = std::string_view(bytes).substr(at, slash - at);
    // Only a relative path's very first "." names something ("./x" is not "x").
    if (!part.empty() && (part != "." || (first && !out.absolute))) out.parts.emplace_back(part);
    first = false;
    at = slash + 1;
  }
  return out;
}

bool same_components(const fs::path& a, const fs::path& b) {
  return PathComponents::of(a) == PathComponents::of(b);
}

std::optional<fs::path> resolve(const fs::path& path) {
  std::error_code ec;
  fs::path canonical = fs::canonical(path, ec);
  if (ec) return std::nullopt;
  return canonical;
}

std::optional<fs::path> parent_of(const fs::path& path) {
  PathComponents c = PathComponents::of(path);
  if (c.parts.empty()) return std::nullopt;
  c.parts.pop_back();
  std::string out = c.absolute ? "/" : "";
  for (size_t i = 0; i < c.parts.size(); ++i) {
    if (i > 0) out += '/';
    out += c.parts[i];
  }
  return fs::path(out);
}

namespace {

// The last component when it is a plain name (not ".", not "..").
std::optional<std::string> plain_name(const fs::path& path) {
  const PathComponents c = PathComponents::of(path);
  if (c.parts.empty() || c.parts.back() == "." || c.parts.back() == "..") return std::nullopt;
  return c.parts.back();
}

using hdf5::journal::DiskEvent;

// Tells the crash tests' rig, when one is installed, of a change to a file's
// name or of a sync made here rather than in the journal layer.
void tell_disk_rig(DiskEvent::Kind kind, const fs::path& path, const fs::path& to = {}) {
  hdf5::journal::record_disk_event(DiskEvent{kind, path.native(), 0, {}, to.native()});
}

// Io "cannot {what}: {the errno's text}", where `what` names the file.
TimeSeriesError cannot(std::string_view what, int err) {
  return TimeSeriesError::io(fmt::format("cannot {}: {}", what, os_error(err).text()), err);
}

// Flushes the descriptor `fd` of `path` to stable storage, retrying when a
// signal cuts the call short. There is deliberately no weaker fallback. Io
// naming `path`.
Status full_flush(int fd, const fs::path& path) {
  if (const int err = hdf5::journal::injected_failure(hdf5::journal::IoOp::Sync))
    return fail(cannot(fmt::format("flush {} to the disk", path.string()), err));
  for (;;) {
#ifdef F_FULLFSYNC
    const int rc = ::fcntl(fd, F_FULLFSYNC);
#else
    const int rc = ::fsync(fd);
#endif
    if (rc == 0) return {};
    if (const int err = errno; err != EINTR)
      return fail(cannot(fmt::format("flush {} to the disk", path.string()), err));
  }
}

Status sync_path(const fs::path& path, int flags) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | flags);
  if (fd < 0) {
    const int err = errno;
    return fail(cannot(fmt::format("open {} to flush it to the disk", path.string()), err));
  }
  Status flushed = full_flush(fd, path);
  ::close(fd);
  if (flushed)
    tell_disk_rig((flags & O_DIRECTORY) ? DiskEvent::Kind::FolderSync : DiskEvent::Kind::Sync,
                  path);
  return flushed;
}

// What a file of mode `mode` is, in words; nothing for a regular file.
std::optional<std::string_view> irregular_kind(mode_t mode) {
  if (S_ISREG(mode)) return std::nullopt;
  if (S_ISDIR(mode)) return "a directory";
  if (S_ISFIFO(mode)) return "a FIFO (named pipe)";
  if (S_ISSOCK(mode)) return "a socket";
  if (S_ISCHR(mode)) return "a character device";
  if (S_ISBLK(mode)) return "a block device";
  return "not a regular file";
}

// A path that the operating system would cut at an embedded NUL names another
// file; refuse it before any call sees it.
Status check_no_nul(const fs::path& path) {
  if (path.native().find('\0') != std::string::npos)
    return fail(TimeSeriesError::io("path contains a NUL byte", EINVAL));
  return {};
}

}  // namespace

fs::path canonical_store_path(const fs::path& path) {
  if (auto canonical = resolve(path)) return *canonical;
  const std::optional<fs::path> parent = parent_of(path);
  if (!parent) return path;
  std::optional<fs::path> dir;
  if (!parent->empty()) {
    dir = resolve(*parent);
  } else {
    std::error_code ec;
    fs::path cwd = fs::current_path(ec);
    if (!ec) dir = std::move(cwd);
  }
  const std::optional<std::string> name = plain_name(path);
  if (!dir || !name) return path;
  return *dir / *name;
}

bool file_exists(const fs::path& path) { return file_id(path).has_value(); }

std::optional<FileId> file_id(const fs::path& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return FileId{st.st_dev, st.st_ino};
}

StorePlace StorePlace::at(const fs::path& path) {
  return StorePlace{file_id(containing_dir(path)), file_id(path), file_id(catalog_file(path))};
}

Status check_same_place(const fs::path& path, const StorePlace& seen, std::string_view action) {
  const StorePlace now = StorePlace::at(path);
  const auto changed = [&](const fs::path& name, std::string_view what, bool gone) {
    return fail(TimeSeriesError::io(
        fmt::format("cannot {}: {} no longer leads to this store's {}: it was {} since the store "
                    "was opened; nothing was changed",
                    action, name.string(), what,
                    gone ? "renamed, moved or deleted"
                         : "renamed or moved, and something else was put in its place"),
        gone ? ENOENT : ESTALE));
  };
  if (!seen.folder || now.folder != seen.folder)
    return changed(containing_dir(path), "folder", !now.folder);
  if (!seen.array_file || now.array_file != seen.array_file)
    return changed(path, "array file", !now.array_file);
  if (now.catalog && now.catalog != seen.catalog)
    return changed(catalog_file(path), "catalog file", false);
  return {};
}

Result<Take> take_file(const fs::path& path, bool follow_links) {
  KESTRAVA_TRY_VOID(check_no_nul(path));
  struct stat st;
  const int found = follow_links ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st);
  if (found != 0 || !S_ISREG(st.st_mode)) return Take{};
  const int flags = O_NONBLOCK | O_CLOEXEC | O_NOCTTY | (follow_links ? 0 : O_NOFOLLOW);
  int fd = -1;
  // Kept from forked children from the start: the lock it may take is this
  // process's alone (held_files::open).
  const auto open_as = [&](int access) {
    fd = held_files::open([&] { return ::open(path.c_str(), access | flags); });
    return fd >= 0 ? 0 : errno;
  };
  int err = locks::lock_call(LockStep::FileTestOpen, [&] { return open_as(O_RDWR); });
  // A file this process may not write, and one a lease keeps writers off
  // (under O_NONBLOCK the open answers EWOULDBLOCK at once): a read-only
  // descriptor takes the lock everywhere but over NFS, where its answer
  // (EBADF) is read below as a test that cannot tell.
  if (err == EACCES || err == EPERM || err == EROFS || err == ETXTBSY || err == EWOULDBLOCK) {
    err = locks::retrying_interrupted([&] { return open_as(O_RDONLY); });
  }
  if (fd < 0) {
    if (err == ENOENT) return Take{};
    return fail(TimeSeriesError::io(
        fmt::format("cannot open {} to test its lock: {}", path.string(), os_error(err).text()),
        err));
  }
  // Something else took the name between the look and the open.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    held_files::close(fd);
    return Take{};
  }
  // A hold through any other open file refuses it, this process's own
  // included.
  err = locks::lock_call(LockStep::FileTest,
                         [&] { return ::flock(fd, LOCK_EX | LOCK_NB) == 0 ? 0 : errno; });
  if (err == 0 || locks::keeps_no_locks(err))
    return Take{false, TakenFile{path, HeldFile::adopt(fd, FileId::of(st)), follow_links}};
  held_files::close(fd);
  if (err == EWOULDBLOCK) return Take{true, std::nullopt};
  return fail(TimeSeriesError::io(
      fmt::format("cannot test the lock of {}: {}", path.string(), os_error(err).text()), err));
}

Result<bool> held_by_another_process(const fs::path& path, bool follow_links) {
  KESTRAVA_TRY_VOID(check_no_nul(path));
  struct stat st;
  const int found = follow_links ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st);
  if (found != 0 || !S_ISREG(st.st_mode)) return false;
  // A call of this process holds it: its own file, which no other process
  // has open.
  if (held_files::holds(FileId::of(st))) return false;
  // Let go again at once.
  KESTRAVA_TRY(const Take take, take_file(path, follow_links));
  return take.held_elsewhere;
}

Status remove_taken(const TakenFile& taken) {
  return remove_if_same(taken.path, taken.id(), taken.followed);
}

bool same_file(const fs::path& a, const fs::path& b) {
  const std::optional<fs::path> ca = resolve(a);
  const std::optional<fs::path> cb = resolve(b);
  if (ca && cb) return same_components(*ca, *cb);
  return same_components(a, b);
}

Status sync_file(const fs::path& path) {
  KESTRAVA_TRY_VOID(check_no_nul(path));
  return sync_path(path, 0);
}

fs::path containing_dir(const fs::path& path) {
  const std::optional<fs::path> parent = parent_of(path);
  return parent && !parent->empty() ? *parent : fs::path(".");
}

Status sync_parent_dir(const fs::path& path) {
  const fs::path dir = containing_dir(path);
  KESTRAVA_TRY_VOID(check_no_nul(dir));
  return sync_path(dir, O_DIRECTORY);
}

Status check_store_directory(const fs::path& path) {
  const fs::path dir = containing_dir(path);
  KESTRAVA_TRY_VOID(check_no_nul(dir));
  struct stat st;
  int err = 0;
  if (::stat(dir.c_str(), &st) != 0) {
    err = errno;
  } else if (!S_ISDIR(st.st_mode)) {
    err = ENOTDIR;
  } else if (::access(dir.c_str(), W_OK | X_OK) != 0) {
    err = errno;
  }
  if (err == 0) return {};
  return fail(TimeSeriesError::io(fmt::format("cannot create store {}: directory {}: {}",
                                              path.string(), dir.string(), os_error(err).text()),
                                  err));
}

Status remove_if_exists(const fs::path& path) {
  KESTRAVA_TRY_VOID(check_no_nul(path));
  // unlink, not remove(): a directory at a store's file name is an error to
  // report, never something to delete.
  if (::unlink(path.c_str()) == 0) {
    tell_disk_rig(DiskEvent::Kind::Remove, path);
    return {};
  }
  const int err = errno;
  if (err == ENOENT) return {};
  return fail(cannot(fmt::format("delete {}", path.string()), err));
}

Result<HeldFile> make_empty_file(const fs::path& path, const FileAccess& access) {
  KESTRAVA_TRY_VOID(check_no_nul(path));
  KESTRAVA_TRY(HeldFile made, make_held_file(path, access));
  tell_disk_rig(DiskEvent::Kind::Create, path);
  return made;
}

namespace {

// Cuts the file taken at `taken` to nothing and puts that on the disk,
// through its name (never a link's target), while the name leads to it. Io
// naming the file: one the caller may not write is refused at its open.
Status truncate_taken(const TakenFile& taken) {
  const std::string cut =
      fmt::format("cut {} to nothing before its logs are deleted", taken.path.string());
  const hdf5::journal::Fd fd(
      ::open(taken.path.c_str(), O_WRONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY));
  if (!fd.valid()) return errno == ENOENT ? Status{} : fail(cannot(cut, errno));
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return fail(cannot(cut, errno));
  if (!S_ISREG(st.st_mode)) return fail(cannot(cut, EINVAL));
  if (FileId::of(st) != taken.file.id()) return {};
  if (::ftruncate(fd.get(), 0) != 0) return fail(cannot(cut, errno));
  hdf5::journal::record_disk_event(
      DiskEvent{DiskEvent::Kind::Truncate, taken.path.native(), 0, {}, {}});
  KESTRAVA_TRY_VOID(full_flush(fd.get(), taken.path));
  tell_disk_rig(DiskEvent::Kind::Sync, taken.path);
  return {};
}

// The errno an unlink of the name `path` would meet for want of
// permission: the folder's write and search, and, in a folder with the
// sticky bit, owning the file or the folder (root may); 0 where it may.
int unlink_refusal(const fs::path& path) {
  const fs::path dir = containing_dir(path);
  if (::faccessat(AT_FDCWD, dir.c_str(), W_OK | X_OK, AT_EACCESS) != 0) return errno;
  struct stat folder, file;
  if (::stat(dir.c_str(), &folder) != 0 || ::lstat(path.c_str(), &file) != 0) return 0;
  const uid_t me = ::geteuid();
  if ((folder.st_mode & S_ISVTX) && me != 0 && file.st_uid != me && folder.st_uid != me)
    return EPERM;
  return 0;
}

}  // namespace

Status check_removable(const TakenFile& file, std::span<const TakenFile* const> logs,
                       bool cut_first) {
  if (cut_first && !logs.empty()) {
    const hdf5::journal::Fd fd(
        ::open(file.path.c_str(), O_WRONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY));
    if (!fd.valid() && errno != ENOENT)
      return fail(cannot(
          fmt::format("cut {} to nothing before its logs are deleted", file.path.string()),
          errno));
  }
  for (const TakenFile* each : logs)
    if (const int err = unlink_refusal(each->path))
      return fail(cannot(fmt::format("delete {}", each->path.string()), err));
  if (const int err = unlink_refusal(file.path))
    return fail(cannot(fmt::format("delete {}", file.path.string()), err));
  return {};
}

Status remove_with_logs(const TakenFile& file, std::span<const TakenFile* const> logs,
                        bool cut_first) {
  if (!logs.empty()) {
    if (cut_first) KESTRAVA_TRY_VOID(truncate_taken(file));
    for (const TakenFile* log : logs) KESTRAVA_TRY_VOID(remove_taken(*log));
    KESTRAVA_TRY_VOID(sync_parent_dir(file.path));
  }
  return remove_taken(file);
}

Status remove_if_same(const fs::path& path, const FileId& id, bool follow_links) {
  struct stat st;
  const int found = follow_links ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st);
  if (found != 0 || FileId::of(st) != id) return {};
  return remove_if_exists(path);
}

Status put_in_place(Status put, const fs::path& temp, const fs::path& target) {
  if (put) return put;
  const int err = put.error().code();
  if (err == EEXIST || err == ESTALE)
    return fail(TimeSeriesError::store_of_another_process(target.string()));
  const bool gone = err == ENOENT && !file_exists(temp);
  return fail(TimeSeriesError::io(
      fmt::format("cannot put {} in place at {}: {}", temp.string(), target.string(),
                  gone ? "the temporary is gone: another process or user deleted it while the "
                         "call was making it"
                       : os_error(err).text()),
      err));
}

Status rename_file(const fs::path& from, const fs::path& to) {
  KESTRAVA_TRY_VOID(check_no_nul(from));
  KESTRAVA_TRY_VOID(check_no_nul(to));
  if (::rename(from.c_str(), to.c_str()) != 0) {
    const int err = errno;
    return fail(cannot(fmt::format("rename {} to {}", from.string(), to.string()), err));
  }
  tell_disk_rig(DiskEvent::Kind::Rename, from, to);
  return {};
}

Status rename_over(const fs::path& from, const fs::path& to, const FileId& expected,
                   bool follow_links) {
  struct stat st;
  const int found = follow_links ? ::stat(to.c_str(), &st) : ::lstat(to.c_str(), &st);
  if (found != 0 || FileId::of(st) != expected)
    return fail(TimeSeriesError::io(
        fmt::format("cannot rename {} to {}: another file was put there since it was looked at",
                    from.string(), to.string()),
        ESTALE));
  return rename_file(from, to);
}

void remove_temporary(const fs::path& path, const std::optional<FileId>& made) {
  for (std::string_view companion : kCompanions)
    (void)remove_if_exists(append_to_file_name(path, companion));
  if (made) (void)remove_if_same(path, *made);
}

void remove_temporary(const fs::path& path, HeldFile& made) {
  remove_temporary(path, made.held() ? std::optional(made.id()) : std::nullopt);
  made.release();
}

fs::path catalog_file(const fs::path& path) { return append_to_file_name(path, ".sqlite"); }

std::array<fs::path, 3> catalog_files(const fs::path& catalog) {
  return {catalog, append_to_file_name(catalog, "-wal"), append_to_file_name(catalog, "-shm")};
}

Status remove_catalog_logs(const fs::path& catalog) {
  const auto files = catalog_files(catalog);
  KESTRAVA_TRY_VOID(remove_if_exists(files[1]));
  return remove_if_exists(files[2]);
}

fs::path temporary_path(const fs::path& target, std::string_view infix, std::string_view tag) {
  return append_to_file_name(target, fmt::format("{}{}", infix, tag));
}

std::optional<std::string_view> temporary_tag(std::string_view name, std::string_view target_name,
                                              std::string_view infix, bool companions) {
  if (target_name.empty() || !name.starts_with(target_name)) return std::nullopt;
  name.remove_prefix(target_name.size());
  if (!name.starts_with(infix)) return std::nullopt;
  name.remove_prefix(infix.size());
  const std::string_view tag = name.substr(0, kCallTagSize);
  if (!is_call_tag(tag)) return std::nullopt;
  const std::string_view suffix = name.substr(kCallTagSize);
  if (suffix.empty() || (companions && std::ranges::find(kCompanions, suffix) != kCompanions.end()))
    return tag;
  return std::nullopt;
}

namespace {

// The first of `paths` (links followed) whose mode `pick` selects, with that
// mode; absent paths are passed over.
struct Found {
  const fs::path* path;
  mode_t mode;
};
std::optional<Found> first_with_mode(std::span<const fs::path> paths, bool (*pick)(mode_t)) {
  for (const fs::path& path : paths) {
    struct stat st;
    if (::stat(path.c_str(), &st) == 0 && pick(st.st_mode)) return Found{&path, st.st_mode};
  }
  return std::nullopt;
}

}  // namespace

namespace {

bool is_companion(const fs::path& file) {
  const std::string name = file.filename().string();
  return std::ranges::any_of(kCompanions,
                             [&](std::string_view suffix) { return name.ends_with(suffix); });
}

// Notes that `file`, which the sweep would take, stays because its lock
// could not be tested: `why`.
void note_untested(const fs::path& file, const TimeSeriesError& why) {
  // Another user's file that this process may not open is an everyday
  // sight in a shared folder; a lock test that cannot tell is not.
  const int err = why.code();
  if (err == EACCES || err == EPERM) {
    KESTRAVA_DEBUG(log::target::kStore, "temporaries that cannot be tested stay",
                   {"file", file.string()}, {"why", why.text()});
  } else {
    KESTRAVA_WARN(log::target::kStore, "temporaries that cannot be tested stay",
                  {"file", file.string()}, {"why", why.text()});
  }
}

// A second hold of `held`, a file the caller took, under its other name
// `path`: the same lock, through a descriptor of its own.
std::optional<TakenFile> second_name(const fs::path& path, const TakenFile& held) {
  const int fd =
      held_files::open([&] { return ::fcntl(held.file.fd(), F_DUPFD_CLOEXEC, 0); });
  if (fd < 0) return std::nullopt;
  return TakenFile{path, HeldFile::adopt(fd, held.file.id()), false};
}

// Takes every file of one call's temporaries, `files`: all of them, or none
// where another process holds one or the lock of one cannot be tested. A
// second name of a file among `already` is taken through that hold; one of
// the store's catalog `catalog` otherwise keeps them all: it is the mark of
// a copy stopped between its two files, which goes only with that catalog
// (remove_store_files), never alone, as it is all that tells the catalog
// for a copy's.
std::vector<TakenFile> take_all_or_none(const std::vector<fs::path>& files,
                                        std::span<const TakenFile* const> already,
                                        const std::optional<FileId>& catalog) {
  std::vector<TakenFile> taken;
  for (const fs::path& file : files) {
    if (struct stat st; ::lstat(file.c_str(), &st) == 0) {
      const auto same = std::ranges::find_if(
          already, [&](const TakenFile* t) { return t->id() == FileId::of(st); });
      if (same != already.end()) {
        std::optional<TakenFile> again = second_name(file, **same);
        if (!again) return {};
        taken.push_back(std::move(*again));
        continue;
      }
      if (FileId::of(st) == catalog) return {};
    }
    Result<Take> take = take_file(file, false);
    if (!take) {
      note_untested(file, take.error());
      return {};
    }
    if (take->held_elsewhere) {
      KESTRAVA_DEBUG(log::target::kStore, "temporaries another process holds stay",
                     {"file", file.string()});
      return {};
    }
    if (take->taken) taken.push_back(std::move(*take->taken));
  }
  return taken;
}

// What a file at a private name (private_name_target) is proven to be,
// by what a make_held_file stopped there leaves; only these are ever taken.
enum class LeftAt {
  // Nothing proves that it holds nothing of the user's (a store someone
  // named so, a user's file with a second name there): it stays.
  Unproven,
  // An empty file: a make stopped before its file had its name.
  Empty,
  // A second name of the very file at the name it was made for, told by
  // identity: a make stopped between linking the file there and taking
  // the private name away. The file stays at its own name, so taking the
  // private one away loses nothing, whoever holds the file.
  SecondName,
  // A catalog's log that nothing else names any more and that opens with
  // SQLite's own header for its kind of log (opens_as_sqlite_log).
  SpentLog,
};

// Which of a catalog's logs a file at a private name was made for.
enum class LogKind : uint8_t { Wal, Index, Journal };

// The kind of the catalog log `target` names (the catalog `catalog`'s
// "-wal", "-shm" or "-journal"); nothing for any other name.
std::optional<LogKind> catalog_log_kind(std::string_view target, std::string_view catalog) {
  if (!target.starts_with(catalog)) return std::nullopt;
  target.remove_prefix(catalog.size());
  if (target == "-wal") return LogKind::Wal;
  if (target == "-shm") return LogKind::Index;
  if (target == "-journal") return LogKind::Journal;
  return std::nullopt;
}

uint32_t big_endian_u32(const unsigned char* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

// Whether the file open at `fd` opens with SQLite's own header for a log
// of `kind`, read through that descriptor: a write-ahead log's magic
// number (0x377f0682 or 0x377f0683, big-endian) and format version
// 3007000; a rollback journal's eight magic bytes, or its 28-byte header
// zeroed (as SQLite leaves a journal it keeps once its transaction is
// over); the log index's header (version 3007000, in the machine's byte
// order) written twice over, as SQLite keeps it. A file too short to hold
// its header, or one that cannot be read, is no log.
bool opens_as_sqlite_log(int fd, LogKind kind) {
  unsigned char head[96] = {};
  ssize_t got = 0;
  while (got < static_cast<ssize_t>(sizeof head)) {
    const ssize_t n = ::pread(fd, head + got, sizeof head - got, got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += n;
  }
  switch (kind) {
    case LogKind::Wal: {
      const uint32_t magic = big_endian_u32(head);
      return got >= 8 && (magic == 0x377f0682 || magic == 0x377f0683) &&
             big_endian_u32(head + 4) == 3007000;
    }
    case LogKind::Journal: {
      const std::string_view magic = metadata::kJournalMagic;
      return (got >= static_cast<ssize_t>(magic.size()) &&
              std::string_view(reinterpret_cast<const char*>(head), magic.size()) == magic) ||
             (got >= 28 && std::all_of(head, head + 28, [](unsigned char b) { return b == 0; }));
    }
    case LogKind::Index: {
      uint32_t version = 0;
      std::memcpy(&version, head, sizeof version);
      return got >= 96 && version == 3007000 && std::equal(head, head + 48, head + 48);
    }
  }
  return false;
}

// A file found at a private name: its path, what it is proven to be, and
// its identity when it was looked at.
struct PrivateFile {
  fs::path path;
  LeftAt left = LeftAt::Unproven;
  FileId id;
  // For a SpentLog: the kind of log its header must show.
  LogKind log = LogKind::Wal;
};

// What the regular file at the private name `path` (links not followed),
// made for `target` (the name private_name_target gives, in the same
// folder), is proven to be; with `spent_log`, a file with content that
// nothing else names may be a spent log of that kind (the caller proved
// `target` a catalog's log, and holds the catalog alone), which its header
// decides once it is taken (take_proven).
PrivateFile left_at_private_name(const fs::path& path, const fs::path& target,
                                 std::optional<LogKind> spent_log) {
  PrivateFile found{path};
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return found;
  found.id = FileId::of(st);
  struct stat at;
  if (st.st_nlink >= 2 && ::lstat(target.c_str(), &at) == 0 && S_ISREG(at.st_mode) &&
      FileId::of(at) == found.id) {
    found.left = LeftAt::SecondName;
  } else if (st.st_size == 0) {
    found.left = LeftAt::Empty;
  } else if (spent_log && st.st_nlink == 1) {
    found.left = LeftAt::SpentLog;
    found.log = *spent_log;
  }
  return found;
}

// The file `found` (Empty or SpentLog) taken (take_file) where no other
// process holds it (a live make holds its file locked until it has its
// name) and, through the descriptor that took it, it is still the file
// found and still what it was found to be: empty, or named by nothing else
// and opening with SQLite's header for its log (opens_as_sqlite_log).
// Nothing otherwise: it stays. The catalog `catalog` is never opened here:
// closing a descriptor of it would let go of the locks SQLite holds on it
// in this process.
std::optional<TakenFile> take_proven(const PrivateFile& found,
                                     const std::optional<FileId>& catalog) {
  if (found.id == catalog) return std::nullopt;
  Result<Take> take = take_file(found.path, false);
  if (!take) {
    note_untested(found.path, take.error());
    return std::nullopt;
  }
  if (!take->taken) return std::nullopt;
  struct stat st;
  if (::fstat(take->taken->file.fd(), &st) != 0 || FileId::of(st) != found.id) return std::nullopt;
  const int fd = take->taken->file.fd();
  const bool still =
      found.left == LeftAt::Empty      ? st.st_size == 0
      : found.left == LeftAt::SpentLog ? st.st_nlink == 1 && opens_as_sqlite_log(fd, found.log)
                                       : false;
  if (!still) return std::nullopt;
  return std::move(take->taken);
}

}  // namespace

void remove_second_names(const fs::path& path) {
  struct stat array_file, catalog;
  if (::lstat(path.c_str(), &array_file) != 0 || !S_ISREG(array_file.st_mode)) return;
  const bool with_catalog = ::lstat(catalog_file(path).c_str(), &catalog) == 0 &&
                            S_ISREG(catalog.st_mode);
  if (array_file.st_nlink < 2 && (!with_catalog || catalog.st_nlink < 2)) return;
  const FileId own[] = {FileId::of(array_file),
                        with_catalog ? FileId::of(catalog) : FileId::of(array_file)};
  const std::string targets[] = {path.filename().string(), catalog_file(path).filename().string()};
  const fs::path dir = containing_dir(path);
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return;
  for (const fs::directory_entry& entry : it) {
    const std::string name = entry.path().filename().string();
    const bool temporary = std::ranges::any_of(targets, [&](const std::string& target) {
      return std::ranges::any_of(kTemporaryInfixes, [&](std::string_view infix) {
        return temporary_tag(name, target, infix, false).has_value();
      });
    });
    struct stat st;
    if (!temporary || ::lstat((dir / name).c_str(), &st) != 0 || !S_ISREG(st.st_mode) ||
        std::ranges::find(own, FileId::of(st)) == std::end(own))
      continue;
    if (remove_if_same(dir / name, FileId::of(st)))
      KESTRAVA_DEBUG(log::target::kStore, "took away a temporary's name that names a store's file",
                     {"file", (dir / name).string()});
  }
}

std::vector<TakenFile> stale_temporaries(const fs::path& path,
                                         std::initializer_list<std::string_view> infixes,
                                         std::span<const TakenFile* const> taken) {
  // A temporary's name on the store's own file is no temporary: it goes
  // first, whatever the others of its call are.
  remove_second_names(path);
  const std::string targets[] = {path.filename().string(), catalog_file(path).filename().string()};
  const auto temporary_of = [&](std::string_view name) {
    std::optional<std::string_view> tag;
    for (const std::string& target : targets)
      for (std::string_view infix : infixes)
        if (!tag) tag = temporary_tag(name, target, infix, true);
    return tag;
  };
  // The names of the store's own files, whose private names a killed
  // make_held_file may have left beside them.
  std::vector<std::string> own = {targets[0], targets[1]};
  for (std::string_view companion : kCompanions) {
    own.push_back(targets[0] + std::string(companion));
    own.push_back(targets[1] + std::string(companion));
  }
  const fs::path dir = containing_dir(path);
  // Each call's temporaries, by its tag; its companions first.
  std::map<std::string, std::vector<fs::path>> by_tag;
  // What stopped makes may have left at the private names of the store's
  // own files and of the temporaries; each a call of its own.
  std::vector<PrivateFile> privates;
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return {};
  for (const fs::directory_entry& entry : it) {
    const std::string name = entry.path().filename().string();
    if (const std::optional<std::string_view> tag = temporary_of(name)) {
      std::error_code type_ec;
      if (!entry.is_regular_file(type_ec) || entry.is_symlink(type_ec)) continue;
      by_tag[std::string(*tag)].push_back(dir / name);
    } else if (const std::optional<std::string_view> of = private_name_target(name);
               of && (std::ranges::find(own, *of) != own.end() || temporary_of(*of))) {
      privates.push_back(
          left_at_private_name(dir / name, dir / std::string(*of), std::nullopt));
    }
  }
  std::optional<FileId> catalog;
  if (struct stat st; ::lstat(catalog_file(path).c_str(), &st) == 0) catalog = FileId::of(st);
  std::vector<TakenFile> stale;
  for (auto& [tag, files] : by_tag) {
    std::ranges::stable_partition(files, is_companion);
    for (TakenFile& t : take_all_or_none(files, taken, catalog)) stale.push_back(std::move(t));
  }
  for (const PrivateFile& found : privates) {
    // A second name goes at once: its file stays at its own name.
    if (found.left == LeftAt::SecondName) {
      (void)remove_if_same(found.path, found.id);
    } else if (found.left == LeftAt::Empty) {
      if (std::optional<TakenFile> t = take_proven(found, catalog)) stale.push_back(std::move(*t));
    }
  }
  return stale;
}

void remove_logs_left_at_private_names(const fs::path& path) {
  const fs::path catalog = catalog_file(path);
  const std::string catalog_name = catalog.filename().string();
  const std::string journal =
      fs::path(hdf5::journal::journal_path(path.native())).filename().string();
  std::optional<FileId> catalog_id;
  if (struct stat st; ::lstat(catalog.c_str(), &st) == 0) catalog_id = FileId::of(st);
  const fs::path dir = containing_dir(path);
  std::vector<PrivateFile> found;
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return;
  for (const fs::directory_entry& entry : it) {
    const std::string name = entry.path().filename().string();
    const std::optional<std::string_view> of = private_name_target(name);
    if (!of) continue;
    // Why a catalog's log that nothing else names holds nothing of the
    // user's. A file at a private name of a log was made empty for that
    // log's name; whatever it holds, SQLite wrote through that name, which
    // has gone since. SQLite deletes a "-wal" (and its "-shm") only at the
    // last connection's close, under an exclusive lock on the catalog, once
    // a checkpoint has copied every frame into the catalog; a "-journal" in
    // DELETE mode once its transaction has committed (the deletion is the
    // commit) or been rolled back. The engine deletes them only where they
    // hold nothing, or with the catalog they belong to (replaced by one
    // that holds every commit, or deleted at the caller's word). A "-shm"
    // is an index SQLite rebuilds from the log. So every commit such a file
    // holds is in the catalog, and a rollback journal's pages are ones that
    // must never be laid over it again. (A log its user deleted by hand was
    // given up at that moment; nothing reads it under a private name.) No
    // connection, in any process, has the catalog open while this runs, so
    // none writes the file through a descriptor it kept. The array file's
    // journal is not among them: only its empty files and second names go.
    // Nor is anything else at a log's private name: a file that does not
    // open with SQLite's header for that log (a store someone named so, a
    // file another program writes) is no log, and stays.
    const std::optional<LogKind> catalog_log = catalog_log_kind(*of, catalog_name);
    if (!catalog_log && *of != journal) continue;
    found.push_back(left_at_private_name(dir / name, dir / std::string(*of), catalog_log));
  }
  for (const PrivateFile& file : found) {
    bool gone = false;
    if (file.left == LeftAt::SecondName) {
      gone = bool(remove_if_same(file.path, file.id));
    } else if (file.left != LeftAt::Unproven) {
      const std::optional<TakenFile> taken = take_proven(file, catalog_id);
      gone = taken && remove_taken(*taken);
    }
    if (gone)
      KESTRAVA_DEBUG(log::target::kStore, "took away a log a stopped make left at a private name",
                     {"file", file.path.string()});
  }
}

void remove_journal_holding_nothing(const fs::path& path) {
  const fs::path journal = append_to_file_name(catalog_file(path), "-journal");
  struct stat st;
  if (::lstat(journal.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return;
  Result<Take> take = take_file(journal, false);
  bool gone = false;
  if (take && take->taken) {
    // Tested through the descriptor that took it: the very file that goes.
    const int fd = take->taken->file.fd();
    const bool nothing = ::fstat(fd, &st) == 0 &&
                         (st.st_size == 0 || metadata::journal_holds_pages(fd) == false);
    gone = nothing && remove_taken(*take->taken);
  } else if (!take && (take.error().code() == EACCES || take.error().code() == EPERM) &&
             st.st_size == 0) {
    // Another user's that this process may not open: empty, it holds nothing.
    gone = bool(remove_if_same(journal, FileId::of(st)));
  }
  if (gone)
    KESTRAVA_DEBUG(log::target::kStore, "took away a rollback journal that holds nothing",
                   {"file", journal.string()});
}

Status remove_files(std::span<const TakenFile> files) {
  for (const TakenFile& file : files) KESTRAVA_TRY_VOID(remove_taken(file));
  return {};
}

Status remove_stale_temporaries(const fs::path& path,
                                std::initializer_list<std::string_view> infixes) {
  return remove_files(stale_temporaries(path, infixes));
}

Status remove_killed_temporaries(const fs::path& path) {
  return remove_stale_temporaries(
      path, {kSaveTemporary, kRepackTemporary, kCopyTemporary, kOverwriteTemporary});
}

Status check_regular_files(std::span<const fs::path> paths, std::string_view action) {
  const auto found = first_with_mode(paths, [](mode_t mode) { return !S_ISREG(mode); });
  if (!found) return {};
  return fail(TimeSeriesError::io(fmt::format("cannot {} {}: it is {}, not a regular file", action,
                                              found->path->string(), *irregular_kind(found->mode)),
                                  S_ISDIR(found->mode) ? EISDIR : EINVAL));
}

Status check_catalog_logs(const fs::path& catalog, std::string_view action) {
  std::vector<fs::path> logs;
  const auto beside = [&](const fs::path& file) {
    for (std::string_view companion : kCompanions)
      logs.push_back(append_to_file_name(file, companion));
  };
  beside(catalog);
  struct stat st;
  if (::lstat(catalog.c_str(), &st) == 0 && S_ISLNK(st.st_mode))
    if (const std::optional<fs::path> real = resolve(catalog)) beside(*real);
  KESTRAVA_TRY_VOID(check_regular_files(logs, action));
  for (const fs::path& log : logs)
    if (::lstat(log.c_str(), &st) == 0 && S_ISLNK(st.st_mode))
      return fail(TimeSeriesError::io(
          fmt::format("cannot {} {}: it is a symbolic link, not a regular file", action,
                      log.string()),
          ELOOP));
  return {};
}

Status refuse_directories(std::span<const fs::path> paths) {
  const auto found = first_with_mode(paths, [](mode_t mode) { return S_ISDIR(mode); });
  if (!found) return {};
  return fail(TimeSeriesError::io(
      fmt::format("cannot replace {}: it is a directory", found->path->string()), EISDIR));
}

std::optional<TimeSeriesError> explain_create_failure(const fs::path& path) {
  if (!check_no_nul(path)) return std::nullopt;
  // Held while it is there, and deleted by its identity.
  FileAccess owners;
  owners.bits = 0600;
  owners.minus_umask = false;
  Result<HeldFile> probe = make_held_file(path, owners);
  if (probe) {
    (void)remove_if_same(path, probe->id());
    return std::nullopt;
  }
  if (probe.error().code() == EEXIST) return std::nullopt;
  return std::move(probe).error();
}

bool names_file(std::string_view text, const fs::path& path) {
  const std::string& name = path.native();
  if (name.empty()) return false;
  for (size_t at = text.find(name); at != std::string_view::npos; at = text.find(name, at + 1)) {
    const size_t end = at + name.size();
    if (end == text.size() || std::string_view(" :;,)'\"").find(text[end]) != std::string_view::npos)
      return true;
  }
  return false;
}

TimeSeriesError naming(TimeSeriesError error, const fs::path& path, std::string_view context) {
  if (!error.is(TimeSeriesError::Kind::Io)) return error;
  const fs::path catalog = catalog_file(path);
  const auto [cat, wal, shm] = catalog_files(catalog);
  for (const fs::path& file : {path, fs::path(hdf5::journal::journal_path(path.native())), cat, wal,
                               shm, append_to_file_name(catalog, "-journal")})
    if (names_file(error.text(), file)) return error;
  return TimeSeriesError::io(fmt::format("{}: {}", context, error.text()), error.code());
}

}  // namespace kestrava::store
