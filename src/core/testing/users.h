// Other users of a shared machine, for the tests of what a call does when
// it runs as one: where the tests run as root, a forked child gives up root
// for a user's numeric ids (which need no entry in the system's user list).
#pragma once

#include <sys/types.h>

#include <functional>
#include <vector>

namespace kestrava::testing {

struct User {
  uid_t uid;
  gid_t gid;
  std::vector<gid_t> groups;  // the supplementary groups
};

// A user who owns nothing and belongs to no group of anyone's.
inline const User kNobody{65534, 65534, {}};

// The exit code of an as_user child that could not give up root.
inline constexpr int kCouldNotBecome = 125;

// Gives up root for `user`'s ids in this process, for good: its
// supplementary groups, then its group, then its user id. True on success;
// a process that is not root is another user already, and is left as it is.
bool become(const User& user);

// Runs `body` as `user` (become) in a forked child that is killed after
// `seconds`, so that a call that blocks fails the test instead of hanging
// it. The child's exit code is body's answer; kCouldNotBecome when it could
// not become the user; -1 when it died otherwise.
int as_user(const User& user, const std::function<int()>& body, unsigned seconds = 20);

}  // namespace kestrava::testing
