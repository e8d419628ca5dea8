// Cluster name resolution against real name servers inside a network namespace made by the test:
// dnsmasq with names of several A records, an AAAA-only name and unknown names, a silent server
// that reads and never answers, and a scripted responder for stray and malformed answers.
// Root only; everything stays on the namespace's loopback, and the namespace goes at TearDown.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "kernel/fs.h"
#include "kernel/host/path_redirect.h"
#include "source/common/net/dns/dns_resolver.h"
#include "tests/netns/dns_netns_peers.h"
#include "tests/support/client_netns.h"

namespace {

using dns_netns_peers::bytes;
using dns_netns_peers::run;
using dns_netns_peers::scripted_server;

// Checks name resolution by its return code, its comma-separated address list and the number of
// queries a server received. For each test the fixture makes a namespace, redirects
// /etc/resolv.conf to a private file and moves the thread inside; the test then starts its
// servers, writes that file and calls resolve. Servers must start after the move, because they
// bind in the caller's namespace. Scripted answers are patched copies of the query, so each one
// departs from a valid answer in a chosen place. Lists from dnsmasq are compared as sets or by
// size, so record order does not matter.
std::set<std::string> split(const std::string& list) {
  std::set<std::string> out;
  std::stringstream ss(list);
  std::string item;
  while (std::getline(ss, item, ',')) out.insert(item);
  return out;
}

// Answers built from the query: its id and question, then the given records.
bytes answer_to(const bytes& query, u8 rcode, const std::vector<bytes>& records) {
  // Records are appended after the last byte, so the query must end with its question and carry no
  // additional records.
  bytes a(query.begin(), query.end());
  // 0x81 marks a response and keeps recursion desired; the next byte is recursion available plus
  // the response code.
  a[2] = 0x81;
  a[3] = (u8)(0x80 | rcode);
  a[6] = 0;
  // Low byte of the answer count, so at most 255 records.
  a[7] = (u8)records.size();
  for (const auto& r : records) a.insert(a.end(), r.begin(), r.end());
  return a;
}
bytes a_record(std::initializer_list<u8> ip) {
  // 0xc00c points back to offset 12, the question's name right after the header. Then come type 1
  // (A), class 1, a TTL of 60 and length 4, so ip must hold exactly four bytes.
  bytes r = {0xc0, 0x0c, 0, 1, 0, 1, 0, 0, 0, 60, 0, 4};
  r.insert(r.end(), ip);
  return r;
}
// Type 5 with six bytes of data: the label "oss" and a pointer to the question's name, so a query
// for mgr.test gets oss.mgr.test.
bytes cname_record() { return {0xc0, 0x0c, 0, 5, 0, 1, 0, 0, 0, 60, 0, 6, 3, 'o', 's', 's', 0xc0, 0x0c}; }
// A question ends with two bytes of type and two of class, so the type starts four bytes from the
// end: 0, 28, 0, 1 gives 28, AAAA.
u16 query_type(const bytes& q) { return (u16)(q[q.size() - 4] << 8 | q[q.size() - 3]); }

// With the process id it gives each test its own namespace name, such as qelt-dns-1234-0 and then
// qelt-dns-1234-1.
int g_ns_seq = 0;
const char* const kPrefix = "qelt-dns-";

struct dns_netns : ::testing::Test {
  std::string ns, etc_dir, hosts_path;
  int orig_ns_fd = -1;
  int dnsmasq_pid = -1;

  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "network namespaces need root";
    if (run("ip netns list") != 0) GTEST_SKIP() << "ip netns is not available";
    dns_netns_peers::remove_stale_namespaces(kPrefix);
    ns = kPrefix + std::to_string(getpid()) + "-" + std::to_string(g_ns_seq++);
    ASSERT_EQ(run("ip netns add " + ns), 0);
    etc_dir = "/etc/netns/" + ns;
    ASSERT_EQ(run("ip -n " + ns + " link set lo up"), 0);
    ASSERT_EQ(run("mkdir -p " + etc_dir), 0);
    // Entering a namespace with setns does not swap files under /etc the way ip netns exec does,
    // so the resolver's read is redirected.
    kfs_set_path_redirect("/etc/resolv.conf", (etc_dir + "/resolv.conf").c_str());
    // The resolver's sockets are made by this thread: inside the namespace from here on.
    orig_ns_fd = dns_netns_peers::enter_netns(ns);
    ASSERT_GE(orig_ns_fd, 0);
  }

