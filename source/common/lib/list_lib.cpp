// Membership and list-to-vector copies.
#include "source/common/lib/list_lib.h"

#include "kernel/string.h"

bool list_lib_list_contains(const char* str, const str_cpy_list* list, s64* pos) {
  s64 index = 0;
  plist_for_each(node, list) {
    if (strcmp(static_cast<const char*>(node->data), str) == 0) {
      // The scan ends at the first match: for the list a, b, b and the string b, pos gets 1.
      if (pos) *pos = index;
      return true;
    }
    index++;
  }
  if (pos) *pos = -1;
  return false;
}

void list_lib_copystr_cpy_list_to_vec(const str_cpy_list* list, struct str_cpy_vec* vec) {
  plist_for_each(node, list) str_cpy_vec_append(vec, static_cast<const char*>(node->data));
}

void list_lib_copy_uint16_list_to_vec(const struct plist* list, struct uint16_vec* vec) {
  // The node's pointer field is the number itself, not an address. The cast keeps its low 16 bits,
  // so 65537 would arrive as 1.
  plist_for_each(node, list) uint16_vec_append(vec, (u16)plist_data_to_val(node->data));
}
