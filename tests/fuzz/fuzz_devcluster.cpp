// Fuzz target: arbitrary payloads into devcluster's management, metadata and storage servers,
// as they come over a connection and as datagrams (every server also listens for those). The
// input's first byte picks the server kind, the transport and one of the served request types;
// the next ones the header's feature flags and flagsB and the target; the rest is the payload
// (and for a write, the bytes behind it). A server may only answer, refuse or drop the
// connection: no crash, no read or write out of bounds, no leak. Run it in a network namespace
// of its own: registered nodes name addresses that the servers may send to.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "devcluster/dc_cluster.h"
#include "source/common/net/msg/msg.h"
#include "source/common/net/msg/op_code.h"

namespace {

const uint16_t k_mds_ops[] = {2015, 2035, 2045, 2001, 2005, 2003, 2007, 2019, 2023, 2025, 2029, 2055, 2059, 2071,
                              2101, 2103, 2105, 2107, 3001, 3003, 3033, 3035, 3048, 1020, 4003, 3025, 3027, 3029};
const uint16_t k_oss_ops[] = {3009, 3019, 3013, 2031, 2017};
const uint16_t k_mgr_ops[] = {QELT_OP_HB_REQ,
                              QELT_OP_GET_ALL_MGR_IP,
                              QELT_OP_REGISTER_NODE,
                              QELT_OP_RM_NODE,
                              QELT_OP_GET_NODES,
                              QELT_OP_GET_OSD_MAPS,
                              QELT_OP_GET_ZONE_MAPS,
                              QELT_OP_GET_STATS_AND_MIRROR_GROUPS,
                              QELT_OP_GET_STANDBY_GROUPS,
                              QELT_OP_GET_S3_INFO,
                              QELT_OP_GET_CLIENT_ACL_MODE,
                              QELT_OP_GET_CLUSTER_INFO,
                              QELT_OP_GET_OSD_CAPACITY_REPORT,
                              QELT_OP_GET_PROJQUOTA,
                              QELT_OP_SET_PROJQUOTA,
                              QELT_OP_RM_PROJQUOTA,
                              QELT_OP_GET_QOS,
                              QELT_OP_SET_QOS,
                              QELT_OP_RM_QOS,
                              QELT_OP_GET_QOS_CLIENT_INFO,
                              QELT_OP_RENAME_PROJQUOTA,
                              QELT_OP_RENAME_QOS};
const uint16_t k_targets[] = {101, 102, 201, 202, 0, 7};

devcluster::dev_cluster* cluster() {
  static std::unique_ptr<devcluster::dev_cluster> c = [] {
    auto p = std::make_unique<devcluster::dev_cluster>();
    std::string err;
    const char* text =
        "mgr 1 127.0.0.1 0 master\nmds 1 127.0.0.1 0\nmds 2 127.0.0.1 0\nmeta_mirror 1 1 2\nroot group 1\n"
        "oss 3 127.0.0.1 0\noss 4 127.0.0.1 0\ntarget 101 3\ntarget 102 3\ntarget 201 4\ntarget 202 4\n"
        "mirror 1 101 201\nchunk_size 4096\n";
    if (!p->start_text(text, "", &err)) __builtin_trap();
    return p;
  }();
  return c.get();
}

void put_le(std::vector<char>& b, size_t at, uint64_t v, int n) {
  for (int i = 0; i < n; i++) b[at + (size_t)i] = (char)((v >> (8 * i)) & 0xff);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 6) return 0;
  devcluster::dev_cluster* cl = cluster();
  // Bits 0-1: the server kind (metadata, storage, management); bit 2: a datagram; the rest: the op.
  const int kind = data[0] % 4 == 3 ? 0 : data[0] % 4;
  const bool oss = kind == 1, mgr = kind == 2, over_udp = (data[0] & 4) != 0;
  const unsigned pick = data[0] >> 3;
  const uint16_t op = oss   ? k_oss_ops[pick % (sizeof(k_oss_ops) / 2)]
                      : mgr ? k_mgr_ops[pick % (sizeof(k_mgr_ops) / 2)]
                            : k_mds_ops[pick % (sizeof(k_mds_ops) / 2)];
  const uint16_t flags = (uint16_t)(data[1] | data[2] << 8);
  const uint8_t flagsB = data[3] & 7;
  const uint16_t tid = k_targets[data[4] % (sizeof(k_targets) / 2)];
  // The payload's length is the rest unless the input cuts it shorter (the rest then follows
  // the message, as a write's bytes do).
  size_t payload = size - 6;
  if (data[5] && data[5] < payload) payload = data[5];
  std::vector<char> frame(MSG_HEADER_LEN + (size - 6));
  put_le(frame, 0, MSG_HEADER_LEN + payload, 4);
  put_le(frame, 4, flags, 2);
  frame[6] = 1;
  frame[7] = (char)flagsB;
  memcpy(frame.data() + 8, MSG_HEADER_MAGIC, 8);
  put_le(frame, 16, op, 2);
  put_le(frame, 18, tid, 2);
  put_le(frame, 24, flagsB ? (data[3] >> 3) : 0, 8);
  memcpy(frame.data() + MSG_HEADER_LEN, data + 6, size - 6);

  devcluster::request req{};
  struct decode_ctx hctx = decode_ctx_of(frame.data(), MSG_HEADER_LEN + payload);
  __msg_decode_header(&hctx, &req.hdr);
  if (req.hdr.op_code == 0) return 0;
  req.data = frame.data();
  req.len = MSG_HEADER_LEN + payload;
  req.fd = -1;
  req.over_udp = over_udp;
  // A datagram is all there is: nothing follows it.
  devcluster::conn_input in{-1, frame.data(), over_udp ? req.len : frame.size(), req.len};
  req.input = over_udp ? nullptr : &in;
  devcluster::server& srv = oss   ? cl->oss_srv(tid >= 200 ? 4 : 3)
                            : mgr ? cl->mgr_srv(0)
                                  : cl->mds_srv(1 + (data[4] & 1));
  devcluster::reply r = srv.serve(req);
  if (over_udp) r.fill_refs();
  return 0;
}
