// The client's map from entry ids to directory paths, and the private copy of it that the SLA
// answer takes before it reads the SLA tree, so that the two locks are never held together.
#pragma once

#include "kernel/rbtree.h"
#include "kernel/rwsem.h"
#include "kernel/types.h"
#include "source/common/storage/entry_info.h"

struct eid_path_item {
  struct rb_node rb;
  struct entry_id_u32 eid;
  char* path;  // owned
};

struct eid_path_map {
  struct rw_semaphore rw_sem;  // guards tree
  struct rb_root tree;
};

// A private ordered copy with owned paths.
struct eid_path_map_copy {
  struct rb_root tree;
};

void eid_path_map_init(struct eid_path_map* map);
void eid_path_map_uninit(struct eid_path_map* map);
// Sets the path of an entry id, replacing an earlier one.
void eid_path_map_set(struct eid_path_map* map, const struct entry_id_u32* eid, const char* path);

// Copies every element under the map's read lock (must-not-fail allocations).
void eid_path_map_cpy(struct eid_path_map* map, struct eid_path_map_copy* copy);
void eid_path_map_cpy_destroy(struct eid_path_map_copy* copy);
// The element of an entry id, compared number by number, or none.
const struct eid_path_item* search_item_for_eid_path_map(const struct eid_path_map_copy* copy,
                                                         const struct entry_id_u32* key);
