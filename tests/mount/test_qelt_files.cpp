// Files of a kernel-level mount read and written against devcluster: striped and mirrored
// round trips of every size class, holes, vectors, appends, the shared server handles with their
// deferred and lazy closes, lseek and a mirror member going down under reads and writes.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "kernel/dcache.h"
#include "kernel/host/kclock.h"
#include "kernel/namei.h"
#include "kernel/path.h"
#include "kernel/uio.h"
#include "source/app/config/cfg.h"
#include "source/common/lib/vector/list_vec.h"
#include "source/common/nodes/osd_stat_stor.h"
#include "source/fs/file_info.h"
#include "source/fs/file_ops.h"
#include "source/fs/inode_handle.h"
#include "source/module/close_error_handler.h"
#include "tests/mount/qelt_mount_fixture.h"

namespace {

using qelt_test::owned_ei;

constexpr size_t kChunk = 65536;  // the small cluster's chunk size

using qelt_test::pattern_bytes;
using qelt_test::wait_until;

// The client's state pass every second instead of two, for tests that wait for reported states.
const char* const kQuickStates = "core_sync_timeout_sec = 1";

struct QeltFiles : qelt_test::qelt_mount_test {
  void start(const std::vector<std::string>& cfg = {}) { boot_and_mount("", cfg); }
  struct app* app() const {
    return app_of(mnt);
  }

