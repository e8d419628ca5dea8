// Standby group map over the shared group-map logic; the map frees the groups it drops.
#include "source/common/nodes/standby_mapper.h"

#include "kernel/slab.h"
#include "source/common/nodes/group_map.h"
#include "source/os/os_mem.h"

// Binds the shared group map code to plain master and slave pairs. The kind table below gives that
// code untyped callbacks to make a group, drop it and reach its fields, and the mapper functions
// pass it along with their map. The functions marked unlocked leave rw_sem to the caller; the
// others take it or hand its address to the shared code.
struct standby_group* standby_group_construct_from_osd_ids(u16 master, u16 slave) {
  struct standby_group* group = (struct standby_group*)os_kzalloc(sizeof(*group));
  group->master_osd = master;
  group->slave_osd = slave;
  return group;
}

void standby_group_destruct(struct standby_group* group) { kfree(group); }

// The first argument is ignored, since a standby group is built from its two target ids alone.
static void* standby_kind_make(u32, u16 master, u16 slave) {
  return standby_group_construct_from_osd_ids(master, slave);
}
static void standby_kind_drop(void* group) { standby_group_destruct((struct standby_group*)group); }
// Returns pointers into the group itself, not copies, so they are good only as long as the group
// exists.
static struct group_map_fields standby_kind_fields(void* group) {
  struct standby_group* g = (struct standby_group*)group;
  return {&g->master_osd, &g->slave_osd, &g->seen};
}
// Holds no state of its own, so one constant table serves every standby mapper.
static const struct group_map_kind standby_kind = {
    .make = standby_kind_make,
    .drop = standby_kind_drop,
    .fields = standby_kind_fields,
};

struct standby_mapper* standby_mapper_construct() {
  struct standby_mapper* mapper = (struct standby_mapper*)os_kzalloc(sizeof(*mapper));
  standby_mapper_init(mapper);
  return mapper;
}

void standby_mapper_init(struct standby_mapper* mapper) {
  init_rwsem(&mapper->rw_sem);
  p_rbtree_init(&mapper->map, p_rbtree_key_cmp);
}

// Goes through the group map with this kind because p_rbtree_clear would free only the tree
// elements and leave the groups allocated.
void standby_mapper_uninit(struct standby_mapper* mapper) { group_map_clear(&mapper->map, &standby_kind); }

void standby_mapper_destruct(struct standby_mapper* mapper) {
  standby_mapper_uninit(mapper);
  kfree(mapper);
}

u16 standby_mapper_get_master_osd(struct standby_mapper* mapper, u16 group_id) {
  // This 0 is what the caller gets when the lookup writes no master.
  u16 master = 0;
  group_map_get_members(&mapper->rw_sem, &mapper->map, &standby_kind, group_id, &master, nullptr);
  return master;
}

u16 standby_mapper_get_slave_osd(struct standby_mapper* mapper, u16 group_id) {
  u16 slave = 0;
  group_map_get_members(&mapper->rw_sem, &mapper->map, &standby_kind, group_id, nullptr, &slave);
  return slave;
}

// The caller holds rw_sem for writing, as standby_mapper_sync_groups does.
void __standby_mapper_sync_groups_unlocked(struct standby_mapper* mapper, struct plist* group_ids,
                                           struct plist* masters, struct plist* slaves) {
  __group_map_sync_unlocked(&mapper->map, &standby_kind, 0, group_ids, masters, slaves);
}

void standby_mapper_sync_groups(struct standby_mapper* mapper, struct plist* group_ids, struct plist* masters,
                                struct plist* slaves) {
  down_write(&mapper->rw_sem);
  __standby_mapper_sync_groups_unlocked(mapper, group_ids, masters, slaves);
  up_write(&mapper->rw_sem);
}

int standby_mapper_add_group(struct standby_mapper* mapper, struct osd_mapper* osds, u16 group_id, u16 master,
                             u16 slave, bool force) {
  // Bundles the lock, map and kind for the shared add. The lock is passed by address and not taken
  // here, so the caller only supplies the mapper.
  const struct group_map_ref ref = {&mapper->rw_sem, &mapper->map, &standby_kind, 0};
  return group_map_add(&ref, osds, {group_id, master, slave}, force);
}

// The group still belongs to the map: keep rw_sem held while using it and do not free it.
struct standby_group* __standby_mapper_get_standby_group_unlocked(struct standby_mapper* mapper, u16 group_id) {
  return (struct standby_group*)__group_map_get_group_unlocked(&mapper->map, group_id);
}

// Looks up in the other direction, from a member target to its group id, so member is a target id
// here.
u16 __standby_mapper_get_standby_gid_unlocked(struct standby_mapper* mapper, u16 member) {
  return __group_map_get_gid_unlocked(&mapper->map, &standby_kind, member);
}
