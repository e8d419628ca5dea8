// Open files, write limits, seeks and the caller's credentials: generic_write_checks,
// generic_file_llseek with SEEK_DATA/SEEK_HOLE, open and release through dentry_open and fput,
// directory listing, and permission checks with the ids a request puts on its task.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "kernel/cred.h"
#include "kernel/fs.h"
#include "kernel/host/task_request.h"
#include "kernel/uio.h"
#include "kernel/wait.h"
#include "tests/kernel/vfs_fixture.h"
#include "tests/support/kernel_thread_helpers.h"

namespace {

using vfs_test::add_child;
using vfs_test::mounted;

// Shared by all files that use fops, so a test that checks them resets them first.
std::atomic<int> g_opens{0}, g_releases{0};
int count_open(struct inode*, struct file*) {
  g_opens++;
  return 0;
}
int count_release(struct inode*, struct file*) {
  g_releases++;
  return 0;
}
// Positions 0 and 1 are the dot entries, and 2 to 4 are a, b and c; 5 is the end. When the actor
// refuses an entry, pos stays on it, so the next call offers the same entry again.
int iterate(struct file* file, struct dir_context* ctx) {
  if (!dir_emit_dots(file, ctx)) return 0;
  static const char* names[] = {"a", "b", "c"};
  for (; ctx->pos < 5; ctx->pos++)
    if (!dir_emit(ctx, names[ctx->pos - 2], 1, 100 + ctx->pos, DT_REG)) return 0;
  return 0;
}
const struct file_operations fops = {
    .llseek = generic_file_llseek,
    .iterate_shared = iterate,
    .open = count_open,
    .release = count_release,
};

struct file* open_child(mounted& m, const char* name, umode_t mode, int flags, loff_t size) {
  struct dentry* d = add_child(m.root(), name, 200, mode);
  // The operations have to be on the inode before dentry_open, which takes the file's operations
  // from there and calls open.
  d_inode(d)->i_fop = &fops;
  i_size_write(d_inode(d), size);
  struct path p = {m.mnt, d};
  struct file* f = dentry_open(&p, flags, current_cred());
  // An opened file holds its own reference on the dentry, so this one can go whether or not the
  // open succeeded.
  dput(d);
  return f;
}

TEST(VfsFile, OpenAndLastPutCallOpenAndReleaseOnce) {
  mounted m;
  g_opens = g_releases = 0;
  struct file* f = open_child(m, "f", S_IFREG | 0644, O_RDWR | O_CREAT | O_TRUNC, 0);
  ASSERT_FALSE(IS_ERR(f));
  EXPECT_EQ(g_opens, 1);
  EXPECT_TRUE(f->f_mode & FMODE_READ);
  EXPECT_TRUE(f->f_mode & FMODE_WRITE);
  // These flags only matter during the open and are not kept in the file.
  EXPECT_EQ(f->f_flags & (O_CREAT | O_TRUNC), 0u);
  // A file opened for writing counts as one writer on its inode.
  EXPECT_EQ(atomic_read(&f->f_inode->i_writecount), 1);
  EXPECT_EQ(f->f_mapping, f->f_inode->i_mapping);
  // With two references the first fput must not release. After the second, release is expected to
  // have run by the time fput returns.
  get_file(f);
  fput(f);
  EXPECT_EQ(g_releases, 0);
  fput(f);
  EXPECT_EQ(g_releases, 1);
}

TEST(VfsFile, WriteChecksMoveAppendsToTheEndAndCutAtTheLimit) {
  mounted m;
  m.sb()->s_maxbytes = 1000;
  struct file* f = open_child(m, "w", S_IFREG | 0644, O_WRONLY, 300);
  ASSERT_FALSE(IS_ERR(f));
  char buf[200];
  // Each row gives the call's flags, start and length, then the expected result and position. With
  // the limit at 1000, a write of 200 at 900 would end at 1100 and is cut to 100, while at 1000 no
  // byte fits and it fails.
  struct {
    int flags;
    loff_t pos;
    size_t count;
    ssize_t ret;
    loff_t pos_after;
  } rows[] = {
      {0, 10, 200, 200, 10},             // within the limit
      {IOCB_APPEND, 10, 200, 200, 300},  // append: at i_size
      {0, 900, 200, 100, 900},           // cut at s_maxbytes
      {0, 1000, 200, -EFBIG, 1000},      // at the limit
      {0, 5, 0, 0, 5},                   // nothing to write
  };
  for (auto& r : rows) {
    struct kiocb kiocb;
    init_sync_kiocb(&kiocb, f);
    // Added after init_sync_kiocb, which sets the flags from the file. The file was opened without
    // O_APPEND, so only the row decides about appending.
    kiocb.ki_flags |= r.flags;
    kiocb.ki_pos = r.pos;
    struct kvec v = {buf, r.count};
    struct iov_iter it;
    iov_iter_kvec(&it, ITER_SOURCE, &v, 1, r.count);
    EXPECT_EQ(generic_write_checks(&kiocb, &it), r.ret) << r.pos;
    EXPECT_EQ(kiocb.ki_pos, r.pos_after);
    // The cut has to show in the iterator as well as in the return value, or the writer would
    // still copy the full length. A refused write has no length to compare.
    if (r.ret >= 0) {
      EXPECT_EQ(iov_iter_count(&it), (size_t)r.ret);
    }
  }
  fput(f);
}

TEST(VfsFile, SeeksOfEveryKind) {
  mounted m;
  struct file* f = open_child(m, "s", S_IFREG | 0644, O_RDONLY, 100);
  ASSERT_FALSE(IS_ERR(f));
  // The size is 100, so SEEK_END with -10 gives 90, and SEEK_CUR from 50 by -60 would be -10 and
  // is refused. The whole file counts as data with one hole at its end: a hole search from 30
  // gives 100, and a data search at 100 finds nothing.
  struct {
    loff_t start, offset;
    int whence;
    loff_t ret;
  } rows[] = {
      {0, 40, SEEK_SET, 40},      {40, 10, SEEK_CUR, 50},      {50, -60, SEEK_CUR, -EINVAL}, {0, -10, SEEK_END, 90},
      {0, 30, SEEK_DATA, 30},     {0, 100, SEEK_DATA, -ENXIO}, {0, 30, SEEK_HOLE, 100},      {0, -1, SEEK_HOLE, -ENXIO},
      {0, -1, SEEK_SET, -EINVAL}, {0, 5, 99, -EINVAL},
  };
  for (auto& r : rows) {
    // A successful seek moves f_pos, so each row sets its own start.
    f->f_pos = r.start;
    EXPECT_EQ(generic_file_llseek(f, r.offset, r.whence), r.ret) << r.offset << " " << r.whence;
  }
  fput(f);
}

TEST(VfsFile, IterateDirEmitsFromThePositionAndStopsWhenTheBufferIsFull) {
  mounted m;
  struct file* dir = open_child(m, "dir", S_IFDIR | 0755, O_RDONLY, 0);
  ASSERT_FALSE(IS_ERR(dir));
  // The actor receives only the dir_context, and container_of leads from there back to the listing
  // around it.
  struct listing {
    struct dir_context ctx;
    std::vector<std::string> names;
    size_t room;
  };
  auto actor = [](struct dir_context* ctx, const char* name, int len, loff_t, u64, unsigned) -> bool {
    auto* l = container_of(ctx, listing, ctx);
    // Tested before storing, so a refused entry is not in names and can be offered again.
    if (l->names.size() == l->room) return false;
    l->names.emplace_back(name, len);
    return true;
  };
  listing first = {{actor, 0}, {}, 3};
  EXPECT_EQ(iterate_dir(dir, &first.ctx), 0);
  EXPECT_EQ(first.names, (std::vector<std::string>{".", "..", "a"}));
  // The 0 here does not restart the listing: iterate_dir continues from the file's f_pos, which
  // the first call left at 3, the position of b.
  listing rest = {{actor, 0}, {}, 10};
  EXPECT_EQ(iterate_dir(dir, &rest.ctx), 0);
  EXPECT_EQ(rest.names, (std::vector<std::string>{"b", "c"}));
  EXPECT_EQ(dir->f_pos, 5);
  fput(dir);
}

TEST(VfsCred, RequestIdsDecidePermissionsAndAreUndoneAfterwards) {
  mounted m;
  struct inode* inode = vfs_test::make_inode(m.sb(), 300, S_IFREG | 0640);
  inode->i_uid = kuid_t{1000};
  inode->i_gid = kgid_t{50};
  // Group 50 stands second, so the whole list has to be searched. Rows with ngroups 0 pass the
  // same array, but none of it may count.
  const gid_t extra[] = {7, 50};
  struct {
    uid_t uid;
    gid_t gid;
    int ngroups;
    int mask;
    int ret;
  } rows[] = {
      {1000, 1, 0, MAY_READ | MAY_WRITE, 0},  // owner
      {1000, 1, 0, MAY_EXEC, -EACCES},        // owner without x
      {2000, 50, 0, MAY_READ, 0},             // group by fsgid
      {2000, 1, 2, MAY_READ, 0},              // group by a supplementary group
      {2000, 1, 2, MAY_WRITE, -EACCES},       // group has no w
      {2000, 1, 0, MAY_READ, -EACCES},        // other has nothing
      {0, 0, 0, MAY_READ | MAY_WRITE, 0},     // root overrides
      {0, 0, 0, MAY_EXEC, -EACCES},           // but needs one x bit to execute
  };
  // Saved to show that ktask_end_request puts the task's own id back.
  uid_t own = current->fsuid.val;
  for (auto& r : rows) {
    struct ktask_request req = {r.uid, r.gid, 4242, 0, 027, r.ngroups, extra, "req"};
    ktask_begin_request(&req);
    EXPECT_EQ(current_fsuid().val, r.uid);
    EXPECT_EQ(current_umask(), 027u);
    EXPECT_EQ(current->pid, 4242);
    EXPECT_EQ(current->tgid, 4242);
    // Mode 0640 gives the owner rw, the group r and others nothing. Only the first class that
    // matches counts.
    EXPECT_EQ(inode_permission(&nop_mnt_idmap, inode, r.mask), r.ret) << r.uid << " " << r.mask;
    ktask_end_request();
  }
  EXPECT_EQ(current->fsuid.val, own);
  iput(inode);
}

TEST(VfsCred, InterruptOfARequestEndsItsInterruptibleWait) {
  DECLARE_WAIT_QUEUE_HEAD(wq);
  std::atomic<struct task_struct*> worker{nullptr};
  // Starts at 1, which the wait doesn't return, so a wait that never finished can't pass for a
  // result.
  std::atomic<int> ret{1};
  std::thread t([&] {
    struct ktask_request req = {1000, 1000, 77, 0, 022, 0, nullptr, nullptr};
    ktask_begin_request(&req);
    // Published after ktask_begin_request, so the interrupt reaches a task that already has its
    // request.
    worker = current;
    // The condition is always false, so only the interrupt can end this wait.
    ret = wait_event_interruptible(wq, false);
    EXPECT_TRUE(signal_pending(current));
    ktask_end_request();
    // The pending interrupt belongs to the request and must not leak into the next one on this
    // thread.
    EXPECT_FALSE(signal_pending(current));
  });
  // Waiting until the task sleeps makes the interrupt wake a real sleeper instead of being seen
  // before the wait starts.
  ASSERT_TRUE(qelt_test::wait_until([&] { return worker && qelt_test::task_asleep(worker); }));
  ktask_interrupt(worker);
  t.join();
  EXPECT_EQ(ret, -ERESTARTSYS);
}

}  // namespace
