// Fuzz target: arbitrary bytes into the header check, every payload and record decoder and the
// message factory, as a datagram and as the reply to a request. Whatever the bytes, a decoder
// may only succeed or fail: no read or write out of bounds, no unbounded allocation or loop, no
// leak of what a failed builder appended.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "kernel/slab.h"
#include "source/common/lib/codec_lists.h"
#include "source/common/lib/codec_records.h"
#include "source/common/net/msg/msg.h"
#include "source/common/net/msg/msg_factory.h"
#include "source/common/net/msg/nodes/hb_msgs.h"
#include "source/common/net/msg/nodes/map_msgs.h"
#include "source/common/net/msg/nodes/node_msgs.h"
#include "source/common/net/msg/nodes/projquota_msgs.h"
#include "source/common/net/msg/nodes/qos_msgs.h"
#include "source/common/net/msg/nodes/tiering_msgs.h"

namespace {

typedef bool (*preprocess_fn)(struct decode_ctx*, struct list_view*);

void fuzz_simple_kinds(const char* p, size_t n) {
  const struct msg_ops* kinds[] = {&net_msg_ops,        &net_msg_int_ops, &net_msg_int64_ops,
                                   &net_msg_uint16_ops, &net_msg_str_ops, &net_msg_int_str_ops};
  for (const struct msg_ops* ops : kinds) {
    struct net_msg_int_str obj = {};  // the largest of the simple kinds
    struct decode_ctx c = decode_ctx_of(p, n);
    ops->decode_payload(&obj.base, &c);
  }
}

void fuzz_lists(const char* p, size_t n) {
  const preprocess_fn checks[] = {
      decode_uint8_list_preprocess,         decode_uint16_list_preprocess,         decode_uint_list_preprocess,
      decode_int64_cpy_list_preprocess,     decode_str_cpy_list_preprocess,        decode_num_node_id_list_preprocess,
      decode_osd_pool_pair_list_preprocess, decode_s3_tiering_cfg_list_preprocess, decode_sla_data_list_preprocess};
  for (preprocess_fn check : checks) {
    struct decode_ctx c = decode_ctx_of(p, n);
    struct list_view v;
    if (!check(&c, &v)) continue;
    // Build every kind from the checked view: builders must stay inside it whatever the kind.
    struct plist l;
    plist_init(&l);
    decode_uint8_list(&v, &l);
    decode_uint16_list(&v, &l);
    decode_uint_list(&v, &l);
    decode_num_node_id_list(&v, &l);
    plist_uninit(&l);
    decode_int64_cpy_list(&v, &l);
    plist_uninit_kfree_data(&l);
    decode_str_cpy_list(&v, &l);
    str_cpy_list_uninit(&l);
    decode_s3_tiering_cfg_list(&v, &l);
    plist_for_each(node, &l) s3_tiering_cfg_free(static_cast<struct s3_tiering_cfg*>(node->data));
    plist_uninit(&l);
    decode_sla_data_list(&v, &l);
    plist_for_each(node, &l) sla_reply_record_free(static_cast<struct sla_reply_record*>(node->data));
    plist_uninit(&l);
    struct uint16_vec v16;
    uint16_vec_init(&v16, 1);
    decode_uint16_vec(&v, &v16);
    uint16_vec_uninit(&v16);
    struct str_cpy_vec vs;
    str_cpy_vec_init(&vs, 1);
    decode_str_cpy_vec(&v, &vs);
    str_cpy_vec_uninit(&vs);
  }
}

void fuzz_records(const char* p, size_t n) {
  for (int opt = 0; opt < 8; opt++) {
    bool a = opt & 1, b = opt & 2, c3 = opt & 4;
    struct decode_ctx c = decode_ctx_of(p, n);
    struct list_view v;
    if (decode_nic_list_preprocess(&c, &v, a, b)) {
      struct plist nics;
      plist_init(&nics);
      decode_nic_list(&v, &nics, a, b);
      nic_rec_list_free(&nics);
    }
    c = decode_ctx_of(p, n);
    if (decode_node_list_preprocess(&c, &v, a, b, c3)) {
      const struct node_list_opts o = {a, b, c3};
      struct plist recs;
      plist_init(&recs);
      decode_node_rec_list(&v, &recs, &o);
      node_rec_list_free(&recs);
    }
  }
  struct decode_ctx c = decode_ctx_of(p, n);
  struct chunk_s3info s3 = {};
  decode_s3info(&c, &s3.info);
  c = decode_ctx_of(p, n);
  decode_chunk_s3info(&c, &s3);
  c = decode_ctx_of(p, n);
  struct bit_stor bits;
  bit_stor_init(&bits);
  const char* start;
  if (bit_stor_decode_preprocess(&c, &start)) {
    c = decode_ctx_of(p, n);
    bit_stor_decode(&bits, &c);
  }
  bit_stor_uninit(&bits);
}

// Expands what the factory's types hold as views, as their callers will.
void fuzz_expand(struct msg* m) {
  struct plist l;
  plist_init(&l);
  switch (m->op_code) {
    case QELT_OP_GET_NODES_RESP: {
      const struct get_nodes_resp_msg* r = container_of(m, struct get_nodes_resp_msg, base);
      if (r->base.feature_flags & GET_NODES_RESP_FLAG_COUNT_ONLY) break;
      const struct node_list_opts o = get_nodes_resp_msg_list_opts(r);
      decode_node_rec_list(&r->nodes, &l, &o);
      node_rec_list_free(&l);
      break;
    }
    case QELT_OP_HB: {
      const struct hb_msg_ex* hb = container_of(m, struct hb_msg_ex, base);
      decode_nic_list(&hb->nics.view, &l, hb->base.feature_flags & HB_MSG_FLAG_NIC_STATE,
                      hb->base.feature_flags & HB_MSG_FLAG_NIC_LINK_LAYER);
      nic_rec_list_free(&l);
      break;
    }
    case QELT_OP_MAP_OSDS: {
      const struct map_osds_msg_ex* mo = container_of(m, struct map_osds_msg_ex, base);
      for (u32 i = 0; i < mo->pairs.count; i++) map_osds_msg_ex_target_id(mo, i);
      break;
    }
    case QELT_OP_GET_S3_INFO_RESP: {
      const struct get_s3_info_resp_msg* r = container_of(m, struct get_s3_info_resp_msg, base);
      get_s3_info_resp_msg_parse_tiering_ids(r, &l);
      plist_uninit(&l);
      get_s3_info_resp_msg_parse_s3_tiering_cfgs(r, &l);
      destroy_s3_tiering_cfg_list_elems(&l);
      break;
    }
    case QELT_OP_GET_PROJQUOTA_RESP:
      get_projquota_info_resp_parse_quota_data_list(container_of(m, struct get_projquota_info_resp, base), &l);
      destroy_projquota_data_list_elems(&l);
      break;
    case QELT_OP_GET_QOS_RESP:
      get_qos_info_resp_parseqos_data_list(container_of(m, struct get_qos_info_resp, base), &l);
      destroy_qos_data_list_elems(&l);
      break;
    case QELT_OP_GET_QOS_CLIENT_INFO_RESP:
      get_qos_client_info_resp_parseqos_data_list(container_of(m, struct get_qos_client_info_resp, base), &l);
      destroy_qos_client_info_list_elems(&l);
      break;
    default:
      break;
  }
}

// The input as one datagram, then its tail behind a well-formed header of a code the factory
// knows (chosen by the first bytes), so that every type's decoder sees arbitrary payloads; the
// same buffer also as the reply to a request that expects that code.
void fuzz_factory(const char* p, size_t n) {
  struct msg* m = msg_factory_create_from_buf(nullptr, p, n);
  if (m->op_code) fuzz_expand(m);
  msg_factory_free(m);

  if (n < 3) return;
  static u16 known[72];
  static size_t known_count = 0;
  if (!known_count)
    for (u32 op = 1; op <= 0xffff && known_count < 72; op++)
      if (msg_factory_find_row(static_cast<u16>(op))) known[known_count++] = static_cast<u16>(op);
  u16 op = known[static_cast<u8>(p[0]) % known_count];
  u16 flags = static_cast<u16>(static_cast<u8>(p[1]) | (static_cast<u8>(p[2]) & 0x3) << 8);
  std::vector<char> whole(MSG_HEADER_LEN + n - 3);
  struct net_msg hdr;
  net_msg_init(&hdr, op);
  hdr.base.feature_flags = flags;
  hdr.base.msg_len = static_cast<u32>(whole.size());
  struct encode_ctx e = {whole.data(), 0};
  __msg_encode_header(&hdr.base, &e, false);
  if (n > 3) __builtin_memcpy(whole.data() + MSG_HEADER_LEN, p + 3, n - 3);

  m = msg_factory_create_from_buf(nullptr, whole.data(), whole.size());
  if (m->op_code) fuzz_expand(m);
  msg_factory_free(m);

  m = msg_factory_create_from_msg_type(op);
  if (msg_factory_decode_from_buf(nullptr, whole.data(), whole.size(), m, op)) fuzz_expand(m);
  msg_factory_free(m);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // A private copy, so that a read past the input is caught at its exact end.
  std::vector<char> buf(data, data + size);
  const char* p = buf.data();

  struct decode_ctx c = decode_ctx_of(p, size);
  struct msg_header h = {};
  __msg_decode_header(&c, &h);
  if (h.op_code != 0) fuzz_simple_kinds(c.cur, c.avail);

  fuzz_simple_kinds(p, size);
  fuzz_lists(p, size);
  fuzz_records(p, size);
  fuzz_factory(p, size);
  return 0;
}
