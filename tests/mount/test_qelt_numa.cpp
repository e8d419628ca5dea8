// Placement of uncached I/O on NUMA nodes, on a stand-in topology that splits this machine's CPUs
// into two nodes: the walk over a node list, and the read and write paths choosing a list by size.
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "kernel/cpuset.h"
#include "kernel/dcache.h"
#include "kernel/namei.h"
#include "kernel/path.h"
#include "kernel/uio.h"
#include "source/fs/file_numa.h"
#include "tests/mount/qelt_mount_fixture.h"

namespace {

// Two stand-in nodes over the CPUs this test may run on: the first half and the rest.
struct two_nodes {
  cpu_set_t saved;
  struct cpumask cpus[2] = {};
  bool ok = false;

  two_nodes() {
    CPU_ZERO(&saved);
    if (sched_getaffinity(0, sizeof(saved), &saved) || CPU_COUNT(&saved) < 2) return;
    const int half = CPU_COUNT(&saved) / 2;
    int seen = 0;
    for (int c = 0; c < CPU_SETSIZE && c < NR_CPUS_K; c++)
      if (CPU_ISSET(c, &saved)) cpumask_set_cpu((unsigned)c, &cpus[seen++ < half ? 0 : 1]);
    cpuset_stand_in_topology(2, cpus);
    ok = true;
  }
  ~two_nodes() {
    cpuset_stand_in_topology(0, nullptr);
    sched_setaffinity(0, sizeof(saved), &saved);
    syscall(SYS_set_mempolicy, 0 /* default */, nullptr, 0UL);
  }
  // Puts the calling task on one node's CPUs.
  void run_on(int node) { ASSERT_EQ(set_cpus_allowed_ptr(current, &cpus[node]), 0); }
  // The node whose CPUs are exactly the task's allowed CPUs, or -1.
  int allowed_node() const {
    cpu_set_t now;
    CPU_ZERO(&now);
    sched_getaffinity(0, sizeof(now), &now);
    for (int n = 0; n < 2; n++) {
      bool same = true;
      for (int c = 0; c < CPU_SETSIZE && c < NR_CPUS_K; c++)
        if ((bool)CPU_ISSET(c, &now) != cpumask_test_cpu(c, &cpus[n])) same = false;
      if (same) return n;
    }
    return -1;
  }
};

struct node_list {
  struct plist l;
  explicit node_list(std::vector<u16> ids) {
    plist_init(&l);
    for (u16 id : ids) plist_add_tail_val(&l, id);
  }
  ~node_list() { plist_uninit(&l); }
};

struct QeltNuma : qelt_test::qelt_mount_test {};

TEST_F(QeltNuma, TheTaskMovesOnlyWhenItRunsOnNoListedNode) {
  two_nodes t;
  if (!t.ok) GTEST_SKIP() << "one CPU";
  struct row {
    std::vector<u16> list;
    int from, expect;
  };
  const row rows[] = {
      {{}, 0, 0},
      {{1, 0}, 0, 0},
      {{1, 0}, 1, 1},
      {{1}, 0, 1},
      {{0}, 1, 0},
      // An id past the online nodes ends the walk; the listed nodes that exist take the task.
      {{2, 1}, 0, 1},
      // A list without an online node cannot move it.
      {{5}, 0, 0},
  };
  for (const row& r : rows) {
    t.run_on(r.from);
    node_list l(r.list);
    qelt_schedule_to_nodes(&l.l);
    EXPECT_EQ(t.allowed_node(), r.expect) << "list of " << r.list.size() << " from node " << r.from;
    EXPECT_EQ(cpu_to_node(sched_getcpu()), r.expect);
    if (r.expect != r.from) {
      nodemask_t m = current_mems_allowed();
      EXPECT_TRUE(node_isset(r.expect, &m));
      EXPECT_FALSE(node_isset(r.from, &m));
    }
  }
}

TEST_F(QeltNuma, ReadsAndWritesChooseTheListBySize) {
  boot("", {"prefer_bps_numa_nodes = 1", "prefer_iops_numa_nodes = 0"});
  struct vfsmount* mnt = mount("qelt:/", options());
  ASSERT_NE(mnt, nullptr) << log_text();
  {
    two_nodes t;
    if (!t.ok) {
      kern_unmount(mnt);
      GTEST_SKIP() << "one CPU";
    }
    ASSERT_EQ(mkfile(root, "f", nullptr, 0), 0u);
    struct dentry* d = lookup_one_len_unlocked("f", mnt->mnt_root, 1);
    ASSERT_FALSE(IS_ERR(d));
    struct path p = {mnt, d};
    struct file* f = dentry_open(&p, O_RDWR, current_cred());
    ASSERT_FALSE(IS_ERR(f));
    std::string buf(65537, 'x');
    auto io = [&](bool write, size_t n) {
      struct kvec v = {buf.data(), n};
      struct iov_iter iter;
      iov_iter_kvec(&iter, write ? ITER_SOURCE : ITER_DEST, &v, 1, n);
      struct kiocb kio;
      init_sync_kiocb(&kio, f);
      kio.ki_pos = 0;
      return write ? f->f_op->write_iter(&kio, &iter) : f->f_op->read_iter(&kio, &iter);
    };
    for (bool write : {true, false}) {
      t.run_on(1);
      EXPECT_EQ(io(write, 65536), 65536);
      EXPECT_EQ(t.allowed_node(), 0) << "65536 bytes, write " << write;
      EXPECT_EQ(io(write, 65537), 65537);
      EXPECT_EQ(t.allowed_node(), 1) << "65537 bytes, write " << write;
    }
    filp_flush(f, nullptr);
    fput(f);
    dput(d);
  }
  kern_unmount(mnt);
}

}  // namespace
