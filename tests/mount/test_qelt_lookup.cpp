// Names of a kernel-level mount resolved through lookup with intents against devcluster: inode
// numbers, negative entries and their age, revalidation inside and past the attribute cache time
// with another client changing and removing entries, a type change, the root's entry copy, and
// the inode's cache and version tests.
#include <gtest/gtest.h>

#include <string>

#include "kernel/namei.h"
#include "kernel/path.h"
#include "source/app/config/cfg.h"
#include "source/common/lib/hashlib.h"
#include "source/fs/inode_ops.h"
#include "tests/mount/qelt_mount_fixture.h"
#include "tests/support/kernel_thread_helpers.h"

namespace {

using qelt_test::owned_ei;

struct QeltLookup : qelt_test::qelt_mount_test {
  void SetUp() override { boot_and_mount(); }
  struct app* app() const {
    return app_of(mnt);
  }
  struct dentry* root_dentry() const {
    return mnt->mnt_root;
  }
  // The dentry of name below the root, referenced (negative when absent), or an error pointer.
  struct dentry* look(const std::string& name, struct dentry* dir = nullptr) {
    return lookup_one_len_unlocked(name.c_str(), dir ? dir : root_dentry(), (int)name.size());
  }
  bool positive(const std::string& name) {
    struct dentry* d = look(name);
    if (IS_ERR(d)) return false;
    const bool pos = d_really_is_positive(d);
    dput(d);
    return pos;
  }
  int getattr(struct dentry* d, struct kstat* st, unsigned flags = AT_STATX_SYNC_AS_STAT) {
    struct path p = {mnt, d};
    return d_inode(d)->i_op->getattr(&nop_mnt_idmap, &p, st, STATX_BASIC_STATS, flags);
  }
};

TEST_F(QeltLookup, NamesResolveToInodesNumberedByTheirEntryIds) {
  owned_ei dir, file;
  ASSERT_EQ(mkdir(root, "d", &dir), 0u);
  ASSERT_EQ(mkfile(dir, "f", &file), 0u);
  struct dentry* d = look("d");
  ASSERT_FALSE(IS_ERR(d));
  ASSERT_TRUE(d_really_is_positive(d));
  EXPECT_TRUE(S_ISDIR(d_inode(d)->i_mode));
  struct dentry* f = look("f", d);
  ASSERT_FALSE(IS_ERR(f));
  ASSERT_TRUE(d_really_is_positive(f));
  struct inode* fi = d_inode(f);
  EXPECT_TRUE(S_ISREG(fi->i_mode));
  u64 want = hashlib_hash(HASHLIB_HALF_MD4, 64, file.eid.c_str(), (s32)file.eid.size());
  if (want <= 2) want = hashlib_hash(HASHLIB_HALF_MD4, 64, file.eid.c_str(), (s32)file.eid.size() + 1);
  EXPECT_EQ(fi->i_ino, want);
  EXPECT_EQ(d_inode(root_dentry())->i_ino, 2ul);
  EXPECT_STREQ(QELT_I(fi)->entry_info.eid, file.eid.c_str());
  EXPECT_STREQ(QELT_I(fi)->entry_info.peid, dir.eid.c_str());
  // The same entry looked up again is the same inode.
  struct dentry* again = look("f", d);
  EXPECT_EQ(d_inode(again), fi);
  struct kstat st = {};
  ASSERT_EQ(getattr(f, &st), 0);
  EXPECT_EQ(st.ino, want);
  EXPECT_EQ(st.mode & S_IFMT, (umode_t)S_IFREG);
  EXPECT_EQ(st.blksize, 1u << app()->conn.cfg->inode_block_bits);
  EXPECT_TRUE(st.result_mask & STATX_BTIME);
  dput(again);
  dput(f);
  dput(d);
}

TEST_F(QeltLookup, NameLengthAndMissingNames) {
  struct dentry* d = look(std::string(256, 'n'));
  ASSERT_TRUE(IS_ERR(d));
  EXPECT_EQ(PTR_ERR(d), -ENAMETOOLONG);
  d = look(std::string(255, 'n'));
  ASSERT_FALSE(IS_ERR(d)) << PTR_ERR(d);
  EXPECT_TRUE(d_really_is_negative(d));
  dput(d);
}

TEST_F(QeltLookup, NegativeEntryLivesForTheInodeCacheTime) {
  app()->cache_inode_valid_ms = 1000;
  {
    qelt_test::virtual_clock clock;
    EXPECT_FALSE(positive("late"));
    ASSERT_EQ(mkfile(root, "late"), 0u);
    // Still cached as absent up to the cache time, then asked again.
    clock.advance_ms(1000);
    EXPECT_FALSE(positive("late"));
    clock.advance_ms(2);
    EXPECT_TRUE(positive("late"));
  }
  // With the cache time 0 a negative entry is never trusted.
  app()->cache_inode_valid_ms = 0;
  EXPECT_FALSE(positive("now"));
  ASSERT_EQ(mkfile(root, "now"), 0u);
  EXPECT_TRUE(positive("now"));
}

TEST_F(QeltLookup, AnotherClientsChangesAreSeenAfterTheCacheTime) {
  app()->cache_file_valid_ms = 1000;
  owned_ei file;
  ASSERT_EQ(mkfile(root, "g", &file), 0u);
  qelt_test::virtual_clock clock;
  struct dentry* g = look("g");
  ASSERT_TRUE(d_really_is_positive(g));
  EXPECT_EQ(i_size_read(d_inode(g)), 0);
  ASSERT_EQ(truncate(file, 5000), 0u);
  // Inside the cache time a stat of a closed file and the name's revalidation use the inode.
  clock.advance_ms(990);
  struct kstat st = {};
  ASSERT_EQ(getattr(g, &st), 0);
  EXPECT_EQ(st.size, 0);
  struct dentry* again = look("g");
  EXPECT_EQ(i_size_read(d_inode(again)), 0);
  dput(again);
  // A forced synchronisation always asks.
  ASSERT_EQ(getattr(g, &st, AT_STATX_FORCE_SYNC), 0);
  EXPECT_EQ(st.size, 5000);
  ASSERT_EQ(truncate(file, 7000), 0u);
  // Past the cache time the revalidation of the name refreshes the inode.
  clock.advance_ms(1001);
  again = look("g");
  ASSERT_TRUE(d_really_is_positive(again));
  EXPECT_EQ(i_size_read(d_inode(again)), 7000);
  dput(again);
  dput(g);
  // A removed entry makes the revalidation fail and the name absent.
  ASSERT_EQ(unlink(root, "g"), 0u);
  clock.advance_ms(1001);
  EXPECT_FALSE(positive("g"));
}

TEST_F(QeltLookup, TypeChangeMakesTheInodeBad) {
  ASSERT_EQ(mkfile(root, "t"), 0u);
  struct dentry* t = look("t");
  ASSERT_TRUE(d_really_is_positive(t));
  struct inode* ti = d_inode(t);
  struct entry_stat st = {};
  st.mode = S_IFDIR | 0755;
  st.nlink = 2;
  struct qelt_size_guard guard = {0, jiffies};
  EXPECT_EQ(__qelt_ops_do_refresh_inode(app(), ti, &st, &guard, true), -ENOENT);
  EXPECT_TRUE(is_bad_inode(ti));
  EXPECT_TRUE(S_ISREG(ti->i_mode));
  EXPECT_EQ(log_lines_with("unexpect change about inode obj type").size(), 1u);
  // Its dentry is not kept after its last use.
  EXPECT_EQ(qelt_ops_delete_dentry(t), 1);
  dput(t);
}

TEST_F(QeltLookup, RootTakesTheRootEntryInfoAtItsFirstLock) {
  struct inode* r = d_inode(root_dentry());
  EXPECT_FALSE(app()->root_ei_copied.load());
  qelt_inode_entry_info_read_lock(r);
  qelt_inode_entry_info_read_unlock(r);
  EXPECT_TRUE(app()->root_ei_copied.load());
  EXPECT_STREQ(QELT_I(r)->entry_info.eid, "qecf");
  EXPECT_TRUE(QELT_I(r)->entry_info.owner_is_group);
  EXPECT_EQ(QELT_I(r)->entry_info.owner_id, 1u);
}

TEST_F(QeltLookup, AttributeCacheAndVersionTests) {
  struct inode* r = d_inode(root_dentry());
  struct qelt_inode* qi = QELT_I(r);
  app()->cache_file_valid_ms = 1000;
  const umode_t reg = S_IFREG | 0644;
  qi->attr_time = qelt_inode_now_mono();
  qi->attr_time.nsec -= 950000000;  // 950 ms ago
  while (qi->attr_time.nsec < 0) {
    qi->attr_time.nsec += 1000000000;
    qi->attr_time.sec--;
  }
  EXPECT_TRUE(qelt_inode_cache_is_valid(r, reg));
  qi->attr_time.sec -= 1;
  EXPECT_FALSE(qelt_inode_cache_is_valid(r, reg));
  // Far in the past: 64-bit ages do not wrap into fresh ones.
  qi->attr_time.sec -= 4294968;
  EXPECT_FALSE(qelt_inode_cache_is_valid(r, reg));
  qi->attr_time = qelt_inode_now_mono();
  app()->cache_file_valid_ms = 0;
  EXPECT_FALSE(qelt_inode_cache_is_valid(r, reg));

  struct row {
    u64 local, given;
    bool need;
  };
  for (const row& v :
       {row{5, 6, true}, row{5, 5, false}, row{0, 1ull << 31, false}, row{0, 0x7FFFFFFF, true}, row{6, 5, true}}) {
    qi->file_version = v.local;
    EXPECT_EQ(qelt_inode_is_need_update_pattern_unlock(r, v.given), v.need) << v.local << " " << v.given;
  }
  // An etag that does not fit is refused and the old one kept.
  ASSERT_TRUE(qelt_inode_update_s3_etag_unlock(r, "abc"));
  EXPECT_FALSE(qelt_inode_update_s3_etag_unlock(r, std::string(64, 'e').c_str()));
  EXPECT_STREQ(qi->s3info.s3_etag, "abc");
  EXPECT_TRUE(qelt_inode_update_s3_etag_unlock(r, std::string(63, 'e').c_str()));
  EXPECT_EQ(strlen(qi->s3info.s3_etag), 63u);
}

TEST(QeltInodeHelpers, S3TypeAndPathInfo) {
  struct qelt_s3info s = {};
  EXPECT_EQ(s3info_get_file_Type(&s), 0);
  s.default_bid = 4;
  EXPECT_EQ(s3info_get_file_Type(&s), 1);
  s.link_id = 9;
  EXPECT_EQ(s3info_get_file_Type(&s), 2);
  s.default_bid = 0;
  EXPECT_EQ(s3info_get_file_Type(&s), 3);
  struct path_info dst = {}, src = {7, "p"};
  path_info_update(&dst, &src);
  EXPECT_EQ(dst.num, 7u);
  EXPECT_STREQ(dst.str, "p");
}

}  // namespace
