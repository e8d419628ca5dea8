// Placement of the task that runs an uncached read or write on the NUMA nodes that the mount
// prefers for requests of its size.
#pragma once

#include "source/common/lib/plist.h"

// Requests up to this size use the small-request list, larger ones the large-request list.
#define QELT_NUMA_SMALL_REQ_MAX 65536

// Moves the calling task onto the CPUs and memory nodes of the listed nodes unless it already
// runs on one of them; an empty list leaves it alone.
void qelt_schedule_to_nodes(const struct plist* nodes);
// The calling task's allowed CPUs become the union of the listed nodes' CPUs.
int _qelt_schedule_cpu(const struct plist* nodes);
// The calling task's allowed memory nodes become the listed nodes.
void _qelt_schedule_mem(const struct plist* nodes);

struct app;
// The list for a request of this size.
const struct plist* qelt_numa_nodes_for(const struct app* app, u64 size);
