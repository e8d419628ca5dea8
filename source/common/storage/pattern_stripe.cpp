// Stripe patterns: header check, building from a reply's bytes, the operation tables of the
// three real kinds and of the invalid pattern, comparison and the in-place update of group ids.
#include "source/common/storage/pattern_stripe.h"

#include "kernel/slab.h"
#include "source/common/lib/codec_lists.h"
#include "source/os/log.h"
#include "source/os/os_mem.h"

// Turns the stripe pattern bytes of a reply into an object that maps a file offset to a member of
// an id list. The header is decoded first and picks an operation table; that table's decode step
// then reads the id list and derives the stripe width the offset lookups divide by. Anything
// unusable becomes the invalid pattern, which has no fields beyond the base, so code that may hold
// either kind goes through the table instead of casting to the larger struct. Comparison and
// in-place id update work on finished patterns, and the encoder writes the same layout back.
static struct pattern_stripe_ids* pattern_ids_of(const struct pattern_stripe* p) {
  return container_of(const_cast<struct pattern_stripe*>(p), struct pattern_stripe_ids, base);
}

// Fills a local header first, so `out` stays untouched on failure. `total_len` is not compared
// with `avail` here.
bool __pattern_stripe_decode_header(const char* src, u64 avail, struct pattern_stripe_header* out) {
  struct decode_ctx ctx = decode_ctx_of(src, avail);
  struct pattern_stripe_header h;
  if (!decode_u32(&ctx, &h.total_len) || !decode_u32(&ctx, &h.type) || !decode_u32(&ctx, &h.stripe_size) ||
      !decode_u16(&ctx, &h.reserved))
    return false;
  // A total below 14 would make the body length in pattern_stripe_create_from_buf wrap around: 10
  // - 14 is 4294967292 in u32.
  if (h.stripe_size == 0 || h.total_len < PATTERN_STRIPE_HEADER_LEN) return false;
  *out = h;
  return true;
}

// --- the real kinds ---------------------------------------------------------------------------
static void pattern_ids_destruct(struct pattern_stripe* p) {
  // The id vector owns storage of its own, so it is released before the struct that contains it.
  struct pattern_stripe_ids* ps = pattern_ids_of(p);
  uint16_vec_uninit(&ps->stripe_osds);
  kfree(ps);
}

// The planners turn offsets into chunk indexes with shifts and masks, so a chunk size that is not
// a power of two would place data at wrong offsets: such a pattern is not usable.
static bool pattern_ids_decode(struct pattern_stripe* p, struct decode_ctx* ctx) {
  struct pattern_stripe_ids* ps = pattern_ids_of(p);
  if (p->stripe_size == 0 || (p->stripe_size & (p->stripe_size - 1)) != 0) return false;
  struct list_view ids;
  // The default count comes before the list on the wire. A failure may leave it stored already,
  // which does no harm because the creator destroys the half-filled object.
  if (!decode_u32(ctx, &ps->nr_default_osds) || !decode_uint16_vec_preprocess(ctx, &ids) ||
      !decode_uint16_vec(&ids, &ps->stripe_osds))
    return false;
  // The cast keeps the product in 64 bits. Three ids with 65536-byte chunks give a width of
  // 196608, the length after which the round-robin starts again.
  ps->stripe_width = static_cast<u64>(uint16_vec_size(&ps->stripe_osds)) * p->stripe_size;
  return true;
}

// The three real kinds share one body layout and differ here just in the line they log.
static bool pattern_raid0_decode(struct pattern_stripe* p, struct decode_ctx* ctx) {
  if (!pattern_ids_decode(p, ctx)) return false;
  qelt_debug("length of stripe osd id is %lld",
             static_cast<long long>(uint16_vec_size(&pattern_ids_of(p)->stripe_osds)));
  return true;
}
static bool pattern_mirror_decode(struct pattern_stripe* p, struct decode_ctx* ctx) {
  if (!pattern_ids_decode(p, ctx)) return false;
  qelt_trace("mirror group nr_stripes: %zd", static_cast<ssize_t>(uint16_vec_size(&pattern_ids_of(p)->stripe_osds)));
  return true;
}
static bool pattern_standby_decode(struct pattern_stripe* p, struct decode_ctx* ctx) {
  if (!pattern_ids_decode(p, ctx)) return false;
  qelt_debug("standby group id size is %lld", static_cast<long long>(uint16_vec_size(&pattern_ids_of(p)->stripe_osds)));
  return true;
}

