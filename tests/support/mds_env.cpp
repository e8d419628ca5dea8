// The sync record over a pool environment: the pools' handle is moved to the sync record.
#include "tests/support/mds_env.h"

namespace qelt_test {

mds_env::mds_env(u32 max_socks) : pool(max_socks) {
  struct conn_ctx& c = ctx.udp.conn;
  c.cfg = pool.cc.cfg;
  c.subnet_filter = pool.cc.subnet_filter;
  c.tcp_only = pool.cc.tcp_only;
  c.cluster_is_ipv6 = pool.cc.cluster_is_ipv6;
  c.mgr_nodes = pool.cc.mgr_nodes;
  c.mds_nodes = pool.cc.mds_nodes;
  c.osd_nodes = pool.cc.osd_nodes;
  c.nic_detector = pool.cc.nic_detector;
  c.xq = pool.cc.xq;
  c.inflight = pool.cc.inflight;
  c.inflight_wq = pool.cc.inflight_wq;
  c.msg_buf_stor = pool.cc.msg_buf_stor;
  ack_stor_init(&acks);
  ctx.udp.cfg = &pool.cfg;
  ctx.udp.nodes = &pool.nctx;
  ctx.udp.local_node = pool.local;
  ctx.udp.ack_stor = &acks;
  pool.nctx.app = app();
}

mds_env::~mds_env() {
  pool.drain_xq();
  ack_stor_uninit(&acks);
  pool.nctx.app = conn_ctx_as_app(&pool.cc);
}

}  // namespace qelt_test
