// Mirror group map: group id to mirror group (storage targets or metadata nodes as members),
// with the write sequence numbers of each group. The map holds one reference on each group.
#pragma once

#include "kernel/rwsem.h"
#include "kernel/types.h"
#include "source/common/nodes/mirror_group.h"
#include "source/common/nodes/p_rbtree.h"

struct plist;
struct osd_mapper;

struct mirror_mapper {
  struct rw_semaphore rw_sem;
  struct p_rbtree map;  // u16 group id -> mirror_group
};

struct mirror_mapper* mirror_mapper_construct();
void mirror_mapper_init(struct mirror_mapper* mapper);
void mirror_mapper_uninit(struct mirror_mapper* mapper);
void mirror_mapper_destruct(struct mirror_mapper* mapper);

u16 mirror_mapper_get_master_osd(struct mirror_mapper* mapper, u16 group_id);
u16 mirror_mapper_get_slave_osd(struct mirror_mapper* mapper, u16 group_id);
bool mirror_mapper_get_mirror_osds(struct mirror_mapper* mapper, u16 group_id, u16* master, u16* slave);
// Takes the map's semaphore for writing.
u16 mirror_mapper_get_gid(struct mirror_mapper* mapper, u16 member);
u16 __mirror_mapper_get_gid_unlocked(struct mirror_mapper* mapper, u16 member);
struct mirror_group* __mirror_mapper_get_mirror_group_unlocked(struct mirror_mapper* mapper, u16 group_id);

// 0 (a group without base gives number 0 and no slot), 2 for an unknown group, 4 when killed.
// On 0, *group holds a reference of the caller's (besides the one of an issued slot).
int mirror_mapper_acquire_sn(struct mirror_mapper* mapper, u16 group_id, u64* seq, u64* finished, bool* has_finished,
                             mirror_group_slot* slot, struct mirror_group** group);

// nr_conn_socks_pernode is the capacity of new groups (cut to 16 bits).
void mirror_mapper_sync_groups(struct mirror_mapper* mapper, u32 nr_conn_socks_pernode, struct plist* group_ids,
                               struct plist* masters, struct plist* slaves);
void __mirror_mapper_sync_groups_unlocked(struct mirror_mapper* mapper, u32 nr_conn_socks_pernode,
                                          struct plist* group_ids, struct plist* masters, struct plist* slaves);
// osds is the storage-target map for storage groups, none for metadata groups.
int mirror_mapper_add_group(struct mirror_mapper* mapper, u32 nr_conn_socks_pernode, struct osd_mapper* osds,
                            u16 group_id, u16 master, u16 slave, bool force);
