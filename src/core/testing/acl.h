// Access ACLs for tests, in the encoding the kernel keeps them in
// ("system.posix_acl_access", and "system.posix_acl_default" on a folder):
// a version, then (tag, permissions, id) entries in the order of their tags.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <string>

namespace kestrava::testing {

struct AclEntry {
  enum Tag : uint16_t { UserObj = 0x01, User = 0x02, GroupObj = 0x04, Group = 0x08,
                        Mask = 0x10, Other = 0x20 };
  Tag tag;
  uint16_t perm;  // rwx as 4, 2, 1
  uint32_t id = 0xFFFFFFFF;
};

// The value of an ACL of `entries`, which must be given in the order of
// their tags (and of their ids within a tag).
std::string acl(std::initializer_list<AclEntry> entries);

// Sets the access ACL (or, with `default_acl`, the default ACL of a folder)
// of `path`; false where the file system keeps no ACLs. Throws on any other
// failure.
bool set_acl(const std::filesystem::path& path, const std::string& value,
             bool default_acl = false);

}  // namespace kestrava::testing
