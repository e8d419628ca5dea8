// list_vec kinds: one growth rule for all of them (double the array when count passes capacity).
// Nodes and copies sit in arrays of the vector's own that double as well, so that filling a
// vector costs a few allocations in all rather than one or two per element.
#include "source/common/lib/vector/list_vec.h"

#include "kernel/slab.h"
#include "kernel/string.h"
#include "source/os/os_mem.h"

// Room of the node array (and of the 64-bit copies) at its first allocation.
#define LIST_VEC_FIRST_NODES 16u
// Room for string copies at the first allocation.
#define LIST_VEC_FIRST_TEXT 1024u

// A new array of new_n elements holding the first used elements of the old one, which is freed.
static void* __list_vec_regrow(void* old, u64 used, u64 new_n, size_t elem_size) {
  void* grown = os_kmalloc(new_n * elem_size);
  if (used) memcpy(grown, old, used * elem_size);
  kfree(old);
  return grown;
}

// Makes room for element index count - 1 after the node of that element has been linked.
static void* __list_vec_make_room(void* items, u64* capacity, u64 count, size_t elem_size) {
  if (count <= *capacity) return items;
  u64 new_capacity = *capacity * 2;
  while (new_capacity < count) new_capacity *= 2;
  void* grown = os_kzalloc(new_capacity * elem_size);
  memcpy(grown, items, *capacity * elem_size);
  kfree(items);
  *capacity = new_capacity;
  return grown;
}

// Node i is nodes[i], so the links follow from the index: set again after the array moved.
static void __list_vec_relink(struct plist* list, struct plist_node* nodes) {
  const u64 n = list->count;
  for (u64 i = 0; i < n; i++) {
    nodes[i].prev = i ? &nodes[i - 1] : nullptr;
    nodes[i].next = i + 1 < n ? &nodes[i + 1] : nullptr;
  }
  list->head = n ? &nodes[0] : nullptr;
  list->tail = n ? &nodes[n - 1] : nullptr;
}

// True when the node array was full and has doubled (and was linked again).
template <typename V>
static bool __list_vec_grow_nodes(V* vec) {
  if (vec->list.count < vec->node_capacity) return false;
  const u64 n = vec->node_capacity ? vec->node_capacity * 2 : LIST_VEC_FIRST_NODES;
  vec->nodes =
      static_cast<struct plist_node*>(__list_vec_regrow(vec->nodes, vec->list.count, n, sizeof(struct plist_node)));
  vec->node_capacity = n;
  __list_vec_relink(&vec->list, vec->nodes);
  return true;
}

// Links the next node with the payload and stores the element at the same index.
template <typename V, typename T>
static void __list_vec_push(V* vec, void* data, T elem) {
  plist_link_tail(&vec->list, &vec->nodes[vec->list.count], data);
  vec->items = static_cast<decltype(vec->items)>(
      __list_vec_make_room(vec->items, &vec->capacity, vec->list.count, sizeof(*vec->items)));
  vec->items[vec->list.count - 1] = elem;
}

template <typename V>
static void __list_vec_init(V* vec, u64 capacity) {
  plist_init(&vec->list);
  vec->capacity = capacity < 1 ? 1 : capacity;
  vec->items = static_cast<decltype(vec->items)>(os_kzalloc(vec->capacity * sizeof(*vec->items)));
  vec->nodes = nullptr;
  vec->node_capacity = 0;
}

template <typename V>
static void __list_vec_uninit(V* vec) {
  plist_init(&vec->list);
  kfree(vec->items);
  kfree(vec->nodes);
  vec->items = nullptr;
  vec->capacity = 0;
  vec->nodes = nullptr;
  vec->node_capacity = 0;
}

void uint8_vec_init(struct uint8_vec* vec, u64 capacity) { __list_vec_init(vec, capacity); }
void uint16_vec_init(struct uint16_vec* vec, u64 capacity) { __list_vec_init(vec, capacity); }

void int64_cpy_vec_init(struct int64_cpy_vec* vec, u64 capacity) {
  __list_vec_init(vec, capacity);
  vec->values = nullptr;
}

void str_cpy_vec_init(struct str_cpy_vec* vec, u64 capacity) {
  __list_vec_init(vec, capacity);
  vec->text = nullptr;
  vec->text_used = 0;
  vec->text_size = 0;
}

void uint8_vec_append(struct uint8_vec* vec, u8 value) {
  __list_vec_grow_nodes(vec);
  __list_vec_push(vec, plist_val_to_data(value), value);
}

void uint16_vec_append(struct uint16_vec* vec, u16 value) {
  __list_vec_grow_nodes(vec);
  __list_vec_push(vec, plist_val_to_data(value), value);
}

void int64_cpy_vec_append(struct int64_cpy_vec* vec, s64 value) {
  const u64 i = vec->list.count;
  if (__list_vec_grow_nodes(vec)) {
    // The copies grow with the nodes; node and array follow them.
    vec->values = static_cast<s64*>(__list_vec_regrow(vec->values, i, vec->node_capacity, sizeof(s64)));
    for (u64 k = 0; k < i; k++) {
      vec->items[k] = &vec->values[k];
      vec->nodes[k].data = &vec->values[k];
    }
  }
  vec->values[i] = value;
  __list_vec_push(vec, &vec->values[i], &vec->values[i]);
}

// Room for len more bytes of copies; when the text moves, node and array follow it.
static void __str_cpy_vec_text_room(struct str_cpy_vec* vec, u64 len) {
  if (vec->text_used + len <= vec->text_size) return;
  u64 n = vec->text_size ? vec->text_size * 2 : LIST_VEC_FIRST_TEXT;
  while (n < vec->text_used + len) n *= 2;
  char* text = static_cast<char*>(os_kmalloc(n));
  if (vec->text_used) memcpy(text, vec->text, vec->text_used);
  for (u64 k = 0; k < vec->list.count; k++) vec->items[k] = text + (vec->items[k] - vec->text);
  for (u64 k = 0; k < vec->list.count; k++) vec->nodes[k].data = vec->items[k];
  kfree(vec->text);
  vec->text = text;
  vec->text_size = n;
}

void str_cpy_vec_append(struct str_cpy_vec* vec, const char* str) {
  const u64 len = strlen(str) + 1;
  __str_cpy_vec_text_room(vec, len);
  char* copy = vec->text + vec->text_used;
  memcpy(copy, str, len);
  vec->text_used += len;
  __list_vec_grow_nodes(vec);
  __list_vec_push(vec, copy, copy);
}

void uint8_vec_clear(struct uint8_vec* vec) { plist_init(&vec->list); }
void uint16_vec_clear(struct uint16_vec* vec) { plist_init(&vec->list); }
void int64_cpy_vec_clear(struct int64_cpy_vec* vec) { plist_init(&vec->list); }

void str_cpy_vec_clear(struct str_cpy_vec* vec) {
  plist_init(&vec->list);
  vec->text_used = 0;
}

void uint8_vec_uninit(struct uint8_vec* vec) { __list_vec_uninit(vec); }
void uint16_vec_uninit(struct uint16_vec* vec) { __list_vec_uninit(vec); }

void int64_cpy_vec_uninit(struct int64_cpy_vec* vec) {
  __list_vec_uninit(vec);
  kfree(vec->values);
  vec->values = nullptr;
}

void str_cpy_vec_uninit(struct str_cpy_vec* vec) {
  __list_vec_uninit(vec);
  kfree(vec->text);
  vec->text = nullptr;
  vec->text_used = 0;
  vec->text_size = 0;
}
