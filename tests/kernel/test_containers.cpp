// Red-black trees: ordered walks both ways, erase, post-order teardown, node replacement, the
// cached leftmost node, and a long randomised run checked against std::set with every
// red-black rule verified along the way.
#include <gtest/gtest.h>

#include <random>
#include <set>
#include <vector>

#include "kernel/rbtree.h"

namespace {

// The tree links nodes embedded in the items and owns no memory; rb_entry gets from a node back to
// its item. An item must therefore stay at its address while linked, which is why the tests size
// their vectors up front and never grow them.
struct item {
  int key;
  struct rb_node node;
};

// Walks down holding the address of the child pointer to fill, so an empty tree and a missing
// child need no separate cases. An equal key returns false before anything is written, leaving
// both the tree and the new item's node untouched.
bool item_insert(struct rb_root* root, item* it) {
  struct rb_node** link = &root->rb_node;
  struct rb_node* parent = nullptr;
  while (*link) {
    parent = *link;
    item* cur = rb_entry(parent, item, node);
    if (it->key < cur->key)
      link = &parent->rb_left;
    else if (it->key > cur->key)
      link = &parent->rb_right;
    else
      return false;
  }
  // Linking first hangs the node in as a leaf; only then can rb_insert_color recolour and rotate
  // from it to restore the balance.
  rb_link_node(&it->node, parent, link);
  rb_insert_color(&it->node, root);
  return true;
}

item* item_find(struct rb_root* root, int key) {
  struct rb_node* n = root->rb_node;
  while (n) {
    item* cur = rb_entry(n, item, node);
    if (key < cur->key)
      n = n->rb_left;
    else if (key > cur->key)
      n = n->rb_right;
    else
      return cur;
  }
  return nullptr;
}

// Missing children count as black. The lowest bit of the combined parent and colour word is the
// colour, with 1 for black.
bool is_black(const struct rb_node* n) { return !n || (n->__rb_parent_color & 1); }

// Checks parent links, key order, no red node with a red child and equal black heights.
// Returns the black height of the subtree, or -1 on a violation.
int check_subtree(const struct rb_node* n, const struct rb_node* parent, const int* lo, const int* hi) {
  // An empty subtree has black height 1, so a valid result is always positive and cannot be
  // mistaken for -1.
  if (!n) return 1;
  if (rb_parent(n) != parent) return -1;
  int key = rb_entry(const_cast<struct rb_node*>(n), item, node)->key;
  // A null bound means unlimited on that side. Both comparisons are strict, so a tree with equal
  // keys, as rb_add can build, would be reported as invalid.
  if ((lo && key <= *lo) || (hi && key >= *hi)) return -1;
  if (!is_black(n) && (!is_black(n->rb_left) || !is_black(n->rb_right))) return -1;
  // Each step down narrows the open range. Under a root of 50 with left child 20, the right child
  // of 20 must lie between 20 and 50, which a comparison with the direct parent alone would not
  // enforce. The pointers refer to this frame's key, which outlives both recursive calls.
  int l = check_subtree(n->rb_left, n, lo, &key);
  int r = check_subtree(n->rb_right, n, &key, hi);
  if (l < 0 || r < 0 || l != r) return -1;
  return l + (is_black(n) ? 1 : 0);
}

bool tree_valid(const struct rb_root* root) {
  // The recursive check has no rule about the root's own colour: a red root with black children
  // would pass it, so that is tested here.
  if (root->rb_node && !is_black(root->rb_node)) return false;
  return check_subtree(root->rb_node, nullptr, nullptr, nullptr) > 0;
}

std::vector<int> keys_forward(const struct rb_root* root) {
  std::vector<int> out;
  for (struct rb_node* n = rb_first(root); n; n = rb_next(n)) out.push_back(rb_entry(n, item, node)->key);
  return out;
}

std::vector<int> keys_backward(const struct rb_root* root) {
  std::vector<int> out;
  for (struct rb_node* n = rb_last(root); n; n = rb_prev(n)) out.push_back(rb_entry(n, item, node)->key);
  return out;
}

TEST(RbTree, InsertWalkAndErase) {
  struct rb_root root = RB_ROOT;
  EXPECT_TRUE(RB_EMPTY_ROOT(&root));
  EXPECT_EQ(rb_first(&root), nullptr);
  EXPECT_EQ(rb_first_postorder(&root), nullptr);

  std::vector<item> items(20);
  // Ascending inserts are the classic worst case for an unbalanced tree.
  for (int i = 0; i < 20; i++) {
    items[i].key = i * 10;
    ASSERT_TRUE(item_insert(&root, &items[i]));
    ASSERT_TRUE(tree_valid(&root)) << i;
  }
  item dup{50, {}};
  EXPECT_FALSE(item_insert(&root, &dup));
  EXPECT_FALSE(RB_EMPTY_ROOT(&root));

  std::vector<int> fwd = keys_forward(&root);
  ASSERT_EQ(fwd.size(), 20u);
  for (int i = 0; i < 20; i++) EXPECT_EQ(fwd[i], i * 10);
  std::vector<int> back = keys_backward(&root);
  // The backward walk is reversed before comparing, so both directions must visit the same nodes.
  EXPECT_EQ(std::vector<int>(back.rbegin(), back.rend()), fwd);

  // Erase the root, a leaf and the smallest; each time the tree stays valid.
  for (int key : {rb_entry(root.rb_node, item, node)->key, 190, 0}) {
    item* it = item_find(&root, key);
    ASSERT_NE(it, nullptr);
    rb_erase(&it->node, &root);
    // Erasing unlinks the node from the tree but is not relied on to reset the node's own fields.
    // Clearing marks it as being in no tree, which RB_EMPTY_NODE tests and which makes rb_next
    // return null.
    RB_CLEAR_NODE(&it->node);
    EXPECT_TRUE(RB_EMPTY_NODE(&it->node));
    EXPECT_EQ(rb_next(&it->node), nullptr);
    EXPECT_EQ(item_find(&root, key), nullptr);
    EXPECT_TRUE(tree_valid(&root));
  }
  EXPECT_EQ(keys_forward(&root).size(), 17u);
}

TEST(RbTree, PostorderVisitsChildrenFirstAndAllowsFreeing) {
  struct rb_root root = RB_ROOT;
  std::vector<item*> owned;
  for (int k : {50, 20, 80, 10, 30, 70, 90, 60, 65}) {
    item* it = new item{k, {}};
    owned.push_back(it);
    item_insert(&root, it);
  }
  std::set<const struct rb_node*> seen;
  const struct rb_node* last = nullptr;
  for (struct rb_node* n = rb_first_postorder(&root); n; n = rb_next_postorder(n)) {
    // In post-order a node may be visited only once both its children have been, which is what
    // makes freeing during the walk possible.
    EXPECT_TRUE(!n->rb_left || seen.count(n->rb_left));
    EXPECT_TRUE(!n->rb_right || seen.count(n->rb_right));
    seen.insert(n);
    last = n;
  }
  EXPECT_EQ(seen.size(), owned.size());
  EXPECT_EQ(last, root.rb_node);  // the root comes last

  // The safe form frees each node as it goes (the address sanitizer checks the walk).
  item *pos, *n;
  int count = 0;
  // The macro works out the next entry before the body runs, so deleting pos does not break the
  // walk. Afterwards root, owned and seen still hold pointers to freed items and must not be
  // followed.
  rbtree_postorder_for_each_entry_safe(pos, n, &root, node) {
    delete pos;
    count++;
  }
  EXPECT_EQ(count, 9);
}

TEST(RbTree, ReplaceNodeKeepsShapeAndCachedRootTracksLeftmost) {
  struct rb_root root = RB_ROOT;
  std::vector<item> items(7);
  for (int i = 0; i < 7; i++) {
    items[i].key = i;
    item_insert(&root, &items[i]);
  }
  item repl{3, {}};
  // The replacement takes over the old node's place, colour and links with no key comparison or
  // rebalancing, so it must carry an equal key, here 3. items[3] is no longer part of the tree
  // afterwards.
  rb_replace_node(&items[3].node, &repl.node, &root);
  EXPECT_EQ(item_find(&root, 3), &repl);
  EXPECT_TRUE(tree_valid(&root));
  EXPECT_EQ(keys_forward(&root), (std::vector<int>{0, 1, 2, 3, 4, 5, 6}));

  struct rb_root_cached cr = RB_ROOT_CACHED;
  std::vector<item> c(5);
  for (int i = 0; i < 5; i++) {
    c[i].key = 10 - i;  // each insert is a new leftmost
    struct rb_node** link = &cr.rb_root.rb_node;
    struct rb_node* parent = nullptr;
    // The caller has to work out this flag: the new node is leftmost only if the descent never
    // turned right. With keys 10, 9, 8, 7, 6 that holds each time, and a wrong flag would leave
    // the cached pointer stale.
    bool leftmost = true;
    while (*link) {
      parent = *link;
      if (c[i].key < rb_entry(parent, item, node)->key) {
        link = &parent->rb_left;
      } else {
        link = &parent->rb_right;
        leftmost = false;
      }
    }
    rb_link_node(&c[i].node, parent, link);
    rb_insert_color_cached(&c[i].node, &cr, leftmost);
    EXPECT_EQ(rb_first_cached(&cr), &c[i].node);
  }
  // c[4] has key 6, the smallest, so the erase must also move the cached pointer on to its
  // successor, key 7 in c[3].
  rb_erase_cached(&c[4].node, &cr);
  EXPECT_EQ(rb_first_cached(&cr), &c[3].node);
  EXPECT_TRUE(tree_valid(&cr.rb_root));
}

// rb_add passes the new node first and the node already in the tree second. An equal key is not
// less, so it goes to the right and duplicates are kept.
bool item_less(struct rb_node* a, const struct rb_node* b) {
  return rb_entry(a, item, node)->key < rb_entry(const_cast<struct rb_node*>(b), item, node)->key;
}
// The sign steers the search: negative goes left, positive goes right and 0 is a match, so it must
// agree with the order item_less built.
int item_cmp(const void* key, const struct rb_node* n) {
  int k = *static_cast<const int*>(key);
  int nk = rb_entry(const_cast<struct rb_node*>(n), item, node)->key;
  return k < nk ? -1 : (k > nk ? 1 : 0);
}

TEST(RbTree, AddAndFindHelpers) {
  struct rb_root root = RB_ROOT;
  std::vector<item> items(6);
  int keys[] = {5, 1, 9, 3, 7, 5};
  for (int i = 0; i < 6; i++) {
    items[i].key = keys[i];
    rb_add(&items[i].node, &root, item_less);
  }
  EXPECT_EQ(keys_forward(&root), (std::vector<int>{1, 3, 5, 5, 7, 9}));
  int k = 7;
  // Key 7 occurs once, so the exact node can be expected; for the doubled 5 either item would be a
  // correct match.
  EXPECT_EQ(rb_find(&k, &root, item_cmp), &items[4].node);
  k = 4;
  EXPECT_EQ(rb_find(&k, &root, item_cmp), nullptr);
}

TEST(RbTree, RandomisedAgainstStdSet) {
  // A fixed seed makes the engine give the same numbers on each run, so a failing step can be
  // reproduced.
  std::mt19937 rng(20261218);
  std::uniform_int_distribution<int> key_dist(0, 999);
  std::vector<item> pool(1000);
  for (int i = 0; i < 1000; i++) {
    // The key equals the index, so pool[k] is the one item for key k and can be erased without a
    // search.
    pool[i].key = i;
    RB_CLEAR_NODE(&pool[i].node);
  }
  struct rb_root root = RB_ROOT;
  std::set<int> model;
  for (int step = 0; step < 20000; step++) {
    int k = key_dist(rng);
    // The model decides the operation: a key that is present is erased, an absent one inserted.
    // The tree so drifts towards about half of the 1000 keys, and erases and inserts stay mixed.
    if (model.count(k)) {
      rb_erase(&pool[k].node, &root);
      RB_CLEAR_NODE(&pool[k].node);
      model.erase(k);
    } else {
      ASSERT_TRUE(item_insert(&root, &pool[k]));
      model.insert(k);
    }
    // A full check visits every node, so it runs only on each 250th step. The last one in the loop
    // is at step 19750, which is why the checks are repeated after it.
    if (step % 250 == 0) {
      ASSERT_TRUE(tree_valid(&root)) << step;
      ASSERT_EQ(keys_forward(&root), std::vector<int>(model.begin(), model.end())) << step;
    }
  }
  ASSERT_TRUE(tree_valid(&root));
  EXPECT_EQ(keys_backward(&root), std::vector<int>(model.rbegin(), model.rend()));
  // Drain it completely: the tree ends empty and valid.
  for (int k : std::vector<int>(model.begin(), model.end())) rb_erase(&pool[k].node, &root);
  EXPECT_TRUE(RB_EMPTY_ROOT(&root));
}

}  // namespace
