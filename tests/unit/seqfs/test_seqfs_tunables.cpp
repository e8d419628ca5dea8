// The tunables of a mount's /proc directory: each written and read back with its length limit,
// conversion and range refusals; the admin gate on reads and writes; the access code; the write
// protocol's refusal of kernel threads and bad buffers.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "kernel/errno.h"
#include "kernel/host/klog.h"
#include "source/app/app.h"
#include "source/os/log.h"
#include "tests/support/kernel_thread_helpers.h"
#include "tests/support/klog_test_capture.h"
#include "tests/unit/seqfs/seqfs_fixture.h"

using qelt_test::seqfs_client;

namespace {

// Keeps the newline, so "3\nUsage" gives "3\n". For text without a newline, find returns npos,
// adding 1 wraps it to 0, and the result is empty, so an entry that lost its line end does not
// match.
std::string first_line(const std::string& s) { return s.substr(0, s.find('\n') + 1); }

// One write and what it should leave behind. A ret of 0 is replaced by the input's length, so a
// row cannot ask for a write that returns 0 on a non-empty input.
struct write_case {
  const char* entry;
  const char* input;
  ssize_t ret;        // 0: the whole length; else the error
  const char* after;  // the entry's first line afterwards (read in admin mode); nullptr: not checked
  const char* log;    // a line the write logs; nullptr: not checked
};

// Has to stay above k_cases, which keeps a pointer into this string: objects of one source file
// are initialized in order of definition, and this one must exist first and live as long.
const std::string k_64_digits(64, '1');

// Run in order on one mount in admin mode: later rows see what earlier rows stored.
const std::vector<write_case> k_cases = {
    {"log_level", "2\n", 0, "2\n", nullptr},
    {"log_level", "6", 0, "2\n", "invalid parameter"},
    {"log_level", "-1", 0, "2\n", "invalid parameter"},
    {"log_level", "3 and more", 0, "3\n", nullptr},
    {"log_level", "1234567890123456", -EFAULT, "3\n", nullptr},
    {"log_level", "x", -EINVAL, "3\n", nullptr},
    {"enable_aio", "1", 0, "0\n", "set enable_aio: 0"},
    {"enable_aio", k_64_digits.c_str(), -EFAULT, nullptr, nullptr},
    {"projquota_sync_sec", "0", -EINVAL, "3 (default: 3)\n",
     "projquota_sync_sec range (0, 60) invalidInput 0 Defalt 3 Now 3"},
    {"projquota_sync_sec", "61", -EINVAL, "3 (default: 3)\n", nullptr},
    {"projquota_sync_sec", "60\n", 0, "60 (default: 3)\n", "set projquota_sync_sec 60"},
    {"projquota_sync_sec", "00000001", -EFAULT, "60 (default: 3)\n", nullptr},
    {"osd_upd_stats_sec", "3601", -EINVAL, nullptr, "osd_upd_stats_sec Range (0, 3600) invalidInput 3601"},
    {"osd_upd_stats_sec", "3600", 0, "3600 (default: 10s)\n", "set osd_upd_stats_sec 3600"},
    {"core_sync_timeout_sec", "11", -EINVAL, nullptr, "invalid parameter, valid loop_sleep_time_secs range is [1, 10]"},
    {"core_sync_timeout_sec", "10", 0, "10 (default: 2)\n", "set loop_sleep_time_secs 10"},
    {"enable_local_sla", "0", 0, "0 (default: 1)\n", "set enable_local_sla 0"},
    {"enable_local_sla", "7", 0, "1 (default: 1)\n", nullptr},
    {"enable_local_sla", "00000000", -EFAULT, nullptr, nullptr},
    {"enable_esxi_nfs", "5", 0, "1 (default: 0)\n", "set enable_esxi_nfs 1"},
    {"enable_qos", "0", 0, "1 (default: 1)\n", "set enable_qos 0"},
    {"enable_projquota", "0", 0, "1 (default: 1)\n", "set enable_projquota 0"},
    {"enable_remote_fsync", "1", 0, "1\n", "set enable_remote_fsync 1"},
    {"enable_ro_open", "1", 0, "1\n", "set enable_ro_open 1"},
    {"enable_single_mode", "0", 0, "0\n", "set enable_single_mode 0"},
    {"enable_symlink_cache", "1", 0, "1\n", "set enable_symlink_cache 1"},
    {"enable_hardlink_as_symlink", "1", 0, "1\n", "set enable_hardlink_as_symlink 1"},
    {"enable_max_page_cache_hardlimit", "1", 0, "1\n", "set enable_max_page_cache_hardlimit 1"},
    {"enable_dump_msg", "0", 0, "0\n", nullptr},
    {"defer_close_interval_ms", "50", 0, "defer_close_interval_ms: 50, current_defer_close_files: 0\n",
     "set defer_close_interval_ms 50"},
    {"defer_close_interval_ms", "3600001", -EINVAL, nullptr,
     "invalid parameter 3600001, valid range: 0~3600000 sec, default 0 msec"},
    {"defer_close_interval_ms", "-1", -EINVAL, nullptr, nullptr},
    {"cache_page_valid_ms", "250", 0, "250\n", "set cache_page_valid_ms 250"},
    {"cache_dir_valid_ms", "0", 0, "0\n", "set cache_dir_valid_ms 0"},
    {"cache_file_valid_ms", "1500", 0, "1500\n", "set cache_file_valid_ms 1500"},
    {"cache_inode_valid_ms", "4294967295", 0, "4294967295\n", nullptr},
    {"cache_readdir_valid_ms", "500", 0, "500\n", nullptr},
    {"cache_readdir_valid_ms", "3600001", -EINVAL, "500\n", "invalid parameter 3600001, valid range: 0~3600000 msec"},
    {"cache_readdir_valid_ms", "0", 0, "0\n", nullptr},
    {"max_inode_cache_counts", "100", 0, "max_inode_cache_count: 4096, current_inode_cache_counts: 0\n",
     "set max_inode_cache_counts 4096 and max_inode_cache_counts can be 0 or [4096, ~)"},
    {"max_inode_cache_counts", "0", 0, "max_inode_cache_count: 0, current_inode_cache_counts: 0\n", nullptr},
    {"max_inode_cache_counts", "-1", 0, "max_inode_cache_count: 4294967295, current_inode_cache_counts: 0\n", nullptr},
    // A value past 31 bits (a configured 999999999999 cut to 32 bits) still prints unsigned.
    {"max_page_cache_gbytes", "-727379969", 0,
     "max_page_cache_gbytes: 3567587327GiB, current_page_cache_counts: 0 (0 B)\n", nullptr},
    {"max_page_cache_gbytes", "8", 0, "max_page_cache_gbytes: 8GiB, current_page_cache_counts: 0 (0 B)\n",
     "set max_page_cache_gbytes: 8"},
    {"rdma_mode", "2", 0, "2\n", "set rdma_mode: 2"},
    {"rdma_mode", "-1", 0, "2\n",
     "invalid parameter, mode: 0 ENABLE_ALL; 1 DISABLE_WRITE; 2 DISABLE_READ; 3 DISABLE_WRITE|DISABLE_READ"},
    {"rdma_mode", "4", 0, "2\n", nullptr},
    {"max_defer_close_files", "5000", 0,
     "max_defer_close_files: 10000, current_defer_close_files: 0, current_open_files: 0, close_error_handler_counts: "
     "0\n",
     "set max_defer_close_files: 10000 and max_defer_close_files can be 0 or [10000, 100000000]"},
    {"max_defer_close_files", "200000000", 0,
     "max_defer_close_files: 100000000, current_defer_close_files: 0, current_open_files: 0, "
     "close_error_handler_counts: 0\n",
     nullptr},
    {"max_defer_close_files", "0", 0,
     "max_defer_close_files: 0, current_defer_close_files: 0, current_open_files: 0, close_error_handler_counts: 0\n",
     nullptr},
    {"enable_benchmark", "0", 0, "0 (default: 0) 1 means that stor will not r/w local fs and network will be tested\n",
     "benchmark disabled"},
    {"enable_benchmark", "1", -1, nullptr, nullptr},
    {"enable_benchmark", "a", -1, nullptr, "invalid para: a only 0 can disable benchmark"},
    {"enable_benchmark", "xxxx", -1, nullptr, nullptr},
    {"enable_benchmark", "abcdefgh", -1, nullptr, "invalid data: abcdefgh len: 8"},
    {"enable_benchmark", "123456789", -1, nullptr, nullptr},
    {"enable_benchmark", " qelt\n", 0,
     "1 (default: 0) 1 means that stor will not r/w local fs and network will be tested\n",
     "benchmark enabled, stor will not r/w local fs"},
    {"pcc_expire_secs", "599", -EINVAL, "3600 (default: 3600s)\n",
     "invalid parameter 599, valid range is (10min, 7day) default 3600 now 3600"},
    {"pcc_register", "   ", -EINVAL, nullptr, nullptr},
    {"pcc_register", "/mnt/cache", -EFAULT, "cache: disable\n", "set client_cache_register path: /mnt/cache"},
    {"enable_pcc", "1", -EFAULT, "cache: disable\n", nullptr},
    {"enable_pcc", "0", 0, "cache: disable\n", "set client_cache_enable disable"},
    {"pcc_unregister", "x", 0, "cache: disable\n", "set client_cache_unregister path: x"},
    {"pcc_purge", "1", 0, "cache: disable\n", nullptr},
};

// Saves and restores the trace level around each test. The level is global to the process, unlike
// the settings held in a client's app, so a test that changes it would otherwise affect the tests
// after it.
class seqfs_tunables : public ::testing::Test {
 protected:
  // Read when the fixture object is built. The framework builds a new one for each test, so this
  // is the level before the test body runs.
  int level = qelt_trace_level.load();
  void TearDown() override { qelt_trace_level = level; }
};

}  // namespace

