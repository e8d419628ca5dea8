// Storage-target map and the whole-map replacement that the zone map shares.
#include "source/common/nodes/osd_mapper.h"

#include "kernel/slab.h"
#include "source/common/lib/plist.h"
#include "source/os/os_mem.h"

// Keeps a map from 16-bit target id to node id and guards it with the mapper's own semaphore:
// lookups share it, while changes to one pair or to the whole map take it for writing. Init,
// uninit and destruct take no lock, so no other thread may be using the mapper then. The whole-map
// replacement leaves locking to its caller.
struct osd_mapper* osd_mapper_construct() {
  struct osd_mapper* mapper = (struct osd_mapper*)os_kzalloc(sizeof(*mapper));
  osd_mapper_init(mapper);
  return mapper;
}

void osd_mapper_init(struct osd_mapper* mapper) {
  init_rwsem(&mapper->rw_sem);
  p_rbtree_init(&mapper->map, p_rbtree_key_cmp);
}

void osd_mapper_uninit(struct osd_mapper* mapper) { p_rbtree_clear(&mapper->map); }

void osd_mapper_destruct(struct osd_mapper* mapper) {
  osd_mapper_uninit(mapper);
  kfree(mapper);
}

bool osd_mapper_map_osd(struct osd_mapper* mapper, u16 target_id, u32 node_id) {
  down_write(&mapper->rw_sem);
  u64 before = mapper->map.count;
  // Insertion refuses a key already present, so a remap erases and inserts again. Moving target 7
  // from node 1 to node 2 leaves the count as it was, and the result is false.
  if (!p_rbtree_insert(&mapper->map, target_id, node_id)) {
    p_rbtree_erase(&mapper->map, target_id);
    p_rbtree_insert(&mapper->map, target_id, node_id);
  }
  bool added = mapper->map.count != before;
  up_write(&mapper->rw_sem);
  return added;
}

bool osd_mapper_unmap_osd(struct osd_mapper* mapper, u16 target_id) {
  down_write(&mapper->rw_sem);
  bool was = p_rbtree_erase(&mapper->map, target_id);
  up_write(&mapper->rw_sem);
  return was;
}

void __p_rbtree_sync_pairs_unlocked(struct p_rbtree* map, struct plist* keys, struct plist* values, u64 value_mask) {
  p_rbtree_clear(map);
  struct plist_node* v = values->head;
  for (struct plist_node* k = keys->head; k; k = k->next) {
    // Lists of equal length are a precondition; a short value list maps the rest to 0.
    u64 value = v ? (plist_data_to_val(v->data) & value_mask) : 0;
    // Keys 3, 5, 3 with values 10, 11, 12 map 3 to 10 and 5 to 11, as the second 3 is refused.
    p_rbtree_insert(map, (u16)plist_data_to_val(k->data), value);
    if (v) v = v->next;
  }
}

void osd_mapper_sync_osds(struct osd_mapper* mapper, struct plist* target_ids, struct plist* node_ids) {
  down_write(&mapper->rw_sem);
  __p_rbtree_sync_pairs_unlocked(&mapper->map, target_ids, node_ids, 0xffffffffull);
  up_write(&mapper->rw_sem);
}

int osd_mapper_get_osds(struct osd_mapper* mapper, struct plist* list) {
  down_read(&mapper->rw_sem);
  p_rbtree_for_each(pos, &mapper->map) plist_add_tail_val(list, p_rbtree_pos_key(pos));
  up_read(&mapper->rw_sem);
  return 0;
}

u32 osd_mapper_get_node_id(struct osd_mapper* mapper, u16 target_id) {
  down_read(&mapper->rw_sem);
  struct p_rbtree_pos pos = osd_node_map_find(&mapper->map, target_id);
  // The value is read before the lock is dropped, as a replacement could then clear the entry
  // behind pos.
  u32 node_id = p_rbtree_pos_valid(pos) ? (u32)p_rbtree_pos_value(pos) : 0;
  up_read(&mapper->rw_sem);
  return node_id;
}
