/*
 * Picks one of the mount's two node lists by request size and moves the calling task there. The
 * move narrows the task's allowed CPUs first, and its memory nodes only once that has worked.
 * Nothing here restores the earlier masks.
 */
#include "source/fs/file_numa.h"

#include "kernel/cpuset.h"
#include "kernel/sched.h"
#include "source/app/app.h"
#include "source/os/log.h"

const struct plist* qelt_numa_nodes_for(const struct app* app, u64 size) {
  return size > QELT_NUMA_SMALL_REQ_MAX ? &app->prefer_bps_numa_nodes : &app->prefer_iops_numa_nodes;
}

int _qelt_schedule_cpu(const struct plist* nodes) {
  struct cpumask mask;
  cpumask_clear(&mask);
  plist_for_each(n, nodes) cpumask_or(&mask, &mask, cpumask_of_node((int)plist_data_to_val(n->data)));
  return set_cpus_allowed_ptr(current, &mask);
}

void _qelt_schedule_mem(const struct plist* nodes) {
  nodemask_t mask;
  nodes_clear(&mask);
  plist_for_each(n, nodes) {
    const int id = (int)plist_data_to_val(n->data);
    // Offline nodes are left out of the memory mask, while the CPU mask takes the listed nodes
    // unfiltered.
    if (node_online(id)) node_set(id, &mask);
  }
  // set_mems_allowed makes the change under the task's allocation lock.
  set_mems_allowed(mask);
}

void qelt_schedule_to_nodes(const struct plist* nodes) {
  const int cpu = smp_processor_id();
  const int node = cpu_to_node(cpu);
  if (!nodes->count) return;
  const unsigned int online = num_online_nodes();
  plist_for_each(n, nodes) {
    const u64 id = plist_data_to_val(n->data);
    if (id == (u64)node) return;
    // Ends only the search, not the move: with 2 nodes online, an id of 5 stops the scan and the
    // task is still moved.
    if (id >= online) break;
  }
  const int err = _qelt_schedule_cpu(nodes);
  // A list that names no online CPU cannot move the task; it stays where it is.
  if (err) {
    qelt_debug("cpu: %d node: %d failed to switch: %d", cpu, node, err);
    return;
  }
  _qelt_schedule_mem(nodes);
  schedule();
  const int now = smp_processor_id();
  qelt_debug("cpu: %d node: %d switch to cpu: %d numa: %d", cpu, node, now, cpu_to_node(now));
}
