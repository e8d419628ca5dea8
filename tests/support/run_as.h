// Running an ordinary program as another user from a test, with its output. The child makes
// only system calls between fork and exec, so the test program's threads cannot trip it up.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace qelt_test {

// Runs argv (argv[0] a full path) as uid/gid without supplementary groups, with envp when given. Returns the exit code
// (200 for a signal, 100 when the ids could not be taken, 101 when the exec failed) and stdout and stderr together in
// *out.
int run_as(uid_t uid, gid_t gid, std::vector<std::string> argv, std::string* out, std::vector<std::string> envp = {});

}  // namespace qelt_test
