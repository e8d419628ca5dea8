// Zone map of storage targets.
#include "source/common/nodes/zone_mapper.h"

#include "kernel/slab.h"
#include "source/common/nodes/osd_mapper.h"
#include "source/os/os_mem.h"

// Maps target ids to zone ids in a tree guarded by rw_sem, which a sync takes for writing and a
// lookup for reading.
struct zone_mapper* zone_mapper_construct() {
  struct zone_mapper* mapper = (struct zone_mapper*)os_kzalloc(sizeof(*mapper));
  zone_mapper_init(mapper);
  return mapper;
}

void zone_mapper_init(struct zone_mapper* mapper) {
  init_rwsem(&mapper->rw_sem);
  p_rbtree_init(&mapper->map, p_rbtree_key_cmp);
}

// The zone id is stored in the element's value itself, so clearing the tree frees everything the
// map owns.
void zone_mapper_uninit(struct zone_mapper* mapper) { p_rbtree_clear(&mapper->map); }

void zone_mapper_destruct(struct zone_mapper* mapper) {
  zone_mapper_uninit(mapper);
  kfree(mapper);
}

void zone_mapper_sync_osd(struct zone_mapper* mapper, struct plist* target_ids, struct plist* zone_ids) {
  down_write(&mapper->rw_sem);
  // The mask keeps the low 16 bits of a zone id, so 0x10005 is stored as 5.
  __p_rbtree_sync_pairs_unlocked(&mapper->map, target_ids, zone_ids, 0xffffull);
  up_write(&mapper->rw_sem);
}

u16 zone_mapper_get_zone_id(struct zone_mapper* mapper, u16 target_id) {
  down_read(&mapper->rw_sem);
  struct p_rbtree_pos pos = osd_zone_map_find(&mapper->map, target_id);
  // A stored zone of 0 looks the same to the caller as an unmapped target.
  u16 zone = p_rbtree_pos_valid(pos) ? (u16)p_rbtree_pos_value(pos) : 0;
  up_read(&mapper->rw_sem);
  return zone;
}
