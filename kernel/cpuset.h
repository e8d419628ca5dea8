// Task placement on NUMA nodes: CPU masks and node masks as the host's topology gives them
// (/sys/devices/system/node; one node with every CPU where that is missing), and the calls that
// move the calling task: its allowed CPUs (sched_setaffinity) and allowed memory nodes (the
// host's memory policy where it has one).
#pragma once

#include "kernel/sched.h"
#include "kernel/types.h"

#define NR_CPUS_K 1024
#define MAX_NUMNODES 64

struct cpumask {
  unsigned long bits[NR_CPUS_K / (8 * sizeof(unsigned long))];
};
typedef struct cpumask cpumask_t;
typedef struct {
  unsigned long bits[MAX_NUMNODES / (8 * sizeof(unsigned long))];
} nodemask_t;

static inline void cpumask_clear(struct cpumask* m) { *m = {}; }
static inline void cpumask_set_cpu(unsigned int cpu, struct cpumask* m) {
  if (cpu < NR_CPUS_K) m->bits[cpu / (8 * sizeof(unsigned long))] |= 1UL << (cpu % (8 * sizeof(unsigned long)));
}
static inline bool cpumask_test_cpu(int cpu, const struct cpumask* m) {
  return cpu >= 0 && cpu < NR_CPUS_K &&
         ((m->bits[cpu / (8 * sizeof(unsigned long))] >> (cpu % (8 * sizeof(unsigned long)))) & 1UL);
}
static inline void cpumask_or(struct cpumask* dst, const struct cpumask* a, const struct cpumask* b) {
  for (size_t i = 0; i < sizeof(dst->bits) / sizeof(dst->bits[0]); i++) dst->bits[i] = a->bits[i] | b->bits[i];
}
static inline bool cpumask_empty(const struct cpumask* m) {
  for (unsigned long w : m->bits)
    if (w) return false;
  return true;
}
unsigned int cpumask_weight(const struct cpumask* m);
// The first CPU of the mask, or NR_CPUS_K when it is empty.
unsigned int cpumask_first(const struct cpumask* m);

static inline void nodes_clear(nodemask_t* m) { *m = {}; }
static inline void node_set(int node, nodemask_t* m) {
  if (node >= 0 && node < MAX_NUMNODES)
    m->bits[node / (8 * sizeof(unsigned long))] |= 1UL << (node % (8 * sizeof(unsigned long)));
}
static inline bool node_isset(int node, const nodemask_t* m) {
  return node >= 0 && node < MAX_NUMNODES &&
         ((m->bits[node / (8 * sizeof(unsigned long))] >> (node % (8 * sizeof(unsigned long)))) & 1UL);
}

// The host's topology.
// Tests of placement on a host with one node: nodes 0..nodes-1 with the given CPUs stand in for
// the host's topology until it is called again with 0 nodes. Not for use while tasks place.
void cpuset_stand_in_topology(unsigned int nodes, const struct cpumask* cpus);
unsigned int num_online_nodes();
bool node_online(int node);
const struct cpumask* cpumask_of_node(int node);
int cpu_to_node(int cpu);

// Moves the task onto the CPUs of the mask. Only the calling task can be moved here: another
// task gives -EINVAL, as does a mask without an online CPU; a refusal of the host, its errno.
int set_cpus_allowed_ptr(struct task_struct* p, const struct cpumask* new_mask);
// The calling task's allowed memory nodes become the mask (kept on the task; the host's memory
// policy follows where it can).
void set_mems_allowed(nodemask_t nodemask);
// The calling task's allowed memory nodes (all online nodes until set).
nodemask_t current_mems_allowed();
// The allocation lock of a task.
void task_lock(struct task_struct* p);
void task_unlock(struct task_struct* p);
