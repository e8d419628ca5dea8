// Mount options: parsing of the option string, both warning spellings, and the show-back for
// the mount listing with its escapes.
#include <string>

#include "kernel/host/klog.h"
#include "kernel/seq_file.h"
#include "tests/unit/config/config_fixture.h"

using namespace config_test;

namespace {

// Feeds comma-separated option strings to the mount option parser, then checks the fields it
// fills, the warnings it logs and the text shown back from those fields. parse() and show() share
// the fixture's mnt_, so options from one parse() stay set for the next until overwritten or
// released by mnt_cfg_uninit. The last test carries mnt_ on through build() into cfg_.
class MntCfg : public ConfigTest {
 protected:
  // The parser takes a writable char pointer, so the text is first copied into opts_.
  bool parse(const std::string& text) {
    fresh_rate_limits();
    opts_ = text;
    return mnt_cfg_parse_by_raw_options(&mnt_, opts_.data());
  }
  // The result is cut at m.count, not at a NUL, so it holds exactly what was written.
  std::string show() {
    char buf[1024];
    struct seq_file m;
    m.buf = buf;
    m.size = sizeof(buf);
    m.count = 0;
    mnt_cfg_show_options(&mnt_, &m);
    return std::string(buf, m.count);
  }
  std::string opts_;
};

TEST_F(MntCfg, ParsesEveryOption) {
  ASSERT_TRUE(
      parse("cfg_file=/etc/qelt/c.conf,cfg_client_id=c1,cluster_addr=10.0.0.1,prefer_mds_file=/m,"
            "prefer_oss_file=/o,conn_mgr_port=0x1b58,conn_mgr_port_udp=017,mnt_wait_timeout_ms=0,"
            "mnt_src_path=/src,mnt_dest_path=/mnt/q"));
  EXPECT_STREQ(mnt_.cfg_file, "/etc/qelt/c.conf");
  EXPECT_STREQ(mnt_.cfg_client_id, "c1");
  EXPECT_STREQ(mnt_.cluster_addr, "10.0.0.1");
  EXPECT_STREQ(mnt_.prefer_mds_file, "/m");
  EXPECT_STREQ(mnt_.prefer_oss_file, "/o");
  EXPECT_TRUE(mnt_.conn_mgr_port_set);
  // 0x1b58 is read as hex, 4096 + 2816 + 80 + 8 = 7000; 017 below is octal, 8 + 7 = 15.
  EXPECT_EQ(mnt_.conn_mgr_port, 7000);
  EXPECT_TRUE(mnt_.conn_mgr_port_udp_set);
  EXPECT_EQ(mnt_.conn_mgr_port_udp, 15);
  // Only the flag tells a given 0 from an option left out.
  EXPECT_TRUE(mnt_.mnt_wait_timeout_ms_set);
  EXPECT_EQ(mnt_.mnt_wait_timeout_ms, 0);
  EXPECT_STREQ(mnt_.mnt_src_path, "/src");
  EXPECT_STREQ(mnt_.mnt_dest_path, "/mnt/q");
}

TEST_F(MntCfg, EmptyPiecesRepeatsAndNull) {
  EXPECT_TRUE(mnt_cfg_parse_by_raw_options(&mnt_, nullptr));
  ASSERT_TRUE(parse(",,,"));
  EXPECT_EQ(mnt_.cfg_file, nullptr);
  EXPECT_FALSE(mnt_.conn_mgr_port_set);
  ASSERT_TRUE(parse("cfg_file=/a,,cfg_file=/b,"));
  EXPECT_STREQ(mnt_.cfg_file, "/b");
}

TEST_F(MntCfg, BadOptionsFailWithTheirOwnSpelling) {
  // The spelling tells the two kinds of refusal apart: the first is for an unknown name, a missing
  // value or a malformed number, the second for a well-formed number above 2147483647, such as
  // 2147483648.
  const struct {
    const char* text;
    const char* warning;
  } cases[] = {
      {"conn_mgr_port=7000x", "unrecongized mnt opt: 'conn_mgr_port=7000x'"},
      {"conn_mgr_port=-1", "unrecongized mnt opt: 'conn_mgr_port=-1'"},
      {"conn_mgr_port=", "unrecongized mnt opt: 'conn_mgr_port='"},
      {"cfg_file=", "unrecongized mnt opt: 'cfg_file='"},
      {"cfg_file", "unrecongized mnt opt: 'cfg_file'"},
      {"zone_id=1", "unrecongized mnt opt: 'zone_id=1'"},
      {"mnt_wait_timeout_ms=2147483648", "unrecognized mnt opt: 'mnt_wait_timeout_ms=2147483648'"},
      {"conn_mgr_port_udp=0xffffffff", "unrecognized mnt opt: 'conn_mgr_port_udp=0xffffffff'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    klog_capture_clear();
    mnt_cfg_uninit(&mnt_);
    EXPECT_FALSE(parse(c.text));
    EXPECT_TRUE(logged(c.warning));
  }
  // Options before the bad one are kept for the caller to free.
  mnt_cfg_uninit(&mnt_);
  EXPECT_FALSE(parse("cfg_file=/a,bogus=1,cluster_addr=x"));
  EXPECT_STREQ(mnt_.cfg_file, "/a");
  // Parsing stops at bogus=1, so the option after it is not stored.
  EXPECT_EQ(mnt_.cluster_addr, nullptr);
}

TEST_F(MntCfg, LargestNumberIsTaken) {
  ASSERT_TRUE(parse("mnt_wait_timeout_ms=2147483647"));
  EXPECT_EQ(mnt_.mnt_wait_timeout_ms, 2147483647);
}

TEST_F(MntCfg, ShowsGivenOptionsInOrderWithoutClientId) {
  EXPECT_EQ(show(), "");
  ASSERT_TRUE(parse("cfg_client_id=c1,conn_mgr_port=7000"));
  EXPECT_EQ(show(), ",conn_mgr_port=7000");
  // Nothing is reset before this parse, so conn_mgr_port=7000 from the first string is shown
  // again. The output order is fixed, whatever the input order.
  ASSERT_TRUE(
      parse("mnt_dest_path=/mnt/q,mnt_src_path=/s,mnt_wait_timeout_ms=5,conn_mgr_port_udp=7001,"
            "prefer_oss_file=/o,prefer_mds_file=/m,cluster_addr=10.0.0.1,cfg_file=/c"));
  EXPECT_EQ(show(),
            ",cfg_file=/c,cluster_addr=10.0.0.1,prefer_mds_file=/m,prefer_oss_file=/o,conn_mgr_port_udp=7001,"
            "conn_mgr_port=7000,mnt_wait_timeout_ms=5,mnt_src_path=/s,mnt_dest_path=/mnt/q");
}

TEST_F(MntCfg, ShownValuesCannotForgeFields) {
  ASSERT_TRUE(parse("mnt_dest_path=/mnt/my q\tdir\n/x\\y"));
  // Space, tab, newline and backslash become octal escapes, since a raw space or newline would
  // split the fields or lines of the listing.
  EXPECT_EQ(show(), ",mnt_dest_path=/mnt/my\\040q\\011dir\\012/x\\134y");
}

TEST_F(MntCfg, OptionsFeedTheConfiguration) {
  ASSERT_TRUE(parse("cluster_addr=fd00::1,conn_mgr_port_udp=7300,mnt_src_path=//data//x"));
  ASSERT_NE(build(), nullptr);
  EXPECT_STREQ(cfg_->cluster_addr, "fd00::1");
  EXPECT_TRUE(cfg_->cluster_addr_is_ipv6);
  EXPECT_EQ(cfg_->conn_mgr_port_udp, 7300);
  // Repeated slashes collapse to one and a closing slash is added.
  EXPECT_STREQ(cfg_->mnt_src_path, "/data/x/");
}

}  // namespace
