// The flock and lock operations of files on super blocks whose client object is a started client
// of one devcluster: with global locks, two mounts (two clients) exclude each other through the
// metadata server, a blocked request is granted when the other side lets go, a local failure or a
// failed flush after a grant leaves no lock anywhere, and F_GETLK sees a lock held by the other
// mount. Without global locks the kernel's tables of the mount decide and no server is asked.
// The file layer is played by a table of the test (context, flush, range-lock pid set).
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "kernel/cred.h"
#include "kernel/filelock.h"
#include "source/app/app.h"
#include "source/common/nodes/node.h"
#include "source/fs/file_lock.h"
#include "source/module/ack_mgr.h"
#include "source/module/core_sync.h"
#include "tests/cluster/dc_fixture.h"
#include "tests/cluster/two_clients.h"
#include "tests/kernel/vfs_fixture.h"
#include "tests/support/client_env.h"
#include "tests/support/kernel_thread_helpers.h"
#include "tests/support/klog_test_capture.h"
#include "tests/support/zeroed_app.h"

namespace {

using qelt_test::owned_ei;
using qelt_test::wait_until;

// --- the file layer of the test -------------------------------------------------------------------

struct open_rec {
  struct app* app;
  const owned_ei* ei;
  struct rw_semaphore* ei_lock;
  std::string fh;
  bool used = false;
};
std::map<struct file*, open_rec*> g_opens;
std::atomic<int> g_flushes{0};
std::atomic<int> g_flush_error{0};
std::vector<u32> g_range_pids;

int test_ctx_of(struct file* f, struct qelt_file_lock_ctx* ctx) {
  auto it = g_opens.find(f);
  if (it == g_opens.end()) return -EBADF;
  ctx->rio.app = it->second->app;
  ctx->rio.fh_id = it->second->fh.c_str();
  ctx->ei = &it->second->ei->ei;
  ctx->ei_lock = it->second->ei_lock;
  ctx->path = "/f";
  ctx->used_entry_locking = &it->second->used;
  return 0;
}
int test_flush(struct file*) {
  g_flushes++;
  return g_flush_error.load();
}
void test_add_pid(struct file*, u32 pid) { g_range_pids.push_back(pid); }
std::atomic<int> g_granted{0};
std::atomic<int> g_granted_error{0};
int test_granted(struct file*) {
  g_granted++;
  return g_granted_error.load();
}
const struct qelt_file_lock_ops test_ops = {test_ctx_of, test_flush, test_add_pid, test_granted};

const struct file_operations lock_fops = {.lock = qelt_ops_lock, .flock = qelt_ops_flock};

// A mount of a small type whose super block holds a client object, with one file on it.
int fill_super(struct super_block* sb, void*, int) {
  sb->s_op = &vfs_test::sops;
  struct inode* root = new_inode(sb);
  root->i_ino = 1;
  root->i_mode = S_IFDIR | 0755;
  sb->s_root = d_make_root(root);
  return sb->s_root ? 0 : -ENOMEM;
}
struct dentry* mount_fn(struct file_system_type* t, int flags, const char*, void* data) {
  return mount_nodev(t, flags, data, fill_super);
}
struct file_system_type lock_type = {.name = "qeltlocks", .mount = mount_fn, .kill_sb = kill_anon_super};

struct lock_mount {
  struct vfsmount* mnt = nullptr;
  struct dentry* file = nullptr;
  struct rw_semaphore ei_lock;
  std::vector<std::unique_ptr<open_rec>> recs;
  std::vector<struct file*> files;

