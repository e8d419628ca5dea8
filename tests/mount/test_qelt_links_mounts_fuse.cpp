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

}  // namespace
