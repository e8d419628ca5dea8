// Red-black tree balancing: insertion and erase fix-ups by recolouring and rotation, keeping
// every path from the root to a leaf with the same number of black nodes and no red node with
// a red child. Null children count as black.
#include "kernel/rbtree.h"

namespace {

// Nodes are aligned to sizeof(long), so the low bits of a parent pointer are zero and bit 0 can
// hold the colour.
constexpr unsigned long kBlack = 1;

inline struct rb_node* parent_of(const struct rb_node* n) { return rb_parent(n); }
inline bool is_black(const struct rb_node* n) { return !n || (n->__rb_parent_color & kBlack); }
inline bool is_red(const struct rb_node* n) { return !is_black(n); }
inline void set_black(struct rb_node* n) { n->__rb_parent_color |= kBlack; }
inline void set_red(struct rb_node* n) { n->__rb_parent_color &= ~kBlack; }
inline void copy_colour(struct rb_node* to, const struct rb_node* from) {
  to->__rb_parent_color = (to->__rb_parent_color & ~kBlack) | (from->__rb_parent_color & kBlack);
}
// Keeps n's own colour, so rotations move nodes without recolouring them.
inline void set_parent(struct rb_node* n, struct rb_node* p) {
  n->__rb_parent_color = reinterpret_cast<unsigned long>(p) | (n->__rb_parent_color & kBlack);
}

// Points the parent of old_child (or the root) at new_child instead.
inline void change_child(struct rb_node* old_child, struct rb_node* new_child, struct rb_node* parent,
                         struct rb_root* root) {
  // old_child must still be linked under parent: a node that isn't the left child is taken for the
  // right one.
  if (!parent)
    root->rb_node = new_child;
  else if (parent->rb_left == old_child)
    parent->rb_left = new_child;
  else
    parent->rb_right = new_child;
}

// x's right child takes x's place; x becomes its left child.
void rotate_left(struct rb_node* x, struct rb_root* root) {
  struct rb_node* y = x->rb_right;
  struct rb_node* p = parent_of(x);
  x->rb_right = y->rb_left;
  if (y->rb_left) set_parent(y->rb_left, x);
  set_parent(y, p);
  change_child(x, y, p, root);
  y->rb_left = x;
  set_parent(x, y);
}

// x's left child takes x's place; x becomes its right child.
void rotate_right(struct rb_node* x, struct rb_root* root) {
  struct rb_node* y = x->rb_left;
  struct rb_node* p = parent_of(x);
  x->rb_left = y->rb_right;
  if (y->rb_right) set_parent(y->rb_right, x);
  set_parent(y, p);
  change_child(x, y, p, root);
  y->rb_right = x;
  set_parent(x, y);
}

// Replaces the subtree at u by the one at v (v may be null).
void transplant(struct rb_node* u, struct rb_node* v, struct rb_root* root) {
  // u keeps its own links, so rb_erase can still read z's children afterwards.
  struct rb_node* p = parent_of(u);
  change_child(u, v, p, root);
  if (v) set_parent(v, p);
}

// Restores the black height after a black node was taken out above x (x may be null; xp is
// its parent).
void erase_fixup(struct rb_node* x, struct rb_node* xp, struct rb_root* root) {
  // Paths through x are one black node short. A red x ends the loop, since painting it black makes
  // up the loss; at the root all paths are short alike. xp is tracked apart because a null x has
  // no parent field.
  while (x != root->rb_node && is_black(x)) {
    // The sibling w is never null, as its side holds more black nodes than x's, so a null x still
    // matches the correct side.
    if (x == xp->rb_left) {
      struct rb_node* w = xp->rb_right;
      // A red w has black children, so this rotation gives x a black sibling and a red parent for
      // the cases below.
      if (is_red(w)) {
        set_black(w);
        set_red(xp);
        rotate_left(xp, root);
        w = xp->rb_right;
      }
      // Reddening w makes both sides equally short, so the shortage moves up to xp. With black 2
      // over black leaves 1 and 3, erasing 1 reddens 3 and the loop stops at root 2.
      if (is_black(w->rb_left) && is_black(w->rb_right)) {
        set_red(w);
        x = xp;
        xp = parent_of(x);
      } else {
        // Only the nephew nearer x is red: rotate it up so the far one is red, as the last
        // rotation needs.
        if (is_black(w->rb_right)) {
          set_black(w->rb_left);
          set_red(w);
          rotate_right(w, root);
          w = xp->rb_right;
        }
        // w takes xp's place and colour; xp goes down black on x's side and supplies the missing
        // node, while the far nephew turns black to replace w.
        copy_colour(w, xp);
        set_black(xp);
        set_black(w->rb_right);
        rotate_left(xp, root);
        x = root->rb_node;
        break;
      }
    } else {
      // Mirror image: w's left child is now the far nephew.
      struct rb_node* w = xp->rb_left;
      if (is_red(w)) {
        set_black(w);
        set_red(xp);
        rotate_right(xp, root);
        w = xp->rb_left;
      }
      if (is_black(w->rb_left) && is_black(w->rb_right)) {
        set_red(w);
        x = xp;
        xp = parent_of(x);
      } else {
        if (is_black(w->rb_left)) {
          set_black(w->rb_right);
          set_red(w);
          rotate_left(w, root);
          w = xp->rb_left;
        }
        copy_colour(w, xp);
        set_black(xp);
        set_black(w->rb_left);
        rotate_right(xp, root);
        x = root->rb_node;
        break;
      }
    }
  }
  // x is null here only when the tree has become empty.
  if (x) set_black(x);
}

struct rb_node* left_deepest(struct rb_node* n) {
  for (;;) {
    if (n->rb_left)
      n = n->rb_left;
    else if (n->rb_right)
      n = n->rb_right;
    else
      return n;
  }
}

}  // namespace

