// Derived configuration values and the list loaders.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "kernel/host/klog.h"
#include "source/app/config/cfg_lists.h"
#include "tests/unit/config/config_fixture.h"

using namespace config_test;

namespace {

// Values computed from other keys while the record is built, checked through the built record.
class CfgDerived : public ConfigTest {};

// The first 60 seconds count one retry each, the next 300 one per started 10 seconds, the rest one
// per started 60 seconds. So 71 s gives 60 + 2 = 62, and 600 s gives 60 + 30 + 4 = 94.
TEST_F(CfgDerived, RetryCountCoversTheRetryTime) {
  const struct {
    u32 sec;
    u32 retries;
  } cases[] = {
      {0, 0}, {1, 1}, {60, 60}, {61, 61}, {70, 61}, {71, 62}, {360, 90}, {361, 91}, {600, 94}, {4294967, 71667},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sec);
    EXPECT_EQ(cfg_conn_num_comm_retries(c.sec), c.retries);
    ASSERT_NE(load("conn_rw_retry_sec = " + std::to_string(c.sec) + "\n"), nullptr);
    EXPECT_EQ(cfg_->conn_num_comm_retries, c.retries);
  }
  // Drops the file path left by the last load(), so that build() sees the defaults again.
  mnt_cfg_uninit(&mnt_);
  ASSERT_NE(build(), nullptr);
  EXPECT_EQ(cfg_->conn_num_comm_retries, 94u);  // from the default 600 s
}

TEST_F(CfgDerived, ValuesThatCannotDeriveSoundlyAreRejected) {
  // The warning quotes the number as stored, not the text from the file. In the last case both
  // values are valid alone; their product is too large, and the buffer count is the key named.
  const struct {
    const char* line;
    const char* warning;
  } cases[] = {
      // 1000 * 4294968 no longer fits the 32-bit milliseconds that readers compute.
      {"conn_rw_retry_sec = 4294968", "the config argument 'conn_rw_retry_sec' = '4294968', value is invalid"},
      {"conn_rw_retry_sec = 4294967295", "the config argument 'conn_rw_retry_sec' = '4294967295', value is invalid"},
      {"inode_block_bits = 32", "the config argument 'inode_block_bits' = '32', value is invalid"},
      {"inode_block_bits = 64", "the config argument 'inode_block_bits' = '64', value is invalid"},
      // Message buffers: counts and sizes below 1 (4294967295 reads as -1) and more memory than
      // the machine has are refused before anything is allocated.
      {"conn_msg_buf_num = 100000000", "the config argument 'conn_msg_buf_num' = '100000000', value is invalid"},
      {"conn_msg_buf_num = 4294967295", "the config argument 'conn_msg_buf_num' = '-1', value is invalid"},
      {"conn_msg_buf_num = -3", "the config argument 'conn_msg_buf_num' = '-3', value is invalid"},
      {"conn_msg_buf_size = 0", "the config argument 'conn_msg_buf_size' = '0', value is invalid"},
      {"conn_msg_buf_size = -2097152", "the config argument 'conn_msg_buf_size' = '-2097152', value is invalid"},
      {"conn_msg_buf_size = 2147483647\nconn_msg_buf_num = 2147483647",
       "the config argument 'conn_msg_buf_num' = '2147483647', value is invalid"},
  };
  for (const auto& c : cases) expect_refused(c.line, c.warning);
}

TEST_F(CfgDerived, BlockSizeBufferCountAndAcl) {
  ASSERT_NE(build(), nullptr);
  // The size is 1 shifted left by the bits: 1 << 19 = 524288.
  EXPECT_EQ(cfg_->inode_block_size, 524288u);
  EXPECT_EQ(cfg_->conn_msg_buf_num, (s32)(4 * num_online_cpus() + 1));
  EXPECT_EQ(cfg_->conn_auth_value, 0u);

  // 31 is the highest accepted shift; its result, 2147483648, fits only because the field is
  // unsigned. A count of 5 is kept, since only 0 asks for the per-CPU value.
  ASSERT_NE(load("inode_block_bits = 31\nconn_msg_buf_num = 5\n"), nullptr);
  EXPECT_EQ(cfg_->inode_block_size, 2147483648u);
  EXPECT_EQ(cfg_->conn_msg_buf_num, 5);

  const struct {
    const char* text;
    bool xattr;
    // True only if ACL support switched xattr on by itself; when the file enables both, xattr is
    // on but not forced.
    bool forced;
  } acl[] = {
      {"use_acls = on\n", true, true},
      {"enable_acl = on\nenable_xattr = on\n", true, false},
      {"enable_acl = off\n", false, false},
  };
  for (const auto& c : acl) {
    SCOPED_TRACE(c.text);
    ASSERT_NE(load(c.text), nullptr);
    EXPECT_EQ(cfg_->enable_xattr, c.xattr);
    EXPECT_EQ(cfg_->acl_forced_xattr, c.forced);
  }
}