  void TearDown() override {
    dns_netns_peers::stop_process(dnsmasq_pid);
    dns_netns_peers::leave_netns(orig_ns_fd);
    kfs_set_path_redirect("/etc/resolv.conf", nullptr);
    // Empty when SetUp skipped before choosing a name; there is then nothing to delete.
    if (!ns.empty()) {
      run("ip netns del " + ns);
      run("rm -rf " + etc_dir);
    }
    if (!hosts_path.empty()) unlink(hosts_path.c_str());
  }

  // The temporary stream closes at the end of the statement, so the text is on file before the
  // next resolve. Tests rewrite it between calls and rely on it being read afresh.
  void resolv_conf(const std::string& text) { std::ofstream(etc_dir + "/resolv.conf", std::ios::trunc) << text; }

  void start_dnsmasq() {
    hosts_path = "/tmp/" + ns + ".hosts";
    std::ofstream(hosts_path) << "10.1.0.1 multi.test\n10.1.0.2 multi.test\n10.1.0.3 multi.test\n"
                                 "fd00::5 v6only.test\n10.1.0.9 one.test\n";
    dnsmasq_pid = qelt_test::start_dnsmasq(ns, hosts_path, "127.0.0.1,::1");
    ASSERT_GT(dnsmasq_pid, 0) << "dnsmasq did not answer within 10 s";
  }

  int resolve(const char* name, std::string* out) {
    char buf[QELT_DNS_CLUSTER_ADDR_LEN];
    // Zeroed so that a call that fails without writing leaves an empty string, which the failure
    // cases check.
    memset(buf, 0, sizeof(buf));
    const int rc = qelt_convert_dns_server_to_cluster_addr(name, buf, sizeof(buf));
    *out = buf;
    return rc;
  }
};

TEST_F(dns_netns, RealServerAnswersSeveralAddressesV6OnlyAndUnknown) {
  ASSERT_NO_FATAL_FAILURE(start_dnsmasq());
  resolv_conf("# test\nnameserver 127.0.0.1\n");
  std::string out;
  ASSERT_EQ(resolve("multi.test", &out), 0);
  EXPECT_EQ(split(out), (std::set<std::string>{"10.1.0.1", "10.1.0.2", "10.1.0.3"})) << out;
  // No A record: asked again for AAAA.
  ASSERT_EQ(resolve("v6only.test", &out), 0);
  EXPECT_EQ(out, "fd00::5");
  // NXDOMAIN is not asked again: -(response code 3).
  EXPECT_EQ(resolve("unknown.test", &out), -3);
  EXPECT_EQ(out, "");

  // The same over an IPv6 name server, with an unusable line before it.
  resolv_conf("nameserver 10.0.0.53 # local\nnameserver ::1\n");
  ASSERT_EQ(resolve("one.test", &out), 0);
  EXPECT_EQ(out, "10.1.0.9");
}

TEST_F(dns_netns, SilentFirstServerIsAskedTwiceThenTheNext) {
  ASSERT_NO_FATAL_FAILURE(start_dnsmasq());
  scripted_server silent;
  ASSERT_TRUE(silent.start("127.0.0.2", nullptr));
  resolv_conf("nameserver 127.0.0.2\nnameserver 127.0.0.1\n");
  std::string out;
  const auto t0 = std::chrono::steady_clock::now();
  ASSERT_EQ(resolve("multi.test", &out), 0);
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
  EXPECT_EQ(split(out).size(), 3u);
  EXPECT_EQ(silent.queries.load(), 2) << "two attempts of the A query";
  EXPECT_GE(ms, 1900) << "one second per attempt";
  EXPECT_LT(ms, 6000);

  // Only the silent server: the resolution fails with the receive timeout.
  resolv_conf("nameserver 127.0.0.2\n");
  EXPECT_EQ(resolve("multi.test", &out), -11);
  // The counter runs on from the first half: two queries then, two now. No AAAA query follows a
  // timeout.
  EXPECT_EQ(silent.queries.load(), 4);
}

