// The pool's choices that need no peer: which peer NIC a cursor gives under filters, transport
// and states; the route-log rules; the NIC state view; the local NIC counters.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "source/common/net/sock/net_filter.h"
#include "tests/support/pool_env.h"

using qelt_test::nic_of;
using qelt_test::nic_spec;
using qelt_test::pool_env;

namespace {

// The addresses a fresh cursor hands out, in order, until it runs dry.
std::vector<std::string> chosen(pool_env& env, struct node_conn_pool* pool, bool rdma_ok) {
  std::vector<std::string> out;
  struct node_conn_pool_peer_cursor cur;
  // Every call walks with a new cursor, and marks from an earlier walk must not hide a NIC: the
  // address family test walks one pool three times and still gets an answer.
  node_conn_pool_peer_cursor_init(&cur, pool);
  while (struct nic_addr* nic = node_conn_pool_find_prefer_peer_nic(&cur, &env.cc, rdma_ok)) {
    // The mark is already set when the NIC is handed out, so the caller does not have to set it.
    EXPECT_TRUE(nic->tried);
    char ip[NIC_ADDR_IP_STR_LEN];
    nic_addr_ip_to_str(nic, ip);
    // The text is copied into the result, which therefore stays valid after the cursor is
    // released.
    out.push_back(ip);
  }
  node_conn_pool_peer_cursor_uninit(&cur);
  return out;
}

TEST(PeerChoice, FiltersTransportAndStates) {
  const s32 R = NIC_TYPE_RDMA, T = NIC_TYPE_TCP, E = NIC_LINK_LAYER_ETHERNET;
  struct {
    const char* what;
    const char* subnet;
    const char* tcp_only;
    // False refuses the RDMA type alone instead of demanding TCP, which is why the NIC of type 7
    // is still handed out.
    bool rdma_ok;
    std::vector<nic_spec> nics;
    // Compared as a whole, so the order counts as well as the members.
    std::vector<std::string> expect;
  } cases[] = {
      {"empty filter passes all in order", "", "", true, {{"10.0.0.1"}, {"10.1.0.1"}}, {"10.0.0.1", "10.1.0.1"}},
      {"subnet filter drops outsiders", "10.1.0.0/16", "", true, {{"10.0.0.1"}, {"10.1.0.1"}}, {"10.1.0.1"}},
      {"loopback passes any filter", "10.1.0.0/16", "", true, {{"127.0.0.1"}, {"127.0.0.2"}}, {"127.0.0.1"}},
      {"server-down and client-down skipped",
       "",
       "",
       true,
       {{"10.0.0.1", T, E, NIC_STATE_DOWN}, {"10.0.0.2"}},
       {"10.0.0.2"}},
      {"rdma off refuses rdma", "", "", false, {{"10.0.0.1", R}, {"10.0.0.2"}}, {"10.0.0.2"}},
      {"rdma on takes rdma", "", "", true, {{"10.0.0.1", R}, {"10.0.0.2"}}, {"10.0.0.1", "10.0.0.2"}},
      {"tcp-only subnet refuses rdma", "", "10.0.0.0/24", true, {{"10.0.0.1", R}, {"10.0.1.1", R}}, {"10.0.1.1"}},
      {"rdma on 127.0.0.1 refused", "", "", true, {{"127.0.0.1", R}}, {}},
      {"unknown type is handed out", "", "", false, {{"10.0.0.1", 7}}, {"10.0.0.1"}},
  };
  for (auto& tc : cases) {
    pool_env env;
    struct net_filter* subnet = net_filter_str_construct(tc.subnet);
    struct net_filter* tcp_only = net_filter_str_construct(tc.tcp_only);
    env.cc.subnet_filter = subnet;
    env.cc.tcp_only_filter = tcp_only;
    struct plist l;
    plist_init(&l);
    std::vector<struct nic_addr> recs;
    recs.reserve(tc.nics.size());
    for (auto& s : tc.nics) recs.push_back(nic_of(s));
    // Pointers are taken only once recs is full, because a growing vector moves its elements and
    // would leave the list pointing at old memory.
    for (auto& r : recs) plist_add_tail(&l, &r);
    struct node* n = node_construct(&env.cc, "n", 9, 0, 1, &l);
    plist_uninit(&l);
    EXPECT_EQ(chosen(env, n->conn_pool, tc.rdma_ok), tc.expect) << tc.what;
    node_put(n);
    // The cursor reads the filters through env.cc, so they have to live until the walk is over and
    // the node is released.
    net_filter_destruct(subnet);
    net_filter_destruct(tcp_only);
  }
}

TEST(PeerChoice, IpFamilyFollowsTheClusterAddresses) {
  pool_env env;
  struct nic_addr v6 = nic_of({"0.0.0.0"});
  // The record starts as an IPv4 one and is turned into IPv6 by setting the flag and overwriting
  // the first and last of its 16 address bytes.
  v6.is_ipv6 = 1;
  v6.addr[0] = 0x20;
  v6.addr[15] = 1;
  struct nic_addr v4 = nic_of({"10.0.0.1"});
  struct plist l;
  plist_init(&l);
  plist_add_tail(&l, &v6);
  plist_add_tail(&l, &v4);
  struct node* n = node_construct(&env.cc, "n", 9, 0, 1, &l);
  plist_uninit(&l);
  EXPECT_EQ(chosen(env, n->conn_pool, true), std::vector<std::string>{"10.0.0.1"});
  // The flag changes on an existing node, without building it again, so the family has to be
  // checked during the walk and not fixed when the node is made.
  env.cc.cluster_is_ipv6 = true;
  EXPECT_EQ(chosen(env, n->conn_pool, true).size(), 1u);
  EXPECT_NE(chosen(env, n->conn_pool, true)[0], "10.0.0.1");
  node_put(n);
}

TEST(RouteLog, SuccessAndFailureRules) {
  pool_env env;
  // No NIC list is needed, as the log rules work on the address bytes passed in and the pool's
  // last recorded outcome.
  struct node* n = node_construct(&env.cc, "n", 9, 0, 1, nullptr);
  struct node_conn_pool* p = n->conn_pool;
  const u8 a[16] = {10, 0, 0, 1}, b[16] = {10, 0, 0, 2};
  // The double-underscore calls run with the pool's mutex held, and holding it throughout keeps
  // the recorded route from changing between two checks.
  mutex_lock(&p->mutex);
  // Nothing recorded: both logs wanted.
  EXPECT_TRUE(__node_conn_pool_need_print_conn_log_msg(p, a, 0));
  EXPECT_TRUE(__node_conn_pool_need_print_conn_failed_log_msg(p, a, 0));
  // A route is the address together with the number passed to the checks, so after this both b
  // with 0 and a with 1 count as different routes. A failure is worth a line only on the recorded
  // route; a success only on another one.
  __node_conn_pool_set_conn_succ(p, a, 0, 0);
  EXPECT_FALSE(__node_conn_pool_need_print_conn_log_msg(p, a, 0));  // same route again
  EXPECT_TRUE(__node_conn_pool_need_print_conn_log_msg(p, b, 0));
  EXPECT_TRUE(__node_conn_pool_need_print_conn_log_msg(p, a, 1));
  EXPECT_TRUE(__node_conn_pool_need_print_conn_failed_log_msg(p, a, 0));  // the good route failed
  EXPECT_FALSE(__node_conn_pool_need_print_conn_failed_log_msg(p, b, 0));
  EXPECT_FALSE(__node_conn_pool_need_print_conn_failed_log_msg(p, a, 1));
  // Complete failure is a state of its own, not a return to the empty start: a success is news
  // again in both, but a further failure is logged only from the start state.
  __node_conn_pool_set_complete_fail(p);
  EXPECT_FALSE(__node_conn_pool_is_last_succ_init(p));
  EXPECT_TRUE(__node_conn_pool_need_print_conn_log_msg(p, a, 0));
  EXPECT_FALSE(__node_conn_pool_need_print_conn_failed_log_msg(p, a, 0));
  mutex_unlock(&p->mutex);
  node_put(n);
}

TEST(NicState, FirstFilteredNicUpOnBothViews) {
  pool_env env;
  struct net_filter* subnet = net_filter_str_construct("10.1.0.0/16");
  env.cc.subnet_filter = subnet;
  struct nic_addr out_of_filter = nic_of({"10.0.0.1"});
  struct nic_addr inside = nic_of({"10.1.0.1"});
  struct plist l;
  plist_init(&l);
  plist_add_tail(&l, &out_of_filter);
  plist_add_tail(&l, &inside);
  struct node* n = node_construct(&env.cc, "n", 9, 0, 1, &l);
  plist_uninit(&l);
  EXPECT_EQ(node_conn_pool_get_nic_state(n->conn_pool), 0);
  node_conn_pool_set_nic_local_state(n->conn_pool, &inside, NIC_STATE_DOWN);
  EXPECT_EQ(node_conn_pool_get_nic_state(n->conn_pool), 2);
  node_put(n);
  net_filter_destruct(subnet);
}

TEST(LocalNicCounters, OnlyNonEthernetRecordsCount) {
  pool_env env;
  env.set_local_nics({{"10.0.0.1"}, {"10.0.0.2", NIC_TYPE_TCP, NIC_LINK_LAYER_ROCE}});
  struct node_conn_pool* lp = env.local->conn_pool;
  struct nic_addr eth = nic_of({"10.0.0.1"});
  // Built without a link layer, just like the Ethernet one above, yet its operations count. The
  // pool must find its own record by address and judge the link layer there, not on the record
  // passed in.
  struct nic_addr roce = nic_of({"10.0.0.2"});
  // Two increments and one decrement leave in_use at 1, and one socket increment leaves open_socks
  // at 1. The 9 is no known operation and must change neither counter.
  for (int op : std::initializer_list<int>{NODE_CONN_POOL_IN_USE_INC, NODE_CONN_POOL_IN_USE_INC,
                                           NODE_CONN_POOL_IN_USE_DEC, NODE_CONN_POOL_OPEN_SOCKS_INC, 9}) {
    node_conn_pool_nic_atomic_op(lp, &eth, op);
    node_conn_pool_nic_atomic_op(lp, &roce, op);
  }
  // A null NIC is accepted and must leave the counters as they are.
  node_conn_pool_nic_atomic_op(lp, nullptr, NODE_CONN_POOL_IN_USE_INC);
  struct nic_addr* live_eth = (struct nic_addr*)lp->nics.head->data;
  struct nic_addr* live_roce = (struct nic_addr*)lp->nics.tail->data;
  EXPECT_EQ(live_eth->in_use, 0);
  EXPECT_EQ(live_roce->in_use, 1);
  EXPECT_EQ(live_roce->open_socks, 1);
}

}  // namespace
