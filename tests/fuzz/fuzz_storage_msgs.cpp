// Fuzz target: arbitrary bytes into the entry records, the stripe pattern builder and every
// metadata, storage and lock message decoder, under every feature flag word the input names.
// A decoder may only succeed or fail: no read or write out of bounds, no unbounded allocation,
// no leak; what decodes must also encode again with both passes agreeing.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "source/common/net/msg/storage/lock_msgs.h"
#include "source/common/net/msg/storage/mds_msgs.h"
#include "source/common/net/msg/storage/oss_msgs.h"
#include "source/common/storage/entry_info.h"
#include "source/common/storage/file_event.h"
#include "source/common/storage/pattern_stripe.h"

namespace {

// Pairs a message type's operations table with its struct size, so that fuzz_msgs can make room
// for a message it knows only through the table.
struct msg_kind {
  const struct msg_ops* ops;
  size_t size;
};

// The type has to be the struct the table's decoder fills, because its size decides how much
// storage the decoder gets. Two tables may share a struct, as the flock_entry and flock_append
// ones do.
#define KIND(ops, type) \
  { &ops, sizeof(struct type) }

const struct msg_kind kinds[] = {
    KIND(dir_mk_msg_ops, dir_mk_msg),
    KIND(chunk_mk_msg_ops, chunk_mk_msg),
    KIND(dir_rm_msg_ops, dir_rm_msg),
    KIND(chunk_unlink_msg_ops, chunk_unlink_msg),
    KIND(hard_link_msg_ops, hard_link_msg),
    KIND(stat_msg_ops, stat_msg),
    KIND(refresh_entry_info_msg_ops, refresh_entry_info_msg),
    KIND(get_xattr_msg_ops, get_xattr_msg),
    KIND(list_xattr_msg_ops, list_xattr_msg),
    KIND(set_xattr_msg_ops, set_xattr_msg),
    KIND(rm_xattr_msg_ops, rm_xattr_msg),
    KIND(set_attr_msg_ops, set_attr_msg),
    KIND(lookup_msg_ops, lookup_msg),
    KIND(chunk_trunc_msg_ops, chunk_trunc_msg),
    KIND(dir_list_by_offset_msg_ops, dir_list_by_offset_msg),
    KIND(refresh_etag_msg_ops, refresh_etag_msg),
    KIND(dir_mk_resp_msg_ops, dir_mk_resp_msg),
    KIND(chunk_mk_resp_msg_ops, chunk_mk_resp_msg),
    KIND(stat_resp_msg_ops, stat_resp_msg),
    KIND(get_xattr_resp_msg_ops, get_xattr_resp_msg),
    KIND(list_xattr_resp_msg_ops, list_xattr_resp_msg),
    KIND(lookup_resp_msg_ops, lookup_resp_msg),
    KIND(dir_list_by_offset_resp_msg_ops, dir_list_by_offset_resp_msg),
    KIND(refresh_etag_resp_msg_ops, refresh_etag_resp_msg),
    KIND(chunk_read_msg_ops, chunk_read_msg),
    KIND(chunk_write_msg_ops, chunk_write_msg),
    KIND(chunk_fsync_msg_ops, chunk_fsync_msg),
    KIND(get_chunk_file_attr_msg_ops, get_chunk_file_attr_msg),
    KIND(chunk_open_msg_ops, chunk_open_msg),
    KIND(chunk_close_msg_ops, chunk_close_msg),
    KIND(get_file_ver_msg_ops, get_file_ver_msg),
    KIND(bump_file_ver_msg_ops, bump_file_ver_msg),
    KIND(rename_msg_ops, rename_msg),
    KIND(get_osd_capacity_report_msg_ops, get_osd_capacity_report_msg),
    KIND(chunk_open_resp_msg_ops, chunk_open_resp_msg),
    KIND(chunk_close_resp_msg_ops, chunk_close_resp_msg),
    KIND(get_file_ver_resp_msg_ops, get_file_ver_resp_msg),
    KIND(get_chunk_file_attr_resp_msg_ops, get_chunk_file_attr_resp_msg),
    KIND(stat_stor_path_resp_msg_ops, stat_stor_path_resp_msg),
    KIND(get_osd_capacity_report_resp_msg_ops, get_osd_capacity_report_resp_msg),
    KIND(flock_entry_msg_ops, flock_entry_msg),
    KIND(flock_append_msg_ops, flock_entry_msg),
    KIND(flock_range_msg_ops, flock_range_msg),
    KIND(lock_allow_msg_ex_ops, lock_allow_msg_ex),
};

// The header is decoded first, and a pattern that claims more than the n bytes at hand is dropped:
// pattern_stripe_create_from_buf takes no length, so it has only the header to go by.
void fuzz_pattern(const char* p, u64 n) {
  struct pattern_stripe_header h;
  if (!__pattern_stripe_decode_header(p, n, &h) || h.total_len > n) return;
  struct pattern_stripe* ps = pattern_stripe_create_from_buf(p, &h);
  const struct uint16_vec* ids = ps->ops->get_stripe_osds(ps);
  // An index can only be checked against a list that has entries; with none, no index would be in
  // range.
  if (ids && uint16_vec_size(ids)) {
    // The offsets are the file's start, the first byte of the second stripe, the largest u64, and
    // one that varies with the input: 100 bytes give 100 << 20 = 104857600.
    for (u64 off : {u64{0}, u64{h.stripe_size}, ~u64{0}, static_cast<u64>(n) << 20})
      if (ps->ops->get_stripe_osd_idx(ps, off) >= uint16_vec_size(ids)) __builtin_trap();
  }
  struct uint16_vec copy;
  uint16_vec_init(&copy, 1);
  ps->ops->get_stripe_osds_copy(ps, &copy);
  uint16_vec_uninit(&copy);
  // The pattern is both arguments here, so comparing and updating must cope with source and
  // destination being the same object.
  pattern_stripe_cmp(ps, ps);
  pattern_stripe_update_group_ids(ps, ps);
  pattern_stripe_virt_dstruct(ps);
}

void fuzz_records(const char* p, u64 n) {
  // Decoding moves the context forward, so it is made anew before each decoder and all of them
  // start at the first byte.
  struct decode_ctx c = decode_ctx_of(p, n);
  struct entry_info ei;
  entry_info_decode(&c, &ei);
  c = decode_ctx_of(p, n);
  struct stat_data sd;
  stat_data_decode(&c, &sd);
  c = decode_ctx_of(p, n);
  struct rof_info rof;
  rof_info_decode(&c, &rof);
  c = decode_ctx_of(p, n);
  struct file_event ev;
  file_event_decode(&c, &ev);
  // The input has no NUL of its own at the end; the string adds one, and the conversion sees the
  // text up to the first NUL.
  std::string text(p, n);
  struct entry_id_u32 id;
  convert_entry_id_to_u32(text.c_str(), &id);
}

// Re-encodes a decoded message: both passes must give the same length.
void reencode(struct msg* m) {
  // The first pass has no buffer and only adds up the length, which then sizes the buffer for the
  // second.
  struct encode_ctx sizing = encode_ctx_sizing();
  m->ops->encode_payload(m, &sizing);
  // The extra byte keeps the buffer non-empty when a payload encodes to nothing.
  std::vector<char> buf(sizing.len + 1);
  struct encode_ctx ctx = {buf.data(), 0};
  m->ops->encode_payload(m, &ctx);
  if (ctx.len != sizing.len) __builtin_trap();
}

void fuzz_msgs(u16 flags, const char* p, u64 n) {
  for (const struct msg_kind& k : kinds) {
    // Words of u64 keep the struct aligned, and the + 1 covers the remainder of the division: 20
    // bytes take 20 / 8 + 1 = 3 words. Zeroing gives fields the decoder leaves alone a known
    // value.
    std::vector<u64> storage(k.size / sizeof(u64) + 1, 0);
    struct msg* m = reinterpret_cast<struct msg*>(storage.data());
    // Both fields are set before decoding: the flags are the message's own input to its decoder,
    // and reencode calls through m->ops.
    m->ops = k.ops;
    m->feature_flags = flags;
    struct decode_ctx c = decode_ctx_of(p, n);
    if (!k.ops->decode_payload(m, &c)) continue;
    reencode(m);
    // Replies that carry a pattern hand its view to the pattern builder.
    if (k.ops == &lookup_resp_msg_ops) {
      struct lookup_resp_msg* r = container_of(m, struct lookup_resp_msg, base);
      // A lookup reply can decode without a pattern, and then there is nothing to build.
      if (r->pattern) pattern_stripe_virt_dstruct(pattern_stripe_create_from_buf(r->pattern, &r->pattern_hdr));
    } else if (k.ops == &chunk_open_resp_msg_ops) {
      struct chunk_open_resp_msg* r = container_of(m, struct chunk_open_resp_msg, base);
      pattern_stripe_virt_dstruct(pattern_stripe_create_from_buf(r->pattern, &r->pattern_hdr));
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Exact-size copies, so that a read past the end is caught.
  std::vector<char> all(data, data + size);
  fuzz_records(all.data(), all.size());
  fuzz_pattern(all.data(), all.size());
  if (size >= 2) {
    // The low byte comes first: 0x34 0x12 gives flags 0x1234. Those two bytes were also part of
    // what the record and pattern decoders saw, but are not in the message payload, which is empty
    // for a two-byte input.
    u16 flags = static_cast<u16>(data[0] | (data[1] << 8));
    std::vector<char> rest(data + 2, data + size);
    fuzz_msgs(flags, rest.data(), rest.size());
  }
  return 0;
}
