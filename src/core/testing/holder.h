// Holder: a forked process that takes a hold of some kind (a path's lock, a
// file's flock, an open store) and keeps it until the test lets it go or
// kills it, for the tests of what one process does while another holds.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <functional>

namespace kestrava::testing {

class Holder {
 public:
  // Forks a process that runs `take` (true when it got its hold) and then
  // waits, keeping whatever `take` opened, until let_go() or kill(); returns
  // once `take` has answered.
  explicit Holder(const std::function<bool()>& take);
  Holder(const Holder&) = delete;
  Holder& operator=(const Holder&) = delete;
  // Lets the process go, as let_go() does.
  ~Holder();

  // Whether `take` got its hold.
  bool took() const { return took_; }
  // Tells the process to end and waits for it.
  void let_go();
  // Kills the process with SIGKILL and waits for it.
  void kill();

 private:
  pid_t pid_ = -1;
  int done_ = -1;
  bool took_ = false;
};

// A process that keeps `file` locked with flock in `how` (LOCK_SH or LOCK_EX)
// through a descriptor of its own, as the array file's driver keeps an array
// file it has open.
Holder file_holder(const std::filesystem::path& file, int how);

}  // namespace kestrava::testing
