#include "testing/users.h"

#include <grp.h>
#include <sys/wait.h>
#include <unistd.h>

namespace kestrava::testing {

bool become(const User& user) {
  if (::geteuid() != 0) return true;
  // Groups first: once the user id is given up, they can no longer change,
  // and root's own would stay with the child.
  return ::setgroups(user.groups.size(), user.groups.data()) == 0 && ::setgid(user.gid) == 0 &&
         ::setuid(user.uid) == 0;
}

int as_user(const User& user, const std::function<int()>& body, unsigned seconds) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::alarm(seconds);
    ::_exit(become(user) ? body() : kCouldNotBecome);
  }
  int status = 0;
  if (pid < 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

}  // namespace kestrava::testing
