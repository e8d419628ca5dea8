// Stripe patterns: how a regular file's contents are cut into chunks of a fixed size that go
// round-robin to the members of an id list. The metadata servers hand a pattern out inside open,
// lookup and get-entry-info replies; the client decodes it into a `pattern_stripe` and the data
// path asks it which list member holds a file offset. Each kind (RAID0, mirror, standby, and the
// invalid pattern that stands for anything unusable) is a table of eight operations.
#pragma once

#include "kernel/types.h"
#include "source/common/lib/codec.h"
#include "source/common/lib/vector/list_vec.h"

enum pattern_stripe_type : u32 {
  PATTERN_STRIPE_INVALID = 0,
  PATTERN_STRIPE_RAID0 = 1,
  PATTERN_STRIPE_MIRROR = 2,
  PATTERN_STRIPE_STANDBY = 3,
};

// The four header fields: u32 total length (header included), u32 type, u32 chunk size, u16 not
// interpreted. Then u32 default target count and the id list (u32 8 + 2n, u32 n, n x u16).
#define PATTERN_STRIPE_HEADER_LEN 14
#define PATTERN_STRIPE_INIT_IDS 16

struct pattern_stripe_header {
  u32 total_len;
  u32 type;
  u32 stripe_size;
  u16 reserved;
};

struct pattern_stripe;

struct pattern_stripe_ops {
  void (*destruct)(struct pattern_stripe* p) = nullptr;
  bool (*decode_pattern)(struct pattern_stripe* p, struct decode_ctx* ctx) = nullptr;
  u32 (*get_stripe_osd_idx)(const struct pattern_stripe* p, u64 offset) = nullptr;
  u16 (*get_stripe_osd)(const struct pattern_stripe* p, u64 offset) = nullptr;
  void (*get_stripe_osds_copy)(const struct pattern_stripe* p, struct uint16_vec* list) = nullptr;
  const struct uint16_vec* (*get_stripe_osds)(const struct pattern_stripe* p) = nullptr;
  u32 (*get_min_num_osds)(const struct pattern_stripe* p) = nullptr;
  u32 (*get_nr_default_osds)(const struct pattern_stripe* p) = nullptr;
};

// The invalid pattern is this base alone; the three real kinds add the fields after it.
struct pattern_stripe {
  u32 type;
  u32 stripe_size;
  const struct pattern_stripe_ops* ops;
};

// RAID0 (storage target ids), MIRROR (storage mirror group ids), STANDBY (standby group ids).
struct pattern_stripe_ids {
  struct pattern_stripe base;
  struct uint16_vec stripe_osds;  // wire order
  u64 stripe_width;               // number of ids x stripe_size
  u32 nr_default_osds;
};

extern const struct pattern_stripe_ops pattern_raid0_ops;
extern const struct pattern_stripe_ops pattern_mirror_ops;
extern const struct pattern_stripe_ops pattern_standby_ops;
extern const struct pattern_stripe_ops pattern_invalid_ops;

// Reads the 14 header bytes. False when fewer are there, the chunk size is 0 or the total length
// is below 14; the enclosing reply then fails to decode.
bool __pattern_stripe_decode_header(const char* src, u64 avail, struct pattern_stripe_header* out);
// Builds a pattern from the record at buf (total_len bytes, checked by the caller) whose header
// was decoded before. Never none: anything unusable gives the invalid pattern.
struct pattern_stripe* pattern_stripe_create_from_buf(const char* buf, const struct pattern_stripe_header* hdr);
struct pattern_stripe* pattern_stripe_create_invalid(void);
void pattern_stripe_virt_dstruct(struct pattern_stripe* p);

const char* pattern_stripe_get_pattern_type_str(const struct pattern_stripe* p);
// 0 when equal, 1 at the first difference.
int pattern_stripe_cmp(const struct pattern_stripe* a, const struct pattern_stripe* b);
// Copies the ids of src into dst in place; -1 (dst unchanged) when the id counts differ.
int pattern_stripe_update_group_ids(struct pattern_stripe* dst, const struct pattern_stripe* src);

// The pattern as the servers write it; for the stand-in servers and tests (the client only
// decodes patterns).
void pattern_stripe_encode(struct encode_ctx* ctx, u32 type, u32 stripe_size, u32 nr_default_osds, const u16* ids,
                           u32 count);
