/*
 * Turns a FileSystem's error codes into the answers of two hooks, one for lock steps and one for
 * make steps, which stay set until stop_emulating() clears both.
 */
#include "testing/file_systems.h"

#include <cerrno>

#include "file_locks.h"

namespace kestrava::testing {

// The rename code counts only where unnamed files are refused: Nfs answers EINVAL at Name, and
// steps other than Name and Link get 0.
int answer(const FileSystem& fs, MakeStep s) {
  return s == MakeStep::Name && fs.unnamed != 0 ? fs.rename
         : s == MakeStep::Link                  ? fs.link
                                                : 0;
}

std::string step_name(MakeStep s) {
  constexpr const char* kNames[] = {"create", "owner", "acl",  "bits",
                                    "lock",   "name",  "link", "unname"};
  return kNames[static_cast<size_t>(s)];
}

void emulate(const FileSystem& fs, std::function<int(MakeStep)> also) {
  // Both hooks hold their own copy of fs, so the caller's may go away.
  locks::set_lock_steps(
      [fs](locks::LockStep s) { return s == locks::LockStep::Unnamed ? fs.unnamed : 0; });
  set_make_steps([fs, also = std::move(also)](MakeStep s) {
    if (also)
      if (const int err = also(s)) return err;
    return answer(fs, s);
  });
}

void stop_emulating() {
  locks::set_lock_steps({});
  set_make_steps({});
}

}  // namespace kestrava::testing
