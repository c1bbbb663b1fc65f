// The VFS every catalog connection opens its files through: the process's
// default one (the system's "unix"), except that the logs SQLite makes
// beside a database (its "-wal", "-shm" and rollback "-journal") are made
// by the engine first, with that database's access (FileAccess::like: its
// bits, ACL, group and owner), exclusively, owner-only until they have it.
// SQLite's own would give them the database's bits but its maker's group,
// so that for a moment, or for good where the maker may not set the group,
// others than the catalog's users may read them, and the catalog's users may
// not write them.
#pragma once

#include <functional>
#include <string_view>

namespace kestrava::sqlite {

// How a connection reaches its files.
enum class Vfs {
  // Through the default VFS, with SQLite's locks.
  Locked,
  // Through "unix-none": no lock is taken or tested. Only for a reader that
  // other locks keep every writer away from, reading a log in heap memory
  // (locking_mode=EXCLUSIVE), which makes no "-shm".
  Unlocked,
};

// The name of the registered VFS for `vfs` (registered at the first call,
// never as the default).
const char* vfs_name(Vfs vfs);

// For tests: `made` is called with the path of each log the VFS makes
// itself, after it is made; an empty function removes it. Not thread-safe:
// set while no connection opens a file.
void set_log_made_hook(std::function<void(std::string_view path)> made);

}  // namespace kestrava::sqlite