  // A file made at the server (2: mirrored), then looked up through the mount.
  struct dentry* make(const std::string& name, u16 kind = 0) {
    EXPECT_EQ(mkfile(root, name, nullptr, kind), 0u);
    return look(name);
  }
  struct dentry* look(const std::string& name) {
    return qelt_test::look_up(mnt, name);
  }
  struct file* open(struct dentry* d, int flags) {
    return qelt_test::open_dentry(mnt, d, flags);
  }
  static void close(struct file* f) { qelt_test::close_file(f); }
  static ssize_t io(struct file* f, bool write, std::vector<struct kvec> v, loff_t pos) {
    return qelt_test::file_io(f, write, std::move(v), pos);
  }
  static ssize_t pwrite(struct file* f, const std::string& s, loff_t pos) {
    return io(f, true, {{(void*)s.data(), s.size()}}, pos);
  }
  static std::string pread(struct file* f, size_t n, loff_t pos) {
    std::string s(n, '\x55');
    ssize_t got = io(f, false, {{s.data(), n}}, pos);
    EXPECT_GE(got, 0);
    s.resize(got > 0 ? (size_t)got : 0);
    return s;
  }
  static struct qelt_inode* qi(struct dentry* d) { return QELT_I(d_inode(d)); }
  // What the mgrs report for a target ("REACH CONSIST"), pushed to the client and waited for (the
  // client takes it at its next state pass: start these tests with `kQuickStates`).
  void report(u16 tid, const char* state) {
    ASSERT_GE(cl.command("target " + std::to_string(tid) + " state " + state), 0);
    ASSERT_GE(cl.command("mgr 1 push refresh_osd_stats"), 0);
    const u32 reach = state[0] == '2' ? OSD_REACH_DOWN : OSD_REACH_UP;
    ASSERT_TRUE(wait_until([&] {
      u64 st = 0;
      return osd_stat_stor_get_combined_stat(app()->osd_states, tid, &st) && (u32)st == reach;
    })) << "the client did not learn target "
        << tid << "'s state " << state;
  }
  // A target taken down (it serves nothing) and reported so; back up (resynced) and reported.
  // Reads spread over both copies, so a member down for reads must be reported; for writes it
  // need not be (the master's writes leave a down slave out).
  void take_down(u16 tid) {
    ASSERT_GE(cl.command("target " + std::to_string(tid) + " down"), 0);
    report(tid, "2 0");
  }
  void bring_up(u16 tid) {
    ASSERT_GE(cl.command("target " + std::to_string(tid) + " up"), 0);
    report(tid, "0 0");
  }
  // Handles the metadata server holds open.
  size_t server_handles() {
    devcluster::meta_space& sp = cl.space(1);
    std::lock_guard<std::mutex> g(sp.mu);
    return sp.handles.size();
  }
};

TEST_F(QeltFiles, StripedAndMirroredRoundTripsOfEverySize) {
  start();
  const size_t sizes[] = {0, 1, kChunk, kChunk + 1, 9 * kChunk + 123};
  unsigned seed = 1;
  for (u16 kind : {0, 2}) {
    for (size_t n : sizes) {
      const std::string name = "f" + std::to_string(kind) + "_" + std::to_string(n);
      struct dentry* d = make(name, kind);
      ASSERT_NE(qi(d), nullptr);
      const std::string data = pattern_bytes(n, seed++);
      struct file* w = open(d, O_WRONLY);
      ASSERT_NE(w, nullptr);
      // Unaligned pieces: 1000 bytes, then the rest at once.
      size_t first = std::min<size_t>(n, 1000);
      if (first) {
        EXPECT_EQ(pwrite(w, data.substr(0, first), 0), (ssize_t)first);
      }
      if (n > first) {
        EXPECT_EQ(pwrite(w, data.substr(first), (loff_t)first), (ssize_t)(n - first));
      }
      EXPECT_EQ(i_size_read(d_inode(d)), (loff_t)n);
      close(w);
      struct file* r = open(d, O_RDONLY);
      ASSERT_NE(r, nullptr);
      EXPECT_TRUE(pread(r, n + 100, 0) == data) << name;
      if (n > 3) {
        EXPECT_EQ(pread(r, 3, (loff_t)n - 2), data.substr(n - 2)) << name;
      }
      EXPECT_EQ(pread(r, 10, (loff_t)n + 5), "");
      close(r);
      EXPECT_EQ(qi(d)->handles[QELT_HANDLE_RO].ref_count, 0u);
      EXPECT_EQ(qi(d)->handles[QELT_HANDLE_WO].fh_id, nullptr);
      dput(d);
    }
  }
  EXPECT_EQ(app()->current_open_files, 0u);
}

TEST_F(QeltFiles, HolesReadAsZerosAndVectorsGoWhole) {
  start();
  struct dentry* d = make("sparse");
  struct file* f = open(d, O_RDWR);
  ASSERT_NE(f, nullptr);
  const std::string tail = pattern_bytes(777, 9);
  const loff_t at = 3 * kChunk + 5;
  ASSERT_EQ(pwrite(f, tail, at), 777);
  std::string want(at, '\0');
  want += tail;
  EXPECT_TRUE(pread(f, want.size() + 10, 0) == want);
  // A read that starts inside a hole and ends in the data.
  EXPECT_TRUE(pread(f, 2 * kChunk, at - kChunk) == want.substr(at - kChunk));
  // Two segments of 4096 go through one buffer; two of 600 KiB one by one; both land in order.
  for (size_t seg : {(size_t)4096, (size_t)600 * 1024}) {
    std::string a = pattern_bytes(seg, 21), b = pattern_bytes(seg, 22);
    EXPECT_EQ(io(f, true, {{a.data(), seg}, {b.data(), seg}}, 0), (ssize_t)(2 * seg));
    std::string ra(seg, 0), rb(seg, 0);
    EXPECT_EQ(io(f, false, {{ra.data(), seg}, {rb.data(), seg}}, 0), (ssize_t)(2 * seg));
    EXPECT_TRUE(ra == a && rb == b) << seg;
  }
  close(f);
  dput(d);
}

TEST_F(QeltFiles, AppendsFromTwoOpenFilesLandOneAfterTheOther) {
  for (bool global : {false, true}) {
    SCOPED_TRACE(global ? "global append lock" : "local append");
    start(global ? std::vector<std::string>{"use_global_append_locks = true"} : std::vector<std::string>{});
    struct dentry* d = make("log");
    struct file* a = open(d, O_WRONLY | O_APPEND);
    struct file* b = open(d, O_WRONLY | O_APPEND);
    ASSERT_TRUE(a && b);
    std::string want;
    for (int i = 0; i < 6; i++) {
      const std::string piece = std::string(100 + i, (char)('a' + i));
      EXPECT_EQ(pwrite(i % 2 ? b : a, piece, 0), (ssize_t)piece.size());
      want += piece;
    }
    close(a);
    close(b);
    struct file* r = open(d, O_RDONLY);
    EXPECT_EQ(pread(r, 4096, 0), want);
    close(r);
    dput(d);
    kern_unmount(mnt);
    mnt = nullptr;
    env.reset();
    cl.stop();
  }
}

TEST_F(QeltFiles, ReadOpensShareOneHandleAndTheLastReleaseCloses) {
  start();
  struct dentry* d = make("shared");
  struct file* a = open(d, O_RDONLY);
  struct file* b = open(d, O_RDONLY);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(qi(d)->handles[QELT_HANDLE_RO].ref_count, 2u);
  EXPECT_EQ(app()->current_open_files, 2u);
  const char* id = qi(d)->handles[QELT_HANDLE_RO].fh_id;
  ASSERT_NE(id, nullptr);
  // A writer gets a handle of its own.
  struct file* w = open(d, O_WRONLY);
  EXPECT_NE(qi(d)->handles[QELT_HANDLE_WO].fh_id, nullptr);
  EXPECT_TRUE(qelt_inode_has_write_handle(d_inode(d)));
  close(w);
  EXPECT_FALSE(qelt_inode_has_write_handle(d_inode(d)));
  close(a);
  EXPECT_EQ(qi(d)->handles[QELT_HANDLE_RO].fh_id, id);
  close(b);
  EXPECT_EQ(qi(d)->handles[QELT_HANDLE_RO].ref_count, 0u);
  EXPECT_EQ(qi(d)->handles[QELT_HANDLE_RO].fh_id, nullptr);
  EXPECT_EQ(app()->current_open_files, 0u);
  dput(d);
}

TEST_F(QeltFiles, DeferredCloseKeepsTheHandleAndLazyCloseLeavesTheRelease) {
  start();
  struct dentry* d = make("later");
  // 100 ms or more: the handle stays open for the delay, and a reopen reuses it.
  WRITE_ONCE(app()->defer_close_interval_ms, 60000u);
  struct file* f = open(d, O_RDONLY);
  const char* id = qi(d)->handles[QELT_HANDLE_RO].fh_id;
  close(f);
  EXPECT_EQ(qi(d)->handles[QELT_HANDLE_RO].ref_count, 1u);
  EXPECT_EQ(qelt_inode_defer_gc_fh_count(app()), 1u);
  EXPECT_EQ(app()->current_defer_close_files, 1u);
  f = open(d, O_RDONLY);
  EXPECT_EQ(qi(d)->handles[QELT_HANDLE_RO].fh_id, id);
  EXPECT_EQ(qi(d)->handles[QELT_HANDLE_RO].ref_count, 2u);
  close(f);
  // The second release found the pending record: only its own reference went.
  EXPECT_EQ(qi(d)->handles[QELT_HANDLE_RO].ref_count, 1u);
  EXPECT_EQ(qelt_inode_defer_gc_fh_count(app()), 1u);
  qelt_inode_flush_defer_gc_fh(d_inode(d));
  EXPECT_EQ(qi(d)->handles[QELT_HANDLE_RO].ref_count, 0u);
  EXPECT_EQ(qi(d)->handles[QELT_HANDLE_RO].fh_id, nullptr);
  EXPECT_EQ(qelt_inode_defer_gc_fh_count(app()), 0u);
  EXPECT_EQ(app()->current_defer_close_files, 0u);

  // 1 to 99 ms: the close request leaves the release for "xq".
  WRITE_ONCE(app()->defer_close_interval_ms, 50u);
  WRITE_ONCE(app()->short_defer_close, true);
  f = open(d, O_WRONLY);
  ASSERT_EQ(pwrite(f, "abc", 0), 3);
  close(f);
  EXPECT_EQ(qi(d)->handles[QELT_HANDLE_WO].fh_id, nullptr);
  EXPECT_TRUE(wait_until([&] { return __atomic_load_n(&app()->current_defer_close_files, __ATOMIC_SEQ_CST) == 0; }));

  // A pending deferred close is run by the unmount.
  WRITE_ONCE(app()->defer_close_interval_ms, 60000u);
  WRITE_ONCE(app()->short_defer_close, false);
  f = open(d, O_RDONLY);
  close(f);
  EXPECT_EQ(qelt_inode_defer_gc_fh_count(app()), 1u);
  dput(d);
  kern_unmount(mnt);
  mnt = nullptr;
  EXPECT_EQ(log_lines_with("failed to close").size(), 0u);
}

TEST_F(QeltFiles, ReadOnlyOpensShareTheBuiltIdWithoutRequests) {
  start({"enable_ro_open = true"});
  if (!app()->ro_open) GTEST_SKIP() << "ro_open is forced off here";
  struct dentry* d = make("ro");
  struct file* w = open(d, O_WRONLY);
  ASSERT_EQ(pwrite(w, "hello", 0), 5);
  close(w);
  // The first read-only open builds the shared id (or finds it from the lookup); later ones use
  // it and count in nr_ro_open_ref.
  struct file* a = open(d, O_RDONLY);
  ASSERT_NE(qi(d)->ro_fh_id, nullptr);
  EXPECT_NE(strchr(qi(d)->ro_fh_id, '#'), nullptr) << qi(d)->ro_fh_id;
  const int a_ro = fs_file_info_get_is_ro_opened(static_cast<struct fs_file_info*>(a->private_data)) ? 1 : 0;
  struct file* b = open(d, O_RDONLY);
  EXPECT_TRUE(fs_file_info_get_is_ro_opened(static_cast<struct fs_file_info*>(b->private_data)));
  EXPECT_EQ(qi(d)->nr_ro_open_ref.load(), 1 + a_ro);
  close(a);
  EXPECT_EQ(qi(d)->handles[QELT_HANDLE_RO].fh_id, qi(d)->ro_fh_id);
  EXPECT_EQ(pread(b, 10, 0), "hello");
  close(b);
  EXPECT_EQ(qi(d)->nr_ro_open_ref.load(), 0);
  EXPECT_EQ(qi(d)->handles[QELT_HANDLE_RO].fh_id, nullptr);
  EXPECT_NE(qi(d)->ro_fh_id, nullptr);
  dput(d);
}

TEST_F(QeltFiles, SeekEndSeesAnotherClientsSizeAndFsyncReachesEveryTarget) {
  start();
  struct vfsmount* other = mount("qelt:/", options());
  ASSERT_NE(other, nullptr);
  struct dentry* d = make("grow");
  struct file* f = open(d, O_RDWR);
  ASSERT_EQ(pwrite(f, "x", 0), 1);
  {
    struct dentry* od = lookup_one_len_unlocked("grow", other->mnt_root, 4);
    ASSERT_TRUE(d_really_is_positive(od));
    struct path p = {other, od};
    struct file* of = dentry_open(&p, O_WRONLY, current_cred());
    ASSERT_FALSE(IS_ERR(of));
    EXPECT_EQ(pwrite(of, std::string(5000, 'y'), 3 * kChunk), 5000);
    close(of);
    dput(od);
  }
  EXPECT_EQ(f->f_op->llseek(f, 0, SEEK_CUR), 0);
  EXPECT_EQ(f->f_op->llseek(f, 0, SEEK_END), (loff_t)(3 * kChunk + 5000));
  WRITE_ONCE(app()->remote_fsync, true);
  EXPECT_EQ(f->f_op->fsync(f, 0, LLONG_MAX, 0), 0);
  close(f);
  dput(d);
  kern_unmount(other);
}

TEST_F(QeltFiles, MirrorMemberDownDuringReadsAndWrites) {
  start({kQuickStates});
  struct dentry* d = make("m", 2);
  struct file* f = open(d, O_RDWR);
  const std::string first = pattern_bytes(3 * kChunk + 7, 31);
  ASSERT_EQ(pwrite(f, first, 0), (ssize_t)first.size());
  // The group's master target goes away: reads take the other copy.
  take_down(101);
  EXPECT_TRUE(pread(f, first.size(), 0) == first);
  bring_up(101);
  // The other copy goes away: writes go on at the master; the member catches up when it is back,
  // and then holds every acknowledged byte.
  ASSERT_GE(cl.command("target 201 down"), 0);
  const std::string more = pattern_bytes(2 * kChunk, 32);
  EXPECT_EQ(pwrite(f, more, (loff_t)first.size()), (ssize_t)more.size());
  ASSERT_GE(cl.command("target 201 up"), 0);
  take_down(101);
  EXPECT_TRUE(pread(f, first.size() + more.size(), 0) == first + more);
  close(f);
  dput(d);
}

// The master reported down at the management server: a read takes the other copy at once; a
// write waits for the copy's state to change and goes on when the master is back, and both copies
// then hold every acknowledged byte.
TEST_F(QeltFiles, MirrorMasterReportedDownHoldsAWriteUntilItIsBack) {
  start({kQuickStates});
  struct dentry* d = make("mw", 2);
  struct file* f = open(d, O_RDWR);
  const std::string first = pattern_bytes(2 * kChunk + 11, 41);
  ASSERT_EQ(pwrite(f, first, 0), (ssize_t)first.size());
  take_down(101);
  EXPECT_TRUE(pread(f, first.size(), 0) == first);
  const std::string more = pattern_bytes(kChunk + 5, 42);
  std::atomic<ssize_t> wrote{-1000};
  std::thread w([&] { wrote = pwrite(f, more, (loff_t)first.size()); });
  EXPECT_TRUE(wait_until([&] { return !log_lines_with("wait osd stat chage, osd: 101").empty(); }));
  EXPECT_EQ(wrote.load(), -1000);
  bring_up(101);
  EXPECT_TRUE(wait_until([&] { return wrote.load() != -1000; }, 10000));
  w.join();
  EXPECT_EQ(wrote.load(), (ssize_t)more.size());
  // Each copy alone holds the whole file.
  take_down(201);
  EXPECT_TRUE(pread(f, first.size() + more.size(), 0) == first + more);
  bring_up(201);
  take_down(101);
  EXPECT_TRUE(pread(f, first.size() + more.size(), 0) == first + more);
  close(f);
  dput(d);
}

// A file moved to other targets while it is open through the shared read-only handle: the read
// that comes back short asks the version, takes the new pattern's targets and returns the bytes.
TEST_F(QeltFiles, AMovedFileIsReadThroughTheSharedHandleWithItsNewPattern) {
  start({"enable_ro_open = true"});
  if (!app()->ro_open) GTEST_SKIP() << "ro_open is forced off here";
  struct dentry* d = make("moved");
  const std::string data = pattern_bytes(5000, 51);
  struct file* w = open(d, O_WRONLY);
  ASSERT_EQ(pwrite(w, data, 0), (ssize_t)data.size());
  close(w);
  close(open(d, O_RDONLY));  // builds the shared id
  struct file* r = open(d, O_RDONLY);
  ASSERT_TRUE(fs_file_info_get_is_ro_opened(static_cast<struct fs_file_info*>(r->private_data)));
  // At the server: the first two targets change places, and the one chunk file goes along.
  devcluster::meta_space& sp = cl.space(1);
  devcluster::meta_entry e;
  ASSERT_TRUE(sp.store.get(qi(d)->entry_info.eid, &e));
  ASSERT_GE(e.targets.size(), 2u);
  const std::string from = sp.targets->path(e.targets[0], e.eid), to = sp.targets->path(e.targets[1], e.eid);
  ASSERT_EQ(::rename(from.c_str(), to.c_str()), 0);
  std::swap(e.targets[0], e.targets[1]);
  ASSERT_EQ(sp.store.move_targets(e.eid, e.targets), 0u);
  EXPECT_TRUE(pread(r, data.size(), 0) == data);
  EXPECT_EQ(uint16_vec_at(qi(d)->pattern->ops->get_stripe_osds(qi(d)->pattern), 0), e.targets[0]);
  close(r);
  dput(d);
}

}  // namespace

