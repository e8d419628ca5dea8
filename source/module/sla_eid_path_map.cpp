// The entry-id-to-path map and its private copies.
#include "source/module/sla_eid_path_map.h"

#include "kernel/slab.h"
#include "source/common/lib/plist.h"
#include "source/module/sla_mgr.h"
#include "source/os/os_mem.h"

// Keeps directory paths in a red-black tree ordered by entry id and makes private deep copies of
// it. Map and copy share one element type, one insert and one free routine, and each element owns
// its path string. The map is changed with rw_sem held for writing and copied with it held for
// reading, while a copy has no lock and must be destroyed by its owner. Teardown takes no lock, so
// nobody else may be using the tree by then.
static void __eid_path_tree_free(struct rb_root* tree) {
  struct rb_node* rb;
  while ((rb = rb_first(tree))) {
    struct eid_path_item* it = rb_entry(rb, struct eid_path_item, rb);
    rb_erase(rb, tree);
    kfree(it->path);
    kfree(it);
  }
}

// Links item unless its entry id is present; the present element, or none when linked.
static struct eid_path_item* __eid_path_tree_insert(struct rb_root* tree, struct eid_path_item* item) {
  // Tracks the pointer that will hold the new node, so an empty tree needs no separate case.
  struct rb_node** link = &tree->rb_node;
  struct rb_node* parent = nullptr;
  while (*link) {
    struct eid_path_item* it = rb_entry(*link, struct eid_path_item, rb);
    int c = sla_eid_cmp(&item->eid, &it->eid);
    if (c == 0) return it;
    parent = *link;
    link = c < 0 ? &(*link)->rb_left : &(*link)->rb_right;
  }
  rb_link_node(&item->rb, parent, link);
  rb_insert_color(&item->rb, tree);
  return nullptr;
}

static struct eid_path_item* __eid_path_item_new(const struct entry_id_u32* eid, const char* path) {
  struct eid_path_item* it = static_cast<struct eid_path_item*>(os_kzalloc(sizeof(*it)));
  it->eid = *eid;
  it->path = str_cpy_dup(path ? path : "");
  return it;
}

void eid_path_map_init(struct eid_path_map* map) {
  init_rwsem(&map->rw_sem);
  map->tree = RB_ROOT;
}

void eid_path_map_uninit(struct eid_path_map* map) { __eid_path_tree_free(&map->tree); }

void eid_path_map_set(struct eid_path_map* map, const struct entry_id_u32* eid, const char* path) {
  struct eid_path_item* fresh = __eid_path_item_new(eid, path);
  down_write(&map->rw_sem);
  struct eid_path_item* old = __eid_path_tree_insert(&map->tree, fresh);
  // For a known id only the path pointers are swapped. The new element then carries the old path,
  // and both are freed after the lock is released.
  if (old) {
    char* p = old->path;
    old->path = fresh->path;
    fresh->path = p;
  }
  up_write(&map->rw_sem);
  if (old) {
    kfree(fresh->path);
    kfree(fresh);
  }
}

void eid_path_map_cpy(struct eid_path_map* map, struct eid_path_map_copy* copy) {
  copy->tree = RB_ROOT;
  down_read(&map->rw_sem);
  for (struct rb_node* rb = rb_first(&map->tree); rb; rb = rb_next(rb)) {
    const struct eid_path_item* it = rb_entry(const_cast<struct rb_node*>(rb), struct eid_path_item, rb);
    // Ids are unique in the source tree, so this insert meets no duplicate and no new element is
    // lost.
    __eid_path_tree_insert(&copy->tree, __eid_path_item_new(&it->eid, it->path));
  }
  up_read(&map->rw_sem);
}

void eid_path_map_cpy_destroy(struct eid_path_map_copy* copy) { __eid_path_tree_free(&copy->tree); }

const struct eid_path_item* search_item_for_eid_path_map(const struct eid_path_map_copy* copy,
                                                         const struct entry_id_u32* key) {
  struct rb_node* rb = copy->tree.rb_node;
  while (rb) {
    const struct eid_path_item* it = rb_entry(rb, struct eid_path_item, rb);
    int c = sla_eid_cmp(key, &it->eid);
    if (c == 0) return it;
    rb = c < 0 ? rb->rb_left : rb->rb_right;
  }
  return nullptr;
}
