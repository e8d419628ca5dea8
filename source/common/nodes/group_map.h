// The merge sync, the single-group add and the member lookups that the mirror group map and the
// standby group map share. A kind table says how a group of the map is made, dropped and read.
#pragma once

#include "kernel/rwsem.h"
#include "kernel/types.h"
#include "source/common/nodes/p_rbtree.h"

struct plist;
struct osd_mapper;

// Status codes of the add operations (rows of the status table).
enum : int {
  GROUP_MAP_ADD_OK = 0,
  GROUP_MAP_ADD_EXISTS = 7,        // "Entry exists already"
  GROUP_MAP_ADD_IN_USE = 9,        // "Entry is in use"
  GROUP_MAP_ADD_UNKNOWN_OSD = 15,  // "Unknown osd"
  GROUP_MAP_ADD_INVALID = 20,      // "Invalid argument"
  GROUP_MAP_ADD_NO_MEM = 26,       // "Out of memory"
};

// Where a group keeps its members and its merge mark.
struct group_map_fields {
  u16* master_osd;
  u16* slave_osd;
  u8* seen;
};

struct group_map_kind {
  void* (*make)(u32 capacity, u16 master, u16 slave) = nullptr;  // none when it cannot be made
  void (*drop)(void* group) = nullptr;                           // the map's hold on a group ends
  struct group_map_fields (*fields)(void* group) = nullptr;
};

void __group_map_sync_unlocked(struct p_rbtree* map, const struct group_map_kind* kind, u32 capacity,
                               struct plist* group_ids, struct plist* masters, struct plist* slaves);
// The map an add works on: its lock, its groups by id, their kind and what a new group is made with.
struct group_map_ref {
  struct rw_semaphore* rw_sem;
  struct p_rbtree* map;
  const struct group_map_kind* kind;
  u32 capacity;  // handed to kind->make
};

// A group as the map change names it.
struct group_map_members {
  u16 group_id;
  u16 master;
  u16 slave;
};

// osds, when given, must know both members.
int group_map_add(const struct group_map_ref* ref, struct osd_mapper* osds, struct group_map_members group, bool force);
// First group id, ascending, with the member as master or slave; 0 when none. Caller locks.
u16 __group_map_get_gid_unlocked(struct p_rbtree* map, const struct group_map_kind* kind, u16 member);
void* __group_map_get_group_unlocked(struct p_rbtree* map, u16 group_id);
// Fills the members of a known group under the read lock; false (outputs untouched) otherwise.
bool group_map_get_members(struct rw_semaphore* rw_sem, struct p_rbtree* map, const struct group_map_kind* kind,
                           u16 group_id, u16* master, u16* slave);
// Drops every group and empties the map.
void group_map_clear(struct p_rbtree* map, const struct group_map_kind* kind);
