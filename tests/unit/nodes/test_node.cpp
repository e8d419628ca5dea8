// Node records: references and the mount-wide counter, display texts, interface updates,
// heartbeat waits on the virtual clock, the node tree and the wire form of numeric ids.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>

#include "kernel/host/klog.h"
#include "kernel/printk.h"
#include "source/common/lib/codec.h"
#include "source/common/net/sock/nic_addr.h"
#include "source/common/nodes/node_conn_pool.h"
#include "source/common/nodes/node_tree.h"
#include "source/os/os_mem.h"
#include "tests/support/kernel_thread_helpers.h"
#include "tests/unit/nodes/nodes_fixture.h"

namespace {

using nodes_test::ctx_holder;

TEST(Node, ReferencesAreCountedInTheContext) {
  ctx_holder h;
  struct node* n = h.make(5, "osd-5");
  EXPECT_EQ(h.refs_now(), 1);
  node_get(n);
  node_get(n);
  EXPECT_EQ(h.refs_now(), 3);
  EXPECT_EQ(refcount_read(&n->refcount), 3u);
  node_put(n);
  node_put(n);
  EXPECT_EQ(h.refs_now(), 1);
  node_put(n);  // destructs
  EXPECT_EQ(h.refs_now(), 0);
}

TEST(Node, ManyReferencesAreReportedOnceAsALeak) {
  ctx_holder h;
  struct node* n = h.make(6, "osd-6", NODE_TYPE_OSD);
  klog_capture_start();
  klog_capture_clear();
  for (int i = 1; i < NODE_REF_LEAK_LIMIT; i++) node_get(n);
  EXPECT_FALSE(klog_contains("node ref leak"));
  node_get(n);
  node_get(n);
  EXPECT_EQ(klog_count("node ref leak, node: qelt-osd osd-6 [ID: 6] ref_num: 40961"), 1);
  klog_capture_stop();
  EXPECT_EQ(h.refs_now(), NODE_REF_LEAK_LIMIT + 2);
  for (int i = 0; i < NODE_REF_LEAK_LIMIT + 2; i++) node_put(n);
  EXPECT_EQ(h.refs_now(), 0);
}

TEST(Node, DisplayTexts) {
  struct text_case {
    u32 type;
    u32 id;
    const char* sid;
    const char* text;
  } table[] = {
      {NODE_TYPE_CLIENT, 3, "host_qelt_1", "qelt-client host_qelt_1"},
      {NODE_TYPE_OSD, 17, "oss-a", "qelt-osd oss-a [ID: 17]"},
      {NODE_TYPE_MGR, 1, "m1", "qelt-mgr m1 [ID: 1]"},
      {9, 2, "x", "<unknown> x [ID: 2]"},
      {NODE_TYPE_INVALID, 4, "y", "<invalid> y [ID: 4]"},
  };
  ctx_holder h;
  for (const auto& c : table) {
    struct node* n = h.make(c.id, c.sid, c.type);
    EXPECT_STREQ(node_get_node_id_with_type_str(n), c.text);
    EXPECT_EQ(node_get_node_id_with_type_str(n), n->id_type_str);  // built once, then cached
    node_put(n);
  }
  EXPECT_STREQ(node_get_node_id_with_type_str(nullptr), "none");
  EXPECT_STREQ(node_type_to_str(5), "qelt-agent");
  EXPECT_STREQ(node_type_to_str(6), "<unknown>");
}

struct nic_list {
  struct plist l;
  nic_list() { plist_init(&l); }
  ~nic_list() { node_conn_pool_free_nic_list(&l); }
  struct nic_addr* add(u8 last_octet, s32 type = NIC_TYPE_TCP) {
    struct nic_addr* nic = (struct nic_addr*)os_kzalloc(sizeof(*nic));
    nic->addr[0] = 10;
    nic->addr[3] = last_octet;
    nic->type = type;
    plist_add_tail(&l, nic);
    return nic;
  }
};

TEST(Node, InterfaceUpdates) {
  ctx_holder h;
  nic_list nics;
  nics.add(1)->lstate = NIC_STATE_DOWN;
  struct node* n = node_construct(&h.ctx, "mds-1", 1, 7001, 8001, &nics.l);
  EXPECT_FALSE(node_conn_pool_nic_support_rdma(n->conn_pool));

  // A zero UDP port keeps the stored one; same ports and list report no change.
  EXPECT_FALSE(node_upd_interfaces(n, 0, 8001, &nics.l));
  EXPECT_EQ(node_get_udp_port(n), 7001);
  EXPECT_FALSE(node_upd_interfaces(n, 7001, 0, &nics.l));
  EXPECT_TRUE(node_upd_interfaces(n, 7002, 8001, &nics.l));
  EXPECT_EQ(node_get_udp_port(n), 7002);
  EXPECT_TRUE(node_upd_interfaces(n, 0, 8002, &nics.l));
  EXPECT_EQ(node_conn_pool_get_port(n->conn_pool), 8002);

  // A known NIC keeps its local state; a new one starts up; the new list replaces the old.
  nic_list fresh;
  fresh.add(1);
  fresh.add(2, NIC_TYPE_RDMA)->lstate = NIC_STATE_DOWN;
  EXPECT_FALSE(node_upd_interfaces(n, 0, 0, &fresh.l));
  nic_list copy;
  node_conn_pool_dup_nic_list(n->conn_pool, &copy.l);
  ASSERT_EQ(copy.l.count, 2u);
  EXPECT_EQ(((struct nic_addr*)copy.l.head->data)->lstate, NIC_STATE_DOWN);
  EXPECT_EQ(((struct nic_addr*)copy.l.tail->data)->lstate, NIC_STATE_UP);
  EXPECT_TRUE(node_conn_pool_nic_support_rdma(n->conn_pool));
  node_put(n);
  EXPECT_EQ(h.refs_now(), 0);
}

TEST(Node, HeartbeatWaitOnTheVirtualClock) {
  qelt_test::virtual_clock vc;
  ctx_holder h;
  struct node* n = h.make(3, "mgr-3");
  struct timespec64 old;
  node_get_last_hb_timeo(n, &old);

  // A zero timeout only compares.
  EXPECT_FALSE(node_wait_for_new_hb_timeo(n, &old, 0));

  // No update within the timeout: false after the whole timeout has passed.
  std::atomic<int> result{-1};
  unsigned long t0 = jiffies;
  std::thread waiter =
      qelt_test::managed_thread("hb-waiter", [&] { result = node_wait_for_new_hb_timeo(n, &old, 5000) ? 1 : 0; });
  vc.advance_ms(4000);
  EXPECT_EQ(result.load(), -1);
  ASSERT_TRUE(qelt_test::wait_until([&] {
    vc.advance_ms(500);
    return result.load() != -1;
  }));
  waiter.join();
  EXPECT_EQ(result.load(), 0);
  EXPECT_GE(jiffies - t0, 5000ul);

  // An update during the wait ends it early with true.
  result = -1;
  std::atomic<struct task_struct*> task{nullptr};
  std::thread waiter2([&] {
    task = current;
    result = node_wait_for_new_hb_timeo(n, &old, 60000) ? 1 : 0;
  });
  ASSERT_TRUE(qelt_test::wait_until([&] { return task.load() && task.load()->state.load() != TASK_RUNNING; }));
  vc.advance_ms(1);  // the heartbeat time must differ from the old one
  node_upd_last_hb_timeo(n);
  waiter2.join();
  EXPECT_EQ(result.load(), 1);
  node_put(n);
}

TEST(NodeTree, InsertFindEraseAndOrder) {
  ctx_holder h;
  struct node_tree tree;
  node_tree_init(&tree);
  for (u32 id : {30u, 10u, 0xfffffff0u, 20u}) EXPECT_TRUE(node_tree_insert(&tree, id, h.make(id, "n")));
  EXPECT_EQ(tree.count, 4u);

  // A present id is refused; the caller keeps its reference.
  struct node* dup = h.make(20, "other");
  EXPECT_FALSE(node_tree_insert(&tree, 20, dup));
  EXPECT_EQ(tree.count, 4u);
  EXPECT_STREQ(node_tree_find(&tree, 20)->str_id, "n");
  node_put(dup);

  std::vector<u32> order;
  node_tree_for_each(n, &tree) order.push_back(n->num_id);
  EXPECT_EQ(order, (std::vector<u32>{10, 20, 30, 0xfffffff0u}));
  EXPECT_EQ(node_tree_find(&tree, 11), nullptr);

  // Erasing a node that someone still holds leaves it alive until their put; its successor
  // can still be found from it.
  struct node* held = node_tree_find(&tree, 20);
  node_get(held);
  EXPECT_TRUE(node_tree_erase(&tree, 20));
  EXPECT_FALSE(node_tree_erase(&tree, 20));
  EXPECT_EQ(tree.count, 3u);
  EXPECT_EQ(node_tree_get_next(&tree, held)->num_id, 30u);
  EXPECT_EQ(held->in_store.load(), 0u);
  node_put(held);

  EXPECT_EQ(h.refs_now(), 3);
  node_tree_uninit(&tree);
  EXPECT_EQ(h.refs_now(), 0);
}

TEST(NumNodeId, WireForm) {
  struct encode_ctx sizing = encode_ctx_sizing();
  num_node_id_encode(0x01020304, &sizing);
  EXPECT_EQ(sizing.len, 4u);

  char buf[6] = {};
  struct encode_ctx w = {buf, 1};
  num_node_id_encode(0x01020304, &w);
  const char expect[] = {0, 0x04, 0x03, 0x02, 0x01, 0};
  EXPECT_EQ(memcmp(buf, expect, sizeof(buf)), 0);
  EXPECT_EQ(w.len, 5u);

  const char in[] = {0x2a, 0, 0, (char)0x80, 0x7};
  struct decode_ctx r = decode_ctx_of(in, sizeof(in));
  num_node_id id = 0;
  EXPECT_TRUE(num_node_id_decode(&r, &id));
  EXPECT_EQ(id, 0x8000002au);
  EXPECT_FALSE(num_node_id_decode(&r, &id));  // one byte left: nothing consumed
  EXPECT_EQ(r.avail, 1u);
}

}  // namespace
