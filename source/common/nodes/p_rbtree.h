// Ordered map of 64-bit keys to 64-bit values over the kernel's red-black tree, with a compare
// function chosen per map. Behind every cluster map and the ack store; an insert never replaces.
#pragma once

#include "kernel/rbtree.h"
#include "kernel/types.h"

typedef int (*p_rbtree_cmp_fn)(u64 a, u64 b);

struct p_rbtree {
  struct rb_root root;
  u64 count;
  p_rbtree_cmp_fn cmp;
};

struct p_rbtree_elem {
  struct rb_node link;
  u64 key;
  u64 value;
};

// A position in a map: the element, or none past the end / when not found.
struct p_rbtree_pos {
  struct p_rbtree* map;
  struct p_rbtree_elem* elem;
};

// -1, 0 or 1 comparing the keys as unsigned 64-bit numbers.
int p_rbtree_key_cmp(u64 a, u64 b);

void p_rbtree_init(struct p_rbtree* map, p_rbtree_cmp_fn cmp);
bool p_rbtree_insert(struct p_rbtree* map, u64 key, u64 value);
bool p_rbtree_erase(struct p_rbtree* map, u64 key);
struct p_rbtree_pos p_rbtree_find(struct p_rbtree* map, u64 key);
struct p_rbtree_pos p_rbtree_begin(struct p_rbtree* map);
// Erases the root element until the map is empty; values are not touched.
void p_rbtree_clear(struct p_rbtree* map);

static inline bool p_rbtree_pos_valid(struct p_rbtree_pos pos) { return pos.elem != nullptr; }
static inline u64 p_rbtree_pos_key(struct p_rbtree_pos pos) { return pos.elem->key; }
static inline u64 p_rbtree_pos_value(struct p_rbtree_pos pos) { return pos.elem->value; }
struct p_rbtree_pos p_rbtree_pos_next(struct p_rbtree_pos pos);

// Typed lookups: the key is cut to the key type of its map before the search.
#define P_RBTREE_TYPED_LOOKUP(prefix, key_type)                                         \
  static inline struct p_rbtree_pos prefix##_find(struct p_rbtree* map, key_type key) { \
    return p_rbtree_find(map, (u64)key);                                                \
  }                                                                                     \
  static inline struct p_rbtree_pos prefix##_begin(struct p_rbtree* map) { return p_rbtree_begin(map); }

P_RBTREE_TYPED_LOOKUP(osd_node_map, u16)
P_RBTREE_TYPED_LOOKUP(osd_zone_map, u16)
P_RBTREE_TYPED_LOOKUP(osd_stat_info_map, u16)
P_RBTREE_TYPED_LOOKUP(mirror_group_map, u16)
P_RBTREE_TYPED_LOOKUP(standby_group_map, u16)
P_RBTREE_TYPED_LOOKUP(s3_tiering_cfg_map, u32)

#undef P_RBTREE_TYPED_LOOKUP

// Walks every element of a map in ascending key order.
#define p_rbtree_for_each(pos, map) \
  for (struct p_rbtree_pos pos = p_rbtree_begin(map); p_rbtree_pos_valid(pos); pos = p_rbtree_pos_next(pos))
