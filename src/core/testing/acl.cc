/*
 * Builds the byte value of a POSIX ACL attribute and stores it on a path: acl returns the string
 * that set_acl takes as its value.
 */
#include "testing/acl.h"

#include <sys/xattr.h>

#include <cerrno>
#include <stdexcept>
#include <system_error>

namespace kestrava::testing {

namespace {

void put(std::string& out, uint32_t value, int width) {
  // Writes the lowest byte first whatever the host's byte order: 2 at width 4 becomes 02 00 00 00.
  for (int i = 0; i < width; ++i) out += static_cast<char>((value >> (8 * i)) & 0xff);
}

}  // namespace

std::string acl(std::initializer_list<AclEntry> entries) {
  std::string out;
  put(out, 2, 4);
  for (const AclEntry& e : entries) {
    put(out, e.tag, 2);
    put(out, e.perm, 2);
    put(out, e.id, 4);
  }
  return out;
}

bool set_acl(const std::filesystem::path& path, const std::string& value, bool default_acl) {
  const char* name = default_acl ? "system.posix_acl_default" : "system.posix_acl_access";
  if (::setxattr(path.c_str(), name, value.data(), value.size(), 0) == 0) return true;
  if (errno == ENOTSUP || errno == EOPNOTSUPP) return false;
  throw std::system_error(errno, std::generic_category(), "setxattr " + path.string());
}

}  // namespace kestrava::testing