  lock_mount(struct app* app) {
    init_rwsem(&ei_lock);
    mnt = vfs_kern_mount_by_name("qeltlocks", 0, "none", nullptr);
    mnt->mnt_sb->s_fs_info = app;
    file = vfs_test::add_child(mnt->mnt_root, "f", 2, S_IFREG | 0644);
    d_inode(file)->i_fop = &lock_fops;
  }
  ~lock_mount() {
    for (struct file* f : files) {
      g_opens.erase(f);
      fput(f);
    }
    dput(file);
    mnt->mnt_sb->s_fs_info = nullptr;
    kern_unmount(mnt);
  }
  struct file* open(const owned_ei* ei, const std::string& fh) {
    struct path p = {mnt, file};
    struct file* f = dentry_open(&p, O_RDWR, current_cred());
    recs.push_back(std::make_unique<open_rec>());
    *recs.back() = open_rec{static_cast<struct app*>(mnt->mnt_sb->s_fs_info), ei, &ei_lock, fh};
    g_opens[f] = recs.back().get();
    files.push_back(f);
    return f;
  }
};

// A lock request as flock(2) and fcntl(2) build them.
struct lk {
  struct file_lock fl;
  lk(struct file* f, unsigned char type, bool wait, unsigned int pid, loff_t start = 0, loff_t end = OFFSET_MAX,
     bool posix = true) {
    locks_init_lock(&fl);
    fl.fl_flags = (posix ? FL_POSIX : FL_FLOCK) | (wait ? FL_SLEEP : 0);
    fl.fl_type = type;
    fl.fl_start = start;
    fl.fl_end = end;
    fl.fl_owner = posix ? reinterpret_cast<fl_owner_t>((uintptr_t)pid) : f;
    fl.fl_file = f;
    fl.fl_pid = pid;
  }
};

int do_flock(struct file* f, unsigned char type, bool wait, unsigned int pid = 1) {
  lk l(f, type, wait, pid, 0, OFFSET_MAX, false);
  return qelt_ops_flock(f, 0, &l.fl);
}
int do_setlk(struct file* f, unsigned char type, bool wait, unsigned int pid, loff_t start, loff_t end) {
  lk l(f, type, wait, pid, start, end);
  return vfs_lock_file(f, wait ? F_SETLKW : F_SETLK, &l.fl, nullptr);
}
// F_GETLK: the type that comes back, and the conflicting lock in *out.
unsigned char do_getlk(struct file* f, unsigned char type, unsigned int pid, loff_t start, loff_t end,
                       struct file_lock* out = nullptr) {
  lk l(f, type, false, pid, start, end);
  EXPECT_EQ(vfs_test_lock(f, &l.fl), 0);
  if (out) {
    locks_init_lock(out);
    locks_copy_lock(out, &l.fl);
  }
  return l.fl.fl_type;
}

using pending = qelt_test::pending_call;

void reset_layer() {
  g_opens.clear();
  g_flushes = 0;
  g_flush_error = 0;
  g_granted = 0;
  g_granted_error = 0;
  g_range_pids.clear();
}

// --- local locks ----------------------------------------------------------------------------------

struct FileLocksLocal : ::testing::Test {
  qelt_test::zeroed_app za;  // no configuration: global locks are off, and nothing could be sent
  owned_ei ei;
  void SetUp() override {
    reset_layer();
    ASSERT_EQ(register_filesystem(&lock_type), 0);
  }
  void TearDown() override { unregister_filesystem(&lock_type); }
};

TEST_F(FileLocksLocal, TheKernelTablesOfTheMountDecide) {
  za.a->file_lock_ops = &test_ops;
  {
    lock_mount m(za.a);
    struct file* a = m.open(&ei, "fa");
    struct file* b = m.open(&ei, "fb");
    EXPECT_EQ(do_flock(a, F_WRLCK, false), 0);
    EXPECT_EQ(do_flock(b, F_RDLCK, false), -EAGAIN);
    EXPECT_EQ(do_setlk(a, F_WRLCK, false, 10, 0, 99), 0);
    EXPECT_EQ(do_setlk(b, F_RDLCK, false, 20, 50, 60), -EAGAIN);
    EXPECT_EQ(do_setlk(b, F_RDLCK, false, 20, 100, 200), 0);
    // F_GETLK reports the lock in the way, not "unlocked".
    struct file_lock seen;
    EXPECT_EQ(do_getlk(b, F_WRLCK, 20, 90, 95, &seen), F_WRLCK);
    EXPECT_EQ(seen.fl_pid, 10u);
    EXPECT_EQ(seen.fl_start, 0);
    EXPECT_EQ(seen.fl_end, 99);
    EXPECT_EQ(do_getlk(b, F_WRLCK, 20, 300, 400), F_UNLCK);
    pending p;
    p.start([&] { return do_setlk(b, F_WRLCK, true, 20, 0, 10); });
    EXPECT_FALSE(wait_until([&] { return p.done(); }, std::chrono::milliseconds(200)));
    EXPECT_EQ(do_setlk(a, F_UNLCK, false, 10, 0, OFFSET_MAX), 0);
    ASSERT_TRUE(wait_until([&] { return p.done(); }));
    EXPECT_EQ(p.result.load(), 0);
    EXPECT_EQ(do_flock(a, F_UNLCK, false), 0);
    EXPECT_EQ(do_flock(b, F_RDLCK, false), 0);
  }
  EXPECT_EQ(g_flushes.load() + g_granted.load(), 0);  // the file layer is never asked: nothing goes to a server
  EXPECT_TRUE(g_range_pids.empty());
}

// --- global locks ---------------------------------------------------------------------------------

struct FileLocks : qelt_test::two_clients {
  std::unique_ptr<lock_mount> ma, mb;
  owned_ei ei;

