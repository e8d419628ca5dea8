// The quota tests' environment: the client object shares the pool environment's records.
#include "tests/support/quota_env.h"

#include <gtest/gtest.h>

#include "source/common/nodes/node.h"
#include "source/common/nodes/node_host_lib.h"

namespace qelt_test {

quota_env::quota_env(bool with_mgr) {
  struct conn_ctx& c = obj.ctx.udp.conn;
  c.nodes = env.cc.nodes;
  c.cfg = env.cc.cfg;
  c.subnet_filter = env.cc.subnet_filter;
  c.tcp_only = env.cc.tcp_only;
  c.mgr_nodes = env.cc.mgr_nodes;
  c.mds_nodes = env.cc.mds_nodes;
  c.osd_nodes = env.cc.osd_nodes;
  c.nic_detector = env.cc.nic_detector;
  c.xq = env.cc.xq;
  c.inflight = env.cc.inflight;
  c.inflight_wq = env.cc.inflight_wq;
  c.msg_buf_stor = env.cc.msg_buf_stor;
  obj.ctx.udp.cfg = &env.cfg;
  obj.ctx.udp.nodes = &env.nctx;
  obj.ctx.udp.local_node = env.local;
  obj.cfg = &env.cfg;
  env.cfg.mnt_src_path = const_cast<char*>("/");
  role.attach(srv);
  EXPECT_EQ(srv.start("127.0.0.1", 0, false), 0);
  if (with_mgr) {
    mgr = env.make_node(1, NODE_TYPE_MGR, srv.port(), {{"127.0.0.1"}});
    mgr->is_master.store(1);
  }
}

quota_env::~quota_env() {
  if (mgr) node_put(mgr);
  srv.stop();
  env.cfg.mnt_src_path = nullptr;
}

}  // namespace qelt_test
