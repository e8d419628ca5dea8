// Target state store: reachability and consistency of each storage target (or metadata node)
// as the management server last reported them. Read before every request to a target.
#pragma once

#include "kernel/rwsem.h"
#include "kernel/time.h"
#include "kernel/types.h"
#include "source/common/nodes/p_rbtree.h"

struct plist;
struct mirror_mapper;

enum : u32 {
  OSD_REACH_UP = 0,
  OSD_REACH_WAIT = 1,
  OSD_REACH_DOWN = 2,
  OSD_REACH_MAINT = 3,
};
enum : u32 {
  OSD_CONSIST_CLEAN = 0,
  OSD_CONSIST_DIRTY = 1,
  OSD_CONSIST_CRASH = 2,
};

struct osd_stat_info {
  u32 reach_stat;
  u32 consist_stat;
  struct timespec64 sync_time;
};

// Both states as one value: reachability in the low 32 bits, consistency in the high 32 bits.
static inline u64 osd_stat_info_combined_stat(const struct osd_stat_info* info) {
  return (u64)info->reach_stat | ((u64)info->consist_stat << 32);
}

struct osd_stat_stor {
  struct rw_semaphore rw_sem;
  struct p_rbtree map;  // u16 id -> owned osd_stat_info
};

struct osd_stat_stor* osd_stat_stor_construct();
void osd_stat_stor_init(struct osd_stat_stor* store);
void osd_stat_stor_uninit(struct osd_stat_stor* store);
void osd_stat_stor_destruct(struct osd_stat_stor* store);

void osd_stat_stor_sync_states(struct osd_stat_stor* store, struct plist* ids, struct plist* reach,
                               struct plist* consist);
// Replaces the states and the mirror groups of the same node type together: state store lock
// first, then the group map's.
void osd_stat_stor_sync_states_and_groups(struct osd_stat_stor* store, u32 nr_conn_socks_pernode,
                                          struct mirror_mapper* mirrors, struct plist* ids, struct plist* reach,
                                          struct plist* consist, struct plist* group_ids, struct plist* masters,
                                          struct plist* slaves);
int __osd_stat_stor_sync_states_unlocked(struct osd_stat_stor* store, struct plist* ids, struct plist* reach,
                                         struct plist* consist);
int osd_stat_stor_get_states_as_lists(struct osd_stat_stor* store, struct plist* ids, struct plist* reach,
                                      struct plist* consist);
bool osd_stat_stor_set_all_states(struct osd_stat_stor* store, u32 reach_stat);
// The combined state of an id; false when the id has no record.
bool osd_stat_stor_get_combined_stat(struct osd_stat_stor* store, u16 id, u64* combined);

const char* osd_stat_stor_reach_stat_to_str(u32 value);
const char* osd_stat_stor_consist_stat_to_str(u32 value);
const char* osd_stat_stor_combined_stat_to_str(u64 combined);
