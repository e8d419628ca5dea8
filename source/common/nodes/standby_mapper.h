// Standby group map: group id to a plain pair of storage targets, owned by the map.
#pragma once

#include "kernel/rwsem.h"
#include "kernel/types.h"
#include "source/common/nodes/p_rbtree.h"

// Declares a map from group ids to separately allocated groups, along with the lock that guards
// it. Init or construct must come before other use, and uninit or destruct releases the groups.
// Lookups by group id return plain target ids, while the unlocked forms leave locking to the
// caller.
struct plist;
struct osd_mapper;

struct standby_group {
  u16 master_osd;
  u16 slave_osd;
  // Not part of the pair: it starts at 0 and is exposed by address, next to the two members, to
  // the shared group map code.
  u8 seen;
};

struct standby_mapper {
  struct rw_semaphore rw_sem;
  struct p_rbtree map;  // u16 group id -> owned standby_group
};

struct standby_group* standby_group_construct_from_osd_ids(u16 master, u16 slave);
void standby_group_destruct(struct standby_group* group);

struct standby_mapper* standby_mapper_construct();
void standby_mapper_init(struct standby_mapper* mapper);
void standby_mapper_uninit(struct standby_mapper* mapper);
void standby_mapper_destruct(struct standby_mapper* mapper);

u16 standby_mapper_get_master_osd(struct standby_mapper* mapper, u16 group_id);
u16 standby_mapper_get_slave_osd(struct standby_mapper* mapper, u16 group_id);
void standby_mapper_sync_groups(struct standby_mapper* mapper, struct plist* group_ids, struct plist* masters,
                                struct plist* slaves);
void __standby_mapper_sync_groups_unlocked(struct standby_mapper* mapper, struct plist* group_ids,
                                           struct plist* masters, struct plist* slaves);
int standby_mapper_add_group(struct standby_mapper* mapper, struct osd_mapper* osds, u16 group_id, u16 master,
                             u16 slave, bool force);
// Returns the map's own group, so the pointer must not be used after rw_sem is released.
struct standby_group* __standby_mapper_get_standby_group_unlocked(struct standby_mapper* mapper, u16 group_id);
u16 __standby_mapper_get_standby_gid_unlocked(struct standby_mapper* mapper, u16 member);
