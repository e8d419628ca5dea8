// The NIC detector between two network namespaces made by the test, joined by a veth pair: a
// peer interface taken down stays listed and is returned to use once it is up again; a local
// address removed fails the bind test until it is added back. Needs root.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "devcluster/dc_server.h"
#include "kernel/host/klog.h"
#include "kernel/slab.h"
#include "source/common/nodes/node.h"
#include "source/common/nodes/node_conn_pool.h"
#include "source/module/nic_detector.h"
#include "tests/support/kernel_thread_helpers.h"
#include "tests/support/klog_test_capture.h"
#include "tests/support/pool_env.h"
#include "tests/support/zeroed_app.h"

// Runs a NIC detector by hand between two throwaway namespaces and checks which entries it keeps,
// drops and logs. The fixture builds the namespaces and keeps a descriptor of the one it started
// in; a test enters the server namespace if it needs a listener, then the client namespace, where
// the detector's sockets must be made. Links and addresses are changed with ip -n, whichever
// namespace the thread is in. No detection runs between the explicit detect calls that the tests
// rely on, so each check describes the pass just made.
int nic_netns_listen_link_local(const char* ifname, const char* addr, uint16_t* port);
int nic_netns_ifindex(const char* ifname);
bool nic_netns_parse_v6(const char* text, unsigned char out[16]);
void nic_netns_close(int fd);

namespace {

const char* const k_client_ns = "qelt_nicd_c";
const char* const k_server_ns = "qelt_nicd_s";

// Returns the raw wait status of std::system, so exit code 1 arrives as 256; compare it only with
// 0.
int sh(const std::string& cmd) { return std::system((cmd + " >/dev/null 2>&1").c_str()); }

// Moves only the calling thread. The descriptor can be closed at once because membership itself
// keeps the namespace alive, and CLONE_NEWNET makes setns refuse any other kind of namespace.
int enter_ns(const std::string& path) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  int rc = setns(fd, CLONE_NEWNET);
  close(fd);
  return rc;
}

class NicDetectorNetns : public ::testing::Test {
 protected:
  // Stays -1 until the last step of SetUp, so TearDown after a skip or a failed step does not try
  // to switch back.
  int home_fd = -1;
  std::string c = std::string("ip -n ") + k_client_ns + " ";
  std::string s = std::string("ip -n ") + k_server_ns + " ";

  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root";
    // The names are fixed, so leftovers of a killed run would make the adds below fail.
    remove_namespaces();
    if (sh(std::string("ip netns add ") + k_client_ns) != 0 || sh(std::string("ip netns add ") + k_server_ns) != 0)
      GTEST_SKIP() << "cannot make network namespaces";
    ASSERT_EQ(sh(c + "link add vc type veth peer name vs netns " + k_server_ns), 0);
    // No automatic link-local addresses: the test adds the ones it uses.
    ASSERT_EQ(sh(c + "link set dev vc addrgenmode none"), 0);
    // Both ends are set before the links come up, because the kernel generates the link-local
    // address at that moment.
    ASSERT_EQ(sh(s + "link set dev vs addrgenmode none"), 0);
    ASSERT_EQ(sh(c + "addr add 10.9.5.1/24 dev vc"), 0);
    ASSERT_EQ(sh(s + "addr add 10.9.5.2/24 dev vs"), 0);
    for (const std::string& n : {c, s}) ASSERT_EQ(sh(n + "link set lo up"), 0);
    ASSERT_EQ(sh(c + "link set vc up"), 0);
    ASSERT_EQ(sh(s + "link set vs up"), 0);
    home_fd = open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
  }
  void TearDown() override {
    // The thread leaves first: deleting a namespace's name does not end the namespace while a
    // thread is still in it.
    if (home_fd >= 0) {
      EXPECT_EQ(setns(home_fd, CLONE_NEWNET), 0);
      close(home_fd);
    }
    if (geteuid() == 0) remove_namespaces();
  }
  static void remove_namespaces() {
    sh(std::string("ip netns del ") + k_client_ns);
    sh(std::string("ip netns del ") + k_server_ns);
  }
  // Sockets belong to the namespace of the thread that makes them.
  void in_server_ns() { ASSERT_EQ(enter_ns(std::string("/var/run/netns/") + k_server_ns), 0); }
  void in_client_ns() { ASSERT_EQ(enter_ns(std::string("/var/run/netns/") + k_client_ns), 0); }
};