TEST_F(seqfs_tunables, each_write_is_limited_converted_range_checked_and_read_back) {
  seqfs_client c;
  ASSERT_TRUE(c.built);
  // Many rows name entries that refuse a read or a write with EPERM outside admin mode, so the
  // mode has to be on before the first row.
  c.admin(true);
  // The return value alone does not show whether a value was stored. Writing 6 to log_level
  // returns the full length, and only the line read back, still the 2 stored by the row before,
  // shows that it was refused. Reordering rows therefore changes what they should expect.
  for (const write_case& w : k_cases) {
    SCOPED_TRACE(std::string(w.entry) + " <- '" + w.input + "'");
    // A new capture for each row, so that a message logged by an earlier row is not counted in the
    // check for exactly one.
    qelt_test::klog_capture_scope capture;
    // For example, "2\n" is expected to return 2 and " qelt\n" to return 6, while a row with
    // -EINVAL is compared with that error directly.
    const ssize_t want = w.ret ? w.ret : (ssize_t)strlen(w.input);
    EXPECT_EQ(c.write(w.entry, w.input), want);
    if (w.log) {
      EXPECT_EQ(klog_count(w.log), 1);
    }
    if (w.after) {
      EXPECT_EQ(first_line(c.read(w.entry)), w.after);
    }
  }
  // The settings the rows changed are the ones the mount reads.
  struct app* a = c.app();
  // Stored by the row that wrote "60\n". The eight-character "00000001" after it was refused for
  // its length and must not have replaced the 60.
  EXPECT_EQ(a->projquota_sync_sec, 60u);
  EXPECT_EQ(a->core_sync_timeout_sec, 10u);
  // The 50 comes from the last accepted row for this entry, as 3600001 and -1 were both refused
  // after it.
  EXPECT_TRUE(a->short_defer_close) << "50 ms is a lazy close";
  // At 100 ms the flag must go off again, so it is recomputed on a later write and not only set
  // once. The 3 is the length of the text.
  EXPECT_EQ(c.write("defer_close_interval_ms", "100"), 3);
  EXPECT_FALSE(a->short_defer_close);
  EXPECT_EQ(a->cache_file_valid_ms, 1500u);
  // The rows first had 5000 raised to 10000 and 200000000 lowered to 100000000. The final 0 is
  // kept as it is and not raised to the lower bound.
  EXPECT_EQ(a->max_defer_close_files, 0u);
  // Turned on by the " qelt\n" row, the last one for this entry. The refused inputs before it had
  // left it off.
  EXPECT_TRUE(a->benchmark);
  // Stored from "3 and more", whose leading number is used. The two log_level rows after it were
  // refused.
  EXPECT_EQ(qelt_trace_level.load(), 3);
}

