// How the engine reads what a lock call answers, one way at every lock it
// takes or tests (the folder's path lock, the array file's lock, the
// journal's, the test of another process's hold): which answers mean that
// the file system keeps no locks, retrying a call a signal cut short, and the
// answers tests make a lock call give.
#pragma once

#include <cerrno>
#include <cstdint>
#include <functional>
#include <utility>

namespace kestrava::locks {

// Whether `err`, answered by a lock call (flock(2), or fcntl(2)'s
// open-file-description locks), says that the file system keeps no such
// locks at all (some network and FUSE file systems): ENOSYS, EOPNOTSUPP
// (ENOTSUP). There is no lock there to take or to find, and the call goes
// on as where no lock can be had. EINVAL is not among them: flock answers
// it for an operation it does not know, and fcntl for a command the kernel
// does not know (one from before open-file-description locks) or a range it
// cannot take, each a fault of the call or the kernel, never a file system
// without locks. ENOLCK (no lock left to take now) and every other answer
// but success and EWOULDBLOCK are failures: the call that met them is an
// Io error, never one that goes on unlocked.
bool keeps_no_locks(int err);

// The places where the engine takes or tests a lock, at which tests can make
// the operating system's answer: the path lock opening the folder's lock
// file, making it where it is missing, and locking it (Open, Make, Lock);
// the files' own lock test opening a file for writing (FileTestOpen, where a
// lease answers EWOULDBLOCK) and taking its lock for a moment (FileTest);
// the array file's driver locking the array file at every open
// (ArrayFile); the journal's lock on the journal (Journal); the making of a
// file that appears at its name already locked, which starts without a name
// (Unnamed: a file system that cannot answers EOPNOTSUPP).
enum class LockStep : uint8_t {
  Open, Make, Lock, FileTest, FileTestOpen, ArrayFile, Journal, Unnamed
};

// For tests: `step` runs before each of those steps in this process; an
// errno it answers makes that step fail with it, as the operating system's
// own failure would, and 0 lets it go on. An empty function removes it. Not
// thread-safe: set while no lock is being taken. Never a place to fork: Make
// and Unnamed are asked while the fork handlers' mutex is held
// (held_files::open).
void set_lock_steps(std::function<int(LockStep)> step);

// The errno the installed test steps make `step` fail with, or 0.
int injected_lock_failure(LockStep step);

// Runs `call` (it answers 0 or an errno) until it answers anything but
// EINTR, a signal having cut it short: 0, or the errno of the last answer.
template <class Call>
int retrying_interrupted(Call&& call) {
  int err;
  do {
    err = call();
  } while (err == EINTR);
  return err;
}

// Runs the lock call `call` at `step` as retrying_interrupted does, each
// time after the answer a test may make there.
template <class Call>
int lock_call(LockStep step, Call&& call) {
  return retrying_interrupted([&] {
    const int err = injected_lock_failure(step);
    return err != 0 ? err : call();
  });
}

}  // namespace kestrava::locks
