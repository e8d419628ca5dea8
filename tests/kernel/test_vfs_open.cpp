// The last step of an open: lookup_open makes a name (by create or by the directory's atomic
// open) or checks the one that is there, and do_open opens and cuts; may_open's refusals.
#include <gtest/gtest.h>

#include <atomic>
#include <string>

#include "kernel/cred.h"
#include "kernel/fs.h"
#include "kernel/host/task_request.h"
#include "kernel/namei.h"
#include "tests/kernel/vfs_fixture.h"

namespace {

using vfs_test::add_child;
using vfs_test::mounted;

// What the file system saw.
struct seen {
  int opens = 0, releases = 0, creates = 0, atomic_opens = 0, setattrs = 0;
  unsigned open_flags = 0, atomic_flags = 0, ia_valid = 0;
  umode_t create_mode = 0;
  loff_t ia_size = -1;
};
seen g_seen;

int t_open(struct inode*, struct file* f) {
  g_seen.opens++;
  g_seen.open_flags = f->f_flags;
  return 0;
}
int t_release(struct inode*, struct file*) {
  g_seen.releases++;
  return 0;
}
const struct file_operations t_fops = {.open = t_open, .release = t_release};

int t_setattr(struct mnt_idmap*, struct dentry* d, struct iattr* ia) {
  g_seen.setattrs++;
  g_seen.ia_valid = ia->ia_valid;
  g_seen.ia_size = ia->ia_size;
  if (ia->ia_valid & ATTR_SIZE) i_size_write(d_inode(d), ia->ia_size);
  return 0;
}
const struct inode_operations t_file_iops = {.setattr = t_setattr};

struct inode* t_file(struct super_block* sb, unsigned long ino, umode_t mode, uid_t uid) {
  struct inode* inode = vfs_test::make_inode(sb, ino, mode);
  inode->i_op = &t_file_iops;
  inode->i_fop = &t_fops;
  inode->i_uid = kuid_t{uid};
  i_size_write(inode, 100);
  return inode;
}

int t_create(struct mnt_idmap*, struct inode* dir, struct dentry* d, umode_t mode, bool) {
  g_seen.creates++;
  g_seen.create_mode = mode;
  d_instantiate(d, t_file(dir->i_sb, 500, mode, 0));
  return 0;
}

// How the atomic open answers: it makes and opens the file, or finds one of uid 1000 there
// (mode 0600) and opens it.
enum class atomic_kind { makes, finds };
atomic_kind g_atomic = atomic_kind::makes;

int t_atomic_open(struct inode* dir, struct dentry* d, struct file* file, unsigned flags, umode_t mode) {
  g_seen.atomic_opens++;
  g_seen.atomic_flags = flags;
  if (g_atomic == atomic_kind::makes) {
    d_instantiate(d, t_file(dir->i_sb, 600, mode, 0));
    file->f_mode |= FMODE_CREATED;
  } else {
    d_instantiate(d, t_file(dir->i_sb, 601, S_IFREG | 0600, 1000));
  }
  return finish_open(file, d, nullptr);
}

const struct inode_operations t_dir_iops = {.create = t_create};
const struct inode_operations t_atomic_dir_iops = {.create = t_create, .atomic_open = t_atomic_open};

// lookup_open of name in m's root under its inode lock, as the caller uid with umask 027.
int open_step(mounted& m, struct dentry* d, int flags, uid_t uid, struct file** filp, bool* created) {
  struct ktask_request req = {uid, uid, 4242, 0, 027, 0, nullptr, "open"};
  ktask_begin_request(&req);
  struct path dir = {m.mnt, m.root()};
  inode_lock(d_inode(m.root()));
  const int err = lookup_open(&dir, d, flags, S_IFREG | 0666, filp, created);
  inode_unlock(d_inode(m.root()));
  ktask_end_request();
  return err;
}

TEST(VfsOpen, ACreateMakesTheNameUnderTheUmaskAndItsOpenCutsNothing) {
  mounted m;
  g_seen = {};
  d_inode(m.root())->i_op = &t_dir_iops;
  struct dentry* d = add_child(m.root(), "new", 0, 0);
  struct file* f = nullptr;
  bool created = false;
  ASSERT_EQ(open_step(m, d, O_RDWR | O_CREAT | O_TRUNC, 0, &f, &created), 0);
  EXPECT_TRUE(created);
  EXPECT_EQ(f, nullptr);
  EXPECT_EQ(g_seen.create_mode, S_IFREG | 0640);
  struct path p = {m.mnt, d};
  f = do_open(&p, O_RDWR | O_CREAT | O_TRUNC, created);
  ASSERT_FALSE(IS_ERR(f));
  EXPECT_EQ(g_seen.open_flags & O_TRUNC, 0u);
  EXPECT_EQ(g_seen.setattrs, 0);
  fput(f);
  // Found there now: O_EXCL refuses it, and so does a directory's name.
  EXPECT_EQ(open_step(m, d, O_RDWR | O_CREAT | O_EXCL, 0, &f, &created), -EEXIST);
  struct dentry* sub = add_child(m.root(), "sub", 501, S_IFDIR | 0755);
  EXPECT_EQ(open_step(m, sub, O_RDONLY | O_CREAT, 0, &f, &created), -EISDIR);
  dput(sub);
  dput(d);
}

TEST(VfsOpen, AFileThatIsThereIsCheckedBeforeItsOpenCutsIt) {
  mounted m;
  g_seen = {};
  d_inode(m.root())->i_op = &t_dir_iops;
  struct dentry* d = add_child(m.root(), "old", 0, 0);
  d_instantiate(d, t_file(m.sb(), 502, S_IFREG | 0600, 1000));
  struct file* f = nullptr;
  bool created = true;
  EXPECT_EQ(open_step(m, d, O_WRONLY | O_CREAT | O_TRUNC, 2000, &f, &created), -EACCES);
  EXPECT_EQ(open_step(m, d, O_RDONLY | O_CREAT | O_TRUNC, 2000, &f, &created), -EACCES);  // cutting writes
  ASSERT_EQ(open_step(m, d, O_WRONLY | O_CREAT | O_TRUNC, 1000, &f, &created), 0);
  EXPECT_FALSE(created);
  EXPECT_EQ(f, nullptr);
  EXPECT_EQ(g_seen.creates, 0);
  EXPECT_EQ(g_seen.setattrs, 0);
  struct path p = {m.mnt, d};
  f = do_open(&p, O_WRONLY | O_CREAT | O_TRUNC, created);
  ASSERT_FALSE(IS_ERR(f));
  // The file system's open sees the cut, and a setattr of the open then cuts the size.
  EXPECT_NE(g_seen.open_flags & O_TRUNC, 0u);
  EXPECT_EQ(g_seen.setattrs, 1);
  EXPECT_EQ(g_seen.ia_valid & (ATTR_SIZE | ATTR_OPEN | ATTR_FILE), (unsigned)(ATTR_SIZE | ATTR_OPEN | ATTR_FILE));
  EXPECT_EQ(g_seen.ia_size, 0);
  EXPECT_EQ(i_size_read(d_inode(d)), 0);
  fput(f);
  dput(d);
}

TEST(VfsOpen, TheAtomicOpenKeepsTheFileItMadeAndGivesUpOneItFoundThere) {
  struct {
    atomic_kind kind;
    uid_t uid;
    int err;
    bool kept;     // the atomic open's file is the open's
    int releases;  // of the atomic open's file
  } rows[] = {
      {atomic_kind::makes, 0, 0, true, 0},
      {atomic_kind::finds, 1000, 0, false, 1},        // opened again by do_open, after its checks
      {atomic_kind::finds, 2000, -EACCES, false, 1},  // not the caller's to open
  };
  for (auto& r : rows) {
    mounted m;
    g_seen = {};
    g_atomic = r.kind;
    d_inode(m.root())->i_op = &t_atomic_dir_iops;
    struct dentry* d = add_child(m.root(), "a", 0, 0);
    struct file* f = nullptr;
    bool created = false;
    EXPECT_EQ(open_step(m, d, O_WRONLY | O_CREAT | O_TRUNC, r.uid, &f, &created), r.err);
    EXPECT_EQ(g_seen.atomic_opens, 1);
    EXPECT_EQ(g_seen.creates, 0);
    // Its cut is never the atomic open's: that would come before the checks.
    EXPECT_NE(g_seen.atomic_flags & O_CREAT, 0u);
    EXPECT_EQ(g_seen.atomic_flags & O_TRUNC, 0u);
    EXPECT_EQ(f != nullptr, r.kept);
    EXPECT_EQ(created, r.kind == atomic_kind::makes);
    EXPECT_EQ(g_seen.releases, r.releases);
    if (f) {
      EXPECT_TRUE(f->f_mode & FMODE_CREATED);
      EXPECT_EQ(f->f_path.dentry, d);
      fput(f);
    }
    dput(d);
  }
}

TEST(VfsOpen, MayOpenRefusesLinksDirectoriesToWriteAndCutsOfAppendOnlyFiles) {
  mounted m;
  struct {
    umode_t mode;
    bool append_only;
    int acc_mode;
    int flag;
    int err;
  } rows[] = {
      {S_IFLNK | 0777, false, MAY_READ, O_RDONLY, -ELOOP},
      {S_IFDIR | 0755, false, MAY_WRITE, O_WRONLY, -EISDIR},
      {S_IFDIR | 0755, false, MAY_READ, O_RDONLY, 0},
      {S_IFREG | 0644, true, MAY_WRITE, O_WRONLY, -EPERM},
      {S_IFREG | 0644, true, MAY_WRITE, O_WRONLY | O_APPEND, 0},
      {S_IFREG | 0644, true, MAY_READ | MAY_WRITE, O_RDONLY | O_TRUNC, -EPERM},
      {S_IFREG | 0644, false, MAY_READ, O_RDONLY, 0},
  };
  unsigned long ino = 700;
  for (auto& r : rows) {
    struct dentry* d = add_child(m.root(), ("m" + std::to_string(ino)).c_str(), ino, r.mode);
    ino++;
    if (r.append_only) d_inode(d)->i_flags |= S_APPEND;
    struct path p = {m.mnt, d};
    EXPECT_EQ(may_open(&nop_mnt_idmap, &p, r.acc_mode, r.flag), r.err) << std::oct << r.mode << " " << r.flag;
    dput(d);
  }
}

}  // namespace