// Reduces the offset to its position within one stripe, then divides by the chunk size with a
// shift, which is exact because decoding admits powers of two alone.
static u32 pattern_ids_get_stripe_osd_idx(const struct pattern_stripe* p, u64 offset) {
  const struct pattern_stripe_ids* ps = pattern_ids_of(p);
  u64 width = ps->stripe_width;
  // An empty id list has no width; callers test the count first, and this only avoids dividing
  // by zero.
  if (width == 0) return 0;
  // The mask replaces the division when the width is a power of two. With 65536-byte chunks and 3
  // ids, offset 500000 leaves 106784 and gives index 1; with 4 ids it leaves 237856 and gives
  // index 3.
  u64 r = (width & (width - 1)) == 0 ? (offset & (width - 1)) : (offset % width);
  return static_cast<u32>(r >> __builtin_ctz(p->stripe_size));
}

static u16 pattern_ids_get_stripe_osd(const struct pattern_stripe* p, u64 offset) {
  const struct pattern_stripe_ids* ps = pattern_ids_of(p);
  u32 idx = pattern_ids_get_stripe_osd_idx(p, offset);
  // The remainder is below count x chunk size, so the index stays below the count unless the list
  // is empty, where index 0 already fails this test.
  if (idx >= uint16_vec_size(&ps->stripe_osds)) {
    qelt_notice_once("idx out of range");
    return 0;
  }
  return uint16_vec_at(&ps->stripe_osds, idx);
}

// Appends behind whatever `list` already holds; it does not clear it first.
static void pattern_ids_get_stripe_osds_copy(const struct pattern_stripe* p, struct uint16_vec* list) {
  const struct pattern_stripe_ids* ps = pattern_ids_of(p);
  for (u64 i = 0; i < uint16_vec_size(&ps->stripe_osds); i++)
    uint16_vec_append(list, uint16_vec_at(&ps->stripe_osds, i));
}

// Lends the pattern's own vector: it is valid until the pattern is destroyed, and
// pattern_stripe_update_group_ids changes its values in place.
static const struct uint16_vec* pattern_ids_get_stripe_osds(const struct pattern_stripe* p) {
  return &pattern_ids_of(p)->stripe_osds;
}
static u32 pattern_ids_get_min_num_osds(const struct pattern_stripe*) { return 1; }
static u32 pattern_ids_get_nr_default_osds(const struct pattern_stripe* p) {
  return pattern_ids_of(p)->nr_default_osds;
}

// Fills a whole table, with the decode function as the one slot that varies between the real
// kinds.
#define PATTERN_IDS_OPS(decode)                                                                                       \
  {                                                                                                                   \
    .destruct = pattern_ids_destruct, .decode_pattern = decode, .get_stripe_osd_idx = pattern_ids_get_stripe_osd_idx, \
    .get_stripe_osd = pattern_ids_get_stripe_osd, .get_stripe_osds_copy = pattern_ids_get_stripe_osds_copy,           \
    .get_stripe_osds = pattern_ids_get_stripe_osds, .get_min_num_osds = pattern_ids_get_min_num_osds,                 \
    .get_nr_default_osds = pattern_ids_get_nr_default_osds                                                            \
  }

const struct pattern_stripe_ops pattern_raid0_ops = PATTERN_IDS_OPS(pattern_raid0_decode);
const struct pattern_stripe_ops pattern_mirror_ops = PATTERN_IDS_OPS(pattern_mirror_decode);
const struct pattern_stripe_ops pattern_standby_ops = PATTERN_IDS_OPS(pattern_standby_decode);

