// Storage-target map: which node (numeric id) serves each storage target. Rebuilt whole by the
// core sync thread, changed one target at a time by the management server's map messages.
#pragma once

#include "kernel/rwsem.h"
#include "kernel/types.h"
#include "source/common/nodes/p_rbtree.h"

struct plist;

struct osd_mapper {
  struct rw_semaphore rw_sem;
  struct p_rbtree map;  // u16 target id -> u32 numeric node id
};

struct osd_mapper* osd_mapper_construct();
void osd_mapper_init(struct osd_mapper* mapper);
void osd_mapper_uninit(struct osd_mapper* mapper);
void osd_mapper_destruct(struct osd_mapper* mapper);

// True when the target was not mapped before; a mapped target takes the new node id.
bool osd_mapper_map_osd(struct osd_mapper* mapper, u16 target_id, u32 node_id);
bool osd_mapper_unmap_osd(struct osd_mapper* mapper, u16 target_id);
// Replaces the whole map from two lists walked in step; a repeated target keeps its first pair.
void osd_mapper_sync_osds(struct osd_mapper* mapper, struct plist* target_ids, struct plist* node_ids);
// Appends every mapped target id, ascending, to the list; returns 0.
int osd_mapper_get_osds(struct osd_mapper* mapper, struct plist* list);
// The node id serving the target, 0 when the target is not mapped.
u32 osd_mapper_get_node_id(struct osd_mapper* mapper, u16 target_id);

// Whole-map replacement shared with the zone map; the caller holds the write lock.
void __p_rbtree_sync_pairs_unlocked(struct p_rbtree* map, struct plist* keys, struct plist* values, u64 value_mask);
