// Mirror group map over the shared group-map logic; groups are reference counted so that a
// group dropped by a sync lives on while requests still hold its numbers.
#include "source/common/nodes/mirror_mapper.h"

#include "kernel/slab.h"
#include "source/common/nodes/group_map.h"
#include "source/os/os_mem.h"

// Maps group ids to mirror groups and issues write numbers from them. The static functions plug
// mirror groups into the shared group-map code, which sync, add, the member lookups and the
// teardown go through with the same kind table. The map's semaphore covers the tree of groups,
// while the numbers are handled under each group's own lock. Dropping a group from the map gives
// up just the map's reference, so a request with its own reference keeps the group alive.
static void* mirror_kind_make(u32 capacity, u16 master, u16 slave) {
  // Only the low 16 bits count: 70000 becomes 4464, and 65536 becomes 0, for which no group is
  // made.
  return mirror_group_construct_from_osd_ids((u16)capacity, master, slave);
}
static void mirror_kind_drop(void* group) { mirror_group_put((struct mirror_group*)group); }
static struct group_map_fields mirror_kind_fields(void* group) {
  struct mirror_group* g = (struct mirror_group*)group;
  return {&g->master_osd, &g->slave_osd, &g->seen};
}
static const struct group_map_kind mirror_kind = {
    .make = mirror_kind_make,
    .drop = mirror_kind_drop,
    .fields = mirror_kind_fields,
};

struct mirror_mapper* mirror_mapper_construct() {
  struct mirror_mapper* mapper = (struct mirror_mapper*)os_kzalloc(sizeof(*mapper));
  mirror_mapper_init(mapper);
  return mapper;
}

void mirror_mapper_init(struct mirror_mapper* mapper) {
  init_rwsem(&mapper->rw_sem);
  p_rbtree_init(&mapper->map, p_rbtree_key_cmp);
}

// Takes no lock here, so no other user of the map may be active. Groups with references held
// elsewhere outlive the map.
void mirror_mapper_uninit(struct mirror_mapper* mapper) { group_map_clear(&mapper->map, &mirror_kind); }

void mirror_mapper_destruct(struct mirror_mapper* mapper) {
  mirror_mapper_uninit(mapper);
  kfree(mapper);
}

u16 mirror_mapper_get_master_osd(struct mirror_mapper* mapper, u16 group_id) {
  // Stays 0 when the group is unknown, as the lookup then leaves its outputs untouched.
  u16 master = 0;
  group_map_get_members(&mapper->rw_sem, &mapper->map, &mirror_kind, group_id, &master, nullptr);
  return master;
}

u16 mirror_mapper_get_slave_osd(struct mirror_mapper* mapper, u16 group_id) {
  u16 slave = 0;
  group_map_get_members(&mapper->rw_sem, &mapper->map, &mirror_kind, group_id, nullptr, &slave);
  return slave;
}

bool mirror_mapper_get_mirror_osds(struct mirror_mapper* mapper, u16 group_id, u16* master, u16* slave) {
  // Cleared first because a failed lookup writes nothing, so the caller reads 0 rather than old
  // values.
  if (master) *master = 0;
  if (slave) *slave = 0;
  return group_map_get_members(&mapper->rw_sem, &mapper->map, &mirror_kind, group_id, master, slave);
}

u16 __mirror_mapper_get_gid_unlocked(struct mirror_mapper* mapper, u16 member) {
  return __group_map_get_gid_unlocked(&mapper->map, &mirror_kind, member);
}

u16 mirror_mapper_get_gid(struct mirror_mapper* mapper, u16 member) {
  down_write(&mapper->rw_sem);
  u16 gid = __mirror_mapper_get_gid_unlocked(mapper, member);
  up_write(&mapper->rw_sem);
  return gid;
}

struct mirror_group* __mirror_mapper_get_mirror_group_unlocked(struct mirror_mapper* mapper, u16 group_id) {
  return (struct mirror_group*)__group_map_get_group_unlocked(&mapper->map, group_id);
}

int mirror_mapper_acquire_sn(struct mirror_mapper* mapper, u16 group_id, u64* seq, u64* finished, bool* has_finished,
                             mirror_group_slot* slot, struct mirror_group** group) {
  down_read(&mapper->rw_sem);
  struct mirror_group* g = __mirror_mapper_get_mirror_group_unlocked(mapper, group_id);
  if (!g) {
    up_read(&mapper->rw_sem);
    // No reference is taken and *group is not written on this path.
    return MIRROR_SN_NO_BASE;
  }
  // The caller's reference is taken under the map's lock: a sync may drop the map's own one as
  // soon as the lock is released.
  mirror_group_get(g);
  // The first try must not sleep, since a waiter holding the read lock would keep a sync from
  // taking it for writing.
  int status = mirror_group_acquire_sn(g, finished, has_finished, seq, slot, false);
  up_read(&mapper->rw_sem);
  // No permit free: wait for one without holding the map.
  if (status == MIRROR_SN_NO_PERMIT) status = mirror_group_acquire_sn(g, finished, has_finished, seq, slot, true);
  // A group without a base counts as success here: number 0, a null slot, and the reference still
  // passes to the caller. Only a fatal signal can fail the waiting call, and then the reference is
  // given back.
  if (status != MIRROR_SN_OK && status != MIRROR_SN_NO_BASE) {
    mirror_group_put(g);
    return status;
  }
  *group = g;
  return MIRROR_SN_OK;
}

void __mirror_mapper_sync_groups_unlocked(struct mirror_mapper* mapper, u32 nr_conn_socks_pernode,
                                          struct plist* group_ids, struct plist* masters, struct plist* slaves) {
  __group_map_sync_unlocked(&mapper->map, &mirror_kind, nr_conn_socks_pernode, group_ids, masters, slaves);
}

void mirror_mapper_sync_groups(struct mirror_mapper* mapper, u32 nr_conn_socks_pernode, struct plist* group_ids,
                               struct plist* masters, struct plist* slaves) {
  down_write(&mapper->rw_sem);
  __mirror_mapper_sync_groups_unlocked(mapper, nr_conn_socks_pernode, group_ids, masters, slaves);
  up_write(&mapper->rw_sem);
}

int mirror_mapper_add_group(struct mirror_mapper* mapper, u32 nr_conn_socks_pernode, struct osd_mapper* osds,
                            u16 group_id, u16 master, u16 slave, bool force) {
  const struct group_map_ref ref = {&mapper->rw_sem, &mapper->map, &mirror_kind, nr_conn_socks_pernode};
  return group_map_add(&ref, osds, {group_id, master, slave}, force);
}