// node must be freshly linked and red. Black counts are then unchanged, and only a red node under
// a red parent needs repair.
void rb_insert_color(struct rb_node* node, struct rb_root* root) {
  struct rb_node* parent;
  while ((parent = parent_of(node)) && is_red(parent)) {
    // A red parent is never the root, so the grandparent exists.
    struct rb_node* gparent = parent_of(parent);
    if (parent == gparent->rb_left) {
      struct rb_node* uncle = gparent->rb_right;
      // Moving the black from gparent down to both its children keeps the counts, but the red
      // gparent may clash with its own parent, so the check resumes there.
      if (is_red(uncle)) {
        set_black(parent);
        set_black(uncle);
        set_red(gparent);
        node = gparent;
        continue;
      }
      // An inner node is first turned outward. Inserting 3, 1, 2 puts 2 above 1, then the rotation
      // at 3 makes 2 the black root over red 1 and 3.
      if (node == parent->rb_right) {
        rotate_left(parent, root);
        node = parent;
        parent = parent_of(node);
      }
      set_black(parent);
      set_red(gparent);
      rotate_right(gparent, root);
    } else {
      struct rb_node* uncle = gparent->rb_left;
      if (is_red(uncle)) {
        set_black(parent);
        set_black(uncle);
        set_red(gparent);
        node = gparent;
        continue;
      }
      if (node == parent->rb_left) {
        rotate_right(parent, root);
        node = parent;
        parent = parent_of(node);
      }
      set_black(parent);
      set_red(gparent);
      rotate_left(gparent, root);
    }
  }
  // Covers a first node, linked red, and a gparent reddened at the root.
  set_black(root->rb_node);
}

// Only unlinks z: its own fields keep their old values, so RB_EMPTY_NODE stays false until
// RB_CLEAR_NODE.
void rb_erase(struct rb_node* z, struct rb_root* root) {
  struct rb_node* x;
  struct rb_node* xp;
  bool removed_black = is_black(z);
  if (!z->rb_left) {
    x = z->rb_right;
    xp = parent_of(z);
    transplant(z, x, root);
  } else if (!z->rb_right) {
    x = z->rb_left;
    xp = parent_of(z);
    transplant(z, x, root);
  } else {
    // Two children: the successor y (leftmost of the right subtree) takes z's place and colour.
    struct rb_node* y = z->rb_right;
    while (y->rb_left) y = y->rb_left;
    // y takes z's colour, so the colour lost is the one at y's old position; read it before
    // copy_colour overwrites it.
    removed_black = is_black(y);
    x = y->rb_right;
    if (parent_of(y) == z) {
      // y moves up with x still below it, so x's parent is y, not the removed z.
      xp = y;
    } else {
      xp = parent_of(y);
      transplant(y, x, root);
      y->rb_right = z->rb_right;
      set_parent(y->rb_right, y);
    }
    transplant(z, y, root);
    y->rb_left = z->rb_left;
    set_parent(y->rb_left, y);
    copy_colour(y, z);
  }
  if (removed_black) erase_fixup(x, xp, root);
}

// The copy carries over parent, colour and children; only the neighbours' pointers to victim
// remain to be changed.
void rb_replace_node(struct rb_node* victim, struct rb_node* new_node, struct rb_root* root) {
  struct rb_node* parent = parent_of(victim);
  *new_node = *victim;
  if (victim->rb_left) set_parent(victim->rb_left, new_node);
  if (victim->rb_right) set_parent(victim->rb_right, new_node);
  change_child(victim, new_node, parent, root);
}

struct rb_node* rb_first(const struct rb_root* root) {
  struct rb_node* n = root->rb_node;
  if (!n) return nullptr;
  while (n->rb_left) n = n->rb_left;
  return n;
}

struct rb_node* rb_last(const struct rb_root* root) {
  struct rb_node* n = root->rb_node;
  if (!n) return nullptr;
  while (n->rb_right) n = n->rb_right;
  return n;
}

struct rb_node* rb_next(const struct rb_node* node) {
  if (RB_EMPTY_NODE(node)) return nullptr;
  if (node->rb_right) {
    struct rb_node* n = node->rb_right;
    while (n->rb_left) n = n->rb_left;
    return n;
  }
  // Climb until arriving from a left child; that parent is next. The last node climbs past the
  // root and yields null.
  struct rb_node* parent;
  while ((parent = parent_of(node)) && node == parent->rb_right) node = parent;
  return parent;
}

struct rb_node* rb_prev(const struct rb_node* node) {
  if (RB_EMPTY_NODE(node)) return nullptr;
  if (node->rb_left) {
    struct rb_node* n = node->rb_left;
    while (n->rb_right) n = n->rb_right;
    return n;
  }
  struct rb_node* parent;
  while ((parent = parent_of(node)) && node == parent->rb_left) node = parent;
  return parent;
}

struct rb_node* rb_first_postorder(const struct rb_root* root) {
  return root->rb_node ? left_deepest(root->rb_node) : nullptr;
}

// Reads node and its parent, so call it before node is freed.
struct rb_node* rb_next_postorder(const struct rb_node* node) {
  if (!node) return nullptr;
  struct rb_node* parent = parent_of(node);
  if (parent && node == parent->rb_left && parent->rb_right) return left_deepest(parent->rb_right);
  return parent;
}
