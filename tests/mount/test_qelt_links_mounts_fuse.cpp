// A real `mount -t qelt` against devcluster, used with ordinary programs: a hard link across
// directories that the client makes as a symlink (ln succeeds, the symlink is the caller's, the
// linked file is untouched), the root of a mount of a cluster subdirectory or of the cluster's
// top showing the directory's own attributes from the first call, and mount(8) refusing a second
// mount of one source on one point.
#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "tests/mount/qelt_fuse_fixture.h"

namespace {

const uid_t NOBODY = 65534;

struct QeltLinksFuse : qelt_test::qelt_fuse_fixture<> {
  void SetUp() override {
    if (!enter()) return;
    start_cluster("0x1234abcd5eed0071");
    write_client_conf({"enable_hardlink_as_symlink = true"});
    mount_it();
  }
};

// ln into another directory succeeds for root and for a user: the new name is at once a symlink
// owned by the caller (here and at the servers, seen through a second client) that reads as the
// file, ln onto it finds it there, the file keeps its one link, and removing such a symlink leaves
// the file alone. A link in one directory stays a hard link.
TEST_F(QeltLinksFuse, ALinkAcrossDirectoriesSucceedsAsTheCallersSymlink) {
  const std::string script =
      "mkdir a b && echo x > a/f && ln a/f b/f2 && stat -c '%F %u:%g' b/f2 && readlink b/f2 && cat b/f2 &&"
      " stat -c '%F %h' a/f && (ln a/f b/f2 2>/dev/null || echo exists) && ln a/f b/f3 && rm b/f3 &&"
      " stat -c '%F %h' a/f && cat a/f && ln a/f a/g && stat -c %h a/f a/g";
  for (uid_t uid : {(uid_t)0, NOBODY}) {
    const std::string name = "by" + std::to_string(uid), ids = std::to_string(uid) + ":" + std::to_string(uid);
    EXPECT_EQ(
        run_in(mnt, name, "", script, uid),
        "symbolic link " + ids + "\n../../" + name + "/a/f\nx\nregular file 1\nexists\nregular file 1\nx\n2\n2\nrc 0\n")
        << "as uid " << uid;
  }
  mount_second({});
  for (uid_t uid : {(uid_t)0, NOBODY}) {
    const std::string name = "by" + std::to_string(uid), ids = std::to_string(uid) + ":" + std::to_string(uid);
    EXPECT_EQ(sh_ok("cd " + mnt2 + "/" + name + " && stat -c '%F %u:%g' b/f2 && readlink b/f2 && ls b"),
              "symbolic link " + ids + "\n../../" + name + "/a/f\nf2\n")
        << "as uid " << uid;
  }
}

struct QeltRootsFuse : qelt_test::qelt_fuse_fixture<> {
  void SetUp() override {
    if (!enter()) return;
    start_cluster("0x1234abcd5eed0072");
    write_client_conf({});
  }
  // The cluster directory fst, owned by uid 1234 with mode 0750.
  void make_fst() {
    mds.uid = 1234;
    ASSERT_EQ(mkdir(root, "fst", nullptr, 0750), 0u);
    mds.uid = 0;
  }
};

// The first stat of a mount's root, at once after the mount, shows the cluster directory's mode,
// owner and link count, and a user's create there is refused or made as the mode says (a refusal
// is EACCES, not the servers' EPERM).
TEST_F(QeltRootsFuse, AMountsRootShowsItsDirectoryFromTheFirstCall) {
  make_fst();
  struct root_case {
    const char* source;
    const char* point;
    const char* attrs;   // stat -c '%A %u %g %h' of the root
    const char* create;  // a user's touch of a new file there
  };
  // The description's top directory is root's, with mode 1777.
  const root_case cases[] = {{"qelt:/fst", "fst_root", "drwxr-x--- 1234 0 2", "Permission denied"},
                             {"qelt:/", "top_root", "drwxrwxrwt 0 0 3", "created"}};
  for (const root_case& c : cases) {
    const std::string point = env->make_dir(c.point);
    sh_ok("mount -t qelt -o cfg_file=" + conf + " " + c.source + " " + point);
    std::string out;
    sh("stat -c '%A %u %g %h' " + point + " && (touch " + point + "/x 2>&1 && echo created) | sed 's/.*: //'", &out,
       NOBODY);
    EXPECT_EQ(out, std::string(c.attrs) + "\n" + c.create + "\n") << c.source;
    sh_ok("umount " + point);
  }
}

// A second mount of the source already on a point, by its fstab line or with -t (and the source
// written otherwise), fails as mount(8) fails for "already mounted", and leaves one mount there;
// after the unmount the line mounts again.
TEST_F(QeltRootsFuse, ASecondMountOfOneSourceOnOnePointIsRefused) {
  make_fst();
  const std::string tab = env->make_dir("etc") + "/fstab";
  std::ofstream(tab) << "qelt:/fst " << mnt << " qelt cfg_file=" << conf << " 0 0\n";
  sh_ok("mount -T " + tab + " " + mnt);
  for (const std::string& again :
       {"mount -T " + tab + " " + mnt, "mount -t qelt -o cfg_file=" + conf + " qelt:/fst/ " + mnt}) {
    std::string out;
    EXPECT_EQ(sh(again, &out), 32) << again << "\n" << out;
    EXPECT_NE(out.find(mnt + ": qelt:/fst"), std::string::npos) << out;
    EXPECT_NE(out.find(" already mounted on " + mnt + ".\n"), std::string::npos) << out;
  }
  std::string lines;
  sh("grep -c ' " + mnt + " ' /proc/self/mountinfo", &lines);
  EXPECT_EQ(lines, "1\n");
  sh_ok("umount " + mnt + " && mount -T " + tab + " " + mnt + " && stat -c %A " + mnt);
}

}  // namespace