// --- the invalid pattern ----------------------------------------------------------------------
static void pattern_invalid_destruct(struct pattern_stripe* p) { kfree(p); }
static bool pattern_invalid_decode(struct pattern_stripe*, struct decode_ctx*) { return false; }
static u32 pattern_invalid_get_stripe_osd_idx(const struct pattern_stripe*, u64) { return 0; }
static u16 pattern_invalid_get_stripe_osd(const struct pattern_stripe*, u64) { return 0; }
static void pattern_invalid_get_stripe_osds_copy(const struct pattern_stripe*, struct uint16_vec*) {}
// There is no vector to lend, so users of this operation must expect a null pointer;
// pattern_id_count turns it into a count of 0.
static const struct uint16_vec* pattern_invalid_get_stripe_osds(const struct pattern_stripe*) { return nullptr; }
static u32 pattern_invalid_get_zero(const struct pattern_stripe*) { return 0; }

// Each slot is filled, so callers can use the invalid pattern without testing its type. None of
// these functions may reach for the id fields, which were not allocated.
const struct pattern_stripe_ops pattern_invalid_ops = {
    .destruct = pattern_invalid_destruct,
    .decode_pattern = pattern_invalid_decode,
    .get_stripe_osd_idx = pattern_invalid_get_stripe_osd_idx,
    .get_stripe_osd = pattern_invalid_get_stripe_osd,
    .get_stripe_osds_copy = pattern_invalid_get_stripe_osds_copy,
    .get_stripe_osds = pattern_invalid_get_stripe_osds,
    .get_min_num_osds = pattern_invalid_get_zero,
    .get_nr_default_osds = pattern_invalid_get_zero,
};

// The zeroed allocation leaves the chunk size at 0, a value no successfully decoded real pattern
// has.
struct pattern_stripe* pattern_stripe_create_invalid(void) {
  struct pattern_stripe* p = static_cast<struct pattern_stripe*>(os_kzalloc(sizeof(*p)));
  p->type = PATTERN_STRIPE_INVALID;
  p->ops = &pattern_invalid_ops;
  return p;
}

// --- building, destroying, comparing ------------------------------------------------------------
struct pattern_stripe* pattern_stripe_create_from_buf(const char* buf, const struct pattern_stripe_header* hdr) {
  const struct pattern_stripe_ops* ops;
  switch (hdr->type) {
    case PATTERN_STRIPE_RAID0:
      ops = &pattern_raid0_ops;
      break;
    case PATTERN_STRIPE_MIRROR:
      ops = &pattern_mirror_ops;
      break;
    case PATTERN_STRIPE_STANDBY:
      ops = &pattern_standby_ops;
      break;
    // An unknown kind, like type 0, does not fail here; the caller gets a pattern without ids.
    default:
      return pattern_stripe_create_invalid();
  }
  struct pattern_stripe_ids* ps = static_cast<struct pattern_stripe_ids*>(os_kzalloc(sizeof(*ps)));
  ps->base.type = hdr->type;
  ps->base.stripe_size = hdr->stripe_size;
  ps->base.ops = ops;
  // Must come before decoding, because the failure path below runs the destructor, which releases
  // this vector.
  uint16_vec_init(&ps->stripe_osds, PATTERN_STRIPE_INIT_IDS);
  // The body is bounded by the record's own length, so a bad list cannot be read on into the
  // fields that follow the pattern.
  struct decode_ctx body = decode_ctx_of(buf + PATTERN_STRIPE_HEADER_LEN, hdr->total_len - PATTERN_STRIPE_HEADER_LEN);
  if (ops->decode_pattern(&ps->base, &body)) return &ps->base;
  qelt_warn("decode pattern failed");
  ops->destruct(&ps->base);
  return pattern_stripe_create_invalid();
}

// Frees through the table because the invalid pattern and the real kinds release different things;
// `p` must not be used afterwards.
void pattern_stripe_virt_dstruct(struct pattern_stripe* p) { p->ops->destruct(p); }