namespace {

struct QeltFilesClock : QeltFiles {
  void TearDown() override {
    kclock_set_virtual(false);
    QeltFiles::TearDown();
  }
  u64 pending() { return qelt_inode_defer_gc_fh_count(app()); }
};

TEST_F(QeltFilesClock, LongCloseDelaysAreWaitedOutInSlicesOfTenSeconds) {
  start();
  struct dentry* d = make("slices");
  kclock_set_virtual(true);
  WRITE_ONCE(app()->defer_close_interval_ms, 25000u);
  close(open(d, O_RDONLY));
  ASSERT_EQ(pending(), 1u);
  kclock_advance_ms(10000);
  kclock_advance_ms(9990);
  EXPECT_EQ(pending(), 1u);
  EXPECT_EQ(qi(d)->handles[QELT_HANDLE_RO].ref_count, 1u);
  kclock_advance_ms(5010);
  EXPECT_TRUE(wait_until([&] { return pending() == 0 && qi(d)->handles[QELT_HANDLE_RO].ref_count == 0; }));
  // Setting the delay to 0 while a close waits ends the wait at the end of the current slice.
  close(open(d, O_RDONLY));
  kclock_advance_ms(10000);
  EXPECT_EQ(pending(), 1u);
  WRITE_ONCE(app()->defer_close_interval_ms, 0u);
  kclock_advance_ms(9990);
  EXPECT_EQ(pending(), 1u);
  kclock_advance_ms(10);
  EXPECT_TRUE(wait_until([&] { return pending() == 0 && qi(d)->handles[QELT_HANDLE_RO].ref_count == 0; }));
  dput(d);
}

TEST_F(QeltFilesClock, AnOpenOverTheLimitWaitsOnceThenOpens) {
  start();
  struct dentry* d = make("throttle");
  struct file* first = open(d, O_RDONLY);
  kclock_set_virtual(true);
  WRITE_ONCE(app()->max_defer_close_files, 1u);
  std::atomic<bool> opened{false};
  struct file* second = nullptr;
  std::thread t([&] {
    second = open(d, O_RDONLY);
    opened = true;
  });
  // Virtual time goes on in steps until the open ends: it waited its 1000 ticks (at least ten
  // steps after it began), never more than once.
  int steps = 0;
  while (!opened.load() && steps < 200) {
    kclock_advance_ms(100);
    steps++;
    wait_until([&] { return opened.load(); }, 20);
  }
  EXPECT_TRUE(opened.load());
  EXPECT_GE(steps, 10);
  EXPECT_LE(steps, 30);
  while (!opened.load()) kclock_advance_ms(1000);
  t.join();
  // A release at the limit wakes one waiter at once.
  WRITE_ONCE(app()->max_defer_close_files, 2u);
  opened = false;
  struct file* third = nullptr;
  std::thread t2([&] {
    third = open(d, O_RDONLY);
    opened = true;
  });
  kclock_settle();
  EXPECT_FALSE(opened.load());
  close(first);
  EXPECT_TRUE(wait_until([&] { return opened.load(); }));
  t2.join();
  WRITE_ONCE(app()->max_defer_close_files, 0u);
  close(second);
  close(third);
  dput(d);
}

// Close delays of 0, 1 to 99 and 100 ms or more, seen at the metadata server: at once, on "xq"
// without holding the release, and after the delay with the handle reused in between; the unmount
// then closes every handle still pending.
TEST_F(QeltFilesClock, CloseDelaysOfNoneShortAndLongAndTheUnmountClosesWhatIsPending) {
  start();
  std::vector<struct dentry*> ds;
  for (int i = 0; i < 3; i++) ds.push_back(make("d" + std::to_string(i)));
  kclock_set_virtual(true);
  const size_t base = server_handles();
  const struct {
    u32 delay_ms;
    bool lazy;
  } cases[] = {{0, false}, {50, true}, {5000, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.delay_ms);
    WRITE_ONCE(app()->defer_close_interval_ms, c.delay_ms);
    WRITE_ONCE(app()->short_defer_close, c.lazy);
    struct file* f = open(ds[0], O_RDONLY);
    EXPECT_EQ(server_handles(), base + 1);
    close(f);
    if (c.delay_ms >= 100) {
      kclock_advance_ms(c.delay_ms - 10);
      EXPECT_EQ(server_handles(), base + 1);
      f = open(ds[0], O_RDONLY);  // the pending handle, no new open
      EXPECT_EQ(server_handles(), base + 1);
      close(f);
      kclock_advance_ms(10);
    }
    EXPECT_TRUE(wait_until([&] { return server_handles() == base; }));
    EXPECT_TRUE(wait_until([&] { return __atomic_load_n(&app()->current_defer_close_files, __ATOMIC_SEQ_CST) == 0; }));
  }
  WRITE_ONCE(app()->defer_close_interval_ms, 600000u);
  WRITE_ONCE(app()->short_defer_close, false);
  for (struct dentry* d : ds) close(open(d, O_RDONLY));
  EXPECT_EQ(qelt_inode_defer_gc_fh_count(app()), 3u);
  EXPECT_EQ(server_handles(), base + 3);
  for (struct dentry* d : ds) dput(d);
  // The module's threads end on the real clock.
  kclock_set_virtual(false);
  kern_unmount(mnt);
  mnt = nullptr;
  EXPECT_EQ(server_handles(), base);
}

// A close answered "interrupted" or "communication error" stays open at the server until the
// close-retry thread sends it again at its next period; a synchronous and a lazy close alike.
TEST_F(QeltFilesClock, AFailedCloseIsSentAgainByTheCloseRetryThread) {
  start();
  struct dentry* d = make("retry");
  kclock_set_virtual(true);
  const size_t base = server_handles();
  const struct {
    u32 delay_ms;
    const char* status;
  } cases[] = {{0, "3"}, {50, "2"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.delay_ms);
    WRITE_ONCE(app()->defer_close_interval_ms, c.delay_ms);
    WRITE_ONCE(app()->short_defer_close, c.delay_ms > 0);
    ASSERT_GE(cl.command(std::string("mds 1 status 3003 ") + c.status + " 1"), 0);
    close(open(d, O_WRONLY));
    EXPECT_TRUE(
        wait_until([&] { return close_error_handler_get_close_error_length(app()->close_error_handler) == 1; }));
    EXPECT_EQ(server_handles(), base + 1);
    kclock_advance_ms(CLOSE_EH_PERIOD_TICKS);
    EXPECT_TRUE(wait_until([&] { return server_handles() == base; }));
    EXPECT_EQ(close_error_handler_get_close_error_length(app()->close_error_handler), 0u);
  }
  dput(d);
}

}  // namespace
