// Payload codecs of counted lists: writers from plists and vectors, and the builders that turn a
// checked list_view into a plist or a vector once the exchange is over. A builder stops with
// false at the first element that does not fit the view; what it appended before stays in the
// destination for its owner to free.
#pragma once

#include "source/common/lib/codec.h"
#include "source/common/lib/plist.h"
#include "source/common/lib/vector/list_vec.h"

// Writers: u32 total, u32 count (the list's count cut to 32 bits), then exactly count elements.
void encode_uint8_list(struct encode_ctx* ctx, const struct plist* list);   // values in the nodes
void encode_uint16_list(struct encode_ctx* ctx, const struct plist* list);  // values in the nodes
void encode_uint_list(struct encode_ctx* ctx, const struct plist* list);    // values in the nodes
void encode_num_node_id_list(struct encode_ctx* ctx, const struct plist* list);
void encode_int64_cpy_list(struct encode_ctx* ctx, const struct plist* list);  // nodes point to s64
void encode_str_cpy_list(struct encode_ctx* ctx, const str_cpy_list* list);    // each string with its NUL
void encode_uint8_vec(struct encode_ctx* ctx, const struct uint8_vec* vec);
void encode_uint16_vec(struct encode_ctx* ctx, const struct uint16_vec* vec);
void encode_int64_cpy_vec(struct encode_ctx* ctx, const struct int64_cpy_vec* vec);
void encode_str_cpy_vec(struct encode_ctx* ctx, const struct str_cpy_vec* vec);

// Builders: append the view's elements; true when all `count` were appended.
bool decode_uint8_list(const struct list_view* view, struct plist* list);
bool decode_uint8_vec(const struct list_view* view, struct uint8_vec* vec);
bool decode_uint16_list(const struct list_view* view, struct plist* list);
bool decode_uint16_vec(const struct list_view* view, struct uint16_vec* vec);
bool decode_uint_list(const struct list_view* view, struct plist* list);
bool decode_int64_cpy_list(const struct list_view* view, struct plist* list);
bool decode_int64_cpy_vec(const struct list_view* view, struct int64_cpy_vec* vec);
bool decode_str_cpy_list(const struct list_view* view, str_cpy_list* list);
bool decode_str_cpy_vec(const struct list_view* view, struct str_cpy_vec* vec);
bool decode_num_node_id_list(const struct list_view* view, struct plist* list);