const char* pattern_stripe_get_pattern_type_str(const struct pattern_stripe* p) {
  switch (p->type) {
    case PATTERN_STRIPE_INVALID:
      return "<invalid>";
    case PATTERN_STRIPE_RAID0:
      return "RAID0";
    case PATTERN_STRIPE_MIRROR:
      return "MIRROR";
    case PATTERN_STRIPE_STANDBY:
      return "STANDBY";
    default:
      return "<unknown>";
  }
}

// Counts ids for any kind, with the invalid pattern counting as empty.
static u64 pattern_id_count(const struct pattern_stripe* p) {
  const struct uint16_vec* ids = p->ops->get_stripe_osds(p);
  return ids ? uint16_vec_size(ids) : 0;
}

// Cheap scalar fields are compared before the lists. Two invalid patterns are equal: their counts
// are both 0, so the loop never touches their null vectors.
int pattern_stripe_cmp(const struct pattern_stripe* a, const struct pattern_stripe* b) {
  if (a->stripe_size != b->stripe_size || a->ops->get_min_num_osds(a) != b->ops->get_min_num_osds(b) ||
      a->ops->get_nr_default_osds(a) != b->ops->get_nr_default_osds(b) || a->type != b->type)
    return 1;
  u64 n = pattern_id_count(a);
  if (n != pattern_id_count(b)) return 1;
  const struct uint16_vec* ia = a->ops->get_stripe_osds(a);
  const struct uint16_vec* ib = b->ops->get_stripe_osds(b);
  // Position matters, since it decides which chunks a member holds: {1, 2} and {2, 1} differ.
  for (u64 i = 0; i < n; i++)
    if (uint16_vec_at(ia, i) != uint16_vec_at(ib, i)) return 1;
  return 0;
}

// Replaces ids without reallocating, so chunk size, width and count stay as they are. Equal counts
// are the sole condition tested; type and chunk size are not compared.
int pattern_stripe_update_group_ids(struct pattern_stripe* dst, const struct pattern_stripe* src) {
  u64 n_dst = pattern_id_count(dst), n_src = pattern_id_count(src);
  if (n_dst != n_src) {
    qelt_notice_once("data len not equal");
    qelt_err("data len not equal, update failed!, length old: %zu, new: %zu", static_cast<size_t>(n_dst),
             static_cast<size_t>(n_src));
    return -1;
  }
  // This also covers an invalid `dst`, which must not reach the cast to the larger struct below.
  if (n_dst == 0) return 0;
  struct uint16_vec* d = &pattern_ids_of(dst)->stripe_osds;
  const struct uint16_vec* s = src->ops->get_stripe_osds(src);
  u64 i = 0;
  // The vector keeps each id twice, in a linked list and in an array. Both are written, or walking
  // the list and indexing would give different members.
  for (struct plist_node* node = d->list.head; node; node = node->next, i++) {
    u16 id = uint16_vec_at(s, i);
    node->data = plist_val_to_data(id);
    d->items[i] = id;
  }
  return 0;
}

void pattern_stripe_encode(struct encode_ctx* ctx, u32 type, u32 stripe_size, u32 nr_default_osds, const u16* ids,
                           u32 count) {
  // Remembered because the record may start anywhere in the message; the length stored at the end
  // is counted from here.
  u32 start = ctx->len;
  encode_u32(ctx, 0);  // total length, stored below
  encode_u32(ctx, type);
  encode_u32(ctx, stripe_size);
  encode_u16(ctx, 0);
  encode_u32(ctx, nr_default_osds);
  u32 list = encode_list_begin(ctx, count);
  for (u32 i = 0; i < count; i++) encode_u16(ctx, ids[i]);
  encode_list_end(ctx, list);
  // Without a buffer there is nothing to patch. For 3 ids the total is 14 + 4 + 8 + 6 = 32 bytes.
  if (ctx->buf) codec_put_le(ctx->buf + start, ctx->len - start, 4);
}
