// Task placement over the host's NUMA topology.
#include "kernel/cpuset.h"

#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace {

struct topology {
  unsigned int nodes = 1;
  nodemask_t online = {};
  struct cpumask cpus[MAX_NUMNODES] = {};
};

// A list such as "0-3,8,10-11" into the bits it names, through set(n).
template <typename F>
bool parse_list(const char* text, F set) {
  const char* p = text;
  bool any = false;
  while (*p && *p != '\n') {
    char* end;
    long a = strtol(p, &end, 10);
    // No number here ends the parse; the result still tells whether an earlier item was read.
    if (end == p) return any;
    long b = a;
    if (*end == '-') {
      p = end + 1;
      b = strtol(p, &end, 10);
    }
    // A single number has b equal to a and sets one bit; "0-3" calls set for 0, 1, 2 and 3. The
    // bound keeps a huge range from looping on.
    for (long n = a; n <= b && n < NR_CPUS_K; n++) set((int)n);
    any = true;
    p = *end == ',' ? end + 1 : end;
  }
  return any;
}

bool read_text(const char* path, char* buf, size_t len) {
  FILE* f = fopen(path, "re");
  if (!f) return false;
  size_t n = fread(buf, 1, len - 1, f);
  fclose(f);
  buf[n] = 0;
  return n > 0;
}

const topology* g_stand_in = nullptr;

const topology& host_topo() {
  // A static local is initialised once, even with several threads arriving, so later changes of
  // the host's topology are not seen.
  static topology t = [] {
    topology r;
    char buf[4096];
    if (read_text("/sys/devices/system/node/online", buf, sizeof(buf)) &&
        parse_list(buf, [&](int n) { node_set(n, &r.online); })) {
      // Counts the nodes found rather than the highest number: nodes 0 and 2 online give 2.
      r.nodes = 0;
      for (int n = 0; n < MAX_NUMNODES; n++) {
        if (!node_isset(n, &r.online)) continue;
        r.nodes++;
        char path[96];
        snprintf(path, sizeof(path), "/sys/devices/system/node/node%d/cpulist", n);
        if (read_text(path, buf, sizeof(buf)))
          parse_list(buf, [&](int c) { cpumask_set_cpu((unsigned)c, &r.cpus[n]); });
      }
    }
    bool any_cpu = false;
    for (int n = 0; n < MAX_NUMNODES; n++)
      if (!cpumask_empty(&r.cpus[n])) any_cpu = true;
    // If the node list could not be read, nodes is still 1 from its default, so it is the lack of
    // CPUs that leads here.
    if (r.nodes == 0 || !any_cpu) {
      r.nodes = 1;
      nodes_clear(&r.online);
      node_set(0, &r.online);
      for (unsigned c = 0; c < num_possible_cpus(); c++) cpumask_set_cpu(c, &r.cpus[0]);
    }
    return r;
  }();
  return t;
}

const topology& topo() {
  const topology* s = __atomic_load_n(&g_stand_in, __ATOMIC_ACQUIRE);
  return s ? *s : host_topo();
}

std::mutex g_alloc_lock;
thread_local bool t_mems_set;
thread_local nodemask_t t_mems;

}  // namespace

unsigned int cpumask_weight(const struct cpumask* m) {
  unsigned int n = 0;
  for (unsigned long w : m->bits) n += (unsigned int)__builtin_popcountl(w);
  return n;
}

unsigned int cpumask_first(const struct cpumask* m) {
  for (unsigned int c = 0; c < NR_CPUS_K; c++)
    if (cpumask_test_cpu((int)c, m)) return c;
  return NR_CPUS_K;
}

void cpuset_stand_in_topology(unsigned int nodes, const struct cpumask* cpus) {
  static topology t;
  if (!nodes) {
    __atomic_store_n(&g_stand_in, nullptr, __ATOMIC_RELEASE);
    return;
  }
  // Unpublished before the static table is rewritten, so that new readers get the host's topology
  // meanwhile. References handed out earlier still point into the table.
  __atomic_store_n(&g_stand_in, nullptr, __ATOMIC_RELEASE);
  t = topology{};
  t.nodes = nodes < MAX_NUMNODES ? nodes : MAX_NUMNODES;
  for (unsigned int n = 0; n < t.nodes; n++) {
    node_set((int)n, &t.online);
    t.cpus[n] = cpus[n];
  }
  __atomic_store_n(&g_stand_in, &t, __ATOMIC_RELEASE);
}

unsigned int num_online_nodes() { return topo().nodes; }
bool node_online(int node) { return node_isset(node, &topo().online); }

const struct cpumask* cpumask_of_node(int node) {
  static const struct cpumask none = {};
  if (!node_online(node)) return &none;
  return &topo().cpus[node];
}

int cpu_to_node(int cpu) {
  for (int n = 0; n < MAX_NUMNODES; n++)
    if (node_online(n) && cpumask_test_cpu(cpu, &topo().cpus[n])) return n;
  // A CPU that no node lists also gives 0, the same answer as a CPU of node 0.
  return 0;
}

int set_cpus_allowed_ptr(struct task_struct* p, const struct cpumask* new_mask) {
  if (p != current) return -EINVAL;
  cpu_set_t set;
  CPU_ZERO(&set);
  bool any = false;
  for (int c = 0; c < NR_CPUS_K && c < CPU_SETSIZE; c++) {
    if (cpumask_test_cpu(c, new_mask)) {
      CPU_SET(c, &set);
      any = true;
    }
  }
  if (!any) return -EINVAL;
  // Pid 0 means the calling thread.
  if (sched_setaffinity(0, sizeof(set), &set) != 0) return -errno;
  return 0;
}

void set_mems_allowed(nodemask_t nodemask) {
  task_lock(current);
  t_mems = nodemask;
  t_mems_set = true;
  task_unlock(current);
  // MPOL_PREFERRED_MANY is not everywhere; binding (2) is. A host that refuses keeps its policy.
  constexpr int kMpolBind = 2;
  // The kernel takes one off the bit count it is given, hence the + 1 to cover all 64 nodes.
  syscall(SYS_set_mempolicy, kMpolBind, nodemask.bits, (unsigned long)MAX_NUMNODES + 1);
}

nodemask_t current_mems_allowed() {
  task_lock(current);
  // Until a mask is set, this follows the topology in force at each call.
  nodemask_t m = t_mems_set ? t_mems : topo().online;
  task_unlock(current);
  return m;
}

// The task is ignored: one mutex serves them all, so a thread must not take it for a second task
// while holding it for a first.
void task_lock(struct task_struct*) { g_alloc_lock.lock(); }
void task_unlock(struct task_struct*) { g_alloc_lock.unlock(); }
