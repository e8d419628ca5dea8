// The quota tests' environment: the pool environment on the client object's transport record.
#include "tests/support/quota_env.h"

#include <gtest/gtest.h>

#include "source/common/nodes/node.h"
#include "source/common/nodes/node_host_lib.h"

namespace qelt_test {

quota_env::quota_env(bool with_mgr, u16 mgr_port) {
  env.cfg.mnt_src_path = const_cast<char*>("/");
  role.attach(srv);
  EXPECT_EQ(srv.start("127.0.0.1", 0, false), 0);
  if (with_mgr) {
    mgr = env.make_node(1, NODE_TYPE_MGR, mgr_port ? mgr_port : srv.port(), {{"127.0.0.1"}});
    mgr->is_master.store(1);
  }
}

quota_env::~quota_env() {
  if (mgr) node_put(mgr);
  srv.stop();
  env.cfg.mnt_src_path = nullptr;
}

}  // namespace qelt_test
