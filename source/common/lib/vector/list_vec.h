// list_vec: a plist mirrored by an array, so that element i can be read without a walk. Four
// kinds share one layout and one growth rule: 8-bit and 16-bit values (held in place in node
// and array), and owned 64-bit values and strings (node and array hold the pointer).
// A vector's list nodes, and the copies the owning kinds keep, live in arrays of the vector's
// own: node i is the node of element i. An append therefore allocates nothing once the vector
// has grown, and a vector emptied with *_vec_clear fills again in the room it has. When those
// arrays grow, nodes and copies move: pointers to them hold only until the next append.
#pragma once

#include "source/common/lib/plist.h"

struct uint8_vec {
  struct plist list;
  u8* items;
  u64 capacity;
  struct plist_node* nodes;
  u64 node_capacity;
};

struct uint16_vec {
  struct plist list;
  u16* items;
  u64 capacity;
  struct plist_node* nodes;
  u64 node_capacity;
};

struct int64_cpy_vec {
  struct plist list;
  s64** items;
  u64 capacity;
  struct plist_node* nodes;
  u64 node_capacity;
  s64* values;  // the copies: value i is element i's, node_capacity of them
};

struct str_cpy_vec {
  struct plist list;
  char** items;
  u64 capacity;
  struct plist_node* nodes;
  u64 node_capacity;
  char* text;  // the copies with their NULs, back to back in append order
  u64 text_used;
  u64 text_size;
};

// Init with room for `capacity` elements (at least 1); the array doubles when an append needs it.
void uint8_vec_init(struct uint8_vec* vec, u64 capacity);
void uint16_vec_init(struct uint16_vec* vec, u64 capacity);
void int64_cpy_vec_init(struct int64_cpy_vec* vec, u64 capacity);
void str_cpy_vec_init(struct str_cpy_vec* vec, u64 capacity);

void uint8_vec_append(struct uint8_vec* vec, u8 value);
void uint16_vec_append(struct uint16_vec* vec, u16 value);
// Appends an owned copy of the value or string.
void int64_cpy_vec_append(struct int64_cpy_vec* vec, s64 value);
void str_cpy_vec_append(struct str_cpy_vec* vec, const char* str);

static inline u64 uint8_vec_size(const struct uint8_vec* vec) { return vec->list.count; }
static inline u64 uint16_vec_size(const struct uint16_vec* vec) { return vec->list.count; }
static inline u64 int64_cpy_vec_size(const struct int64_cpy_vec* vec) { return vec->list.count; }
static inline u64 str_cpy_vec_size(const struct str_cpy_vec* vec) { return vec->list.count; }

static inline u8 uint8_vec_at(const struct uint8_vec* vec, u64 i) { return vec->items[i]; }
static inline u16 uint16_vec_at(const struct uint16_vec* vec, u64 i) { return vec->items[i]; }
static inline s64 int64_cpy_vec_at(const struct int64_cpy_vec* vec, u64 i) { return *vec->items[i]; }
static inline const char* str_cpy_vec_at(const struct str_cpy_vec* vec, u64 i) { return vec->items[i]; }

// Empty the vector (its elements are gone) and keep every array for the next appends.
void uint8_vec_clear(struct uint8_vec* vec);
void uint16_vec_clear(struct uint16_vec* vec);
void int64_cpy_vec_clear(struct int64_cpy_vec* vec);
void str_cpy_vec_clear(struct str_cpy_vec* vec);

// Free nodes and array (and, for the owning kinds, every element); the vector is left empty
// with no array, and must be initialised again before reuse.
void uint8_vec_uninit(struct uint8_vec* vec);
void uint16_vec_uninit(struct uint16_vec* vec);
void int64_cpy_vec_uninit(struct int64_cpy_vec* vec);
void str_cpy_vec_uninit(struct str_cpy_vec* vec);
