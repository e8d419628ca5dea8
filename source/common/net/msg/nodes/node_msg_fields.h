// Both-direction fields of the node, cluster and management messages: counted lists sent from a
// plist and read as a checked view, feature bits, NIC lists and the entry-id triple. Each has an
// encode_ctx overload that writes the field and a decode_ctx overload that reads it, so that one
// layout template per message serves the client and the stand-in servers alike.
#pragma once

#include "source/common/lib/codec.h"
#include "source/common/lib/codec_lists.h"
#include "source/common/lib/codec_records.h"
#include "source/common/net/msg/msg.h"
#include "source/common/net/msg/msg_codec_fields.h"
#include "source/common/net/msg/storage/storage_msg_fields.h"
#include "source/common/storage/entry_info.h"
#include "source/lib/bit_stor.h"

// The name the UDP handlers still use for the header's flag test.
#define NODE_MSG_FLAG(m, bit) MSG_FLAG(m, bit)

// A counted list: written from `list` (none: an empty list), read as a checked view into the
// receive buffer that the caller expands later.
struct msg_list {
  const struct plist* list;
  struct list_view view;
};

typedef void (*msg_list_write_fn)(struct encode_ctx*, const struct plist*);
typedef bool (*msg_list_read_fn)(struct decode_ctx*, struct list_view*);

static inline bool wire_list(struct encode_ctx* ctx, const struct msg_list& l, msg_list_write_fn write,
                             msg_list_read_fn) {
  struct plist empty;
  plist_init(&empty);
  write(ctx, l.list ? l.list : &empty);
  return true;
}
static inline bool wire_list(struct decode_ctx* ctx, struct msg_list& l, msg_list_write_fn, msg_list_read_fn read) {
  return read(ctx, &l.view);
}

#define WIRE_U8_LIST(ctx, l) wire_list(ctx, l, encode_uint8_list, decode_uint8_list_preprocess)
#define WIRE_U16_LIST(ctx, l) wire_list(ctx, l, encode_uint16_list, decode_uint16_list_preprocess)
#define WIRE_U32_LIST(ctx, l) wire_list(ctx, l, encode_uint_list, decode_uint_list_preprocess)
#define WIRE_NODE_ID_LIST(ctx, l) wire_list(ctx, l, encode_num_node_id_list, decode_num_node_id_list_preprocess)

// Feature bits in the bit store's wire form: written from `set`, read as the field's first byte.
struct msg_bits {
  const struct bit_stor* set;
  const char* start;
};

static inline bool wire_bits(struct encode_ctx* ctx, const struct msg_bits& b) {
  struct bit_stor none;
  bit_stor_init(&none);
  bit_stor_encode(b.set ? b.set : &none, ctx);
  bit_stor_uninit(&none);
  return true;
}
static inline bool wire_bits(struct decode_ctx* ctx, struct msg_bits& b) {
  return bit_stor_decode_preprocess(ctx, &b.start);
}

// A NIC list: written from `nics` (none: count 0) with the record options, read as a view.
struct msg_nics {
  const struct plist* nics;
  struct list_view view;
};

static inline bool wire_nics(struct encode_ctx* ctx, const struct msg_nics& n, bool state_opt, bool link_layer_opt) {
  struct plist empty;
  plist_init(&empty);
  encode_nic_list_opts(ctx, n.nics ? n.nics : &empty, state_opt, link_layer_opt);
  return true;
}
static inline bool wire_nics(struct decode_ctx* ctx, struct msg_nics& n, bool state_opt, bool link_layer_opt) {
  return decode_nic_list_preprocess(ctx, &n.view, state_opt, link_layer_opt);
}

// An entry id as three u32: the leading number, the eight-digit one, the four-digit one.
template <typename Ctx, typename E>
static inline bool wire_eid(Ctx* ctx, E& eid) {
  return wire_le<4>(ctx, eid.first) && wire_le<4>(ctx, eid.last) && wire_le<4>(ctx, eid.middle);
}

// A boolean carried as one byte; nonzero reads as true, a missing byte leaves it false.
static inline bool wire_flag(struct encode_ctx* ctx, const bool& v) { return wire_le<1>(ctx, static_cast<u8>(v)); }
static inline bool wire_flag(struct decode_ctx* ctx, bool& v) {
  u8 b = 0;
  bool ok = wire_le<1>(ctx, b);
  v = b != 0;
  return ok;
}

// A text field from a C string, measured now; none gives the empty text.
struct wire_text node_msg_text(const char* s);
// An owned, NUL-terminated copy of a decoded text; never none.
char* node_msg_text_dup(const struct wire_text* t);