TEST_F(seqfs_tunables, usage_texts_end_the_log_level_and_rdma_mode_views) {
  seqfs_client c;
  ASSERT_TRUE(c.built);
  // Set directly, so that the expected text does not depend on the level the process happened to
  // have.
  qelt_trace_level = 3;
  EXPECT_EQ(c.read("log_level"),
            "3\nUsage: echo level > log_level\nlevel: 0 TRACE_NULL; 1 TRACE_ERROR; 2 TRACE_ERROR|TRACE_WARN ; 3 "
            "TRACE_ERROR|TRACE_WARN|TRACE_INFO; 4 TRACE_ERROR|TRACE_WARN|TRACE_INFO|TRACE_DEBUG ; 5 TRACE_ALL\n\n");
  // This mount has had no write to rdma_mode, so the 3 is its starting value.
  EXPECT_EQ(c.read("rdma_mode"),
            "3\nUsage: echo mode > rdma_mode\nmode: 0 ENABLE_ALL; 1 DISABLE_WRITE; 2 DISABLE_READ; 3 "
            "DISABLE_WRITE|DISABLE_READ\n");
  // The two views above can be read by anyone, but the pcc entries below refuse a read until the
  // mode is on.
  c.admin(true);
  EXPECT_EQ(c.read("pcc_register"), "cache: disable\ncache path: \ncache avail/total: 0 B / 0 B\n");
  EXPECT_EQ(c.read("pcc_purge"), "cache: disable\ncache path: \n\nwill support next\n");
}

