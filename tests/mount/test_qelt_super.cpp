// Mounts of the type `qelt` at kernel level against the whole devcluster: the mounted super block
// and its root, statfs, the options shown back, unmount in order, each refused mount with its log
// line and with exactly the earlier steps undone, and the check for a vanished cluster directory.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "kernel/backing-dev.h"
#include "kernel/host/kproc.h"
#include "kernel/seq_file.h"
#include "kernel/statfs.h"
#include "source/app/client_mount.h"
#include "source/app/config/cfg.h"
#include "source/app/config/mnt_cfg.h"
#include "source/fs/inode_ops.h"
#include "source/fs/seqfs.h"
#include "source/fs/super.h"
#include "source/module/statfs_cache.h"
#include "tests/mount/qelt_mount_fixture.h"

namespace {

using qelt_test::owned_ei;

// Adds to the mount fixture a reader for the option text that a mount shows. Each case boots the
// cluster first, mounts, and calls kern_unmount itself, because what the tear-down logs is part of
// what is checked.
struct QeltSuper : qelt_test::qelt_mount_test {
  // Calls the show_options operation directly on a seq_file set up over a local buffer. The string
  // is built from m.count, so the text needs no terminating NUL.
  static std::string show_options(struct vfsmount* mnt) {
    char buf[2048];
    struct seq_file m;
    m.buf = buf;
    m.size = sizeof(buf);
    m.count = 0;
    EXPECT_EQ(qelt_ops_show_options(&m, mnt->mnt_root), 0);
    return std::string(buf, m.count);
  }
};

// Follows one mount from its super block to its tear-down. The name of the /proc directory is
// copied into a string while app is alive, since it is looked up again after kern_unmount, when
// app must no longer be used.
TEST_F(QeltSuper, MountsTheClusterRootAndUnmountsInOrder) {
  boot();
  struct vfsmount* mnt = mount("qelt:/", options(",cfg_client_id=c7,mnt_dest_path=/mnt/q"));
  ASSERT_NE(mnt, nullptr) << log_text();
  struct super_block* sb = mnt->mnt_sb;
  struct inode* root = d_inode(mnt->mnt_root);
  // The cluster's root appears as inode 2. Later cases use this number to tell a mount of the root
  // from a mount of a directory below it.
  EXPECT_EQ(root->i_ino, 2ul);
  EXPECT_TRUE(S_ISDIR(root->i_mode));
  EXPECT_EQ(sb->s_magic, 0x0BD00BD0ul);
  EXPECT_EQ(sb->s_blocksize, 4096ul);
  EXPECT_EQ(sb->s_maxbytes, (loff_t)LLONG_MAX);
  EXPECT_TRUE(sb->s_flags & SB_NODIRATIME);
  EXPECT_FALSE(sb->s_flags & SB_RDONLY);
  EXPECT_EQ(sb->s_dev, (dev_t)0x5eed0001u);
  EXPECT_TRUE(sb->s_iflags & SB_I_PERSB_BDI);
  // rfind with start position 0 can match only at the front, so this checks a prefix.
  EXPECT_EQ(std::string(bdi_dev_name(sb->s_bdi)).rfind("qelt-", 0), 0u);
  EXPECT_EQ(mnt->mnt_root->d_op, &qelt_dentry_ops);
  struct app* app = app_of(mnt);
  EXPECT_TRUE(app->mounted);
  EXPECT_EQ(app->sb, sb);
  EXPECT_STREQ(app->conn.cfg->mnt_src_path, "/");
  EXPECT_EQ(strlen(app->conn.cfg->mnt_src_path_atime), 19u);
  EXPECT_EQ(log_lines_with("root mds owner: 1 type: mirror").size(), 1u);
  EXPECT_EQ(log_lines_with("succ to mount, mnt type: none, mnt dir_path cluster/client: / -> /mnt/q").size(), 1u);
  // The options come back, the client id never.
  const std::string shown = show_options(mnt);
  EXPECT_NE(shown.find(",mnt_src_path=/"), std::string::npos) << shown;
  EXPECT_NE(shown.find(",mnt_dest_path=/mnt/q"), std::string::npos) << shown;
  EXPECT_EQ(shown.find("c7"), std::string::npos) << shown;

  // The mount's /proc directory, named by its node id.
  const std::string proc = std::string("fs/qelt/") + procfs_get_session_id(app);
  // The entry found is given back at once with kproc_put. The same name is looked up again after
  // the unmount and must then find nothing.
  struct proc_dir_entry* de = kproc_lookup(proc.c_str());
  ASSERT_NE(de, nullptr) << proc;
  kproc_put(de);

  // statfs answers from the mount's statfs cache, which the capacity refresh fills.
  set_statfs_cache_size(app->statfs_cache, 1ull << 40, 1ull << 39);
  struct kstatfs st = {};
  ASSERT_EQ(statfs_by_dentry(mnt->mnt_root, &st), 0);
  EXPECT_EQ(st.f_type, 0x0BD00BD0);
  EXPECT_EQ(st.f_bsize, 4096);
  EXPECT_EQ(st.f_namelen, 255);
  // In blocks of 4096 bytes, 2^40 bytes are 2^28 blocks, and the free 2^39 bytes below are 2^27.
  EXPECT_EQ(st.f_blocks, (1ull << 40) / 4096);
  EXPECT_EQ(st.f_bfree, (1ull << 39) / 4096);
  EXPECT_EQ(st.f_bavail, st.f_bfree);
  EXPECT_EQ(st.f_files, 1000000000000ull);

  // Drops the lines of the mount, so that the positions compared below come from the unmount
  // alone.
  klog_capture_clear();
  kern_unmount(mnt);
  // kill_sb first, then the eviction and put_super's tear-down.
  const int bdi = log_index("qelt bdi_put"), uninit = log_index("qelt uninit superblock"),
            done = log_index("qelt umounted");
  // With bdi at zero or above, the two comparisons that follow also prove that the other two lines
  // were logged, as their positions must be larger still.
  EXPECT_GE(bdi, 0) << log_text();
  EXPECT_LT(bdi, uninit);
  EXPECT_LT(uninit, done);
  EXPECT_EQ(log_lines_with("node ref leak").size(), 0u);
  de = kproc_lookup(proc.c_str());
  EXPECT_EQ(de, nullptr) << proc;
  // If the entry is unexpectedly still there, the reference from the lookup is returned all the
  // same.
  if (de) kproc_put(de);
  EXPECT_EQ(log_lines_with("Busy inodes").size(), 0u) << log_text();
}

// Mounts three device names in turn and unmounts each before the next: a nested directory, a name
// that looks like an option, and a name with no path.
TEST_F(QeltSuper, DeviceNameGivesTheDirectoryAndItsCommaAddsNoOption) {
  boot();
  owned_ei a, b, odd;
  ASSERT_EQ(mkdir(root, "a", &a), 0u);
  ASSERT_EQ(mkdir(a, "b", &b), 0u);
  // The directory really exists under this odd name, so the later mount succeeds only if the whole
  // text after the colon is taken as the path.
  ASSERT_EQ(mkdir(root, "x,cfg_client_id=evil", &odd), 0u);
  // The device name wins over an mnt_src_path option.
  struct vfsmount* mnt = mount("qelt:/a/b", options(",mnt_src_path=/c"));
  ASSERT_NE(mnt, nullptr) << log_text();
  // The stored path of a directory below the root ends in a slash, while the root itself stays a
  // single "/".
  EXPECT_STREQ(app_of(mnt)->conn.cfg->mnt_src_path, "/a/b/");
  EXPECT_NE(d_inode(mnt->mnt_root)->i_ino, 2ul);
  EXPECT_NE(show_options(mnt).find(",mnt_src_path=/a/b"), std::string::npos);
  kern_unmount(mnt);
  // Neither ',' nor '=' of the device name becomes an option.
  mnt = mount("qelt:/x,cfg_client_id=evil", options());
  ASSERT_NE(mnt, nullptr) << log_text();
  EXPECT_STREQ(app_of(mnt)->conn.cfg->mnt_src_path, "/x,cfg_client_id=evil/");
  // No client id is given in the options. Had the device name been split at its comma, this would
  // hold "evil" instead of null.
  EXPECT_EQ(app_of(mnt)->mnt_cfg->cfg_client_id, nullptr);
  kern_unmount(mnt);
  // A device name without ':' mounts the cluster's root.
  mnt = mount("qelt", options());
  ASSERT_NE(mnt, nullptr) << log_text();
  EXPECT_EQ(d_inode(mnt->mnt_root)->i_ino, 2ul);
  kern_unmount(mnt);
}

// The text given to boot is added to the cluster's description. The first case boots without it,
// and its mount is writable.
TEST_F(QeltSuper, AccessModeOneMountsReadOnly) {
  boot("access_mode 1\n");
  struct vfsmount* mnt = mount("qelt:/", options(",cfg_client_id=none"));
  ASSERT_NE(mnt, nullptr) << log_text();
  EXPECT_TRUE(mnt->mnt_sb->s_flags & SB_RDONLY);
  // "none" is sent as the empty client id.
  EXPECT_EQ(log_lines_with("client access path: / id:  readonly mode").size(), 1u) << log_text();
  kern_unmount(mnt);
}

// The first case boots without this description line and gets 0x5eed0001 instead, so the number
// checked here depends on the uuid.
TEST_F(QeltSuper, ClusterUuidZeroGivesTheFixedDeviceNumber) {
  boot("cluster_uuid 0\n");
  struct vfsmount* mnt = mount("qelt:/", options());
  ASSERT_NE(mnt, nullptr) << log_text();
  EXPECT_EQ(mnt->mnt_sb->s_dev, (dev_t)0x013463BA);
  EXPECT_EQ(log_lines_with("cluster uuid is 0").size(), 1u);
  kern_unmount(mnt);
}

// One refused mount: what the description and the mount give, the errno, the log line, and
// whether the client had started (then the tear-down runs once and kill_sb only warns).
struct refusal {
  // Becomes part of the test's name, so it must be unique in the table and made of letters, digits
  // or underscores.
  const char* name;
  const char* cluster;  // extra description lines
  const char* dev;
  const char* opts;  // after cfg_file=...; "<none>" for no option text at all
  int err;
  // Text that must be found in exactly one log line.
  const char* line;
  bool client_started;
  bool made_sb;  // the super block was made (its kill_sb then warns)
};

struct QeltSuperRefusal : QeltSuper, ::testing::WithParamInterface<refusal> {};

// Runs one row of the table. The two flags become expected line counts: BadOption, with false and
// true, must log no "uninit superblock" and no "bdi_put" line but one "mount faild" line. A count
// of exactly one shows that the tear-down was neither left out nor repeated.
TEST_P(QeltSuperRefusal, FailsWithItsLineAndUndoesTheEarlierSteps) {
  const refusal& r = GetParam();
  boot(r.cluster);
  owned_ei file;
  // Made for every row, though just SourceIsAFile mounts it.
  ASSERT_EQ(mkfile(root, "afile", &file), 0u);
  int err = 0;
  struct vfsmount* mnt;
  // The other branch passes text built by options(), so having no text at all needs a direct call
  // with null data. Its error pointer is turned into a null mount and an errno, to fit the checks
  // shared with the other branch.
  if (!strcmp(r.opts, "<none>")) {
    mnt = vfs_kern_mount_by_name("qelt", 0, r.dev, nullptr);
    err = IS_ERR(mnt) ? (int)PTR_ERR(mnt) : 0;
    if (IS_ERR(mnt)) mnt = nullptr;
  } else {
    mnt = mount(r.dev, options(r.opts), &err);
  }
  ASSERT_EQ(mnt, nullptr);
  EXPECT_EQ(err, r.err);
  EXPECT_EQ(log_lines_with(r.line).size(), 1u) << log_text();
  EXPECT_EQ(log_lines_with("qelt uninit superblock").size(), r.client_started ? 1u : 0u) << log_text();
  EXPECT_EQ(log_lines_with("qelt bdi_put").size(), r.client_started ? 1u : 0u);
  EXPECT_EQ(log_lines_with("succ to mount").size(), 0u);
  // The text has to match the logged line letter for letter, its spelling included.
  EXPECT_EQ(log_lines_with("mount faild, please to check client acl or conn to mgr").size(), r.made_sb ? 1u : 0u);
  EXPECT_EQ(log_lines_with("Busy inodes").size(), 0u);
}

// The table keeps just a pointer to these characters, so the string sits at namespace scope and
// outlives the cases.
const std::string k_long_opts = ",cluster_addr=" + std::string(4100, '1');

// The flags ending each row tell how far the mount got. False, false: refused before a super block
// was made. False, true: super block made but client not started. True, true: refused with the
// client running, so its tear-down must be seen. A missing source gives -ECANCELED, whereas a
// source that is a file gives -EPERM.
INSTANTIATE_TEST_SUITE_P(Table, QeltSuperRefusal,
                         ::testing::Values(refusal{"NoOptions", "", "qelt:/", "<none>", -EPERM,
                                                   "config file missing, sample:", false, false},
                                           refusal{"BadOption", "", "qelt:/", ",no_such_option=1", -ECANCELED,
                                                   "failed to init qelt client", false, true},
                                           refusal{"TooLong", "", "qelt:/", k_long_opts.c_str(), -EINVAL,
                                                   "mount options too long", false, false},
                                           refusal{"RootNotMirrored", "root node 1\n", "qelt:/", "", -ECANCELED,
                                                   "failed to mount qelt for root mds raid0", true, true},
                                           refusal{"Denied", "access_mode 0\n", "qelt:/", ",cfg_client_id=c9", -EPERM,
                                                   "client access path: / id: c9 was denied", true, true},
                                           refusal{"SourceMissing", "", "qelt:/nope", "", -ECANCELED,
                                                   "failed to get entry info of mount point", true, true},
                                           refusal{"SourceIsAFile", "", "qelt:/afile", "", -EPERM,
                                                   "client path: /afile/ is not a dir, mount denied", true, true}),
                         [](const ::testing::TestParamInfo<refusal>& i) { return std::string(i.param.name); });

// The directory is made before the fault is set, so its creation is not disturbed. Both metadata
// servers get the fault, so the result does not depend on which of them is asked. Unlike the
// SourceMissing row, the mount gets past finding the entry and fails at the stat.
TEST_F(QeltSuper, StatOfTheSourceFailingRefusesTheMount) {
  boot();
  owned_ei d;
  ASSERT_EQ(mkdir(root, "d", &d), 0u);
  for (u32 id : {1u, 2u}) ASSERT_EQ(cl.command("server mds " + std::to_string(id) + " generic 2015 5"), 0);
  int err = 0;
  ASSERT_EQ(mount("qelt:/d", options(), &err), nullptr);
  EXPECT_EQ(err, -ECANCELED);
  EXPECT_EQ(log_lines_with("loadfile stat failed(ret = ").size(), 1u) << log_text();
  EXPECT_EQ(log_lines_with("qelt uninit superblock").size(), 1u);
}

TEST(QeltStatfsFigures, MultiplierAndClamps) {
  struct row {
    u64 total;
    // Signed, so that a row can give a negative free figure.
    s64 free;
    u32 mult;
    u64 blocks, bfree;
  };
  const u64 G = 1ull << 30;
  // Row one: three times 100 GiB is 300 GiB, and the 60 GiB in use are taken off once, leaving 240
  // GiB free. Row two: free space above the total is cut to the total, and a multiplier of 0
  // counts as 1. Row three: negative free space becomes 0. Row four: 4097 bytes fill two blocks,
  // and a single free byte still counts as one block.
  for (const row& r : {row{100 * G, (s64)(40 * G), 3, 300 * G / 4096, 240 * G / 4096},
                       row{100 * G, (s64)(140 * G), 0, 100 * G / 4096, 100 * G / 4096},
                       row{100 * G, -5, 0, 100 * G / 4096, 0}, row{4097, 1, 0, 2, 1}}) {
    struct kstatfs st = {};
    qelt_statfs_fill_blocks(&st, r.total, r.free, 10, 20, r.mult);
    EXPECT_EQ(st.f_blocks, r.blocks) << r.total << " " << r.free;
    EXPECT_EQ(st.f_bfree, r.bfree) << r.total << " " << r.free;
    EXPECT_EQ(st.f_bavail, r.bfree);
    EXPECT_EQ(st.f_ffree, 10u);
  }
}

// Removes the mounted directory behind the mount's back and lets statfs notice it. What counts is
// the difference between the two log counts: each failing statfs reports the missing path, but
// only the first starts an unmount command.
TEST_F(QeltSuper, VanishedSourceStartsOneLazyUnmountOfItsOwnMountPoint) {
  boot();
  owned_ei d;
  ASSERT_EQ(mkdir(root, "v", &d), 0u);
  // mnt_dest_path names a path that is not this mount's; the mount point is a scratch directory.
  struct vfsmount* mnt = mount("qelt:/v", options(",mnt_dest_path=/srv/other"));
  ASSERT_NE(mnt, nullptr) << log_text();
  const std::string point = env->dir + "/mnt";
  ASSERT_EQ(::mkdir(point.c_str(), 0755), 0);
  // The super block borrows the characters of point, so point must stay alive and unchanged while
  // this is set.
  mnt->mnt_sb->s_mountpoint = point.c_str();
  struct kstatfs st = {};
  // While the directory exists the check passes and nothing is started.
  EXPECT_EQ(statfs_by_dentry(mnt->mnt_root, &st), 0);
  ASSERT_EQ(rmdir(root, "v"), 0u);
  EXPECT_EQ(statfs_by_dentry(mnt->mnt_root, &st), -ESTALE);
  EXPECT_EQ(statfs_by_dentry(mnt->mnt_root, &st), -ESTALE);
  EXPECT_EQ(log_lines_with("mnt_src_path: /v/ not exists").size(), 2u) << log_text();
  const auto started = log_lines_with("umount cmd: /usr/bin/umount -l ");
  ASSERT_EQ(started.size(), 1u) << log_text();
  // The command must name the scratch directory held in s_mountpoint, not the path from the
  // options.
  EXPECT_NE(started[0].find(point), std::string::npos);
  EXPECT_EQ(started[0].find("/srv/other"), std::string::npos);
  // Without a known mount point nothing is checked.
  mnt->mnt_sb->s_mountpoint = nullptr;
  // Succeeds although the directory is still gone, since the check depends on the mount point
  // being set.
  EXPECT_EQ(statfs_by_dentry(mnt->mnt_root, &st), 0);
  kern_unmount(mnt);
}

}  // namespace
