/*
 * Sorts lock errnos and keeps the one process-wide hook that lock calls consult first.
 */
#include "file_locks.h"

namespace kestrava::locks {

namespace {

std::function<int(LockStep)>& lock_steps() {
  // Built at first use, so static initializers elsewhere can set it.
  static std::function<int(LockStep)> steps;
  return steps;
}

}  // namespace

bool keeps_no_locks(int err) { return err == ENOSYS || err == EOPNOTSUPP || err == ENOTSUP; }

void set_lock_steps(std::function<int(LockStep)> step) { lock_steps() = std::move(step); }

int injected_lock_failure(LockStep step) {
  const auto& steps = lock_steps();
  return steps ? steps(step) : 0;
}

}  // namespace kestrava::locks
