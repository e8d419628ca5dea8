// The name-server list of the resolver configuration, read through a redirected path, and the
// resolution's failures before any query leaves.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "kernel/fs.h"
#include "kernel/host/path_redirect.h"
#include "source/common/net/dns/dns_resolver.h"

namespace {

struct resolv_conf_fixture : ::testing::Test {
  std::string path;
  void SetUp() override {
    char tmpl[] = "/tmp/qelt-dns-resolv-XXXXXX";
    int fd = mkstemp(tmpl);
    ASSERT_GE(fd, 0);
    close(fd);
    path = tmpl;
    kfs_set_path_redirect("/etc/resolv.conf", path.c_str());
  }
  void TearDown() override {
    kfs_set_path_redirect("/etc/resolv.conf", nullptr);
    unlink(path.c_str());
  }
  void write(const std::string& text) { std::ofstream(path, std::ios::trunc) << text; }
  std::vector<std::string> servers(int* rc) {
    str_cpy_list list;
    str_cpy_list_init(&list);
    *rc = qelt_dns_get_server(&list);
    std::vector<std::string> out;
    plist_for_each(node, &list) out.emplace_back(static_cast<const char*>(node->data));
    str_cpy_list_uninit(&list);
    return out;
  }
};

TEST_F(resolv_conf_fixture, NameServerLinesInFileOrder) {
  write(
      "# generated\nsearch example\nnameserver 10.0.0.53\n  nameserver\t::1  \n# nameserver 1.1.1.1\n"
      "nameserver 10.0.0.54 # local\noptions ndots:2\nnameserver\n");
  int rc;
  auto list = servers(&rc);
  ASSERT_EQ(rc, 0);
  EXPECT_EQ(list, (std::vector<std::string>{"10.0.0.53", "::1", "local"}));

  // "local" is the text after the last blank: not an address, refused before any socket.
  struct qelt_dns_sock rec = {};
  EXPECT_EQ(qelt_dns_udp_socket_init(&rec, "local"), -22);
  EXPECT_EQ(rec.sock, nullptr);
  EXPECT_EQ(qelt_dns_udp_socket_init(&rec, nullptr), -22);
}

TEST_F(resolv_conf_fixture, NoNameServerFailsTheResolution) {
  write("search example\n");
  int rc;
  EXPECT_TRUE(servers(&rc).empty());
  EXPECT_EQ(rc, -22);
  char out[QELT_DNS_CLUSTER_ADDR_LEN];
  EXPECT_EQ(qelt_convert_dns_server_to_cluster_addr("mgr.example", out, sizeof(out)), -22);

  kfs_set_path_redirect("/etc/resolv.conf", "/nonexistent/qelt/resolv.conf");
  EXPECT_EQ(qelt_convert_dns_server_to_cluster_addr("mgr.example", out, sizeof(out)), -22);
  EXPECT_EQ(qelt_convert_dns_server_to_cluster_addr(nullptr, out, sizeof(out)), -22);
  EXPECT_EQ(qelt_convert_dns_server_to_cluster_addr("mgr.example", nullptr, 0), -22);
}

TEST_F(resolv_conf_fixture, ServersThatCannotBeOpenedAreSkipped) {
  // Neither line is an address: each server fails its socket, the last error is the result.
  write("nameserver mgr.example\nnameserver 10.0.0.53 # local\n");
  char out[QELT_DNS_CLUSTER_ADDR_LEN];
  EXPECT_EQ(qelt_convert_dns_server_to_cluster_addr("mgr.example", out, sizeof(out)), -22);
  EXPECT_STREQ(out, "");
}

}  // namespace
