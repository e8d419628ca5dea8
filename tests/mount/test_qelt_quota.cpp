// Project quotas seen through statfs of a mounted qelt: a mount whose source is a quota
// directory shows the quota as the file system's size and files, from its root and from a
// directory below it; a quota changed at the mgr shows after the next refresh.
#include <gtest/gtest.h>

#include <string>

#include "kernel/namei.h"
#include "kernel/statfs.h"
#include "source/module/projquota_mgr.h"
#include "tests/mount/qelt_mount_fixture.h"
#include "tests/support/kernel_thread_helpers.h"

namespace {

using qelt_test::owned_ei;

struct QeltQuota : qelt_test::qelt_mount_test {
  static bool refreshed(struct vfsmount* mnt, u32 count) {
    return qelt_test::wait_until(
        [&] { return __atomic_load_n(&app_of(mnt)->projquota_mgr->count, __ATOMIC_RELAXED) == count; },
        std::chrono::seconds(5));
  }
};

}  // namespace

TEST_F(QeltQuota, StatfsShowsTheProjectOfTheMountSource) {
  boot();
  owned_ei q, sub;
  ASSERT_EQ(mkdir(root, "q", &q), 0u);
  ASSERT_EQ(mkdir(q, "sub", &sub), 0u);
  ASSERT_EQ(cl.quota_command("projquota - /q 100 8388608"), "ok");

  // Mounted at the quota directory: its figures from the first refresh on.
  struct vfsmount* mnt = mount("qelt:/q", options());
  ASSERT_NE(mnt, nullptr) << log_text();
  ASSERT_TRUE(refreshed(mnt, 1));
  struct kstatfs st = {};
  ASSERT_EQ(statfs_by_dentry(mnt->mnt_root, &st), 0);
  EXPECT_EQ(st.f_blocks * st.f_bsize, 8388608u);
  EXPECT_EQ(st.f_files, 100u);
  EXPECT_EQ(st.f_ffree, 99u);  // "sub"
  struct dentry* s = lookup_one_len_unlocked("sub", mnt->mnt_root, 3);
  ASSERT_FALSE(IS_ERR_OR_NULL(s));
  st = {};
  EXPECT_EQ(statfs_by_dentry(s, &st), 0);
  EXPECT_EQ(st.f_files, 100u);
  dput(s);
  // A change at the mgr shows after the next refresh.
  ASSERT_EQ(cl.quota_command("projquota - /q 300 8388608"), "ok");
  projquota_mgr_wakeup(app_of(mnt)->projquota_mgr);
  ASSERT_TRUE(qelt_test::wait_until(
      [&] {
        struct kstatfs now = {};
        return statfs_by_dentry(mnt->mnt_root, &now) == 0 && now.f_files == 300;
      },
      std::chrono::seconds(5)));
  kern_unmount(mnt);
}
