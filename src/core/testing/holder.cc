/*
 * Two pipes join the test to its forked child: one carries the child's one-byte answer back, and
 * closing the other tells the child to exit.
 */
#include "testing/holder.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <stdexcept>

namespace kestrava::testing {

Holder::Holder(const std::function<bool()>& take) {
  int ready[2], done[2];
  if (::pipe(ready) != 0 || ::pipe(done) != 0) throw std::runtime_error("pipe");
  pid_ = ::fork();
  if (pid_ == 0) {
    ::close(ready[0]);
    ::close(done[1]);
    const char c = take() ? 'y' : 'n';
    (void)!::write(ready[1], &c, 1);
    // Nothing is written to this pipe: the read returns at end of file, once the write end is
    // closed.
    char go = 0;
    (void)!::read(done[0], &go, 1);
    ::_exit(0);
  }
  ::close(ready[1]);
  ::close(done[0]);
  done_ = done[1];
  char c = 0;
  // A child that dies inside take() leaves end of file here, so took_ stays false.
  took_ = ::read(ready[0], &c, 1) == 1 && c == 'y';
  ::close(ready[0]);
}

Holder::~Holder() { let_go(); }

void Holder::let_go() {
  if (pid_ <= 0) return;
  ::close(done_);
  ::waitpid(pid_, nullptr, 0);
  pid_ = -1;
}

void Holder::kill() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  ::waitpid(pid_, nullptr, 0);
  ::close(done_);
  pid_ = -1;
}

Holder file_holder(const std::filesystem::path& file, int how) {
  return Holder([&] {
    const int fd = ::open(file.c_str(), O_RDONLY);
    return fd >= 0 && ::flock(fd, how | LOCK_NB) == 0;
  });
}

}  // namespace kestrava::testing
