// Super blocks and the host's mount path: a registered type mounted by name with a device name
// and option text, its end at unmount, a failed fill and anonymous device numbers.
#include <gtest/gtest.h>
#include <sys/sysmacros.h>

#include "kernel/fs.h"
#include "tests/kernel/vfs_fixture.h"

namespace {

using vfs_test::g;
using vfs_test::type;

TEST(VfsSuper, MountByNameHandsOverDeviceAndOptionsAndUnmountEndsTheSuperBlock) {
  ASSERT_EQ(register_filesystem(&type), 0);
  char opts[] = "cfg_file=/etc/x.conf,ro";
  g.kill_sb = g.put_super = g.evicted = 0;
  struct vfsmount* mnt = vfs_kern_mount_by_name("vfstest", 0, "qelt:/dir", opts);
  ASSERT_FALSE(IS_ERR_OR_NULL(mnt));
  EXPECT_EQ(g.dev_name, "qelt:/dir");
  EXPECT_EQ(g.options, opts);
  struct super_block* sb = mnt->mnt_sb;
  EXPECT_EQ(mnt->mnt_root, sb->s_root);
  EXPECT_TRUE(sb->s_flags & SB_ACTIVE);
  EXPECT_EQ(major(sb->s_dev), 0u);
  EXPECT_NE(minor(sb->s_dev), 0u);
  dev_t dev = sb->s_dev;
  kern_unmount(mnt);
  EXPECT_EQ(g.kill_sb, 1);
  EXPECT_EQ(g.put_super, 1);
  EXPECT_EQ(g.evicted, 1);  // the root inode
  // The device number is free again.
  dev_t next;
  ASSERT_EQ(get_anon_bdev(&next), 0);
  EXPECT_EQ(next, dev);
  // A number that is not an anonymous one frees nothing, not even its minor's namesake.
  free_anon_bdev(makedev(0x13, minor(next)));
  dev_t other;
  ASSERT_EQ(get_anon_bdev(&other), 0);
  EXPECT_NE(other, next);
  free_anon_bdev(other);
  free_anon_bdev(next);
  EXPECT_EQ(unregister_filesystem(&type), 0);
  EXPECT_EQ(vfs_kern_mount_by_name("vfstest", 0, "x", nullptr), ERR_PTR<struct vfsmount>(-ENODEV));
}

TEST(VfsSuper, FailedFillEndsThroughKillSbAndReturnsItsError) {
  ASSERT_EQ(register_filesystem(&type), 0);
  g.kill_sb = 0;
  g.fill_error = -EIO;
  EXPECT_EQ(vfs_kern_mount_by_name("vfstest", 0, "x", nullptr), ERR_PTR<struct vfsmount>(-EIO));
  EXPECT_EQ(g.kill_sb, 1);
  g.fill_error = 0;
  unregister_filesystem(&type);
}

}  // namespace