TEST_F(seqfs_tunables, the_admin_gate_refuses_reads_and_writes_with_eperm) {
  seqfs_client c;
  ASSERT_TRUE(c.built);
  // Together with the list of open entries further down, this names each tunable exactly once. A
  // new tunable belongs in one of the two, depending on whether its read is gated.
  const std::vector<const char*> admin_reads = {"projquota_sync_sec",  "osd_upd_stats_sec",   "core_sync_timeout_sec",
                                                "enable_esxi_nfs",     "enable_benchmark",    "enable_qos",
                                                "enable_projquota",    "pcc_register",        "pcc_unregister",
                                                "enable_pcc",          "pcc_expire_secs",     "pcc_purge",
                                                "enable_remote_fsync", "cache_page_valid_ms", "cache_readdir_valid_ms"};
  // Reads and writes are gated separately. enable_aio, enable_single_mode, enable_dump_msg and
  // enable_symlink_cache are here but not in the list above: they can be read without admin mode
  // but not written.
  const std::vector<const char*> admin_writes = {
      "enable_aio",       "projquota_sync_sec",   "osd_upd_stats_sec",   "core_sync_timeout_sec", "enable_esxi_nfs",
      "enable_benchmark", "enable_qos",           "enable_projquota",    "pcc_register",          "pcc_unregister",
      "enable_pcc",       "pcc_expire_secs",      "pcc_purge",           "enable_remote_fsync",   "enable_single_mode",
      "enable_dump_msg",  "enable_symlink_cache", "cache_page_valid_ms", "cache_readdir_valid_ms"};
  for (const char* e : admin_reads) {
    // Starts at 0, so the EPERM checked below has to come from this read and cannot be left over
    // from the previous entry.
    int err = 0;
    EXPECT_EQ(c.read(e, &err), "") << e;
    EXPECT_EQ(err, -EPERM) << e;
  }
  // The gate must come before the value is checked. In admin mode a 5 for pcc_expire_secs would be
  // below the accepted range and give EINVAL, so EPERM here also proves the order.
  for (const char* e : admin_writes) EXPECT_EQ(c.write(e, "5"), -EPERM) << e;
  // The rest take a reader and a writer without admin mode.
  for (const char* e :
       {"log_level", "enable_aio", "enable_local_sla", "enable_ro_open", "enable_admin", "enable_single_mode",
        "enable_dump_msg", "enable_symlink_cache", "enable_hardlink_as_symlink", "enable_max_page_cache_hardlimit",
        "defer_close_interval_ms", "cache_dir_valid_ms", "cache_file_valid_ms", "cache_inode_valid_ms",
        "max_inode_cache_counts", "max_page_cache_gbytes", "rdma_mode", "max_defer_close_files"}) {
    int err = 0;
    // The helper returns empty text for a failed read as well, so the error is checked separately
    // below.
    EXPECT_NE(c.read(e, &err), "") << e;
    EXPECT_EQ(err, 0) << e;
  }
  // Checks the write side for one entry that is in neither gated list, and that the value reaches
  // the app.
  EXPECT_EQ(c.write("cache_dir_valid_ms", "7"), 1);
  EXPECT_EQ(c.app()->cache_dir_valid_ms, 7u);
}

