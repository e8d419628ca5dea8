// Loading the configuration record: line syntax of the file, the precedence of defaults, mount
// options and file, the order of keys within one source, and the failures of the file.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "kernel/fs.h"
#include "kernel/host/kfault.h"
#include "kernel/host/klog.h"
#include "tests/unit/config/config_fixture.h"

using namespace config_test;

namespace {

class CfgLoading : public ConfigTest {};

TEST_F(CfgLoading, LineSyntax) {
  ASSERT_NE(load("   log_level   =   4   \n"
                 "cluster_addr=a=b\n"
                 "# enable_xattr = nonsense\n"
                 "   # indented comment\n"
                 "\n"
                 "\t\r\n"
                 "pcc_mnt_path = /cache # not a comment\n"
                 "zone_id = 1\n"
                 "zone_id = 2\n"
                 "rdma_mode=7"),  // last line without a newline
            nullptr);
  EXPECT_EQ(cfg_->log_level, 4);
  EXPECT_STREQ(cfg_->cluster_addr, "a=b");
  EXPECT_FALSE(cfg_->enable_xattr);
  EXPECT_STREQ(cfg_->pcc_mnt_path, "/cache # not a comment");
  EXPECT_EQ(cfg_->zone_id, 2u);  // the later line wins
  EXPECT_EQ(cfg_->rdma_mode, 7);
  EXPECT_EQ(cfg_->cfg_map.count, 0u);
}

TEST_F(CfgLoading, CrLfLinesAreTrimmed) {
  ASSERT_NE(load("enable_xattr = y\r\nzone_id = 5\r\n"), nullptr);
  EXPECT_TRUE(cfg_->enable_xattr);
  EXPECT_EQ(cfg_->zone_id, 5u);
}

TEST_F(CfgLoading, LongLinesAreCutTo511Bytes) {
  std::string value(600, 'x');
  std::string line = "cluster_server=" + value;
  ASSERT_NE(load(line + "\nzone_id = 9\n"), nullptr);
  EXPECT_EQ(std::string(cfg_->cluster_server), line.substr(strlen("cluster_server="), 511 - strlen("cluster_server=")));
  EXPECT_EQ(cfg_->zone_id, 9u);  // the rest of the long line was skipped, not read as a line
}

TEST_F(CfgLoading, LaterAliasNameWinsWithinOneSource) {
  // enable_rdma sorts after conn_rdma_enable, whatever the order in the file.
  ASSERT_NE(load("enable_rdma = false\nconn_rdma_enable = true\n"), nullptr);
  EXPECT_FALSE(cfg_->enable_rdma);
  ASSERT_NE(load("enable_rdma = true\nconn_rdma_enable = false\n"), nullptr);
  EXPECT_TRUE(cfg_->enable_rdma);
}

TEST_F(CfgLoading, PrecedenceDefaultsThenMountOptionsThenFile) {
  set_mnt_str(&mnt_.cluster_addr, "10.0.0.1");
  set_mnt_str(&mnt_.prefer_mds_file, "/etc/mds-from-mount");
  mnt_.conn_mgr_port = 7100;
  mnt_.conn_mgr_port_set = true;
  mnt_.mnt_wait_timeout_ms = 0;
  mnt_.mnt_wait_timeout_ms_set = true;
  ASSERT_NE(load("cluster_addr = 10.0.0.2\nconn_mgr_port_udp = 7200\n"), nullptr);
  EXPECT_STREQ(cfg_->cluster_addr, "10.0.0.2");                // file over mount option
  EXPECT_STREQ(cfg_->prefer_mds_file, "/etc/mds-from-mount");  // mount option over default
  EXPECT_EQ(cfg_->conn_mgr_port, 7100);
  EXPECT_EQ(cfg_->mnt_wait_timeout_ms, 0u);
  EXPECT_EQ(cfg_->conn_mgr_port_udp, 7200);  // file over default
  EXPECT_EQ(cfg_->conn_mds_port, 7001);      // default
}

TEST_F(CfgLoading, NoFileIsReadWhenCfgFileIsEmpty) {
  set_mnt_str(&mnt_.cluster_addr, "10.0.0.1");
  ASSERT_NE(build(), nullptr);
  EXPECT_STREQ(cfg_->cfg_file, "");
  EXPECT_STREQ(cfg_->cluster_addr, "10.0.0.1");
  EXPECT_EQ(klog_count("warn"), 0);
  struct cfg* bare = cfg_construct(nullptr);  // no mount options at all
  ASSERT_NE(bare, nullptr);
  EXPECT_STREQ(bare->cluster_addr, "");
  cfg_destruct(bare);
}

TEST_F(CfgLoading, FileFailures) {
  set_mnt_str(&mnt_.cfg_file, dir_.path("missing.conf").c_str());
  EXPECT_EQ(build(), nullptr);
  EXPECT_TRUE(logged("failed to open config file: '" + dir_.path("missing.conf") + "'"));

  // What is not a regular file of a sane size is refused at once: a FIFO would block the open
  // for ever, a device or a huge file would be read without end.
  ASSERT_EQ(mkfifo(dir_.path("fifo").c_str(), 0600), 0);
  {
    int fd = open(dir_.path("huge").c_str(), O_WRONLY | O_CREAT, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(ftruncate(fd, (off_t)5 << 30), 0);  // sparse: 5 GiB that take no room
    close(fd);
  }
  const struct {
    std::string path;
    std::string line;
  } refused[] = {
      {dir_.dir(), "'" + dir_.dir() + "' is not a regular file"},
      {dir_.path("fifo"), "'" + dir_.path("fifo") + "' is not a regular file"},
      {"/dev/zero", "'/dev/zero' is not a regular file"},
      {dir_.path("huge"), "'" + dir_.path("huge") + "' is larger than 1048576 bytes"},
  };
  for (const auto& r : refused) {
    SCOPED_TRACE(r.path);
    set_mnt_str(&mnt_.cfg_file, r.path.c_str());
    EXPECT_EQ(build(), nullptr);
    EXPECT_TRUE(logged(r.line));
    EXPECT_TRUE(logged("failed to open config file: '" + r.path + "'"));
  }

  // A regular file whose read fails.
  set_mnt_str(&mnt_.cfg_file, "/proc/self/mem");
  EXPECT_EQ(build(), nullptr);
  EXPECT_TRUE(logged("error occurred while reading the cfg_file: /proc/self/mem line: 1"));

  kfault_fail_filp_open(dir_.path("locked.conf").c_str(), -EACCES, 1);
  dir_.write("locked.conf", "zone_id = 1\n");
  set_mnt_str(&mnt_.cfg_file, dir_.path("locked.conf").c_str());
  EXPECT_EQ(build(), nullptr);
  kfault_clear_fs();
}

TEST_F(CfgLoading, AFailedPassLeavesNothingBehind) {
  // Entries after the bad one stay in the map until the record is emptied: no leak, no crash.
  EXPECT_EQ(load("enable_acl = maybe\nzone_id = 3\nzzz = 1\n"), nullptr);
  EXPECT_TRUE(logged("the config argument 'enable_acl' = 'maybe', value is invalid"));

  struct cfg c;
  EXPECT_FALSE(cfg_init(&c, &mnt_));
  EXPECT_EQ(c.cluster_addr, nullptr);
  EXPECT_EQ(c.cfg_map.count, 0u);
}

TEST_F(CfgLoading, SocketCountAbove65535Fails) {
  ASSERT_NE(load("nr_conn_socks_pernode = 65535\n"), nullptr);
  EXPECT_EQ(cfg_->nr_conn_socks_pernode, 65535u);
  expect_refused("conn_nr_socks_pernode = 65536",
                 "the config argument 'nr_conn_socks_pernode' = '65536', value is invalid");
}

TEST_F(CfgLoading, MapKeepsKeysInByteOrderAndRedefines) {
  struct cfg c = {};
  c.cfg_map.cmp = cmp_str_cpy_map_elems;
  for (const char* k : {"b", "B", "a_", "a", "b"}) _cfg_redef(&c, k, k);
  _cfg_redef(&c, "a", "second");
  std::string order;
  for (cfg_map_elem* e = _cfg_map_first(&c); e; e = _cfg_map_next(e))
    order += std::string(e->key) + "=" + e->value + ";";
  EXPECT_EQ(order, "B=B;a=second;a_=a_;b=b;");
  EXPECT_EQ(c.cfg_map.count, 4u);
  cfg_uninit(&c);
  EXPECT_EQ(c.cfg_map.count, 0u);
}

}  // namespace
