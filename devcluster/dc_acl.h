// What a new entry inherits from its directory's default ACL, as a POSIX server applies it: the
// client sends the mode and the umask apart, so that the server can choose between the two.
#pragma once

#include <cstdint>
#include <string>

namespace devcluster {

extern const char* const ACL_ACCESS_NAME;
extern const char* const ACL_DEFAULT_NAME;

struct acl_inherit_result {
  uint32_t mode = 0;        // the new entry's mode (type bits kept)
  std::string access;       // value of the access ACL to store, empty when the mode says it all
  std::string default_acl;  // value of the default ACL to store (directories only), or empty
};

// parent_default: the directory's "system.posix_acl_default" value, empty when it has none.
// Without one the umask cuts the mode; with one the umask is ignored, the new entry's access ACL
// is the default masked by the mode's owner, group (or mask) and other bits, and a directory
// takes the default as its own. A malformed default is treated as none.
acl_inherit_result acl_inherit(const std::string& parent_default, uint32_t mode, uint32_t umask, bool is_dir);

}  // namespace devcluster
