// ioctl commands of a kernel-level mount against devcluster where the mount tests cannot reach:
// entry-id texts longer than their fields are cut inside them, the 32-bit get-version commands
// and the refusal of every other 32-bit command, and the numbers that are no command of ours.
#include <gtest/gtest.h>
#include <sys/mman.h>

#include <string>

#include "kernel/cred.h"
#include "kernel/namei.h"
#include "kernel/path.h"
#include "source/fs/ioctl.h"
#include "tests/mount/qelt_mount_fixture.h"

namespace {

using qelt_test::owned_ei;

struct QeltIoctl : qelt_test::qelt_mount_test {
  struct vfsmount* mnt = nullptr;
  struct file* f = nullptr;

  void SetUp() override {
    boot();
    mnt = mount("qelt:/", options());
    ASSERT_NE(mnt, nullptr) << log_text();
    ASSERT_EQ(mkfile(root, "f"), 0u);
    struct dentry* d = lookup_one_len_unlocked("f", mnt->mnt_root, 1);
    ASSERT_FALSE(IS_ERR_OR_NULL(d));
    struct path p = {mnt, d};
    f = dentry_open(&p, O_RDONLY, current_cred());
    dput(d);
    ASSERT_FALSE(IS_ERR(f));
  }
  void TearDown() override {
    if (f && !IS_ERR(f)) fput(f);
    if (mnt) kern_unmount(mnt);
    qelt_mount_test::TearDown();
  }
  long ioctl(unsigned int cmd, void* arg) { return f->f_op->unlocked_ioctl(f, cmd, (unsigned long)arg); }
};

TEST_F(QeltIoctl, EntryIdTextsLongerThanTheirFieldsStayInside) {
  struct inode* inode = file_inode(f);
  struct qelt_inode* qi = QELT_I(inode);
  const std::string long_peid(40, 'A'), long_eid(40, 'B');
  qelt_inode_entry_info_write_lock(inode);
  const char* peid = qi->entry_info.peid;
  const char* eid = qi->entry_info.eid;
  qi->entry_info.peid = long_peid.c_str();
  qi->entry_info.eid = long_eid.c_str();
  qelt_inode_entry_info_write_unlock(inode);
  unsigned char rec[80];
  memset(rec, 0xee, sizeof(rec));
  const long r = ioctl(QELT_IOC_GET_ENTRY_INFO, rec);
  qelt_inode_entry_info_write_lock(inode);
  qi->entry_info.peid = peid;
  qi->entry_info.eid = eid;
  qelt_inode_entry_info_write_unlock(inode);
  ASSERT_EQ(r, 0);
  // Offsets 4-30 hold the parent id with its NUL, 31-59 the id with its NUL; type and flags
  // follow untouched, and nothing is written past the 68 bytes.
  EXPECT_EQ(std::string(reinterpret_cast<char*>(rec + 4)), std::string(26, 'A'));
  EXPECT_EQ(std::string(reinterpret_cast<char*>(rec + 31)), std::string(28, 'B'));
  u32 type, flags;
  memcpy(&type, rec + 60, 4);
  memcpy(&flags, rec + 64, 4);
  EXPECT_EQ(type, 2u);
  EXPECT_EQ(flags, qi->entry_info.flags);
  EXPECT_EQ(rec[68], 0xee);
}

TEST_F(QeltIoctl, ThirtyTwoBitCallersGetTheVersionAndNothingElse) {
  file_inode(f)->i_generation = 77;
  // A 32-bit caller's address fits 32 bits.
  void* low = mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_32BIT, -1, 0);
  ASSERT_NE(low, MAP_FAILED);
  int& v = *static_cast<int*>(low);
  const unsigned long arg32 = (unsigned long)(u32)(uintptr_t)low;
  for (unsigned int cmd : {QELT_IOC32_GET_VERSION, QELT_IOC32_GET_VERSION_V2}) {
    v = -1;
    EXPECT_EQ(f->f_op->compat_ioctl(f, cmd, arg32), 0);
    EXPECT_EQ(v, 77);
  }
  EXPECT_EQ(f->f_op->compat_ioctl(f, QELT_IOC_GET_VERSION, arg32), -ENOIOCTLCMD);
  EXPECT_EQ(f->f_op->compat_ioctl(f, QELT_IOC_TEST_IS_QELT, arg32), -ENOIOCTLCMD);
  v = -1;
  EXPECT_EQ(ioctl(QELT_IOC_GET_VERSION_V2, &v), 0);
  EXPECT_EQ(v, 77);
  munmap(low, 4096);
  char b[8];
  EXPECT_EQ(ioctl(0x5413, b), -ENOTTY);
  EXPECT_EQ(ioctl(0x80046699, b), -ENOIOCTLCMD);
  // A bad user address: the commands say -EFAULT or -EINVAL as their own rules give.
  EXPECT_EQ(ioctl(QELT_IOC_GET_ENTRY_INFO, nullptr), -EFAULT);
  EXPECT_EQ(ioctl(QELT_IOC_TEST_IS_QELT, nullptr), -EINVAL);
  EXPECT_EQ(ioctl(QELT_IOC_GET_MOUNT_ID, nullptr), -EINVAL);
}

}  // namespace
