// Opens, closes and directory syncs of a real `mount -t qelt` against devcluster, used with
// ordinary shell programs as root and as an unprivileged user: a name unlinked while read-only
// opens share its file is free for a new file at once (with enable_ro_open in the mount's own
// configuration), and a directory can be synced after a rename.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <string>

#include "tests/mount/qelt_fuse_fixture.h"
#include "tests/support/client_env.h"

namespace {

const uid_t NOBODY = 65534;

struct OpenClosePathsFuse : qelt_test::qelt_fuse_fixture<> {
  void SetUp() override {
    if (!enter()) return;
    start_cluster("0x1234abcd5eed0007");
  }
};

TEST_F(OpenClosePathsFuse, AnUnlinkWhileReadOnlyOpensLastFreesTheNameForANewFile) {
  write_client_conf({"enable_ro_open = true"});
  mount_it();
  sh_ok("mkdir " + mnt + "/r && mkdir -m 0777 " + mnt + "/u");
  for (uid_t uid : {(uid_t)0, NOBODY}) {
    SCOPED_TRACE(uid);
    const std::string dir = mnt + (uid ? "/u" : "/r");
    // The open descriptor keeps reading the old bytes; the new file under the name is another
    // one and outlives the close of the old one's last descriptor.
    EXPECT_EQ(sh_ok("cd " + dir +
                        " && echo old > f && exec 3< f && rm f && echo new > f && cat <&3 && ls && exec 3<&- && cat f "
                        "&& ls",
                    uid),
              "old\nf\nnew\nf\n");
    // A second descriptor and a reopen under another name as well.
    EXPECT_EQ(sh_ok("cd " + dir +
                        " && echo one > g && exec 3< g 4< g && rm g && echo two > g && exec 3<&- && cat <&4 && exec "
                        "4<&- && cat g && rm f g && ls | wc -l",
                    uid),
              "one\ntwo\n0\n");
  }
}

TEST_F(OpenClosePathsFuse, ADirectoryIsSyncedAfterARename) {
  write_client_conf();
  mount_it();
  sh_ok("mkdir -m 0777 " + mnt + "/d");
  for (uid_t uid : {(uid_t)0, NOBODY}) {
    SCOPED_TRACE(uid);
    const std::string n = std::to_string(uid);
    // What editors and package managers do: write a temporary file, sync it, rename it over the
    // real name and sync the directory.
    EXPECT_EQ(sh_ok("cd " + mnt + "/d && echo v > t" + n + " && sync t" + n + " && mv t" + n + " f" + n +
                        " && sync . && sync -f . && cat f" + n,
                    uid),
              "v\n");
  }
}

}  // namespace
