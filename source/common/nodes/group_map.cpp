// Shared logic of the group maps: merge sync keeps the objects of groups still listed (and so a
// mirror group's sequence state), the add checks id, members and storage targets in turn.
#include "source/common/nodes/group_map.h"

#include <cstdint>

#include "source/common/lib/plist.h"
#include "source/common/nodes/osd_mapper.h"
#include "source/os/log.h"

// Keeps maps from group id to group object, working through a kind table that makes, drops and
// exposes the fields of objects whose type is not known here. The functions marked unlocked expect
// the caller to hold the map's semaphore, for writing when they change it; group_map_add and
// group_map_get_members take it themselves. The map owns its objects, so whatever leaves it goes
// through the kind's drop.
void* __group_map_get_group_unlocked(struct p_rbtree* map, u16 group_id) {
  struct p_rbtree_pos pos = p_rbtree_find(map, group_id);
  return p_rbtree_pos_valid(pos) ? (void*)(uintptr_t)p_rbtree_pos_value(pos) : nullptr;
}

void __group_map_sync_unlocked(struct p_rbtree* map, const struct group_map_kind* kind, u32 capacity,
                               struct plist* group_ids, struct plist* masters, struct plist* slaves) {
  // All marks are cleared first; the walk over the lists sets them again, and groups still
  // unmarked at the end are removed.
  p_rbtree_for_each(pos, map) * kind->fields((void*)(uintptr_t)p_rbtree_pos_value(pos)).seen = 0;

  struct plist_node* m = masters->head;
  struct plist_node* s = slaves->head;
  // The three lists run in step, one entry of each per group, and the walk ends with the shortest.
  for (struct plist_node* g = group_ids->head; g && m && s; g = g->next, m = m->next, s = s->next) {
    u16 gid = (u16)plist_data_to_val(g->data);
    u16 master = (u16)plist_data_to_val(m->data);
    u16 slave = (u16)plist_data_to_val(s->data);
    void* group = __group_map_get_group_unlocked(map, gid);
    // A known group is updated in place, so pointers to it stay valid. An id listed twice ends up
    // with the members of its last entry.
    if (group) {
      struct group_map_fields f = kind->fields(group);
      *f.master_osd = master;
      *f.slave_osd = slave;
      *f.seen = 1;
      continue;
    }
    group = kind->make(capacity, master, slave);
    if (!group) {
      qelt_warn("failed to alloc memory");
      break;
    }
    *kind->fields(group).seen = 1;
    // The new group is marked before it goes in, otherwise the removal below would drop it again.
    p_rbtree_insert(map, gid, (u64)(uintptr_t)group);
  }

  // Erasing while walking would lose the position: restart from the front after each drop.
  for (;;) {
    bool dropped = false;
    p_rbtree_for_each(pos, map) {
      void* group = (void*)(uintptr_t)p_rbtree_pos_value(pos);
      if (*kind->fields(group).seen) continue;
      // The entry leaves the map before its object is dropped, so the map never leads to a dropped
      // object.
      p_rbtree_erase(map, p_rbtree_pos_key(pos));
      kind->drop(group);
      dropped = true;
      break;
    }
    if (!dropped) break;
  }
}

// Walks the whole map, as it is ordered by group id and not by member. The result 0 means that no
// group has the member, which is why group_map_add refuses 0 as an id.
u16 __group_map_get_gid_unlocked(struct p_rbtree* map, const struct group_map_kind* kind, u16 member) {
  p_rbtree_for_each(pos, map) {
    struct group_map_fields f = kind->fields((void*)(uintptr_t)p_rbtree_pos_value(pos));
    if (*f.master_osd == member || *f.slave_osd == member) return (u16)p_rbtree_pos_key(pos);
  }
  return 0;
}

int group_map_add(const struct group_map_ref* ref, struct osd_mapper* osds, struct group_map_members group,
                  bool force) {
  struct p_rbtree* map = ref->map;
  const struct group_map_kind* kind = ref->kind;
  const u16 group_id = group.group_id, master = group.master, slave = group.slave;
  if (group_id == 0) return GROUP_MAP_ADD_INVALID;

  int status = GROUP_MAP_ADD_OK;
  down_write(ref->rw_sem);
  // With force an existing id is not an error, but the checks below still apply.
  if (!force && __group_map_get_group_unlocked(map, group_id)) {
    status = GROUP_MAP_ADD_EXISTS;
    goto out;
  }
  // A null osds skips this check; otherwise a node id of 0 means that the target is unknown.
  if (osds && (!osd_mapper_get_node_id(osds, master) || !osd_mapper_get_node_id(osds, slave))) {
    status = GROUP_MAP_ADD_UNKNOWN_OSD;
    goto out;
  }
  {
    // The braces limit these variables to a block, because C++ does not let the earlier jumps to
    // out pass over their initialisation.
    u16 master_gid = __group_map_get_gid_unlocked(map, kind, master);
    u16 slave_gid = __group_map_get_gid_unlocked(map, kind, slave);
    // A target may serve one group only: adding group 5 with a master that already belongs to
    // group 3 is refused. Finding it in group 5 itself is fine, which can happen only with force.
    if ((master_gid && master_gid != group_id) || (slave_gid && slave_gid != group_id)) {
      status = GROUP_MAP_ADD_IN_USE;
      goto out;
    }
  }
  {
    void* made = kind->make(ref->capacity, master, slave);
    if (!made) {
      qelt_warn("failed to alloc memory");
      status = GROUP_MAP_ADD_NO_MEM;
      goto out;
    }
    // With force an existing id keeps its present group; the new one is discarded.
    if (!p_rbtree_insert(map, group_id, (u64)(uintptr_t)made)) kind->drop(made);
  }
out:
  up_write(ref->rw_sem);
  return status;
}

// Both members are copied under one read lock, so they belong together. Either output may be null,
// and neither is written when the group does not exist.
bool group_map_get_members(struct rw_semaphore* rw_sem, struct p_rbtree* map, const struct group_map_kind* kind,
                           u16 group_id, u16* master, u16* slave) {
  down_read(rw_sem);
  void* group = __group_map_get_group_unlocked(map, group_id);
  if (group) {
    struct group_map_fields f = kind->fields(group);
    if (master) *master = *f.master_osd;
    if (slave) *slave = *f.slave_osd;
  }
  up_read(rw_sem);
  return group != nullptr;
}

// Takes no lock, so the caller must make sure that nobody else uses the map or its groups. The
// objects are dropped first, then the entries that pointed to them.
void group_map_clear(struct p_rbtree* map, const struct group_map_kind* kind) {
  p_rbtree_for_each(pos, map) kind->drop((void*)(uintptr_t)p_rbtree_pos_value(pos));
  p_rbtree_clear(map);
}
