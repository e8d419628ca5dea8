// Payload codecs of counted lists: writers and builders.
#include "source/common/lib/codec_lists.h"

#include "source/os/os_mem.h"

// --- writers ------------------------------------------------------------------------------------
// Walks exactly `count` nodes (fewer only if the list is shorter than its count says).
template <typename F>
static void encode_list_nodes(struct encode_ctx* ctx, const struct plist* list, F write_elem) {
  // The total sits ahead of the elements, so it is known only once they are written; start lets
  // encode_list_end find the list again, and must be passed on unchanged.
  u32 start = encode_list_begin(ctx, list->count);
  const struct plist_node* node = list->head;
  // The null test keeps the walk from running past the tail when count is larger than the chain.
  for (u64 i = 0; i < list->count && node; i++, node = node->next) write_elem(node->data);
  encode_list_end(ctx, start);
}

void encode_uint8_list(struct encode_ctx* ctx, const struct plist* list) {
  // The node's data pointer is itself the number, not an address. The cast keeps the low 8 bits,
  // so a stored 0x1FF goes out as 0xFF.
  encode_list_nodes(ctx, list, [ctx](void* d) { encode_u8(ctx, static_cast<u8>(plist_data_to_val(d))); });
}
void encode_uint16_list(struct encode_ctx* ctx, const struct plist* list) {
  encode_list_nodes(ctx, list, [ctx](void* d) { encode_u16(ctx, static_cast<u16>(plist_data_to_val(d))); });
}
void encode_uint_list(struct encode_ctx* ctx, const struct plist* list) {
  encode_list_nodes(ctx, list, [ctx](void* d) { encode_u32(ctx, static_cast<u32>(plist_data_to_val(d))); });
}
void encode_num_node_id_list(struct encode_ctx* ctx, const struct plist* list) { encode_uint_list(ctx, list); }
void encode_int64_cpy_list(struct encode_ctx* ctx, const struct plist* list) {
  // Here the data pointer is a real address and must not be null. The cast to u64 keeps the bit
  // pattern, so -1 travels as eight 0xFF bytes.
  encode_list_nodes(ctx, list, [ctx](void* d) { encode_u64(ctx, static_cast<u64>(*static_cast<s64*>(d))); });
}
void encode_str_cpy_list(struct encode_ctx* ctx, const str_cpy_list* list) {
  encode_list_nodes(ctx, list, [ctx](void* d) {
    const char* s = static_cast<const char*>(d);
    // The reader finds where a string ends by its NUL alone, so the NUL is part of the element:
    // "ab" takes 3 bytes and an empty string takes 1.
    encode_bytes(ctx, s, static_cast<u32>(__builtin_strlen(s)) + 1);
  });
}
void encode_uint8_vec(struct encode_ctx* ctx, const struct uint8_vec* vec) { encode_uint8_list(ctx, &vec->list); }
void encode_uint16_vec(struct encode_ctx* ctx, const struct uint16_vec* vec) { encode_uint16_list(ctx, &vec->list); }
void encode_int64_cpy_vec(struct encode_ctx* ctx, const struct int64_cpy_vec* vec) {
  encode_int64_cpy_list(ctx, &vec->list);
}
void encode_str_cpy_vec(struct encode_ctx* ctx, const struct str_cpy_vec* vec) { encode_str_cpy_list(ctx, &vec->list); }

// --- builders -----------------------------------------------------------------------------------
// Fixed-width elements: element i is read only when it lies inside the view, so a count larger
// than the view's bytes stops at the end of the bytes.
template <typename F>
static bool decode_fixed_elems(const struct list_view* view, u32 width, F append) {
  for (u64 i = 0; i < view->count; i++) {
    // The end of element i is tested in 64-bit arithmetic before it is read. With width 4, count 3
    // and 10 bytes, the ends are 4, 8 and 12, so two elements are appended and the third returns
    // false.
    if ((i + 1) * width > view->bytes) return false;
    append(codec_get_le(view->start + i * width, width));
  }
  // Bytes left over after the last counted element do not fail the call, and a count of 0 succeeds
  // without reading.
  return true;
}

bool decode_uint8_list(const struct list_view* view, struct plist* list) {
  return decode_fixed_elems(view, 1, [list](u64 v) { plist_add_tail_val(list, v); });
}
bool decode_uint8_vec(const struct list_view* view, struct uint8_vec* vec) {
  return decode_fixed_elems(view, 1, [vec](u64 v) { uint8_vec_append(vec, static_cast<u8>(v)); });
}
bool decode_uint16_list(const struct list_view* view, struct plist* list) {
  return decode_fixed_elems(view, 2, [list](u64 v) { plist_add_tail_val(list, v); });
}
bool decode_uint16_vec(const struct list_view* view, struct uint16_vec* vec) {
  // The cast loses nothing, since v was built from just two bytes.
  return decode_fixed_elems(view, 2, [vec](u64 v) { uint16_vec_append(vec, static_cast<u16>(v)); });
}
bool decode_uint_list(const struct list_view* view, struct plist* list) {
  return decode_fixed_elems(view, 4, [list](u64 v) { plist_add_tail_val(list, v); });
}
bool decode_int64_cpy_list(const struct list_view* view, struct plist* list) {
  return decode_fixed_elems(view, 8, [list](u64 v) {
    // A 64-bit element gets its own allocation and the node holds its address, so the list's owner
    // has to free the data as well as the nodes.
    s64* copy = static_cast<s64*>(os_kmalloc(sizeof(*copy)));
    *copy = static_cast<s64>(v);
    plist_add_tail(list, copy);
  });
}
bool decode_int64_cpy_vec(const struct list_view* view, struct int64_cpy_vec* vec) {
  return decode_fixed_elems(view, 8, [vec](u64 v) { int64_cpy_vec_append(vec, static_cast<s64>(v)); });
}

bool decode_num_node_id_list(const struct list_view* view, struct plist* list) {
  // The reader keeps its own position, so the view is unchanged and can be walked again.
  struct decode_ctx r = list_view_reader(view);
  for (u64 i = 0; i < view->count; i++) {
    u32 id;
    if (!decode_u32(&r, &id)) return false;
    plist_add_tail_val(list, id);
  }
  return true;
}

// Strings back to back: each ends at its NUL, which must lie inside the view. More strings than
// `count` are ignored; fewer fail.
template <typename F>
static bool decode_str_elems(const struct list_view* view, F append) {
  const char* p = view->start;
  u64 left = view->bytes;
  u64 copied = 0;
  // For the bytes "ab", NUL, "c", NUL and a count of 2, left goes 5, 2, 0 and copied reaches 2.
  // Running out of bytes first leaves copied short, which the final comparison turns into false.
  while (copied < view->count && left > 0) {
    size_t n = codec_strnlen(p, left);
    if (n == left) break;  // no NUL before the end of the view
    append(p);
    copied++;
    // The extra 1 steps over the NUL. Since n is below left at this point, the subtraction cannot
    // wrap.
    p += n + 1;
    left -= n + 1;
  }
  return copied == view->count;
}

bool decode_str_cpy_list(const struct list_view* view, str_cpy_list* list) {
  return decode_str_elems(view, [list](const char* s) { str_cpy_list_append(list, s); });
}
bool decode_str_cpy_vec(const struct list_view* view, struct str_cpy_vec* vec) {
  return decode_str_elems(view, [vec](const char* s) { str_cpy_vec_append(vec, s); });
}