TEST_F(NicDetectorNetns, PeerDownThenUpIsRetestedAndReturned) {
  qelt_test::klog_capture_scope klog;
  devcluster::server srv;
  in_server_ns();
  ASSERT_EQ(srv.start("10.9.5.2", 0, false), 0);
  in_client_ns();
  {
    qelt_test::zeroed_app za;
    qelt_test::pool_env env{za.a};
    env.cfg.sock_conn_timeout_sec = 1;
    env.set_local_nics({{"10.9.5.1"}});
    struct node* n = env.make_node(7, NODE_TYPE_MDS, srv.port(), {{"10.9.5.2"}});
    struct nic_addr peer = qelt_test::nic_of({"10.9.5.2"});
    struct nic_detector* det = env.detector;
    // The pool starts with this NIC down, so the NIC_STATE_UP found at the end can only come from
    // the recovery.
    node_conn_pool_set_nic_local_state(n->conn_pool, &peer, NIC_STATE_DOWN);
    ASSERT_EQ(nic_detect_peer_entry_add(det, n->conn_pool, nullptr, &peer, false), 0);

    ASSERT_EQ(sh(s + "link set vs down"), 0);
    nic_detector_peer_detect(det);
    EXPECT_EQ(nic_detector_get_peer_length(det), 1);
    EXPECT_EQ(srv.accepted(), 0u);

    ASSERT_EQ(sh(s + "link set vs up"), 0);
    // Each poll runs a whole detect pass, as a probe can still fail just after the link returns.
    EXPECT_TRUE(qelt_test::wait_until(
        [&] {
          nic_detector_peer_detect(det);
          return nic_detector_get_peer_length(det) == 0;
        },
        std::chrono::seconds(20)));
    EXPECT_EQ(klog_count("nic 10.9.5.2 recovered"), 1);
    struct plist nics;
    plist_init(&nics);
    node_conn_pool_dup_nic_list(n->conn_pool, &nics);
    EXPECT_EQ(((struct nic_addr*)nics.head->data)->lstate, NIC_STATE_UP);
    node_conn_pool_free_nic_list(&nics);
    node_put(n);
  }
  srv.stop();
}

TEST_F(NicDetectorNetns, RemovedLocalAddressFailsBindUntilBack) {
  qelt_test::klog_capture_scope klog;
  in_client_ns();
  qelt_test::zeroed_app za;
  qelt_test::pool_env env{za.a};
  struct nic_detector* det = env.detector;
  // The entry refers to this object rather than a copy: the test later reads the new lstate from
  // it, so it must outlive the entry.
  struct nic_addr local = qelt_test::nic_of({"10.9.5.1"});
  local.lstate = NIC_STATE_DOWN;
  ASSERT_EQ(nic_detect_local_entry_add(det, &local), 0);

  ASSERT_EQ(sh(c + "addr del 10.9.5.1/24 dev vc"), 0);
  nic_detector_local_detect(det);
  EXPECT_EQ(nic_detector_get_local_length(det), 1);
  EXPECT_EQ(local.lstate, NIC_STATE_DOWN);

  ASSERT_EQ(sh(c + "addr add 10.9.5.1/24 dev vc"), 0);
  // One pass is enough, without waiting: a bind depends only on the local address being present,
  // not on the peer.
  nic_detector_local_detect(det);
  EXPECT_EQ(nic_detector_get_local_length(det), 0);
  EXPECT_EQ(local.lstate, NIC_STATE_UP);
  EXPECT_EQ(klog_count("local nic: 10.9.5.1 nic_type: "), 1);
}

// Makes a zeroed heap record whose ownership passes to the list it is added to;
// plist_uninit_kfree_data frees it.
struct nic_addr* v6_record(const char* text, int ifindex) {
  struct nic_addr* n = (struct nic_addr*)kzalloc(sizeof(*n), GFP_KERNEL);
  EXPECT_TRUE(nic_netns_parse_v6(text, n->addr));
  n->is_ipv6 = 1;
  n->type = NIC_TYPE_TCP;
  n->ifindex = ifindex;
  return n;
}

// A link-local peer is reachable only with its interface as the scope of the address; the
// detector's probe names the local link-local interface.
TEST_F(NicDetectorNetns, LinkLocalPeerIsProbedWithScope) {
  qelt_test::klog_capture_scope klog;
  // With nodad the address skips duplicate detection and can be bound at once instead of staying
  // tentative.
  ASSERT_EQ(sh(c + "addr add fe80::1/64 dev vc nodad"), 0);
  ASSERT_EQ(sh(s + "addr add fe80::2/64 dev vs nodad"), 0);
  in_server_ns();
  uint16_t port = 0;
  int lfd = nic_netns_listen_link_local("vs", "fe80::2", &port);
  ASSERT_GE(lfd, 0);
  in_client_ns();
  {
    qelt_test::zeroed_app za;
    qelt_test::pool_env env{za.a};
    env.cfg.sock_conn_timeout_sec = 1;
    struct plist locals, peers;
    plist_init(&locals);
    plist_init(&peers);
    // The index is looked up after entering the client namespace, because interface indexes belong
    // to a namespace.
    plist_add_tail(&locals, v6_record("fe80::1", nic_netns_ifindex("vc")));
    plist_add_tail(&peers, v6_record("fe80::2", 0));  // a server's own index means nothing here
    node_conn_pool_upd_interfaces(env.local->conn_pool, 0, &locals);
    struct node* n = node_construct(&env.cc, "node7", 7, 0, port, &peers);
    // Copied by value, since the record in the list is freed just below.
    struct nic_addr peer = *(struct nic_addr*)peers.head->data;
    plist_uninit_kfree_data(&locals);
    plist_uninit_kfree_data(&peers);
    struct nic_detector* det = env.detector;
    ASSERT_EQ(nic_detect_peer_entry_add(det, n->conn_pool, nullptr, &peer, false), 0);
    // Nobody accepts on lfd; the kernel completes the handshake into the listen backlog, and that
    // is enough for the probe.
    nic_detector_peer_detect(det);
    EXPECT_EQ(nic_detector_get_peer_length(det), 0);
    EXPECT_EQ(klog_count("recovered"), 2);  // the probe's line and "all nic recovered"
    node_put(n);
  }
  nic_netns_close(lfd);
}

}  // namespace