TEST_F(dns_netns, StrayAnswersAreDroppedWhileTheRealOneCounts) {
  scripted_server srv;
  srv.script = [](const bytes& q, const scripted_server::send_fn& send) {
    // Each decoy carries its own 6.6.6.x address, so a wrong result shows which check let it
    // through.
    bytes wrong_id = answer_to(q, 0, {a_record({6, 6, 6, 1})});
    wrong_id[1] ^= 0x5a;
    bytes wrong_question = answer_to(q, 0, {a_record({6, 6, 6, 2})});
    // Byte 12 is the first label's length and byte 13 its first letter, so "mgr" becomes "lgr";
    // this is not a mere change of case.
    wrong_question[13] ^= 0x01;
    bytes not_response = answer_to(q, 0, {a_record({6, 6, 6, 3})});
    not_response[2] &= 0x7f;
    send(true, answer_to(q, 0, {a_record({6, 6, 6, 4})}));  // right id, other source
    send(false, wrong_id);
    send(false, wrong_question);
    send(false, not_response);
    send(false, answer_to(q, 0, {a_record({10, 9, 0, 1}), a_record({10, 9, 0, 2})}));
  };
  ASSERT_TRUE(srv.start("127.0.0.3", "127.0.0.4"));
  resolv_conf("nameserver 127.0.0.3\n");
  std::string out;
  ASSERT_EQ(resolve("mgr.test", &out), 0);
  EXPECT_EQ(out, "10.9.0.1,10.9.0.2");
  // Still one query: dropping a stray must not use up an attempt.
  EXPECT_EQ(srv.queries.load(), 1);
}

TEST_F(dns_netns, MalformedAnswersFailTheServer) {
  struct {
    const char* what;
    std::function<bytes(const bytes&)> answer;
    int rc;
    // Tells apart how failures end: a malformed answer or an error code stops after one query, an
    // empty datagram is tried again, and a CNAME without an address leads to the AAAA query.
    int queries;
  } cases[] = {
      {"cut inside the record",
       [](const bytes& q) {
         bytes a = answer_to(q, 0, {a_record({10, 9, 0, 1})});
         // The record is 16 bytes, so 13 remain: it announces four address bytes and holds one.
         a.resize(a.size() - 3);
         return a;
       },
       -1, 1},
      {"label over 63",
       [](const bytes& q) {
         bytes a = answer_to(q, 0, {});
         // The record is appended by hand, so the count that answer_to left at 0 is set here.
         a[7] = 1;
         // A label may be 63 bytes at most. The rest of the record is well formed, so only this
         // length can cause the failure.
         bytes r = {64};
         r.insert(r.end(), 64, 'a');
         r.insert(r.end(), {0, 0, 1, 0, 1, 0, 0, 0, 60, 0, 4, 1, 2, 3, 4});
         a.insert(a.end(), r.begin(), r.end());
         return a;
       },
       -1, 1},
      {"address of the wrong length",
       [](const bytes& q) {
         // The length of 2 matches the data, so nothing is cut off; the record fails because an A
         // address needs four bytes.
         bytes r = {0xc0, 0x0c, 0, 1, 0, 1, 0, 0, 0, 60, 0, 2, 10, 9};
         return answer_to(q, 0, {r});
       },
       -1, 1},
      {"cname only, for A and for AAAA", [](const bytes& q) { return answer_to(q, 0, {cname_record()}); }, -22, 2},
      {"server failure", [](const bytes& q) { return answer_to(q, 2, {}); }, -2, 1},
      {"empty datagram twice", [](const bytes&) { return bytes(); }, -1, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Made anew for each case, so the count starts at 0 and the destructor runs before the next
    // bind to the same address.
    scripted_server srv;
    auto answer = c.answer;
    srv.script = [answer](const bytes& q, const scripted_server::send_fn& send) { send(false, answer(q)); };
    ASSERT_TRUE(srv.start("127.0.0.5", nullptr));
    resolv_conf("nameserver 127.0.0.5\n");
    std::string out;
    EXPECT_EQ(resolve("mgr.test", &out), c.rc);
    EXPECT_EQ(out, "");
    EXPECT_EQ(srv.queries.load(), c.queries);
  }
}

TEST_F(dns_netns, CnameOnlyForAThenAddressesForAAAA) {
  scripted_server srv;
  srv.script = [](const bytes& q, const scripted_server::send_fn& send) {
    if (query_type(q) == 1) {
      send(false, answer_to(q, 0, {cname_record()}));
      return;
    }
    // Type 28 with 16 bytes, fd00::7. It follows a CNAME, so the parser must step over that record
    // to reach it.
    bytes r = {0xc0, 0x0c, 0, 28, 0, 1, 0, 0, 0, 60, 0, 16, 0xfd, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 7};
    send(false, answer_to(q, 0, {cname_record(), r}));
  };
  ASSERT_TRUE(srv.start("127.0.0.6", nullptr));
  resolv_conf("nameserver 127.0.0.6\n");
  std::string out;
  ASSERT_EQ(resolve("mgr.test", &out), 0);
  EXPECT_EQ(out, "fd00::7");
}

}  // namespace