TEST_F(CfgDerived, AuthKeysAreStoredButWarnedAbout) {
  const char* warning = "connections to the cluster are not authenticated";
  ASSERT_NE(build(), nullptr);
  EXPECT_FALSE(logged(warning));
  for (const char* text : {"conn_auth_file = /etc/qelt/auth\n", "conn_auth_cfg = secret\n"}) {
    SCOPED_TRACE(text);
    // Makes each key produce its own warning, and limits the search for the value to this load.
    klog_capture_clear();
    ASSERT_NE(load(text), nullptr);
    EXPECT_TRUE(logged(warning));
    EXPECT_FALSE(logged("secret"));  // the value itself is never logged
    EXPECT_EQ(cfg_->conn_auth_value, 0u);
  }
  // cfg_ still holds the record of the last text in the loop.
  EXPECT_STREQ(cfg_->conn_auth_cfg, "secret");
}

// Copies the strings, so the result stays valid after the list is released.
std::vector<std::string> strings_of(str_cpy_list* list) {
  std::vector<std::string> out;
  plist_for_each(n, list) out.emplace_back(static_cast<const char*>(n->data));
  return out;
}
// Here the node's data pointer carries the number itself, so it is converted and not followed.
std::vector<u64> numbers_of(struct plist* list) {
  std::vector<u64> out;
  plist_for_each(n, list) out.push_back(plist_data_to_val(n->data));
  return out;
}

class CfgLists : public ConfigTest {};

TEST_F(CfgLists, StringListFile) {
  // Blank lines and lines starting with # are skipped, blanks, tabs and the carriage return are
  // trimmed, and the last line counts without a newline.
  std::string p = dir_.write("ifaces", "# local interfaces\n\n  eth0  \n\tib0\r\n#eth9\nlast");
  str_cpy_list list;
  str_cpy_list_init(&list);
  EXPECT_TRUE(cfg_load_str_list_file(p.c_str(), &list, false));
  EXPECT_EQ(strings_of(&list), (std::vector<std::string>{"eth0", "ib0", "last"}));
  EXPECT_EQ(list.count, 3u);
  str_cpy_list_uninit(&list);
}

TEST_F(CfgLists, MissingAndUnreadableFiles) {
  str_cpy_list list;
  str_cpy_list_init(&list);
  std::string missing = dir_.path("none");
  // The last argument decides whether a missing file is acceptable: true gives success with an
  // empty list, false an error.
  EXPECT_TRUE(cfg_load_str_list_file(missing.c_str(), &list, true));
  EXPECT_FALSE(cfg_load_str_list_file(missing.c_str(), &list, false));
  EXPECT_TRUE(logged("cancel to open file: '" + missing + "'"));
  EXPECT_EQ(list.count, 0u);

  // A file that is there but refused is an error even where a missing one is not.
  ASSERT_EQ(mkfifo(dir_.path("fifo").c_str(), 0600), 0);
  // A FIFO without a writer could block a plain open, and /dev/urandom never ends, so the file
  // type has to be checked before reading.
  for (const std::string& p : {dir_.dir(), dir_.path("fifo"), std::string("/dev/urandom")}) {
    EXPECT_FALSE(cfg_load_str_list_file(p.c_str(), &list, true)) << p;
    EXPECT_TRUE(logged("'" + p + "' is not a regular file")) << p;
  }
  // This one passes as a regular file, but reading at offset 0 fails, which reaches the read error
  // path.
  EXPECT_FALSE(cfg_load_str_list_file("/proc/self/mem", &list, true));
  EXPECT_TRUE(logged("err occurred while reading file: '/proc/self/mem'"));

  struct plist nums;
  plist_init(&nums);
  EXPECT_FALSE(cfg_load_uint16_list_file(nullptr, missing.c_str(), &nums));
  EXPECT_EQ(nums.count, 0u);
  str_cpy_list_uninit(&list);
}

TEST_F(CfgLists, NumberLists) {
  struct plist nums;
  plist_init(&nums);
  // Empty items are skipped, and numbers are cut to 16 bits: 70000 - 65536 = 4464.
  cfg_load_uint16_list_str(nullptr, "3 ,,70000", &nums);
  EXPECT_EQ(numbers_of(&nums), (std::vector<u64>{3, 4464}));
  plist_uninit(&nums);

  cfg_load_uint16_list_str(nullptr, ",, ,", &nums);
  EXPECT_EQ(nums.count, 0u);

  // A line that is not a number is not dropped but stored as 0, as is 65536, which wraps; "12x"
  // keeps its leading 12.
  std::string p = dir_.write("mds", "# preferred\n1\n 65535 \nabc\n65536\n12x\n");
  EXPECT_TRUE(cfg_load_uint16_list_file(nullptr, p.c_str(), &nums));
  EXPECT_EQ(numbers_of(&nums), (std::vector<u64>{1, 65535, 0, 0, 12}));
  plist_uninit(&nums);

  // An empty file is a success with no entries, unlike a missing one.
  std::string empty = dir_.write("empty", "");
  EXPECT_TRUE(cfg_load_uint16_list_file(nullptr, empty.c_str(), &nums));
  EXPECT_EQ(nums.count, 0u);
}

}  // namespace
