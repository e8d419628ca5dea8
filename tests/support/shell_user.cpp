/*
 * Turns a script into one run_as call with the uid doubling as gid; sh_ok adds the test failure on
 * any status but 0.
 */
#include "tests/support/shell_user.h"

#include <gtest/gtest.h>

#include "tests/support/run_as.h"

namespace qelt_test {

int shell_user::sh(const std::string& script, std::string* out, uid_t uid) {
  std::string o;
  const int rc = run_as(uid, uid, {"/bin/sh", "-ec", script}, &o, {"PATH=/usr/sbin:/usr/bin:/sbin:/bin"});
  if (out) *out = o;
  return rc;
}

std::string shell_user::sh_ok(const std::string& script, uid_t uid) {
  std::string out;
  EXPECT_EQ(sh(script, &out, uid), 0) << script << "\n" << out;
  return out;
}

}  // namespace qelt_test
