// Zone map: which zone each storage target belongs to; rebuilt whole by the core sync thread.
#pragma once

#include "kernel/rwsem.h"
#include "kernel/types.h"
#include "source/common/nodes/p_rbtree.h"

struct plist;

struct zone_mapper {
  struct rw_semaphore rw_sem;
  struct p_rbtree map;  // u16 target id -> u16 zone id
};

struct zone_mapper* zone_mapper_construct();
void zone_mapper_init(struct zone_mapper* mapper);
void zone_mapper_uninit(struct zone_mapper* mapper);
void zone_mapper_destruct(struct zone_mapper* mapper);

// Replaces the whole map; zone ids are cut to 16 bits, a repeated target keeps its first pair.
void zone_mapper_sync_osd(struct zone_mapper* mapper, struct plist* target_ids, struct plist* zone_ids);
// The target's zone, 0 when the target is not mapped.
u16 zone_mapper_get_zone_id(struct zone_mapper* mapper, u16 target_id);
