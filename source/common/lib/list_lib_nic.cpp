// NIC-list helpers. Sorting goes through a temporary red-black tree keyed by the preference
// comparator, so equal-rank records collapse to the first one seen.
#include "source/common/lib/list_lib_nic.h"

#include "kernel/rbtree.h"
#include "kernel/slab.h"
#include "kernel/string.h"
#include "source/os/os_mem.h"

static struct nic_addr* nic_copy(const struct nic_addr* src) {
  struct nic_addr* copy = static_cast<struct nic_addr*>(os_kmalloc(sizeof(*copy)));
  memcpy(copy, src, sizeof(*copy));
  return copy;
}

void list_lib_clone_nic_addr_list(const struct plist* src, struct plist* dst) {
  plist_init(dst);
  plist_for_each(pos, src) {
    struct nic_addr* copy = nic_copy(static_cast<const struct nic_addr*>(pos->data));
    // Must follow the copy, which brought over the source's flag.
    copy->tried = false;
    plist_add_tail(dst, copy);
  }
}

void list_lib_clone_standard_nic_addr_list(const struct plist* src, struct plist* dst) {
  plist_init(dst);
  plist_for_each(pos, src) {
    const struct nic_addr* nic = static_cast<const struct nic_addr*>(pos->data);
    if (nic->type == NIC_TYPE_TCP) plist_add_tail(dst, nic_copy(nic));
  }
}

// Entry of the temporary sorting tree. It borrows the record from src, so src must stay unchanged
// until the sorted copies are made.
struct nic_sort_node {
  struct rb_node node;
  const struct nic_addr* nic;
};

void list_lib_clone_sort_nic_addr_list(const struct plist* src, struct plist* dst) {
  struct rb_root root = RB_ROOT;
  plist_init(dst);
  plist_for_each(pos, src) {
    const struct nic_addr* nic = static_cast<const struct nic_addr*>(pos->data);
    // Address of the child pointer being followed. When the descent ends on an empty one, the new
    // entry is hung there without a second search.
    struct rb_node** link = &root.rb_node;
    struct rb_node* parent = nullptr;
    bool dup = false;
    while (*link) {
      parent = *link;
      const int cmp = nic_addr_tree_cmp(nic, rb_entry(parent, struct nic_sort_node, node)->nic);
      if (cmp < 0) {
        link = &parent->rb_left;
      } else if (cmp > 0) {
        link = &parent->rb_right;
      } else {
        dup = true;
        break;
      }
    }
    if (dup) continue;
    // Allocated only after the duplicate check, so a skipped record leaves nothing to free.
    struct nic_sort_node* sn = static_cast<struct nic_sort_node*>(os_kmalloc(sizeof(*sn)));
    sn->nic = nic;
    rb_link_node(&sn->node, parent, link);
    rb_insert_color(&sn->node, &root);
  }
  // An in-order walk visits first what the comparator puts lowest: ranks 3, 1, 3, 2 in src come
  // out as 1, 2, 3, with the 3 taken from the first record.
  for (struct rb_node* n = rb_first(&root); n; n = rb_next(n))
    plist_add_tail(dst, nic_copy(rb_entry(n, struct nic_sort_node, node)->nic));
  struct rb_node* n = rb_first(&root);
  while (n) {
    // The successor is read before the entry is erased and freed, because rb_next needs its links.
    // Only the entries are freed here; the records they point to still belong to src.
    struct rb_node* next = rb_next(n);
    rb_erase(n, &root);
    kfree(rb_entry(n, struct nic_sort_node, node));
    n = next;
  }
}

// The nodes keep their old data pointers and the count stays, so afterwards the list may only be
// released with plist_uninit, not read or freed with its payloads again.
void list_lib_kfree_nic_addr_list_elems(struct plist* list) { plist_for_each(pos, list) kfree(pos->data); }
