// plist and str_cpy_list: appending, removing and freeing nodes.
#include "source/common/lib/plist.h"

#include "kernel/slab.h"
#include "kernel/string.h"
#include "source/os/os_mem.h"

void plist_add_tail(struct plist* list, void* data) {
  plist_link_tail(list, static_cast<struct plist_node*>(os_kmalloc(sizeof(struct plist_node))), data);
}

bool plist_add_tail_atomic(struct plist* list, void* data) {
  struct plist_node* node = static_cast<struct plist_node*>(os_kzalloc_atomic(sizeof(*node)));
  // The list is untouched on failure and data still belongs to the caller.
  if (!node) return false;
  plist_link_tail(list, node, data);
  return true;
}

void plist_remove_node(struct plist* list, struct plist_node* node) {
  // A missing neighbour means the node is at that end, so head or tail moves instead. Removing the
  // only node sets both to null.
  if (node->prev)
    node->prev->next = node->next;
  else
    list->head = node->next;
  if (node->next)
    node->next->prev = node->prev;
  else
    list->tail = node->prev;
  list->count--;
  // The node must be an allocation of its own; nodes of a list_vec lie inside one array and cannot
  // be freed singly.
  kfree(node);
}

void plist_uninit(struct plist* list) {
  struct plist_node* node = list->head;
  while (node) {
    struct plist_node* next = node->next;
    kfree(node);
    node = next;
  }
  plist_init(list);
}

void plist_uninit_kfree_data(struct plist* list) {
  // Payloads go first, while the nodes still lead to them. Lists of in-place integers must use
  // plist_uninit, since kfree would take the numbers for addresses.
  plist_for_each(node, list) kfree(node->data);
  plist_uninit(list);
}

char* str_cpy_dup(const char* str) {
  size_t len = strlen(str);
  char* copy = static_cast<char*>(os_kzalloc(len + 1));
  memcpy(copy, str, len + 1);
  return copy;
}

void str_cpy_list_append(str_cpy_list* list, const char* str) { plist_add_tail(list, str_cpy_dup(str)); }
