// A client environment against devcluster metadata servers on loopback: each server has its
// mds role and a node in the metadata store whose TCP and UDP ports are the server's.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "devcluster/dc_server.h"
#include "devcluster/mds_role.h"
#include "kernel/printk.h"
#include "source/common/nodes/ack_stor.h"
#include "source/common/nodes/node.h"
#include "source/common/nodes/p_rbtree.h"
#include "source/module/ack_mgr.h"
#include "tests/support/kernel_thread_helpers.h"
#include "tests/support/klog_test_capture.h"
#include "tests/support/mds_env.h"

namespace qelt_test {

struct mds_server {
  devcluster::server srv;
  std::unique_ptr<devcluster::mds_role> role;
  struct node* node = nullptr;
};

// Stops a started ack manager now: it sleeps on its queue, not on the stop request, so the queue
// is woken after the request.
inline void stop_ack_mgr_now(struct ack_mgr* mgr) {
  os_thread_self_terminate(&mgr->thread);
  mutex_lock(&mgr->queue_mutex);
  os_condition_wake_one(&mgr->queue_wait);
  mutex_unlock(&mgr->queue_mutex);
  os_thread_join(&mgr->thread);
}

// One waiter for a lock grant of server `from`, registered with the ack store for the lifetime of
// the object.
struct grant_waiter {
  struct ack_stor* store;
  const char* id;
  struct p_rbtree pending, received;
  struct ack_wait_obj obj;
  explicit grant_waiter(struct ack_stor* s, const char* ack_id, u32 from = 7) : store(s), id(ack_id) {
    p_rbtree_init(&pending, compare_ack_stor_map_elems);
    p_rbtree_init(&received, compare_ack_stor_map_elems);
    ack_wait_obj_init(&obj);
    p_rbtree_insert(&pending, (u64)(uintptr_t)id, (u64)(uintptr_t)&id);
    const struct ack_wait_peers peers = {{from, 0}, 1};
    ack_stor_register_grant_waits(store, &pending, &received, &obj, &peers);
  }
  ~grant_waiter() {
    ack_stor_unregister_ack_waits(store, &pending);
    p_rbtree_clear(&pending);
    p_rbtree_clear(&received);
  }
  bool woken() { return ack_stor_wait4ack_completion(store, &pending, &obj, 1); }
};

struct mds_cluster : ::testing::Test {
  klog_capture_scope klog;
  mds_env env;
  std::vector<std::unique_ptr<mds_server>> mds;

  // A server on ip with numeric id `id`, known to the metadata store when stored.
  mds_server& add_mds(u32 id, bool stored = true, const char* ip = "127.0.0.1") {
    auto s = std::make_unique<mds_server>();
    EXPECT_EQ(s->srv.start(ip, 0, true), 0);
    s->role = std::make_unique<devcluster::mds_role>(s->srv, id);
    s->node = env.pool.make_node(id, NODE_TYPE_MDS, s->srv.port(), {{ip}}, stored);
    s->node->udp_port = s->srv.port();
    mds.push_back(std::move(s));
    return *mds.back();
  }
  void TearDown() override {
    for (auto& s : mds) {
      s->srv.stop();  // no handler of the role runs after this
      s->role.reset();
      node_put(s->node);
    }
  }
};

}  // namespace qelt_test
