// plist: a doubly linked list of pointer-sized payloads with a count, and str_cpy_list, the
// plist whose payloads are owned copies of strings. Nodes come from the allocation convention.
#pragma once

#include "kernel/types.h"

struct plist_node {
  void* data;  // an owned object, or a small integer stored in place
  struct plist_node* prev;
  struct plist_node* next;
};

struct plist {
  struct plist_node* head;
  struct plist_node* tail;
  u64 count;
};

// A list of owned, NUL-terminated string copies.
typedef struct plist str_cpy_list;

static inline void plist_init(struct plist* list) {
  list->head = nullptr;
  list->tail = nullptr;
  list->count = 0;
}

// Payloads that are small integers live in the node itself.
static inline void* plist_val_to_data(u64 value) { return reinterpret_cast<void*>(static_cast<uintptr_t>(value)); }
static inline u64 plist_data_to_val(const void* data) { return static_cast<u64>(reinterpret_cast<uintptr_t>(data)); }

#define plist_for_each(pos, list) for (struct plist_node* pos = (list)->head; pos; pos = pos->next)

// Links a node that the caller provides at the tail, holding the payload (not copied).
static inline void plist_link_tail(struct plist* list, struct plist_node* node, void* data) {
  node->data = data;
  node->prev = list->tail;
  node->next = nullptr;
  if (list->tail)
    list->tail->next = node;
  else
    list->head = node;
  list->tail = node;
  list->count++;
}

// Appends a node holding the payload (not copied).
void plist_add_tail(struct plist* list, void* data);
static inline void plist_add_tail_val(struct plist* list, u64 value) { plist_add_tail(list, plist_val_to_data(value)); }
// The same without sleeping (the caller may hold a spinning lock); false when no node could be had.
bool plist_add_tail_atomic(struct plist* list, void* data);
// Unlinks and frees one node; its payload is left to the caller.
void plist_remove_node(struct plist* list, struct plist_node* node);
// Frees every node (not the payloads) and leaves the list empty.
void plist_uninit(struct plist* list);
// Frees every payload with kfree, then every node; the list is left empty.
void plist_uninit_kfree_data(struct plist* list);

static inline void str_cpy_list_init(str_cpy_list* list) { plist_init(list); }
// An owned, zero-filled copy of a string (length plus one bytes), as every string list keeps.
char* str_cpy_dup(const char* str);
// Appends a copy of the string.
void str_cpy_list_append(str_cpy_list* list, const char* str);
// Frees every text and every node; the list is left empty.
static inline void str_cpy_list_uninit(str_cpy_list* list) { plist_uninit_kfree_data(list); }