  void SetUp() override {
    reset_layer();
    dc_cluster_test::SetUp();
    ASSERT_EQ(mkfile(root, "f", &ei), 0u);
    start_clients({"enable_global_file_lock = 1"});
    a->app->file_lock_ops = b->app->file_lock_ops = &test_ops;
    ASSERT_EQ(register_filesystem(&lock_type), 0);
    ma = std::make_unique<lock_mount>(a->app);
    mb = std::make_unique<lock_mount>(b->app);
  }
  void TearDown() override {
    ma.reset();
    mb.reset();
    unregister_filesystem(&lock_type);
    stop_clients();
  }
  devcluster::lock_table& table() { return cl.space(1).locks; }
  bool server_waits(size_t n) {
    return wait_until([&] { return table().waiting(ei.eid) == n; });
  }
};

TEST_F(FileLocks, FlockExcludesAcrossMountsAndTheBlockedOneIsGranted) {
  struct file* fa = ma->open(&ei, "fa");
  struct file* fb = mb->open(&ei, "fb");
  EXPECT_EQ(do_flock(fa, F_WRLCK, false), 0);
  EXPECT_TRUE(g_opens[fa]->used);
  EXPECT_EQ(g_flushes.load(), 1);                       // after the grant
  EXPECT_EQ(do_flock(fb, F_RDLCK, false), -EAGAIN);     // the server's "would block", not resent
  EXPECT_FALSE(locks_inode_has_locks(file_inode(fb)));  // nothing taken locally
  pending p;
  p.start([&] { return do_flock(fb, F_WRLCK, true); });
  ASSERT_TRUE(server_waits(1));
  EXPECT_EQ(do_flock(fa, F_UNLCK, false), 0);
  ASSERT_TRUE(wait_until([&] { return p.done(); }));
  EXPECT_EQ(p.result.load(), 0);
  EXPECT_EQ(g_flushes.load(), 3);  // fa's unlock before it left, fb's lock after its grant
  EXPECT_EQ(g_granted.load(), 2);  // the locks of fa and fb, not the unlock
  EXPECT_TRUE(locks_inode_has_locks(file_inode(fb)));
  EXPECT_FALSE(locks_inode_has_locks(file_inode(fa)));
  auto held = table().held(ei.eid);
  ASSERT_EQ(held.size(), 1u);
  EXPECT_EQ(held[0].client, b->app->conn.local_node->num_id);
  // Release cancels every whole-file lock of the open file.
  struct qelt_file_lock_ctx ctx = {};
  ASSERT_EQ(test_ctx_of(fb, &ctx), 0);
  EXPECT_EQ(qelt_ops_assistant_unlock_entry_with_async_retry(&ei.ei, &mb->ei_lock, &ctx.rio, fb), 0);
  EXPECT_TRUE(table().held(ei.eid).empty());
}

TEST_F(FileLocks, PosixLocksExcludeAcrossMountsAndGetlkSeesTheOtherMount) {
  struct file* fa = ma->open(&ei, "fa");
  struct file* fb = mb->open(&ei, "fb");
  EXPECT_EQ(do_setlk(fa, F_WRLCK, false, 10, 0, 99), 0);
  EXPECT_EQ(g_range_pids, std::vector<u32>{10});  // release will cancel process 10's ranges
  EXPECT_EQ(do_setlk(fb, F_RDLCK, false, 20, 50, 60), -EAGAIN);
  EXPECT_EQ(do_setlk(fb, F_RDLCK, false, 20, 100, 200), 0);
  // Only the server knows fa's lock: fb's F_GETLK asks it, and leaves nothing behind.
  EXPECT_EQ(do_getlk(fb, F_WRLCK, 21, 0, 10), F_WRLCK);
  EXPECT_EQ(do_getlk(fb, F_RDLCK, 21, 300, 400), F_UNLCK);
  EXPECT_EQ(table().held(ei.eid).size(), 2u);
  // The caller's own lock is no conflict, nor fa reason to ask the server.
  EXPECT_EQ(do_getlk(fa, F_WRLCK, 10, 0, 10), F_UNLCK);
  pending p;
  p.start([&] { return do_setlk(fb, F_WRLCK, true, 20, 0, 10); });
  ASSERT_TRUE(server_waits(1));
  EXPECT_EQ(do_setlk(fa, F_UNLCK, false, 10, 0, OFFSET_MAX), 0);
  ASSERT_TRUE(wait_until([&] { return p.done(); }));
  EXPECT_EQ(p.result.load(), 0);
  EXPECT_EQ(do_setlk(fa, F_RDLCK, false, 10, 5, 5), -EAGAIN);
  // Release cancels process 20's ranges.
  struct qelt_file_lock_ctx ctx = {};
  ASSERT_EQ(test_ctx_of(fb, &ctx), 0);
  EXPECT_EQ(qelt_ops_assistant_unlock_range_with_async_retry(&ei.ei, &mb->ei_lock, &ctx.rio, 20), 0);
  EXPECT_TRUE(table().held(ei.eid).empty());
}

TEST_F(FileLocks, NoLockStaysWhenTheLocalLockOrTheFlushFails) {
  struct file* fa = ma->open(&ei, "fa");
  struct file* fa2 = ma->open(&ei, "fa2");
  // A local lock that the server never saw stands in the way of the local half.
  lk local(fa2, F_WRLCK, false, 1, 0, OFFSET_MAX, false);
  ASSERT_EQ(locks_lock_inode_wait(file_inode(fa2), &local.fl), 0);
  EXPECT_EQ(do_flock(fa, F_WRLCK, false), -EAGAIN);
  EXPECT_TRUE(wait_until([&] { return table().held(ei.eid).empty(); }));
  EXPECT_TRUE(klog_contains("global lock succ, but local lock fail"));
  local.fl.fl_type = F_UNLCK;
  ASSERT_EQ(locks_lock_inode_wait(file_inode(fa2), &local.fl), 0);

  // A flush or a refresh that fails after the grant: the error comes back with neither lock held.
  for (std::atomic<int>* step : {&g_flush_error, &g_granted_error}) {
    *step = -EIO;
    EXPECT_EQ(do_flock(fa, F_WRLCK, false), -EIO);
    EXPECT_EQ(do_setlk(fa, F_WRLCK, false, 10, 0, 99), -EIO);
    EXPECT_FALSE(locks_inode_has_locks(file_inode(fa)));
    EXPECT_TRUE(table().held(ei.eid).empty());
    *step = 0;
  }
  EXPECT_EQ(do_setlk(fa, F_WRLCK, false, 10, 0, 99), 0);
}

TEST_F(FileLocks, ASignalEndsABlockedWaitAndAFailedCancelIsQueued) {
  struct file* fa = ma->open(&ei, "fa");
  struct file* fb = mb->open(&ei, "fb");
  EXPECT_EQ(do_setlk(fa, F_WRLCK, false, 10, 0, 99), 0);
  std::atomic<struct task_struct*> task{nullptr};
  pending p;
  p.start([&] {
    task = current;
    return do_setlk(fb, F_WRLCK, true, 20, 0, 10);
  });
  ASSERT_TRUE(server_waits(1));
  send_sig_k(2, task.load());  // Ctrl-C: seen when the grant wait ends
  ASSERT_TRUE(wait_until([&] { return p.done(); }, std::chrono::seconds(5)));
  EXPECT_EQ(p.result.load(), -EINTR);
  EXPECT_FALSE(locks_inode_has_locks(file_inode(fb)));

  // A cancel the server answers with fa communication failure waits on the core sync thread.
  cl.space(1).fault_status(QELT_OP_FLOCK_RANGE, 3, 1);
  struct qelt_file_lock_ctx ctx = {};
  ASSERT_EQ(test_ctx_of(fa, &ctx), 0);
  EXPECT_EQ(qelt_ops_assistant_unlock_range_with_async_retry(&ei.ei, &ma->ei_lock, &ctx.rio, 10), 3);
  struct core_sync_unlocks* u = &a->app->core_sync->unlocks;
  mutex_lock(&u->range_unlocks.mutex);
  EXPECT_EQ(u->range_unlocks.list.count, 1u);
  mutex_unlock(&u->range_unlocks.mutex);
}

}  // namespace
