// Shell scripts of the FUSE mount tests, run as a user would run them: /bin/sh -ec as root or as
// another user (its gid the same as its uid), with the system's plain PATH. A fixture takes sh and
// sh_ok by deriving from shell_user.
#pragma once

#include <sys/types.h>

#include <string>

namespace qelt_test {

struct shell_user {
  // The script's exit status; its output (stdout and stderr) in *out.
  static int sh(const std::string& script, std::string* out = nullptr, uid_t uid = 0);
  // The script's output; a test failure, with the output, when it did not exit with 0.
  static std::string sh_ok(const std::string& script, uid_t uid = 0);
};

}  // namespace qelt_test
