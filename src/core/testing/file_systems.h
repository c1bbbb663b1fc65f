// The kinds of file system the tests emulate by what the steps of a make
// (set_make_steps) and of a lock (locks::set_lock_steps) answer: one that
// makes unnamed files (as ext4 does), one that makes none (many FUSE
// mounts), one that renames none without replacing either (NFS), and one
// that links none either (some FUSE and SMB mounts).
#pragma once

#include <functional>
#include <string>

#include "file_access.h"

namespace kestrava::testing {

struct FileSystem {
  const char* name;
  // What the system answers an unnamed file's make, a rename that never
  // replaces, and a link of a private name: 0 where it does them.
  int unnamed, rename, link;
};

inline constexpr FileSystem kFileSystems[] = {{"Unnamed", 0, 0, 0},
                                              {"NoUnnamedFiles", EOPNOTSUPP, 0, 0},
                                              {"Nfs", EOPNOTSUPP, EINVAL, 0},
                                              {"NoLinks", EOPNOTSUPP, EINVAL, EPERM}};

// What `fs` answers the make step `s`.
int answer(const FileSystem& fs, MakeStep s);

// The name of the make step `s`, as a record of steps shows it.
std::string step_name(MakeStep s);

// Has this process make its files as on `fs` from now on, asking
// `also(step)` first at each make step (its answer other than 0 stands).
void emulate(const FileSystem& fs, std::function<int(MakeStep)> also = {});

// Makes files as the file system itself does again.
void stop_emulating();

}  // namespace kestrava::testing
