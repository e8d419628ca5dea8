// Intrusive red-black trees with the kernel's interface: the caller walks down to the link
// where a node belongs, links it with rb_link_node, then rebalances with rb_insert_color.
// The parent pointer and the colour share one word (bit 0: 1 black, 0 red).
#pragma once

#include "kernel/types.h"

struct rb_node {
  unsigned long __rb_parent_color;
  struct rb_node* rb_right;
  struct rb_node* rb_left;
} __aligned(sizeof(long));

struct rb_root {
  struct rb_node* rb_node;
};

// A root that also remembers its leftmost node, so rb_first_cached is O(1).
struct rb_root_cached {
  struct rb_root rb_root;
  struct rb_node* rb_leftmost;
};

#define RB_ROOT (rb_root{nullptr})
#define RB_ROOT_CACHED (rb_root_cached{{nullptr}, nullptr})

#define rb_parent(r) (reinterpret_cast<struct rb_node*>((r)->__rb_parent_color & ~3UL))
#define rb_entry(ptr, type, member) container_of(ptr, type, member)
#define rb_entry_safe(ptr, type, member)                 \
  ({                                                     \
    __typeof__(ptr) ____ptr = (ptr);                     \
    ____ptr ? rb_entry(____ptr, type, member) : nullptr; \
  })

#define RB_EMPTY_ROOT(root) (READ_ONCE((root)->rb_node) == nullptr)
// A node that is in no tree points to itself (after RB_CLEAR_NODE or rb_erase + RB_CLEAR_NODE).
#define RB_EMPTY_NODE(node) ((node)->__rb_parent_color == reinterpret_cast<unsigned long>(node))
#define RB_CLEAR_NODE(node) ((node)->__rb_parent_color = reinterpret_cast<unsigned long>(node))

// Links a new (red) node at *rb_link under parent; rb_insert_color must follow.
static inline void rb_link_node(struct rb_node* node, struct rb_node* parent, struct rb_node** rb_link) {
  node->__rb_parent_color = reinterpret_cast<unsigned long>(parent);
  node->rb_left = node->rb_right = nullptr;
  *rb_link = node;
}

void rb_insert_color(struct rb_node* node, struct rb_root* root);
void rb_erase(struct rb_node* node, struct rb_root* root);
// Puts new_node in victim's place without rebalancing (same key order required).
void rb_replace_node(struct rb_node* victim, struct rb_node* new_node, struct rb_root* root);

// In-order walk.
struct rb_node* rb_first(const struct rb_root* root);
struct rb_node* rb_last(const struct rb_root* root);
struct rb_node* rb_next(const struct rb_node* node);
struct rb_node* rb_prev(const struct rb_node* node);

// Post-order walk: children before their parent, so every node can be freed as it is visited.
struct rb_node* rb_first_postorder(const struct rb_root* root);
struct rb_node* rb_next_postorder(const struct rb_node* node);
#define rbtree_postorder_for_each_entry_safe(pos, n, root, field)                    \
  for (pos = rb_entry_safe(rb_first_postorder(root), __typeof__(*pos), field);       \
       pos && ({                                                                     \
         n = rb_entry_safe(rb_next_postorder(&pos->field), __typeof__(*pos), field); \
         1;                                                                          \
       });                                                                           \
       pos = n)

// Cached-root forms.
static inline struct rb_node* rb_first_cached(const struct rb_root_cached* root) { return root->rb_leftmost; }
static inline void rb_insert_color_cached(struct rb_node* node, struct rb_root_cached* root, bool leftmost) {
  if (leftmost) root->rb_leftmost = node;
  rb_insert_color(node, &root->rb_root);
}
static inline void rb_erase_cached(struct rb_node* node, struct rb_root_cached* root) {
  if (root->rb_leftmost == node) root->rb_leftmost = rb_next(node);
  rb_erase(node, &root->rb_root);
}

// Inserts node in order by less(); equal keys go after the existing ones.
static inline void rb_add(struct rb_node* node, struct rb_root* tree,
                          bool (*less)(struct rb_node*, const struct rb_node*)) {
  struct rb_node** link = &tree->rb_node;
  struct rb_node* parent = nullptr;
  while (*link) {
    parent = *link;
    link = less(node, parent) ? &parent->rb_left : &parent->rb_right;
  }
  rb_link_node(node, parent, link);
  rb_insert_color(node, tree);
}

// Finds a node whose key compares equal (cmp < 0: key is before the node), or NULL.
static inline struct rb_node* rb_find(const void* key, const struct rb_root* tree,
                                      int (*cmp)(const void* key, const struct rb_node*)) {
  struct rb_node* node = tree->rb_node;
  while (node) {
    int c = cmp(key, node);
    if (c < 0)
      node = node->rb_left;
    else if (c > 0)
      node = node->rb_right;
    else
      return node;
  }
  return nullptr;
}
