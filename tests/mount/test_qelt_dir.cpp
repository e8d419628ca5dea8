// Directory listing of a kernel-level mount against devcluster: directories of 0 to 2500
// entries read in batches of 1000 from server offsets, the end marker, seeks back to reported
// positions, only SEEK_SET accepted, and names made and removed while a listing runs never
// handed out twice.
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "kernel/cred.h"
#include "kernel/namei.h"
#include "kernel/path.h"
#include "source/fs/dir.h"
#include "source/net/fs/fs_dir_info.h"
#include "tests/mount/qelt_mount_fixture.h"

namespace {

using qelt_test::owned_ei;

struct listed {
  std::string name;
  u64 ino;
  unsigned type;
  loff_t pos;  // the entry's own position
};

struct collect_ctx {
  struct dir_context ctx;
  std::vector<listed>* out;
  size_t room;  // entries taken before the buffer counts as full
};

bool collect_actor(struct dir_context* ctx, const char* name, int len, loff_t pos, u64 ino, unsigned type) {
  auto* c = reinterpret_cast<collect_ctx*>(ctx);
  if (c->room == 0) return false;
  c->room--;
  c->out->push_back({std::string(name, (size_t)len), ino, type, pos});
  return true;
}

struct QeltDir : qelt_test::qelt_mount_test {
  void SetUp() override { boot_and_mount(); }
  // n files named f0.. in a new directory, made in the namespace directly (fast for large n).
  owned_ei make_dir_with(const std::string& name, int n) {
    owned_ei d;
    EXPECT_EQ(mkdir(root, name, &d), 0u);
    devcluster::meta_entry tmpl;
    tmpl.type = ENTRY_TYPE_REG;
    tmpl.mode = 0100644;
    devcluster::meta_entry out;
    for (int i = 0; i < n; i++) EXPECT_EQ(cl.space(1).store.create(d.eid, "f" + std::to_string(i), tmpl, &out), 0u);
    return d;
  }
  struct file* open_dir(const std::string& name) {
    struct dentry* d = lookup_one_len_unlocked(name.c_str(), mnt->mnt_root, (int)name.size());
    EXPECT_FALSE(IS_ERR_OR_NULL(d));
    struct path p = {mnt, d};
    struct file* f = dentry_open(&p, O_RDONLY | O_DIRECTORY, current_cred());
    dput(d);
    EXPECT_FALSE(IS_ERR(f));
    return f;
  }
  // One iterate call taking at most room entries; its return in *ret.
  std::vector<listed> read_some(struct file* f, size_t room, int* ret = nullptr) {
    std::vector<listed> got;
    collect_ctx c = {{collect_actor, 0}, &got, room};
    const int r = iterate_dir(f, &c.ctx);
    if (ret) *ret = r;
    return got;
  }
  // Iterates until a call hands out nothing, as getdents does.
  std::vector<listed> read_all(struct file* f, size_t room = 300) {
    std::vector<listed> all;
    for (;;) {
      int ret = 0;
      std::vector<listed> got = read_some(f, room, &ret);
      EXPECT_EQ(ret, 0);
      if (got.empty()) return all;
      all.insert(all.end(), got.begin(), got.end());
    }
  }
};

TEST_F(QeltDir, ListsEveryEntryOnceAcrossBatches) {
  for (int n : {0, 1, 999, 1000, 1001, 2500}) {
    const std::string name = "d" + std::to_string(n);
    make_dir_with(name, n);
    struct file* f = open_dir(name);
    std::vector<listed> all = read_all(f);
    // "." (the directory's own number) and ".." (the root's) first, then every name once.
    ASSERT_EQ(all.size(), (size_t)n + 2) << name;
    EXPECT_EQ(all[0].name, ".");
    EXPECT_EQ(all[0].ino, file_inode(f)->i_ino);
    EXPECT_EQ(all[1].name, "..");
    EXPECT_EQ(all[1].ino, d_inode(mnt->mnt_root)->i_ino);
    std::set<std::string> names;
    for (size_t i = 2; i < all.size(); i++) {
      names.insert(all[i].name);
      EXPECT_EQ(all[i].type, (unsigned)DT_REG);
      EXPECT_GT(all[i].ino, 2u);
    }
    EXPECT_EQ(names.size(), (size_t)n) << name;
    // The listing ended: its logical offset is the end marker.
    EXPECT_EQ(static_cast<struct fs_dir_info*>(f->private_data)->logical_offset, FS_DIR_INFO_END_OFFSET);
    fput(f);
  }
}

TEST_F(QeltDir, SeeksBackToReportedPositionsAndRefusesOtherOrigins) {
  make_dir_with("s", 2500);
  struct file* f = open_dir("s");
  std::vector<listed> all = read_all(f);
  ASSERT_EQ(all.size(), 2502u);  // with "." and ".."
  // The position after the 1500th name is the 1501st name's own position.
  const loff_t at = all[1502].pos;
  ASSERT_EQ(f->f_op->llseek(f, at, SEEK_SET), at);
  f->f_pos = at;
  std::vector<listed> rest = read_all(f);
  ASSERT_EQ(rest.size(), 1000u);
  EXPECT_EQ(rest.front().name, all[1502].name);
  EXPECT_EQ(rest.back().name, all.back().name);
  EXPECT_EQ(f->f_op->llseek(f, 0, SEEK_CUR), -EINVAL);
  // Back to the start.
  ASSERT_EQ(f->f_op->llseek(f, 0, SEEK_SET), 0);
  f->f_pos = 0;
  EXPECT_EQ(read_all(f).size(), 2502u);
  fput(f);
}

TEST_F(QeltDir, NamesMadeAndRemovedWhileListingAreNeverListedTwice) {
  make_dir_with("live", 1500);
  owned_ei dir;
  {
    struct dentry* d = lookup_one_len_unlocked("live", mnt->mnt_root, 4);
    dir.set(QELT_I(d_inode(d))->entry_info);
    dput(d);
  }
  struct file* f = open_dir("live");
  std::vector<listed> first = read_some(f, 700);
  ASSERT_EQ(first.size(), 700u);
  // Names behind and ahead of the listing come and go.
  for (int i = 0; i < 40; i++) {
    ASSERT_EQ(unlink(dir, "f" + std::to_string(i)), 0u);
    ASSERT_EQ(unlink(dir, "f" + std::to_string(1000 + i)), 0u);
    ASSERT_EQ(mkfile(dir, "new" + std::to_string(i)), 0u);
  }
  std::vector<listed> rest = read_all(f);
  std::map<std::string, int> seen;
  for (const auto* part : {&first, &rest})
    for (const listed& e : *part) seen[e.name]++;
  for (const auto& [name, count] : seen) EXPECT_EQ(count, 1) << name;
  // Everything that stayed the whole time is there.
  for (int i = 40; i < 1000; i++) EXPECT_EQ(seen.count("f" + std::to_string(i)), 1u) << i;
  for (int i = 1040; i < 1500; i++) EXPECT_EQ(seen.count("f" + std::to_string(i)), 1u) << i;
  fput(f);
}

}  // namespace
