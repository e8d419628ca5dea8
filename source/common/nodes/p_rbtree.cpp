// The ordered map behind the cluster maps: a red-black tree of {key, value} elements, unique keys.
#include "source/common/nodes/p_rbtree.h"

#include "kernel/slab.h"
#include "source/os/os_mem.h"

// Stores elements in the kernel's red-black tree, with search and insert descending by the map's
// compare function. Insert allocates an element and erase frees it, while values stay opaque: an
// owner that stores pointers must free their targets itself. There is no locking here, so callers
// guard a map with their own lock.
int p_rbtree_key_cmp(u64 a, u64 b) {
  if (a < b) return -1;
  return a == b ? 0 : 1;
}

void p_rbtree_init(struct p_rbtree* map, p_rbtree_cmp_fn cmp) {
  map->root = RB_ROOT;
  map->count = 0;
  map->cmp = cmp;
}

static struct p_rbtree_elem* p_rbtree_search(struct p_rbtree* map, u64 key) {
  struct rb_node* n = map->root.rb_node;
  while (n) {
    struct p_rbtree_elem* e = rb_entry(n, struct p_rbtree_elem, link);
    int c = map->cmp(key, e->key);
    if (c < 0)
      n = n->rb_left;
    else if (c > 0)
      n = n->rb_right;
    else
      return e;
  }
  return nullptr;
}

bool p_rbtree_insert(struct p_rbtree* map, u64 key, u64 value) {
  // link is the address of the child pointer to fill and parent the node that holds it. An empty
  // tree leaves link at the root pointer and parent null.
  struct rb_node** link = &map->root.rb_node;
  struct rb_node* parent = nullptr;
  while (*link) {
    struct p_rbtree_elem* e = rb_entry(*link, struct p_rbtree_elem, link);
    int c = map->cmp(key, e->key);
    parent = *link;
    if (c < 0)
      link = &(*link)->rb_left;
    else if (c > 0)
      link = &(*link)->rb_right;
    else
      return false;
  }
  struct p_rbtree_elem* e = (struct p_rbtree_elem*)os_kzalloc(sizeof(*e));
  e->key = key;
  e->value = value;
  rb_link_node(&e->link, parent, link);
  // Linking only hangs the node in as a leaf; this call restores the balance.
  rb_insert_color(&e->link, &map->root);
  map->count++;
  return true;
}

bool p_rbtree_erase(struct p_rbtree* map, u64 key) {
  struct p_rbtree_elem* e = p_rbtree_search(map, key);
  if (!e) return false;
  rb_erase(&e->link, &map->root);
  map->count--;
  kfree(e);
  return true;
}

struct p_rbtree_pos p_rbtree_find(struct p_rbtree* map, u64 key) {
  return {map, p_rbtree_search(map, key)};
}

struct p_rbtree_pos p_rbtree_begin(struct p_rbtree* map) {
  struct rb_node* n = rb_first(&map->root);
  return {map, n ? rb_entry(n, struct p_rbtree_elem, link) : nullptr};
}

// Reads the links of the current element, so that element must not be erased before stepping on.
// Stepping from the end stays at the end.
struct p_rbtree_pos p_rbtree_pos_next(struct p_rbtree_pos pos) {
  struct rb_node* n = pos.elem ? rb_next(&pos.elem->link) : nullptr;
  return {pos.map, n ? rb_entry(n, struct p_rbtree_elem, link) : nullptr};
}

void p_rbtree_clear(struct p_rbtree* map) {
  // Relies on count matching the number of linked elements, since the root is read without a null
  // check.
  while (map->count) {
    struct p_rbtree_elem* e = rb_entry(map->root.rb_node, struct p_rbtree_elem, link);
    p_rbtree_erase(map, e->key);
  }
}
