// User memory of a request and task placement: copies through an ioctl's argument window and
// the refusal of every other address, command number decoding, the 32-bit caller flag, and
// moving the calling task onto a node's CPUs.
#include <gtest/gtest.h>
#include <sched.h>

#include <cstring>
#include <thread>

#include "kernel/cpuset.h"
#include "kernel/host/user_window.h"
#include "kernel/ioctl.h"
#include "kernel/uaccess.h"

namespace {

struct stripe_hint {
  u32 count;
  u32 size;
};

TEST(VfsUaccess, CopiesReachTheRequestsWindowAndNothingElse) {
  const unsigned long arg = 0x7f0000001000UL;  // the caller's address, not ours
  stripe_hint in = {4, 1 << 20};
  char out[16] = {};
  struct kuser_window w = {arg, &in, sizeof(in), out, sizeof(out), false};
  kuser_window_begin(&w);
  auto* uarg = reinterpret_cast<void __user*>(arg);
  stripe_hint got = {};
  EXPECT_EQ(copy_from_user(&got, uarg, sizeof(got)), 0u);
  EXPECT_EQ(got.count, 4u);
  u32 size = 0;
  EXPECT_EQ(get_user(size, reinterpret_cast<u32 __user*>(arg + 4)), 0);
  EXPECT_EQ(size, 1u << 20);
  // Beyond the bytes brought in, and before the window: refused whole.
  EXPECT_EQ(copy_from_user(&got, reinterpret_cast<void __user*>(arg + 4), sizeof(got)), sizeof(got));
  EXPECT_EQ(copy_from_user(&got, reinterpret_cast<void __user*>(arg - 1), 1), 1u);
  EXPECT_EQ(copy_from_user(&got, &in, sizeof(in)), sizeof(in));  // our own memory is not the caller's
  EXPECT_EQ(put_user((u32)77, reinterpret_cast<u32 __user*>(arg + 12)), 0);
  u32 v;
  memcpy(&v, out + 12, 4);
  EXPECT_EQ(v, 77u);
  EXPECT_EQ(put_user((u32)1, reinterpret_cast<u32 __user*>(arg + 13)), -EFAULT);
  EXPECT_FALSE(in_compat_syscall());
  kuser_window_end();

  const char text[] = "abc";
  struct kuser_window tw = {arg, text, 2, nullptr, 0, true};
  kuser_window_begin(&tw);
  EXPECT_TRUE(in_compat_syscall());
  char dst[8];
  // The terminator lies outside the bytes brought in.
  EXPECT_EQ(strncpy_from_user(dst, reinterpret_cast<const char __user*>(arg), sizeof(dst)), -EFAULT);
  EXPECT_EQ(copy_to_user(reinterpret_cast<void __user*>(arg), "x", 1), 1u);  // nothing to take back
  kuser_window_end();
  EXPECT_FALSE(in_compat_syscall());
  // Without a window, user memory is the host's own.
  EXPECT_EQ(strncpy_from_user(dst, text, sizeof(dst)), 3);
}

TEST(VfsUaccess, CommandNumbersDecode) {
  struct {
    unsigned int cmd;
    unsigned int dir, type, nr, size;
  } rows[] = {
      {_IO('f', 1), _IOC_NONE, 'f', 1, 0},
      {_IOR('f', 2, u64), _IOC_READ, 'f', 2, 8},
      {_IOW('f', 3, stripe_hint), _IOC_WRITE, 'f', 3, 8},
      {_IOWR('f', 255, char[4096]), _IOC_READ | _IOC_WRITE, 'f', 255, 4096},
      {0xc0106604u, _IOC_READ | _IOC_WRITE, 'f', 4, 16},
  };
  for (auto& r : rows) {
    EXPECT_EQ(_IOC_DIR(r.cmd), r.dir) << std::hex << r.cmd;
    EXPECT_EQ(_IOC_TYPE(r.cmd), r.type);
    EXPECT_EQ(_IOC_NR(r.cmd), r.nr);
    EXPECT_EQ(_IOC_SIZE(r.cmd), r.size);
  }
}

void place_on_own_node() {
  ASSERT_GE(num_online_nodes(), 1u);
  int node = cpu_to_node(smp_processor_id());
  EXPECT_TRUE(node_online(node));
  const struct cpumask* cpus = cpumask_of_node(node);
  ASSERT_FALSE(cpumask_empty(cpus));
  struct cpumask one = {};
  cpumask_set_cpu(cpumask_first(cpus), &one);
  ASSERT_EQ(set_cpus_allowed_ptr(current, &one), 0);
  cpu_set_t now;
  ASSERT_EQ(sched_getaffinity(0, sizeof(now), &now), 0);
  EXPECT_EQ(CPU_COUNT(&now), 1);
  EXPECT_TRUE(CPU_ISSET((int)cpumask_first(cpus), &now));
  struct cpumask empty = {};
  EXPECT_EQ(set_cpus_allowed_ptr(current, &empty), -EINVAL);
  nodemask_t nodes;
  nodes_clear(&nodes);
  node_set(node, &nodes);
  set_mems_allowed(nodes);
  nodemask_t allowed = current_mems_allowed();
  EXPECT_TRUE(node_isset(node, &allowed));
}

TEST(VfsPlacement, TheCallingTaskMovesOntoANodesCpus) {
  // On a thread of its own: affinity and memory policy stay with the thread that ends here.
  std::thread t(place_on_own_node);
  t.join();
}

}  // namespace
