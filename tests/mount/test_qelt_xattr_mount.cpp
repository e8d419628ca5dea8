// Extended attributes and ACLs through `mount -t qelt` of a devcluster directory, used with
// setfattr, getfattr, setfacl and getfacl as root and as an unprivileged user; and a mount with
// the options off.
#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "tests/mount/qelt_fuse_fixture.h"
#include "tests/support/run_as.h"

namespace {

using qelt_test::owned_ei;

const uid_t k_user = 65534;

struct QeltXattrMount : qelt_test::qelt_fuse_fixture<> {
  QeltXattrMount() { deadline_s = 30; }
  // The cluster and the client configuration with these lines.
  void boot(const std::vector<std::string>& cfg_lines) {
    start_cluster("0x1234abcd5eed0001");
    write_client_conf(cfg_lines);
  }
  void mount_now() {
    int rc = 0;
    std::string out = sh("mount -t qelt qelt:/ " + mnt + " -o cfg_file=" + conf + ",mnt_dest_path=" + mnt, &rc);
    ASSERT_EQ(rc, 0) << out << qeltd_log();
  }
  // A shell script as uid (gid the same) with M set to the mount: its output, stderr included.
  std::string sh(const std::string& script, int* rc = nullptr, uid_t uid = 0) {
    std::string out;
    const int r = qelt_test::run_as(uid, uid, {"/bin/sh", "-c", script}, &out,
                                    {"M=" + mnt, "PATH=/usr/sbin:/usr/bin:/sbin:/bin", "LC_ALL=C"});
    if (rc)
      *rc = r;
    else
      EXPECT_EQ(r, 0) << script << "\n" << out;
    return out;
  }
  bool has(const char* program) { return sh(std::string("command -v ") + program + " >/dev/null && echo y") == "y\n"; }
};

TEST_F(QeltXattrMount, SetfattrAndGetfattrOfUserAndSecurityNames) {
  boot({"enable_xattr = true", "enable_acl = true"});
  owned_ei d;
  ASSERT_EQ(mkdir(root, "d", &d, 0755), 0u);
  mount_now();
  if (!has("setfattr")) GTEST_SKIP() << "no setfattr";
  sh("setfattr -n user.color -v blue $M/d && setfattr -n security.label -v s0 $M/d");
  EXPECT_EQ(sh("getfattr --absolute-names --only-values -n user.color $M/d"), "blue");
  std::string v;
  EXPECT_EQ(get_xattr(d, "user.color", &v), 0u);
  EXPECT_EQ(v, "blue");
  sh("setfattr -n user.color -v green $M/d");
  EXPECT_EQ(sh("getfattr -d -m - --absolute-names $M/d"),
            "# file: " + mnt + "/d\nsecurity.label=\"s0\"\nuser.color=\"green\"\n\n");
  // Names and values at the server's limits, and one over each.
  const std::string name245 = "user." + std::string(240, 'n');
  sh("setfattr -n " + name245 + " -v $(head -c 60000 /dev/zero | tr '\\0' v) $M/d");
  EXPECT_EQ(sh("getfattr --absolute-names --only-values -n " + name245 + " $M/d | wc -c"), "60000\n");
  int rc = 0;
  EXPECT_NE(sh("setfattr -n " + name245 + "x -v 1 $M/d", &rc).find("Numerical result out of range"), std::string::npos);
  EXPECT_NE(
      sh("setfattr -n user.big -v $(head -c 60001 /dev/zero | tr '\\0' v) $M/d", &rc).find("Argument list too long"),
      std::string::npos);
  EXPECT_NE(sh("getfattr -n user.none $M/d", &rc).find("No such attribute"), std::string::npos);
  EXPECT_NE(rc, 0);
  EXPECT_NE(sh("setfattr -n trusted.t -v 1 $M/d", &rc).find("Operation not supported"), std::string::npos);
  EXPECT_NE(rc, 0);
  // An unprivileged user reads what the mode lets it read and changes nothing of root's.
  EXPECT_EQ(sh("getfattr --absolute-names --only-values -n user.color $M/d", nullptr, k_user), "green");
  EXPECT_NE(sh("setfattr -n user.x -v 1 $M/d", &rc, k_user).find("Permission denied"), std::string::npos);
  sh("setfattr -x user.color $M/d");
  EXPECT_EQ(get_xattr(d, "user.color", &v), 28u);
  EXPECT_NE(sh("setfattr -x user.color $M/d", &rc).find("No such attribute"), std::string::npos);
}

TEST_F(QeltXattrMount, SetfaclAndGetfaclOfDefaultAclsAndNamedUsers) {
  boot({"enable_xattr = true", "enable_acl = true"});
  owned_ei d, f;
  ASSERT_EQ(mkdir(root, "d", &d, 0750), 0u);
  ASSERT_EQ(mkfile(d, "f", &f, 0, 0100640), 0u);
  mount_now();
  if (!has("setfacl")) GTEST_SKIP() << "no setfacl";
  sh("setfacl -d -m u:65534:rx $M/d");
  EXPECT_EQ(sh("getfacl -n -p -d $M/d | grep -v '^#'"),
            "user::rwx\nuser:65534:r-x\ngroup::r-x\nmask::r-x\nother::---\n\n");
  std::string v;
  EXPECT_EQ(get_xattr(d, "system.posix_acl_default", &v), 0u);
  EXPECT_EQ(v.size(), 4u + 5 * 8);
  // A named user's entry lets that user in and no other; chmod moves the mask.
  sh("setfacl -m u:65534:rx $M/d");
  EXPECT_EQ(sh("ls $M/d", nullptr, k_user), "f\n");
  int rc = 0;
  EXPECT_NE(sh("ls $M/d", &rc, 65533).find("Permission denied"), std::string::npos);
  sh("setfacl -m u:65534:--- $M/d");
  EXPECT_NE(sh("ls $M/d", &rc, k_user).find("Permission denied"), std::string::npos);
  sh("chmod 0700 $M/d");
  EXPECT_NE(sh("getfacl -n -p $M/d").find("mask::---"), std::string::npos);
  EXPECT_EQ(get_xattr(d, "system.posix_acl_access", &v), 0u);
  // An ACL that says no more than the mode is stored as the mode alone.
  sh("setfacl --set u::rwx,g::r-x,o::- $M/d");
  EXPECT_EQ(get_xattr(d, "system.posix_acl_access", &v), 28u);
  EXPECT_EQ(sh("stat -c %a $M/d"), "750\n");
  sh("setfacl -k $M/d");
  EXPECT_EQ(get_xattr(d, "system.posix_acl_default", &v), 28u);
  sh("setfacl -k $M/d");  // nothing to remove is no failure
}

TEST_F(QeltXattrMount, NewFilesAndDirectoriesInheritTheDefaultAcl) {
  boot({"enable_xattr = true", "enable_acl = true"});
  owned_ei d;
  ASSERT_EQ(mkdir(root, "d", &d, 0755), 0u);
  mount_now();
  if (!has("setfacl")) GTEST_SKIP() << "no setfacl";
  sh("setfacl -d -m u:65534:rwx,g::r-x,o::- $M/d");
  // The umask does not cut what the default ACL gives; the mode's group bits are the mask.
  sh("umask 077; mkdir $M/d/sub && touch $M/d/f && mkfifo $M/d/p && ln -s f $M/d/l");
  EXPECT_EQ(sh("getfacl -n -p $M/d/f | grep -v '^#'"),
            "user::rw-\nuser:65534:rwx\t#effective:rw-\ngroup::r-x\t#effective:r--\nmask::rw-\nother::---\n\n");
  EXPECT_EQ(sh("stat -c %a $M/d/f $M/d/sub $M/d/p"), "660\n770\n660\n");
  EXPECT_EQ(sh("getfacl -n -p -d $M/d/sub | grep -v '^#'"),
            "user::rwx\nuser:65534:rwx\ngroup::r-x\nmask::rwx\nother::---\n\n");
  // The inherited entry lets the named user write the new file; another user is refused.
  sh("echo hi > $M/d/f", nullptr, k_user);
  int rc = 0;
  EXPECT_NE(sh("cat $M/d/f", &rc, 65533).find("Permission denied"), std::string::npos);
  // Without a default ACL the umask applies, and nothing is inherited.
  sh("setfacl -k $M/d && umask 027 && mkdir $M/d/plain && touch $M/d/g");
  EXPECT_EQ(sh("stat -c %a $M/d/plain $M/d/g"), "750\n640\n");
  EXPECT_NE(sh("getfattr -n system.posix_acl_access $M/d/g", &rc).find("No such attribute"), std::string::npos);
}

TEST_F(QeltXattrMount, WithTheOptionsOffXattrsAreNotSupported) {
  boot({});
  owned_ei d;
  ASSERT_EQ(mkdir(root, "d", &d), 0u);
  mount_now();
  if (!has("setfattr")) GTEST_SKIP() << "no setfattr";
  int rc = 0;
  EXPECT_NE(sh("setfattr -n user.a -v 1 $M/d", &rc).find("Operation not supported"), std::string::npos);
  EXPECT_NE(rc, 0);
  EXPECT_NE(sh("getfattr -d $M/d", &rc).find("Operation not supported"), std::string::npos);
}

}  // namespace
