// list_vec kinds: one growth rule for all of them (double the array when count passes capacity).
#include "source/common/lib/vector/list_vec.h"

#include "kernel/slab.h"
#include "kernel/string.h"
#include "source/os/os_mem.h"

static void* __list_vec_alloc(u64 capacity, size_t elem_size) {
  if (capacity < 1) capacity = 1;
  return os_kzalloc(capacity * elem_size);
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

#define LIST_VEC_INIT(vec, capacity)                                                                              \
  do {                                                                                                            \
    plist_init(&(vec)->list);                                                                                     \
    (vec)->capacity = (capacity) < 1 ? 1 : (capacity);                                                            \
    (vec)->items = static_cast<decltype((vec)->items)>(__list_vec_alloc((vec)->capacity, sizeof(*(vec)->items))); \
  } while (0)

#define LIST_VEC_STORE(vec, elem)                                                                        \
  do {                                                                                                   \
    (vec)->items = static_cast<decltype((vec)->items)>(                                                  \
        __list_vec_make_room((vec)->items, &(vec)->capacity, (vec)->list.count, sizeof(*(vec)->items))); \
    (vec)->items[(vec)->list.count - 1] = (elem);                                                        \
  } while (0)

#define LIST_VEC_UNINIT(vec)    \
  do {                          \
    plist_uninit(&(vec)->list); \
    kfree((vec)->items);        \
    (vec)->items = nullptr;     \
    (vec)->capacity = 0;        \
  } while (0)

void uint8_vec_init(struct uint8_vec* vec, u64 capacity) { LIST_VEC_INIT(vec, capacity); }
void uint16_vec_init(struct uint16_vec* vec, u64 capacity) { LIST_VEC_INIT(vec, capacity); }
void int64_cpy_vec_init(struct int64_cpy_vec* vec, u64 capacity) { LIST_VEC_INIT(vec, capacity); }
void str_cpy_vec_init(struct str_cpy_vec* vec, u64 capacity) { LIST_VEC_INIT(vec, capacity); }

void uint8_vec_append(struct uint8_vec* vec, u8 value) {
  plist_add_tail_val(&vec->list, value);
  LIST_VEC_STORE(vec, value);
}

void uint16_vec_append(struct uint16_vec* vec, u16 value) {
  plist_add_tail_val(&vec->list, value);
  LIST_VEC_STORE(vec, value);
}

void int64_cpy_vec_append(struct int64_cpy_vec* vec, s64 value) {
  s64* copy = static_cast<s64*>(os_kmalloc(sizeof(*copy)));
  *copy = value;
  plist_add_tail(&vec->list, copy);
  LIST_VEC_STORE(vec, copy);
}

void str_cpy_vec_append(struct str_cpy_vec* vec, const char* str) {
  char* copy = str_cpy_dup(str);
  plist_add_tail(&vec->list, copy);
  LIST_VEC_STORE(vec, copy);
}

void uint8_vec_uninit(struct uint8_vec* vec) { LIST_VEC_UNINIT(vec); }
void uint16_vec_uninit(struct uint16_vec* vec) { LIST_VEC_UNINIT(vec); }

void int64_cpy_vec_uninit(struct int64_cpy_vec* vec) {
  plist_uninit_kfree_data(&vec->list);
  LIST_VEC_UNINIT(vec);
}

void str_cpy_vec_uninit(struct str_cpy_vec* vec) {
  plist_uninit_kfree_data(&vec->list);
  LIST_VEC_UNINIT(vec);
}
