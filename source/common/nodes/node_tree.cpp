// Red-black tree of nodes by numeric id, compared as unsigned 32-bit numbers.
#include "source/common/nodes/node_tree.h"

#include "source/common/nodes/node.h"

// Descends by id through links embedded in the nodes, so insertion allocates nothing. The tree
// owns one reference per node: insert takes over the caller's, erase and uninit drop it, while
// find, first and get_next return borrowed pointers without raising the count. Init has to come
// before any other call.
void node_tree_init(struct node_tree* tree) {
  tree->root = RB_ROOT;
  tree->count = 0;
}

bool node_tree_insert(struct node_tree* tree, u32 num_id, struct node* node) {
  struct rb_node** link = &tree->root.rb_node;
  struct rb_node* parent = nullptr;
  while (*link) {
    struct node* cur = rb_entry(*link, struct node, tree_link);
    parent = *link;
    if (num_id < cur->num_id)
      link = &(*link)->rb_left;
    else if (num_id > cur->num_id)
      link = &(*link)->rb_right;
    else
      return false;
  }
  // link now addresses the empty child slot where the search ended, so the node goes in as a leaf
  // before rebalancing.
  rb_link_node(&node->tree_link, parent, link);
  rb_insert_color(&node->tree_link, &tree->root);
  tree->count++;
  return true;
}

struct node* node_tree_find(struct node_tree* tree, u32 num_id) {
  struct rb_node* n = tree->root.rb_node;
  while (n) {
    struct node* cur = rb_entry(n, struct node, tree_link);
    if (num_id < cur->num_id)
      n = n->rb_left;
    else if (num_id > cur->num_id)
      n = n->rb_right;
    else
      return cur;
  }
  return nullptr;
}

struct node* node_tree_first(struct node_tree* tree) {
  struct rb_node* n = rb_first(&tree->root);
  return n ? rb_entry(n, struct node, tree_link) : nullptr;
}

// Searched by id rather than by the node's own link, so that a node the caller still holds
// after it left the tree still leads to its successor.
struct node* node_tree_get_next(struct node_tree* tree, struct node* node) {
  struct rb_node* n = tree->root.rb_node;
  struct node* next = nullptr;
  while (n) {
    struct node* cur = rb_entry(n, struct node, tree_link);
    if (cur->num_id > node->num_id) {
      // The smallest larger id so far; a closer one can only lie to the left. With ids 2, 5, 9 and
      // root 5, asking after 5 goes right, records 9 and returns it.
      next = cur;
      n = n->rb_left;
    } else {
      n = n->rb_right;
    }
  }
  return next;
}

bool node_tree_erase(struct node_tree* tree, u32 num_id) {
  struct node* node = node_tree_find(tree, num_id);
  if (!node) return false;
  rb_erase(&node->tree_link, &tree->root);
  tree->count--;
  // Comes last because the put may free the node whose link rb_erase works on.
  node_put(node);
  return true;
}

static void node_tree_put_postorder(struct rb_node* n) {
  if (!n) return;
  // Children go first: the put may free n, and its child pointers with it.
  node_tree_put_postorder(n->rb_left);
  node_tree_put_postorder(n->rb_right);
  node_put(rb_entry(n, struct node, tree_link));
}

void node_tree_uninit(struct node_tree* tree) {
  node_tree_put_postorder(tree->root.rb_node);
  tree->root = RB_ROOT;
  tree->count = 0;
}