TEST_F(seqfs_tunables, the_access_code_sets_admin_mode_and_any_other_text_clears_it) {
  // Starts before the client is built, so the check that the code is not logged also covers the
  // loading of the configuration that contains it.
  qelt_test::klog_capture_scope capture;
  seqfs_client c({"admin_access_code = wxyz"});
  ASSERT_TRUE(c.built);
  // The rows run in order and the mode carries over. An accepted code comes back between refused
  // ones so that there is a mode to clear again. A wrong code still returns its full length, and
  // blanks around the right one are ignored. The last row is too long: it fails with EFAULT and
  // leaves the mode as the row before set it.
  struct {
    const char* text;
    ssize_t ret;
    bool admin;
  } rows[] = {
      {"  wxyz \n", 8, true}, {"wxy", 3, false},   {"wxyz", 4, true},
      {"", 0, false},         {"wxyz", 4, true},   {"wxyza", 5, false},
      {"qelt", 4, false},     {"wxyz\n", 5, true}, {"0123456789abcdef", -EFAULT, true},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.text);
    EXPECT_EQ(c.write("enable_admin", r.text), r.ret);
    EXPECT_EQ(c.app()->admin, r.admin);
    // The entry stays readable with the mode off, so both states can be read back through it.
    EXPECT_EQ(c.read("enable_admin"), r.admin ? "1\n" : "0\n");
  }
  // Four rows write the right code, with or without blanks around it. The overlong row also
  // expects admin mode, but only because it changed nothing, so it adds no message.
  EXPECT_EQ(klog_count("set enable_admin 1"), 4);
  // The code is never logged, not even by a write of it to the benchmark switch.
  EXPECT_EQ(c.write("enable_benchmark", "wxyz"), 4);
  // The write passes the admin gate because the last row left the mode on. This shows that the
  // configured code also turns the benchmark on.
  EXPECT_TRUE(c.app()->benchmark);
  EXPECT_EQ(klog_count("benchmark mode is on: data written through this mount is no longer stored"), 1);
  // Searches everything captured since before the client was built. It would also find the refused
  // "wxyza", which contains the code.
  EXPECT_EQ(klog_count("wxyz"), 0);
  // Nor shown by the configuration view in admin mode.
  EXPECT_EQ(c.read("config").find("wxyz"), std::string::npos);
}

TEST_F(seqfs_tunables, kernel_threads_and_bad_buffers_are_refused_with_efault) {
  seqfs_client c;
  ASSERT_TRUE(c.built);
  std::atomic<ssize_t> ret{0};
  // The helper runs the write as a kernel thread, which is what the write protocol has to refuse.
  // The same text from an ordinary thread is accepted elsewhere in these tests.
  std::thread t = qelt_test::managed_thread("kworker", [&] { ret = c.write("enable_ro_open", "1"); });
  t.join();
  EXPECT_EQ(ret.load(), -EFAULT);
  // The error alone would not show that nothing was stored, so the setting is checked too.
  EXPECT_FALSE(c.app()->ro_open);
  // A range that wraps or reaches past the user limit is refused before anything is read.
  for (const qelt_proc_file_rw* f = qelt_proc_files_rw; f->name[0]; f++) {
    // The handler is called directly, since the write helper passes only valid text. The range
    // starts 2 bytes below the limit and is 8 long, so it ends 6 bytes past it. The null file and
    // offset mean that the refusal has to come before either is used.
    EXPECT_EQ(f->pops.proc_write(nullptr, reinterpret_cast<const char*>(TASK_SIZE_MAX - 2), 8, nullptr), -EFAULT)
        << f->name;
    // Here the end wraps around: 2 below the highest address plus 8 gives 5. A check that compared
    // only the end with the limit would let this range through.
    EXPECT_EQ(f->pops.proc_write(nullptr, reinterpret_cast<const char*>(~0UL - 2), 8, nullptr), -EFAULT) << f->name;
  }
}

TEST_F(seqfs_tunables, a_dump_write_sleeps_its_seconds_and_leaves_the_dump_off) {
  // Declared before the client, so that it is in place for the client's whole life and is
  // destroyed after it.
  qelt_test::virtual_clock clock;
  seqfs_client c;
  ASSERT_TRUE(c.built);
  c.admin(true);
  std::atomic<bool> done{false};
  // The write does not return until its sleep is over, so it needs a thread of its own while the
  // test moves the clock.
  std::thread writer([&] {
    EXPECT_EQ(c.write("enable_dump_msg", "45"), 2);
    done = true;
  });
  // Shows that the writer has reached the handler. Moving the clock before that could use up the
  // time before the sleep has begun.
  ASSERT_TRUE(qelt_test::wait_until([&] { return c.app()->conn.dump_msg.load(); }));
  // A read has to get through while the write is still sleeping, so the entry cannot be blocked
  // for the whole dump.
  EXPECT_EQ(c.read("enable_dump_msg"), "1\n");
  // The 45 seconds asked for are cut to 30, so after 29 the writer must still be asleep.
  clock.advance_ms(29000);
  EXPECT_FALSE(done.load()) << "at most 30 s";
  // The total is now 30.5 s, past the limit of 30 but well short of the 45 requested. A writer
  // that ends here shows that the limit was applied.
  clock.advance_ms(1500);
  ASSERT_TRUE(qelt_test::wait_until([&] { return done.load(); }));
  writer.join();
  // No second write turned the dump off: the same call that turned it on clears the flag before it
  // returns.
  EXPECT_FALSE(c.app()->conn.dump_msg.load());
}
