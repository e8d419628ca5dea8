// Cluster-wide lock messages: the whole-file, byte-range and append lock requests to the owning
// metadata server, and the lock grant (3023) that a metadata server sends over UDP when a lock
// that could not be granted at once becomes free. One layout per type encodes and decodes it.
#pragma once

#include "source/common/net/msg/msg.h"
#include "source/common/net/msg/storage/storage_msg_fields.h"

// Header feature flags of the senders.
#define FLOCK_ENTRY_MSG_FLAGS 0x1
#define FLOCK_APPEND_MSG_FLAGS 0x1
#define FLOCK_RANGE_MSG_FLAGS 0x20

// Lock flags of the whole-file and range requests, one value a request.
#define QELT_FLOCK_UNLOCK 0x1
#define QELT_FLOCK_EXCLUSIVE 0x2
#define QELT_FLOCK_SHARED 0x4
#define QELT_FLOCK_NONBLOCK 0x8  // added to a lock that must not wait
#define QELT_FLOCK_RELEASE 0x10  // every lock of the owner: a close, or an unlock retried

// The append lock's types.
#define FLOCK_APPEND_TAKE 2
#define FLOCK_APPEND_RELEASE 1

// 3025 flock entry and 3029 flock append share this layout.
struct flock_entry_msg {
  struct msg base;
  u32 client_node_id;
  u64 owner;  // the append lock's callers send 0
  u32 pid;
  u32 lock_type;
  struct entry_info entry;
  struct wire_text fh_id;
  struct wire_text ack_id;  // unique to the request, ends "-elck" or "-alck"
};

struct flock_range_msg {  // 3027
  struct msg base;
  u32 client_node_id;
  u64 start;
  u64 end;  // all ones: to the end of the file
  u32 pid;
  u32 lock_type;
  struct entry_info entry;
  struct wire_text fh_id;
  struct wire_text ack_id;  // ends "-rlck"
};

struct lock_allow_msg_ex {  // 3023
  struct msg base;
  struct wire_text ack_id;        // of the waiting request
  struct wire_text grant_ack_id;  // of this grant, to be confirmed
  u32 mds_node_id;
};

extern const struct msg_ops flock_entry_msg_ops, flock_range_msg_ops, flock_append_msg_ops, lock_allow_msg_ex_ops;

void flock_entry_msg_encode_payload(struct msg* m, struct encode_ctx* ctx);
bool flock_entry_msg_decode_payload(struct msg* m, struct decode_ctx* ctx);
void flock_append_msg_encode_payload(struct msg* m, struct encode_ctx* ctx);
bool flock_append_msg_decode_payload(struct msg* m, struct decode_ctx* ctx);
void flock_range_msg_encode_payload(struct msg* m, struct encode_ctx* ctx);
bool flock_range_msg_decode_payload(struct msg* m, struct decode_ctx* ctx);
void lock_allow_msg_ex_encode_payload(struct msg* m, struct encode_ctx* ctx);
bool lock_allow_msg_ex_decode_payload(struct msg* m, struct decode_ctx* ctx);
