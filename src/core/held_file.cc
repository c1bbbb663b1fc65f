#include "held_file.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "file_locks.h"

namespace kestrava {

namespace held_files {
namespace {

// A descriptor whose lock is this process's alone, and the file it holds
// where it is a HeldFile's.
struct Entry {
  int fd = -1;
  std::optional<FileId> held;
};

struct Registry {
  std::mutex mutex;
  std::vector<Entry> entries;
};

Registry& registry() {
  // Never destroyed: locks still held at exit may outlive static destructors.
  static Registry* made = [] {
    auto* r = new Registry();
    ::pthread_atfork([] { registry().mutex.lock(); }, [] { registry().mutex.unlock(); },
                     [] {
                       // The child shares the parent's open files, whose locks
                       // would otherwise live on for as long as it runs.
                       Registry& reg = registry();
                       const int nothing = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
                       if (nothing >= 0) {
                         for (const Entry& e : reg.entries) (void)::dup3(nothing, e.fd, O_CLOEXEC);
                         ::close(nothing);
                       }
                       for (Entry& e : reg.entries) e.held.reset();
                       reg.mutex.unlock();
                     });
    return r;
  }();
  return *made;
}

// Notes that `fd` (on the list) holds the file `id`, or, with nothing, that
// it holds none any more.
void mark(int fd, const std::optional<FileId>& id) {
  Registry& r = registry();
  std::lock_guard guard(r.mutex);
  for (Entry& e : r.entries)
    if (e.fd == fd) e.held = id;
}

// Takes `fd` off the list without closing it.
void drop(int fd) {
  Registry& r = registry();
  std::lock_guard guard(r.mutex);
  std::erase_if(r.entries, [fd](const Entry& e) { return e.fd == fd; });
}

}  // namespace

int open(const std::function<int()>& open) {
  Registry& r = registry();
  std::lock_guard guard(r.mutex);
  const int fd = open();
  if (fd >= 0) r.entries.push_back(Entry{fd, std::nullopt});
  return fd;
}

void close(int fd) {
  if (fd < 0) return;
  Registry& r = registry();
  std::lock_guard guard(r.mutex);
  std::erase_if(r.entries, [fd](const Entry& e) { return e.fd == fd; });
  // Under the mutex: the number is free again only once it is off the list.
  ::close(fd);
}

bool holds(const FileId& id) {
  Registry& r = registry();
  std::lock_guard guard(r.mutex);
  for (const Entry& e : r.entries)
    if (e.held == id) return true;
  return false;
}

int dup_of(const FileId& id) {
  Registry& r = registry();
  std::lock_guard guard(r.mutex);
  for (const Entry& e : r.entries)
    if (e.held == id) return ::fcntl(e.fd, F_DUPFD_CLOEXEC, 0);
  return -1;
}

}  // namespace held_files

HeldFile::HeldFile(HeldFile&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), id_(other.id_) {}

HeldFile& HeldFile::operator=(HeldFile&& other) noexcept {
  if (this != &other) {
    release();
    fd_ = std::exchange(other.fd_, -1);
    id_ = other.id_;
  }
  return *this;
}

HeldFile::~HeldFile() { release(); }

HeldFile HeldFile::adopt(int fd, const FileId& id, bool locked) {
  if (locked) held_files::mark(fd, id);
  HeldFile file;
  file.fd_ = fd;
  file.id_ = id;
  return file;
}

void HeldFile::release() { held_files::close(std::exchange(fd_, -1)); }

int HeldFile::into_listed_descriptor() {
  const int fd = std::exchange(fd_, -1);
  if (fd >= 0) held_files::mark(fd, std::nullopt);
  return fd;
}

int HeldFile::into_descriptor() {
  const int fd = std::exchange(fd_, -1);
  if (fd >= 0) held_files::drop(fd);
  return fd;
}

namespace {

TimeSeriesError cannot(std::string_view what, std::string_view shown, int err) {
  return TimeSeriesError::io(fmt::format("cannot {} {}: {}", what, shown, os_error(err).text()),
                             err);
}

// The refusal of a make whose file another process took before this one
// locked it, or took away before it had its name, time after time.
TimeSeriesError taken(std::string_view shown) {
  return TimeSeriesError::io(
      fmt::format("cannot create {}: another process took the file made for it, or put another "
                  "in its place, while it was being made",
                  shown),
      EBUSY);
}

// flock(2) of `fd`, exclusive, without waiting: 0, or the errno of its answer.
int lock_exclusive(int fd) {
  if (const int err = injected_make_failure(MakeStep::Lock)) return err;
  return locks::retrying_interrupted(
      [&] { return ::flock(fd, LOCK_EX | LOCK_NB) == 0 ? 0 : errno; });
}

// Gives the unnamed file open at `fd` the name `name` in the folder `dir`,
// never replacing anything: 0, or the errno (EEXIST where a file is there).
int link_to_name(int fd, int dir, const std::string& name) {
  if (const int err = injected_make_failure(MakeStep::Name)) return err;
  char proc[48];
  std::snprintf(proc, sizeof proc, "/proc/self/fd/%d", fd);
  if (::linkat(AT_FDCWD, proc, dir, name.c_str(), AT_SYMLINK_FOLLOW) == 0) return 0;
  const int err = errno;
  if (err == EEXIST) return err;
  // Where /proc is not mounted: the descriptor itself, which the system
  // grants only to a process that may search every folder.
  if (::linkat(fd, "", dir, name.c_str(), AT_EMPTY_PATH) == 0) return 0;
  return errno == EEXIST ? EEXIST : err;
}

// Whether the name `name` in the folder `dir` leads to the file `id`
// (links not followed).
bool names(int dir, const std::string& name, const FileId& id) {
  struct stat st;
  return ::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && FileId::of(st) == id;
}

// Takes the name `name` in the folder `dir` away while it leads to the file
// `id`: 0, or the errno of the unlink.
int unname(int dir, const std::string& name, const FileId& id) {
  if (const int err = injected_make_failure(MakeStep::Unname)) return err;
  if (!names(dir, name, id)) return 0;
  return ::unlinkat(dir, name.c_str(), 0) == 0 || errno == ENOENT ? 0 : errno;
}

// A random call's tag (is_call_tag), for a private name.
std::string random_tag() {
  unsigned char bytes[kCallTagSize / 2] = {};
  size_t got = 0;
  while (got < sizeof bytes) {
    const ssize_t n = ::getrandom(bytes + got, sizeof bytes - got, 0);
    if (n > 0) {
      got += static_cast<size_t>(n);
    } else if (n < 0 && errno != EINTR) {
      // No entropy to be had: the clock and the process tell calls apart.
      const auto now = std::chrono::steady_clock::now().time_since_epoch().count();
      const uint64_t mixed = static_cast<uint64_t>(now) ^
                             (uint64_t{static_cast<uint32_t>(::getpid())} << 40);
      for (size_t i = 0; i < sizeof bytes; ++i)
        bytes[i] = static_cast<unsigned char>(mixed >> (8 * i));
      break;
    }
  }
  std::string tag;
  for (unsigned char b : bytes) tag += fmt::format("{:02x}", b);
  return tag;
}

// A new file this process made (its descriptor from held_files::open, or
// -1 with errno) and its identity; Io "cannot create {shown}: ..." where it
// was not made, or its identity cannot be read (it is closed then).
struct Made {
  int fd;
  FileId id;
};
Result<Made> identify(int fd, std::string_view shown) {
  struct stat st;
  if (fd >= 0 && ::fstat(fd, &st) == 0) return Made{fd, FileId::of(st)};
  const int err = errno;
  held_files::close(fd);
  return fail(cannot("create", shown, err));
}

// Whether `err`, the answer to an unnamed file's make or link, or a
// private name's rename or link, says that the file system cannot do that
// at all.
bool cannot_do_it_here(int err) {
  return err == EOPNOTSUPP || err == ENOTSUP || err == ENOSYS || err == EINVAL ||
         err == EISDIR || err == EPERM || err == EXDEV;
}

// Whether a file a make gives its name stays locked once named: every
// store's file does; the folder's lock file, which processes lock in byte
// ranges of their own, never.
enum class Hold : uint8_t { Locked, Unlocked };

// flock(2) of the new file `fd` where `hold` asks for it: 0, or the errno.
int lock_made(int fd, Hold hold) { return hold == Hold::Locked ? lock_exclusive(fd) : 0; }

// The file made without a name, given its access and locked, then linked
// to `name`. Nothing, for the caller to make it at a private name instead,
// where the file system cannot make an unnamed file or link one.
Result<std::optional<HeldFile>> make_unnamed(int dir, const std::string& name,
                                             const FileAccess& access, std::string_view shown,
                                             Hold hold) {
  const std::string folder = folder_of(name);
  const int fd = held_files::open([&] {
    if (const int err = locks::injected_lock_failure(locks::LockStep::Unnamed)) {
      errno = err;
      return -1;
    }
    return make_file_at(dir, folder.c_str(), O_TMPFILE | O_RDWR, access);
  });
  // A file system without unnamed files (EOPNOTSUPP), or a kernel from
  // before them (which takes O_TMPFILE for O_DIRECTORY: EISDIR).
  if (fd < 0 && (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL))
    return std::optional<HeldFile>();
  KESTRAVA_TRY(const Made made, identify(fd, shown));
  if (const int err = lock_made(fd, hold); err != 0 && !locks::keeps_no_locks(err)) {
    held_files::close(fd);
    return fail(cannot("lock", shown, err));
  }
  HeldFile held = HeldFile::adopt(fd, made.id, hold == Hold::Locked);
  const int err = link_to_name(fd, dir, name);
  if (err == 0) return std::optional<HeldFile>(std::move(held));
  if (err == EEXIST || !cannot_do_it_here(err)) return fail(cannot("create", shown, err));
  return std::optional<HeldFile>();
}

// What a make at a private name came to.
enum class Placed { Done, Taken, CannotHere };

// Gives the file `id`, made at `private_name`, the name `name` in the folder
// `dir` without ever replacing a file there: renamed where the file system
// renames without replacing, else linked and its private name taken away.
// 0, or the errno: EEXIST where a file is at `name`.
int give_name(int dir, const std::string& private_name, const std::string& name,
              const FileId& id) {
  int err = injected_make_failure(MakeStep::Name);
  if (err == 0 &&
      ::renameat2(dir, private_name.c_str(), dir, name.c_str(), RENAME_NOREPLACE) == 0)
    return 0;
  if (err == 0) err = errno;
  if (err == EEXIST || !cannot_do_it_here(err)) return err;
  // Over NFS, among others: a second name, which never replaces either.
  if (const int injected = injected_make_failure(MakeStep::Link)) return injected;
  if (::linkat(dir, private_name.c_str(), dir, name.c_str(), 0) != 0) return errno;
  // The file has its name. A kill before the private one goes, or a
  // failure to take it away, leaves the file a second name, which the
  // sweep of killed calls' files takes away once it finds, by identity,
  // that it names the file at `name`.
  (void)unname(dir, private_name, id);
  return 0;
}

// The file made at a name of this call's own beside `name`
// (private_name_of), given its access and locked there, then given its
// name. Taken where another process took the file while it was still
// unlocked at its private name (a sweep of killed calls' files), for the
// caller to make it again; CannotHere where the file system has no way to
// name a file without replacing one.
Result<std::pair<Placed, HeldFile>> make_private(int dir, const std::string& name,
                                                 const FileAccess& access, std::string_view shown,
                                                 Hold hold) {
  const std::string private_name = private_name_of(name, random_tag());
  const int fd = held_files::open([&] {
    return make_file_at(dir, private_name.c_str(), O_RDWR | O_NOFOLLOW | O_NOCTTY, access);
  });
  KESTRAVA_TRY(const Made made, identify(fd, shown));
  const auto undo = [&] {
    (void)unname(dir, private_name, made.id);
    held_files::close(fd);
  };
  // Locked at its private name whatever `hold` asks: the lock tells a
  // killed make's file there from a live one.
  if (const int err = lock_exclusive(fd); err != 0 && !locks::keeps_no_locks(err)) {
    undo();
    if (err == EWOULDBLOCK) return std::pair{Placed::Taken, HeldFile()};
    return fail(cannot("lock", shown, err));
  }
  HeldFile held = HeldFile::adopt(fd, made.id, hold == Hold::Locked);
  // A file never held once named lets go first: named, its lock would shut
  // out every byte-range lock in it where flock locks the whole file's
  // range (NFS). A sweep that takes it meanwhile has it made again.
  if (hold == Hold::Unlocked) (void)::flock(fd, LOCK_UN);
  const int err = give_name(dir, private_name, name, made.id);
  if (err == 0) return std::pair{Placed::Done, std::move(held)};
  (void)unname(dir, private_name, made.id);
  // Its private name, in the folder of its name, is gone: taken.
  if (err == ENOENT) return std::pair{Placed::Taken, HeldFile()};
  if (err != EEXIST && cannot_do_it_here(err)) return std::pair{Placed::CannotHere, HeldFile()};
  return fail(cannot("create", shown, err));
}

// The file made at `name` exclusively and locked right after, once its
// name is seen to lead to it still: where the file system can neither make
// an unnamed file nor name one without replacing another. It is made there
// with as much of its access as lets no one do more than that access will
// (make_file_at), so that the store's users can test it from its first
// moment where the folder gives it its group.
Result<HeldFile> make_named(int dir, const std::string& name, const FileAccess& access,
                            std::string_view shown, Hold hold) {
  const int fd = held_files::open(
      [&] { return make_file_at(dir, name.c_str(), O_RDWR | O_NOFOLLOW | O_NOCTTY, access); });
  KESTRAVA_TRY(const Made made, identify(fd, shown));
  const FileId id = made.id;
  if (hold == Hold::Unlocked) return HeldFile::adopt(fd, id, false);
  // Another process's test of the lock lets go at once; one that took the
  // file for a killed call's leftovers holds it until it is deleted.
  int err = 0;
  for (int round = 0; round < 20; ++round) {
    err = lock_exclusive(fd);
    if (err != EWOULDBLOCK) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  if (err == EWOULDBLOCK) {
    held_files::close(fd);
    return fail(taken(shown));
  }
  if (err != 0 && !locks::keeps_no_locks(err)) {
    // This process's own file, which no one else holds: it goes again.
    (void)unname(dir, name, id);
    held_files::close(fd);
    return fail(cannot("lock", shown, err));
  }
  HeldFile held = HeldFile::adopt(fd, id);
  if (!names(dir, name, id)) return fail(taken(shown));
  return held;
}

// The one way every file is made (make_held_file), its lock kept as `hold`
// asks.
Result<HeldFile> make_file(int dir, const std::string& name, const FileAccess& access,
                           std::string_view shown, Hold hold) {
  if (name.empty() || name.find('\0') != std::string::npos)
    return fail(cannot("create", shown, EINVAL));
  KESTRAVA_TRY(std::optional<HeldFile> unnamed, make_unnamed(dir, name, access, shown, hold));
  if (unnamed) return std::move(*unnamed);
  // A sweep that took the file at its private name in the moment before it
  // was locked deletes it: made again, under another name.
  for (int round = 0; round < 8; ++round) {
    KESTRAVA_TRY(auto placed, make_private(dir, name, access, shown, hold));
    if (placed.first == Placed::Done) return std::move(placed.second);
    if (placed.first == Placed::CannotHere) return make_named(dir, name, access, shown, hold);
  }
  return fail(taken(shown));
}

}  // namespace

std::string private_name_of(const std::string& name, std::string_view tag) {
  return fmt::format("{}{}{}", name, kPrivateNameInfix, tag);
}

bool is_call_tag(std::string_view text) {
  return text.size() == kCallTagSize && std::ranges::all_of(text, [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

std::optional<std::string_view> private_name_target(std::string_view name) {
  const size_t infix = kPrivateNameInfix.size();
  if (name.size() <= infix + kCallTagSize) return std::nullopt;
  if (!is_call_tag(name.substr(name.size() - kCallTagSize))) return std::nullopt;
  const std::string_view rest = name.substr(0, name.size() - kCallTagSize);
  if (!rest.ends_with(kPrivateNameInfix)) return std::nullopt;
  return rest.substr(0, rest.size() - infix);
}

Result<HeldFile> make_held_file(int dir, const std::string& name, const FileAccess& access,
                                std::string_view shown) {
  return make_file(dir, name, access, shown, Hold::Locked);
}

Result<int> make_unheld_file(int dir, const std::string& name, const FileAccess& access,
                             std::string_view shown) {
  KESTRAVA_TRY(HeldFile made, make_file(dir, name, access, shown, Hold::Unlocked));
  return made.into_listed_descriptor();
}

Result<HeldFile> make_held_file(const std::filesystem::path& path, const FileAccess& access) {
  return make_held_file(AT_FDCWD, path.native(), access, path.native());
}

}  // namespace kestrava
