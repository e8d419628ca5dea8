// Helpers over plists and list_vecs: membership of a string, and copies of lists into vectors.
#pragma once

#include "kernel/types.h"
#include "source/common/lib/plist.h"
#include "source/common/lib/vector/list_vec.h"

// True when a node's string equals str; pos (optional) gets the first match's index, or -1.
bool list_lib_list_contains(const char* str, const str_cpy_list* list, s64* pos);
// Appends a copy of every string of the list to the vector.
void list_lib_copystr_cpy_list_to_vec(const str_cpy_list* list, struct str_cpy_vec* vec);
// Appends every 16-bit value of the list (held in place) to the vector.
void list_lib_copy_uint16_list_to_vec(const struct plist* list, struct uint16_vec* vec);
