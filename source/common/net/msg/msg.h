// The message base: the 40-byte wire header, the in-memory `msg` that every message type extends,
// the operation table `msg_ops` that gives a type its behaviour, and the simple message kinds
// whose payload is empty, one number or one string.
#pragma once

#include "kernel/types.h"
#include "source/common/lib/codec.h"
#include "source/common/net/msg/op_code.h"

#define MSG_HEADER_LEN 40
#define MSG_HEADER_MAGIC "qelt404"

// flagsA bit 0: a request of the exchange, of the data path, or a UDP send-to-node.
#define MSG_FLAGSA_REQUEST 0x1
// flagsB: the header carries a mirror-group sequence number in seq, a finished number in seq2.
#define MSG_FLAGSB_SEQ 0x4
#define MSG_FLAGSB_SEQ_DONE 0x2
#define MSG_FLAGSB_MAX 7

// The wire header as decoded; the caller zeroes it before __msg_decode_header.
struct msg_header {
  u32 msg_len;
  u16 feature_flags;
  u8 flagsA;
  u8 flagsB;
  char magic[8];
  u16 op_code;
  u16 target_id;
  u32 uid;
  u64 seq;
  u64 seq2;
};

struct app;
struct qelt_sock;  // the module's socket record (source/common/net/sock/sock.h)
struct endpoint_addr;
struct msg_ops;

// The base of every message object: the header fields (without the magic) and the type's table.
struct msg {
  u32 msg_len;  // 0: not sized yet
  u16 feature_flags;
  u8 flagsA;
  u8 flagsB;
  u16 op_code;  // 0: invalid message
  u16 target_id;
  u32 uid;
  u64 seq;
  u64 seq2;
  const struct msg_ops* ops;
};

// A message type's behaviour, one table per type, filled once.
struct msg_ops {
  void (*encode_payload)(struct msg* m, struct encode_ctx* ctx) = nullptr;
  bool (*decode_payload)(struct msg* m, struct decode_ctx* ctx) = nullptr;
  // Runs a message that a server sent over UDP; the reply buffer has 65536 bytes.
  bool (*process)(struct msg* m, struct app* app, const struct endpoint_addr* sender, struct qelt_sock* sock,
                  char* reply_buf, size_t reply_buf_size) = nullptr;
  u16 (*get_feature_mask)(struct msg* m) = nullptr;
  // A request of this type sent to a mirror group carries a sequence number.
  bool need_seq = false;
};

// Default slots.
void _msg_encode_dummy(struct msg* m, struct encode_ctx* ctx);
bool _msg_decode_dummy(struct msg* m, struct decode_ctx* ctx);
bool msg_processing(struct msg* m, struct app* app, const struct endpoint_addr* sender, struct qelt_sock* sock,
                    char* reply_buf, size_t reply_buf_size);
u16 msg_get_feature_mask(struct msg* m);

// Clears the base, sets the op code, the table and the sender's file-system uid.
void msg_init(struct msg* m, u16 op_code, const struct msg_ops* ops);

// Writes the 40 header bytes at the context's length. With sizing_only set it only adds 40 and
// writes 0 as the length; otherwise a message not yet sized is sized first.
void __msg_encode_header(struct msg* m, struct encode_ctx* ctx, bool sizing_only);
// Reads and checks the header of a context that holds exactly one received message. A failed
// check leaves hdr->op_code 0.
void __msg_decode_header(struct decode_ctx* ctx, struct msg_header* hdr);

// The message's total length: header plus the sizing pass of its payload, stored in msg_len the
// first time; a nonzero msg_len is kept as it is.
u32 msg_get_len(struct msg* m);
// Writes header and payload into buf; returns the bytes written, or 0 when buf is too small.
u32 msg_encode_to_buf(struct msg* m, char* buf, size_t buf_size);
// The same bytes, except that long byte runs are referenced in refs and their room in buf is
// left unwritten (for a send that gathers them).
u32 msg_encode_to_buf_refs(struct msg* m, char* buf, size_t buf_size, struct encode_refs* refs);

// --- the simple kinds ---------------------------------------------------------------------------
struct net_msg {
  struct msg base;
};
struct net_msg_int {
  struct msg base;
  u32 value;
};
struct net_msg_int64 {
  struct msg base;
  u64 value;
};
struct net_msg_uint16 {
  struct msg base;
  u16 value;
};
struct net_msg_str {
  struct msg base;
  const char* str;  // decoded: points into the receive buffer
  u32 str_len;
};
struct net_msg_int_str {
  struct msg base;
  u32 value;
  const char* str;  // decoded: points into the receive buffer
  u32 str_len;
};

extern const struct msg_ops net_msg_ops;
extern const struct msg_ops net_msg_int_ops;
extern const struct msg_ops net_msg_int64_ops;
extern const struct msg_ops net_msg_uint16_ops;
extern const struct msg_ops net_msg_str_ops;
extern const struct msg_ops net_msg_int_str_ops;

void net_msg_encode_payload(struct msg* m, struct encode_ctx* ctx);
bool net_msg_decode_payload(struct msg* m, struct decode_ctx* ctx);
void net_msg_int_encode_payload(struct msg* m, struct encode_ctx* ctx);
bool net_msg_int_decode_payload(struct msg* m, struct decode_ctx* ctx);
void net_msg_int64_encode_payload(struct msg* m, struct encode_ctx* ctx);
bool net_msg_int64_decode_payload(struct msg* m, struct decode_ctx* ctx);
void net_msg_uint16_encode_payload(struct msg* m, struct encode_ctx* ctx);
bool net_msg_uint16_decode_payload(struct msg* m, struct decode_ctx* ctx);
void net_msg_str_encode_payload(struct msg* m, struct encode_ctx* ctx);
bool net_msg_str_decode_payload(struct msg* m, struct decode_ctx* ctx);
void net_msg_int_str_encode_payload(struct msg* m, struct encode_ctx* ctx);
bool net_msg_int_str_decode_payload(struct msg* m, struct decode_ctx* ctx);

// Initialisers of the simple kinds with their payload.
void net_msg_init(struct net_msg* m, u16 op_code);
void net_msg_int_init(struct net_msg_int* m, u16 op_code, u32 value);
void net_msg_int64_init(struct net_msg_int64* m, u16 op_code, u64 value);
void net_msg_uint16_init(struct net_msg_uint16* m, u16 op_code, u16 value);
void net_msg_str_init(struct net_msg_str* m, u16 op_code, const char* str, u32 str_len);
void net_msg_int_str_init(struct net_msg_int_str* m, u16 op_code, u32 value, const char* str, u32 str_len);
