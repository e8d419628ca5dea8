// The local lock tables: POSIX conflicts and F_GETLK, split and merge of an owner's ranges,
// waits that an unlock or a signal ends, release at close, and flock locks per open file.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "kernel/cred.h"
#include "kernel/filelock.h"
#include "kernel/host/task_request.h"
#include "tests/kernel/vfs_fixture.h"
#include "tests/support/kernel_thread_helpers.h"

namespace {

using vfs_test::mounted;

// Exercises one inode's lock table through two open files, with A and B as competing owners. setlk
// makes a request that fails at once on a conflict, while lk records with FL_SLEEP go through
// locks_lock_inode_wait and may block. Locks stay in the table from one call to the next, so the
// steps of a test build on each other and their order matters. Tests with a waiting thread first
// see it asleep, then unlock, interrupt or add the competing request.
const struct file_operations plain_fops = {};

struct two_files {
  mounted m;
  struct file* a;
  struct file* b;
  two_files() {
    struct dentry* d = vfs_test::add_child(m.root(), "locked", 600, S_IFREG | 0644);
    d_inode(d)->i_fop = &plain_fops;
    struct path p = {m.mnt, d};
    a = dentry_open(&p, O_RDWR, current_cred());
    b = dentry_open(&p, O_RDWR, current_cred());
    dput(d);
  }
  // This body runs before the member m is destroyed, so both files are closed before the mount
  // goes away.
  ~two_files() {
    fput(a);
    fput(b);
  }
};

// A request record on the stack, as fcntl builds one.
struct lk {
  struct file_lock fl;
  // The end is inclusive: 0 to 99 covers 100 bytes, and a single byte has start equal to end.
  // locks_init_lock comes first because it resets the record that the assignments then fill.
  lk(struct file* f, fl_owner_t owner, unsigned char type, loff_t start, loff_t end, unsigned int pid = 1,
     unsigned int flags = FL_POSIX) {
    locks_init_lock(&fl);
    fl.fl_flags = flags;
    fl.fl_type = type;
    fl.fl_start = start;
    fl.fl_end = end;
    fl.fl_owner = owner;
    fl.fl_file = f;
    fl.fl_pid = pid;
  }
};

// The record dies on return, yet later calls still meet the lock, so the table must hold its own
// copy.
int setlk(struct file* f, fl_owner_t owner, unsigned char type, loff_t start, loff_t end) {
  lk l(f, owner, type, start, end);
  return posix_lock_file(f, &l.fl, nullptr);
}

// Owners are just distinct pointer values here; no object lies behind them.
void* const A = reinterpret_cast<void*>(0xa);
void* const B = reinterpret_cast<void*>(0xb);

TEST(VfsLocks, ConflictsBetweenOwnersAndTheLockThatGetlkReports) {
  two_files t;
  ASSERT_EQ(setlk(t.a, A, F_RDLCK, 0, 99), 0);
  lk wr(t.a, A, F_WRLCK, 200, OFFSET_MAX, 4711);
  ASSERT_EQ(posix_lock_file(t.a, &wr.fl, nullptr), 0);
  struct {
    unsigned char type;
    loff_t start, end;
    int ret;
  } rows[] = {
      {F_RDLCK, 50, 150, 0},           // readers share
      {F_WRLCK, 99, 120, -EAGAIN},     // a writer meets the read lock
      {F_WRLCK, 100, 199, 0},          // the gap between
      {F_RDLCK, 1000, 2000, -EAGAIN},  // under the lock to the end of file
  };
  for (auto& r : rows) {
    lk l(t.b, B, r.type, r.start, r.end);
    EXPECT_EQ(posix_lock_file(t.b, &l.fl, nullptr), r.ret) << r.start;
    // A granted range must not stay behind: B's write lock on 100 to 199 would make A's final
    // request for 0 to 300 fail.
    setlk(t.b, B, F_UNLCK, 0, OFFSET_MAX);
  }
  lk probe(t.b, B, F_RDLCK, 5000, 5000);
  // The probe is overwritten with the lock that stands in its way, so the checks below read A's
  // range, pid and owner from it.
  posix_test_lock(t.b, &probe.fl);
  EXPECT_EQ(probe.fl.fl_type, F_WRLCK);
  EXPECT_EQ(probe.fl.fl_start, 200);
  EXPECT_EQ(probe.fl.fl_end, OFFSET_MAX);
  EXPECT_EQ(probe.fl.fl_pid, 4711u);
  EXPECT_EQ(probe.fl.fl_owner, A);
  lk free_range(t.b, B, F_WRLCK, 100, 199);
  posix_test_lock(t.b, &free_range.fl);
  EXPECT_EQ(free_range.fl.fl_type, F_UNLCK);
  // An owner never conflicts with itself.
  EXPECT_EQ(setlk(t.a, A, F_WRLCK, 0, 300), 0);
}

TEST(VfsLocks, AnOwnersRangesSplitAndMerge) {
  two_files t;
  ASSERT_EQ(setlk(t.a, A, F_WRLCK, 0, 99), 0);
  // Leaves 0 to 39 and 60 to 99, so B gets the hole but is refused at bytes 39 and 60 on its
  // edges.
  ASSERT_EQ(setlk(t.a, A, F_UNLCK, 40, 59), 0);
  EXPECT_EQ(setlk(t.b, B, F_WRLCK, 40, 59), 0);
  EXPECT_EQ(setlk(t.b, B, F_WRLCK, 39, 39), -EAGAIN);
  EXPECT_EQ(setlk(t.b, B, F_WRLCK, 60, 60), -EAGAIN);
  setlk(t.b, B, F_UNLCK, 0, OFFSET_MAX);
  // Adjacent ranges of one type become one lock; a type change in the middle splits.
  ASSERT_EQ(setlk(t.a, A, F_WRLCK, 100, 199), 0);
  // 60 to 99 and 100 to 199 have merged into 60 to 199; this cuts it into 60 to 119, a read lock
  // on 120 to 129, and 130 to 199.
  ASSERT_EQ(setlk(t.a, A, F_RDLCK, 120, 129), 0);
  struct {
    loff_t at;
    unsigned char type;
    loff_t start, end;
  } rows[] = {
      {70, F_WRLCK, 60, 119}, {125, F_RDLCK, 120, 129}, {150, F_WRLCK, 130, 199},
      {10, F_WRLCK, 0, 39},   {50, F_UNLCK, 50, 50},
  };
  for (auto& r : rows) {
    // A write probe conflicts with read locks too, and one byte is enough to have the whole lock
    // around it reported.
    lk probe(t.b, B, F_WRLCK, r.at, r.at);
    posix_test_lock(t.b, &probe.fl);
    EXPECT_EQ(probe.fl.fl_type, r.type) << r.at;
    if (r.type != F_UNLCK) {
      EXPECT_EQ(probe.fl.fl_start, r.start) << r.at;
      EXPECT_EQ(probe.fl.fl_end, r.end) << r.at;
    }
  }
}

TEST(VfsLocks, SleepingRequestIsGrantedAtUnlockOrEndedByASignal) {
  two_files t;
  ASSERT_EQ(setlk(t.a, A, F_WRLCK, 0, 9), 0);
  std::atomic<struct task_struct*> waiter{nullptr};
  // 1 is neither success nor a negative error, so it shows that the call has not returned.
  std::atomic<int> ret{1};
  std::thread granted([&] {
    waiter = current;
    lk l(t.b, B, F_WRLCK, 5, 5, 1, FL_POSIX | FL_SLEEP);
    ret = locks_lock_inode_wait(file_inode(t.b), &l.fl);
  });
  ASSERT_TRUE(qelt_test::wait_until([&] { return waiter && qelt_test::task_asleep(waiter); }));
  EXPECT_EQ(ret, 1);
  ASSERT_EQ(setlk(t.a, A, F_UNLCK, 0, 9), 0);
  granted.join();
  EXPECT_EQ(ret, 0);
  EXPECT_EQ(setlk(t.a, A, F_WRLCK, 5, 5), -EAGAIN);  // B holds it now

  // It still holds the finished thread's task, which the next wait must not look at.
  waiter = nullptr;
  ret = 1;
  std::thread interrupted([&] {
    struct ktask_request req = {0, 0, 99, 0, 022, 0, nullptr, nullptr};
    ktask_begin_request(&req);
    waiter = current;
    // B holds byte 5 inside this range, so even a read request has to sleep.
    lk l(t.a, A, F_RDLCK, 0, 100, 1, FL_POSIX | FL_SLEEP);
    ret = locks_lock_inode_wait(file_inode(t.a), &l.fl);
    // The record is on this stack, so it must be unlinked from its blocker before the frame ends.
    EXPECT_EQ(l.fl.fl_blocker, nullptr);
    ktask_end_request();
  });
  ASSERT_TRUE(qelt_test::wait_until([&] { return waiter && qelt_test::task_asleep(waiter); }));
  ktask_interrupt(waiter);
  interrupted.join();
  EXPECT_EQ(ret, -ERESTARTSYS);
  EXPECT_EQ(setlk(t.a, A, F_WRLCK, 200, 300), 0);  // and A holds nothing where it asked
  EXPECT_EQ(setlk(t.b, B, F_WRLCK, 0, 4), 0);
}

TEST(VfsLocks, AWaitThatWouldCloseACircleOfOwnersFailsWithEdeadlk) {
  two_files t;
  ASSERT_EQ(setlk(t.a, A, F_WRLCK, 0, 9), 0);
  ASSERT_EQ(setlk(t.b, B, F_WRLCK, 10, 19), 0);
  std::atomic<struct task_struct*> waiter{nullptr};
  std::atomic<int> ret{1};
  std::thread b_waits([&] {
    waiter = current;
    lk l(t.b, B, F_WRLCK, 0, 9, 1, FL_POSIX | FL_SLEEP);
    ret = locks_lock_inode_wait(file_inode(t.b), &l.fl);
  });
  // B's wait must be in place first; otherwise A could be the one to sleep and B the one refused.
  ASSERT_TRUE(qelt_test::wait_until([&] { return waiter && qelt_test::task_asleep(waiter); }));
  // B waits for A; A waiting for B would never end.
  lk a_req(t.a, A, F_WRLCK, 10, 19, 1, FL_POSIX | FL_SLEEP);
  EXPECT_EQ(locks_lock_inode_wait(file_inode(t.a), &a_req.fl), -EDEADLK);
  // Lets B's request through, without which the join would not return.
  EXPECT_EQ(setlk(t.a, A, F_UNLCK, 0, 9), 0);
  b_waits.join();
  EXPECT_EQ(ret, 0);
}

TEST(VfsLocks, CloseReleasesTheOwnersPosixLocksAndTheFilesFlockLock) {
  two_files t;
  ASSERT_EQ(setlk(t.a, A, F_WRLCK, 0, 9), 0);
  ASSERT_EQ(setlk(t.a, B, F_WRLCK, 20, 29), 0);
  // Both locks were taken through t.a, but the flush goes by owner: A's 0 to 9 is freed and B's 20
  // to 29 stays, as a third owner finds.
  filp_flush(t.a, A);
  EXPECT_EQ(setlk(t.b, reinterpret_cast<void*>(0xc), F_WRLCK, 0, 9), 0);
  EXPECT_EQ(setlk(t.b, reinterpret_cast<void*>(0xc), F_WRLCK, 20, 29), -EAGAIN);

  // The open file itself is the owner of a flock lock. B's POSIX lock on 20 to 29 is still held
  // and does not stand in the way of this whole-file request.
  lk fa(t.a, t.a, F_WRLCK, 0, OFFSET_MAX, 1, FL_FLOCK);
  ASSERT_EQ(locks_lock_inode_wait(file_inode(t.a), &fa.fl), 0);
  lk fb(t.b, t.b, F_RDLCK, 0, OFFSET_MAX, 1, FL_FLOCK);
  EXPECT_EQ(locks_lock_inode_wait(file_inode(t.b), &fb.fl), -EAGAIN);
  // The holder changes its own lock's type freely.
  fa.fl.fl_type = F_RDLCK;
  EXPECT_EQ(locks_lock_inode_wait(file_inode(t.a), &fa.fl), 0);
  EXPECT_EQ(locks_lock_inode_wait(file_inode(t.b), &fb.fl), 0);
  fb.fl.fl_type = F_WRLCK;
  EXPECT_EQ(locks_lock_inode_wait(file_inode(t.b), &fb.fl), -EAGAIN);

  // The last close of a drops its flock lock and what it owns.
  struct file* a = t.a;
  // Gives the destructor a second reference to b to drop, so the fput below is the last one on a.
  t.a = get_file(t.b);
  fput(a);
  EXPECT_EQ(locks_lock_inode_wait(file_inode(t.b), &fb.fl), 0);
}

}  // namespace
