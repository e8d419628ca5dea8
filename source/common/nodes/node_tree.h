// node_tree: the ordered container of nodes by numeric id inside each node store. It holds one
// reference per node and has no lock of its own: the store's semaphore guards it.
#pragma once

#include "kernel/rbtree.h"
#include "kernel/types.h"

struct node;

struct node_tree {
  struct rb_root root;
  u32 count;
};

void node_tree_init(struct node_tree* tree);
// False, with nothing changed, when the id is present; else the tree takes the caller's reference.
bool node_tree_insert(struct node_tree* tree, u32 num_id, struct node* node);
struct node* node_tree_find(struct node_tree* tree, u32 num_id);
struct node* node_tree_first(struct node_tree* tree);
struct node* node_tree_get_next(struct node_tree* tree, struct node* node);
// Unlinks the node and drops the tree's reference (which may destruct it).
bool node_tree_erase(struct node_tree* tree, u32 num_id);
// Drops the tree's reference on every node, in post-order; the tree is not usable afterwards.
void node_tree_uninit(struct node_tree* tree);

#define node_tree_for_each(pos, tree) \
  for (struct node* pos = node_tree_first(tree); pos; pos = node_tree_get_next(tree, pos))
