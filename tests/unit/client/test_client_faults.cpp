// Client object start without a cluster: each construction and start step made to fail in turn,
// with its start state and warning, and the partial object taken down by client_stop and
// client_uninit without a node reference left; and the settings that a start derives.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "kernel/fs.h"
#include "kernel/host/kfault.h"
#include "kernel/host/klog.h"
#include "kernel/host/path_redirect.h"
#include "kernel/kthread.h"
#include "kernel/net.h"
#include "kernel/printk.h"
#include "kernel/slab.h"
#include "kernel/workqueue.h"
#include "source/app/client.h"
#include "source/app/client_iops.h"
#include "source/app/config/cfg.h"
#include "source/app/config/mnt_cfg.h"
#include "source/common/nodes/node.h"
#include "source/os/log.h"
#include "source/os/os_thread.h"
#include "tests/support/client_env.h"
#include "tests/support/kernel_thread_helpers.h"
#include "tests/support/klog_test_capture.h"

using qelt_test::client_env;

namespace {

// Runs client starts inside the test process and checks the start state, the log and the teardown.
// The first part is driven by a table: a row gives configuration lines, a fault hook or both, and
// one test body starts a client_env with them, clears the hooks and stops it. Later tests build
// only the settings derived from a configuration, or put a waiting call on a second thread while
// the test's own thread moves a virtual clock. The log level is one global for the whole program,
// which is why tests set it themselves.
struct fault_case {
  const char* name;
  std::vector<std::string> lines;        // configuration lines
  std::function<void(client_env&)> arm;  // arms a kernel fault hook just before the start
  int state;                             // expected start state
  const char* warning;                   // a line the start must log
  bool fake_nic = true;
};

// Builds the table anew on each call. Rows that fail on the configuration, the cluster name, a
// listed file or the interfaces expect state 2; the server sockets, cache directory, workqueue and
// thread rows expect state 3. A row must break just one step, since the warning it names belongs
// to that step.
std::vector<fault_case> fault_cases() {
  return {
      {"bad configuration key", {"no_such_key = 1"}, nullptr, 2, "failed to init common objs"},
      {"neither address nor name",
       {"cluster_addr ="},
       nullptr,
       2,
       "both cluster_addr and cluster_server are undefined or defined, it only choose one"},
      {"both address and name",
       {"cluster_server = mgr.example"},
       nullptr,
       2,
       "both cluster_addr and cluster_server are undefined or defined, it only choose one"},
      {"cluster name that is no name", {"cluster_addr =", "cluster_server = a b"}, nullptr, 2, "dns cfg error"},
      {"cluster name without a name server",
       {"cluster_addr =", "cluster_server = mgr.example"},
       [](client_env&) { kfs_set_path_redirect("/etc/resolv.conf", "/tmp/qelt-absent-resolv.conf"); },
       2,
       "dns resolver fail"},
      // A directory opens but cannot be read as lines.
      {"subnet filter file unreadable",
       {"conn_subnet_filter_file = /tmp"},
       nullptr,
       2,
       "failed to load net filter cfg file: /tmp"},
      {"tcp-only filter file unreadable",
       {"rdma_excluded_ips = /tmp"},
       nullptr,
       2,
       "failed to load net filter cfg file: /tmp"},
      {"interfaces file unreadable",
       {"conn_ip_whitelist_file = /tmp"},
       nullptr,
       2,
       "failed to load cfg interfaces file: /tmp"},
      {"preferred mds file missing",
       {"prefer_mds_file = /tmp/qelt-absent-mds"},
       nullptr,
       2,
       "failed to load cfg preferred mds file: /tmp/qelt-absent-mds"},
      {"preferred oss file missing",
       {"prefer_oss_file = /tmp/qelt-absent-oss"},
       nullptr,
       2,
       "failed to load cfg preferred stor nodes file: /tmp/qelt-absent-oss"},
      {"no usable interface", {"conn_ip_whitelist = 10.9.9.9"}, nullptr, 2, "failed to find any usable NIC"},
      {"udp server sockets",
       {},
       [](client_env&) { kfault_fail_sock_create(-ENOMEM, -1); },
       3,
       "failed to init udp_server module"},
      {"client cache directory missing",
       {"enable_pcc = 1", "pcc_mnt_path = /tmp/qelt-absent-pcc"},
       nullptr,
       3,
       "failed to init client cache module"},
      {"workqueue", {}, [](client_env&) { kfault_fail_workqueue_alloc(1); }, 3, "failed to init async workqueues"},
      {"thread start", {}, [](client_env&) { kfault_fail_kthread_create(1); }, 3, "failed to start kthread"},
  };
}

// The parameter is an index into fault_cases() rather than a row, so the suite and the name
// generator can each look the row up again.
class ClientFaults : public ::testing::TestWithParam<size_t> {};

TEST_P(ClientFaults, StartFailsWithItsStateAndTearsDownClean) {
  // A copy, not a reference: the vector is a temporary that is gone at the end of this statement.
  const fault_case fc = fault_cases()[GetParam()];
  SCOPED_TRACE(fc.name);
  qelt_test::klog_capture_scope log;
  qelt_trace_level = 3;
  client_env env(fc.lines, fc.fake_nic);
  if (fc.arm) fc.arm(env);
  const int ret = env.start();
  // Hooks and redirects are cleared before the checks and before env.stop(), so the teardown meets
  // no injected failure and the next row starts without them.
  kfault_clear_all();
  kfs_clear_path_redirects();
  EXPECT_EQ(ret, fc.state);
  EXPECT_EQ(env.app->state, (u32)fc.state);
  EXPECT_TRUE(klog_contains(fc.warning)) << fc.warning;
  env.stop();
  // The client object outlives the stop, so its fields can still be read. A count above 0 would
  // mean that some step of the partial start took a node reference which the teardown did not
  // drop.
  EXPECT_EQ(atomic64_read(&env.app->conn.all_nodes_references), 0);
  EXPECT_EQ(env.app->conn.cfg, nullptr);
  EXPECT_EQ(env.app->conn.local_node, nullptr);
  EXPECT_EQ(env.app->iq_wq, nullptr);
}

// The range ends at the table's size, so a new row becomes a test without a change here.
INSTANTIATE_TEST_SUITE_P(EachStep, ClientFaults, ::testing::Range<size_t>(0, fault_cases().size()),
                         [](const ::testing::TestParamInfo<size_t>& info) {
                           std::string n = fault_cases()[info.param].name;
                           // Test names may hold only letters, digits and underscores: "tcp-only
                           // filter file unreadable" becomes "tcp_only_filter_file_unreadable".
                           // Two rows whose names differ only in punctuation would collide.
                           for (char& c : n)
                             if (!isalnum((unsigned char)c)) c = '_';
                           return n;
                         });

TEST(ClientStart, WithoutMountWaitRunsAndStopsQuietly) {
  qelt_test::klog_capture_scope log;
  qelt_trace_level = 3;
  client_env env;
  ASSERT_EQ(env.start(), 0);
  struct app* app = env.app;
  EXPECT_EQ(app->state, 0u);
  EXPECT_TRUE(app->conn.retry.load());
  EXPECT_TRUE(app->qos_enabled);
  EXPECT_TRUE(app->projquota_enabled);
  ASSERT_NE(app->conn.local_node, nullptr);
  EXPECT_EQ(app->conn.local_node->version_code, 0x04060D01u);
  EXPECT_EQ(app->conn.local_node->num_id, 0u);
  // This loop and the next cover bits 0 to 7 between them, so a feature bit that changes either
  // way fails with its number.
  for (u32 bit : {0u, 1u, 2u, 4u, 5u, 7u}) EXPECT_TRUE(bit_stor_get_bit(&app->conn.local_node->features, bit)) << bit;
  for (u32 bit : {3u, 6u}) EXPECT_FALSE(bit_stor_get_bit(&app->conn.local_node->features, bit)) << bit;
  EXPECT_TRUE(klog_contains("qelt client version: "));
  EXPECT_TRUE(klog_contains("usable nic: eth0[127.0.0.1 TCP]"));
  EXPECT_TRUE(klog_contains("force to disable rdma for not find local rdma nics"));
  EXPECT_NE(app->iq_wq, nullptr);
  EXPECT_NE(app->dq_wq, nullptr);
  env.stop();
  // No module thread outlasted the silent part of the stop's wait;
  // SlowModuleIsWaitedForWithTheWarning covers the opposite case.
  EXPECT_EQ(klog_count("waiting for this module to stop"), 0);
  EXPECT_EQ(atomic64_read(&app->conn.all_nodes_references), 0);
}

// The tables and settings that a start derives from configuration lines, on a zeroed client
// object that holds only its configuration: no other object, no thread.
struct derived_settings {
  // Must stay declared ahead of app, which is initialised from env.app; members are initialised in
  // declaration order.
  client_env env;
  struct mnt_cfg mnt = {};
  struct app* app;

  explicit derived_settings(const std::vector<std::string>& lines) : env(lines, false), app(env.app) {
    mnt.cfg_file = kstrdup(env.cfg_path.c_str(), GFP_KERNEL);
    app->conn.cfg = cfg_construct(&mnt);
    EXPECT_NE(app->conn.cfg, nullptr);
    // A constructor cannot use the ASSERT macros, so it records the failure and returns with the
    // tables unbuilt. A test has to assert conn.cfg itself before it reads any derived field.
    if (!app->conn.cfg) return;
    client_iops_build(app);
    __client_init_settings(app);
  }
  ~derived_settings() {
    client_iops_free(app);
    cfg_destruct(app->conn.cfg);
    // env is destroyed after this body, so the pointer is cleared to keep its teardown from
    // finding a destroyed configuration.
    app->conn.cfg = nullptr;
    mnt_cfg_uninit(&mnt);
  }
};

TEST(ClientStart, InodeTablesFollowXattrAndAcl) {
  struct row {
    const char* xattr;
    const char* acl;
    bool listxattr, acl_slots;
  };
  // Each row turns on one switch more than the row before, so a slot tied to the wrong switch
  // fails at the row where that switch changes.
  for (const row& r : {row{"0", "0", false, false}, row{"1", "0", true, false}, row{"1", "1", true, true}}) {
    qelt_test::klog_capture_scope log;
    derived_settings env({std::string("enable_xattr = ") + r.xattr, std::string("enable_acl = ") + r.acl});
    ASSERT_NE(env.app->conn.cfg, nullptr);
    struct app* app = env.app;
    for (struct inode_operations* ops : {app->file_iops, app->dir_iops}) {
      EXPECT_EQ(ops->listxattr != nullptr, r.listxattr);
      EXPECT_EQ(ops->get_inode_acl != nullptr, r.acl_slots);
      EXPECT_EQ(ops->set_acl != nullptr, r.acl_slots);
    }
    // Checked in each row, so the symlink table must stay without listxattr even when enable_xattr
    // fills it for files and directories.
    EXPECT_EQ(app->symlink_iops->listxattr, nullptr);
    EXPECT_NE(app->symlink_iops->get_link, nullptr);
    EXPECT_EQ(app->file_iops->lookup, nullptr);
    EXPECT_NE(app->dir_iops->rename, nullptr);
    EXPECT_NE(app->special_iops->getattr, nullptr);
    EXPECT_EQ(app->special_iops->get_link, nullptr);
  }
}

TEST(ClientStart, DerivedSettings) {
  struct row {
    std::vector<std::string> lines;
    std::function<void(struct app*)> check;
  };
  const std::vector<row> rows = {
      {{"max_defer_close_files = 5", "max_inode_cache_counts = 100"},
       [](struct app* a) {
         // Both values lie under their floors: 5 is raised to 10000 and 100 to 4096.
         EXPECT_EQ(a->max_defer_close_files, 10000u);
         EXPECT_EQ(a->max_inode_cache_counts, 4096u);
       }},
      {{"max_defer_close_files = 200000000", "max_inode_cache_counts = 0"},
       [](struct app* a) {
         // 200000000 is cut to the ceiling of 100000000. The inode count of 0 is kept and not
         // raised to 4096, so the floor applies only to nonzero values.
         EXPECT_EQ(a->max_defer_close_files, 100000000u);
         EXPECT_EQ(a->max_inode_cache_counts, 0u);
       }},
      {{"enable_global_file_lock = 1", "enable_single_mode = 1", "enable_ro_open = 1"},
       [](struct app* a) {
         // The global file lock overrides both other switches, which come out false although their
         // lines set them. The next row drops only the lock line and keeps both.
         EXPECT_FALSE(a->single_mode);
         EXPECT_FALSE(a->ro_open);
       }},
      {{"enable_single_mode = 1", "enable_ro_open = 1"},
       [](struct app* a) {
         EXPECT_TRUE(a->single_mode);
         EXPECT_TRUE(a->ro_open);
       }},
      {{"mnt_src_path = /a/b/c"},
       [](struct app* a) {
         // The configuration keeps a directory path with its closing "/".
         EXPECT_STREQ(a->conn.cfg->mnt_src_path, "/a/b/c/");
         EXPECT_EQ(a->max_depth, 19u);
         EXPECT_EQ(a->qos_max_depth, 19u);
         EXPECT_EQ(a->projquota_max_depth, 19u);
       }},
      {{"log_level = 4"}, [](struct app*) { EXPECT_EQ(qelt_trace_level, 4); }},
  };
  for (const row& r : rows) {
    qelt_test::klog_capture_scope log;
    // Set again for each row because a log_level line changes the global; the reset after the loop
    // does the same for later tests.
    qelt_trace_level = 3;
    derived_settings env(r.lines);
    ASSERT_NE(env.app->conn.cfg, nullptr);
    r.check(env.app);
    // No row configures the depth, so only its bounds of 32 and 64 are checked.
    const u32 depth = env.app->aio_max_iodepth;
    EXPECT_GE(depth, 32u);
    EXPECT_LE(depth, 64u);
    EXPECT_FALSE(env.app->aio);
  }
  qelt_trace_level = 3;
}

TEST(ClientNames, WorkqueueNamesAndLocalNodeIds) {
  char a[16], b[16];
  client_format_wq_name(a, "iq", 0x1234abcdu);
  client_format_wq_name(b, "xq", 0x1234abcdu);
  // The 16-byte buffer holds 15 characters and the NUL: "qelt_iq:" takes 8, leaving 7 of the 8 hex
  // digits, so the final d of 1234abcd is cut off.
  EXPECT_STREQ(a, "qelt_iq:1234abc");
  EXPECT_STREQ(b, "qelt_xq:1234abc");
  // With the top bit set the number is printed sign-extended, as ffffffff80000001, and the 7
  // digits that fit are all f. Such ids therefore share one name per prefix.
  client_format_wq_name(a, "dq", 0x80000001u);
  EXPECT_STREQ(a, "qelt_dq:fffffff");

  char* id = client_build_local_node_id("host1", 77, 0x1234u);
  // 77 is 4d in hex, padded to 8 digits, and 0x1234 is padded to 8 as well. The returned string
  // belongs to the caller, who frees it with kfree.
  EXPECT_STREQ(id, "host1_qelt_0000004d00001234");
  kfree(id);
  id = client_build_local_node_id("host1", 77, 0xfffffffeu);
  // The same sign extension makes the last part 16 digits long instead of 8.
  EXPECT_STREQ(id, "host1_qelt_0000004dfffffffffffffffe");
  kfree(id);
}

TEST(ClientNames, TwoClientsGetDifferentNodeIds) {
  qelt_test::klog_capture_scope log;
  client_env one, two;
  ASSERT_EQ(one.start(), 0);
  ASSERT_EQ(two.start(), 0);
  // Both clients are alive at once in one process, so neither host name nor process id can be what
  // tells them apart.
  EXPECT_STRNE(one.app->conn.local_node->str_id, two.app->conn.local_node->str_id);
}

// The zeroed object never went through client_init, so client_stop has to cope with a null
// conn.cfg. There is nothing to compare; the test passes by returning.
TEST(ClientStop, NullConfigurationAndNullObjectAreHarmless) {
  auto* app = static_cast<struct app*>(kzalloc(sizeof(struct app), GFP_KERNEL));
  client_stop(app);
  client_flush_workqueues(nullptr);
  kfree(app);
}

}  // namespace

namespace {

// A module thread that ignores the stop request for ms of (virtual) time.
struct slow_module {
  // Must stay the first member, because slow_module_run casts the thread pointer back to the
  // module.
  struct os_thread thread;
  u32 ms;
};

void slow_module_run(struct os_thread* thread) {
  auto* mod = reinterpret_cast<struct slow_module*>(thread);
  os_thread_sleep((s32)mod->ms);
}

TEST(ClientStop, SlowModuleIsWaitedForWithTheWarning) {
  struct row {
    u32 ms;
    bool warned;
  };
  // The two durations bracket the point where the wait starts to warn: 1000 ms ends silently, 5000
  // ms does not.
  for (const row& r : {row{1000, false}, row{5000, true}}) {
    qelt_test::klog_capture_scope log;
    qelt_trace_level = 3;
    qelt_test::virtual_clock clock;
    slow_module mod = {};
    mod.ms = r.ms;
    os_thread_init(&mod.thread, "qelt_slow_mod", slow_module_run);
    ASSERT_TRUE(os_thread_start(&mod.thread));
    // The stop is requested before the wait begins, so the only thing that holds the wait up is
    // the module's sleep.
    os_thread_self_terminate(&mod.thread);
    std::atomic<bool> done{false};
    // The wait needs a thread of its own, since this one has to keep moving the clock that the
    // module sleeps on.
    std::thread joiner = qelt_test::managed_thread("umount", [&] {
      __client_wait_for_module_stop(&mod.thread);
      done = true;
    });
    while (!done.load()) clock.advance_ms(100);
    joiner.join();
    EXPECT_EQ(klog_contains("waiting for this module to stop: qelt_slow_mod"), r.warned) << r.ms;
    // The closing line is tied to the warning: a module that stops in time logs neither.
    EXPECT_EQ(klog_contains("module stopped: qelt_slow_mod"), r.warned) << r.ms;
  }
}

}  // namespace

namespace {

// A kill during the mount wait ends it at once: state 3, with the interrupt line when the log
// level is at least 2 and without it below.
TEST(ClientMountWait, KillEndsTheWaitAtOnce) {
  for (int level : {3, 1}) {
    qelt_test::klog_capture_scope log;
    qelt_test::virtual_clock clock;
    client_env env({"mnt_wait_timeout_ms = 600000", "log_level = " + std::to_string(level)});
    std::atomic<struct task_struct*> task{nullptr};
    // -1000 marks a start that has not returned yet; it is none of the start states.
    std::atomic<int> ret{-1000};
    std::thread worker([&] {
      qelt_test::as_managed_task managed("mount");
      get_task_struct(current);  // the killer's reference: the task may end while it is signalled
      task = current;
      ret = env.start();
    });
    while (!task.load()) std::this_thread::yield();
    // Into the wait for the management server, then the kill.
    for (int i = 0; i < 30; i++) clock.advance_ms(100);
    // By now 30 steps of 100 ms, 3 s of virtual time, have passed out of the 600 s the mount may
    // wait.
    send_sig_k(SIGKILL_K, task.load());
    u64 t = 0;
    while (ret.load() == -1000) {
      clock.advance_ms(100);
      t += 100;
    }
    worker.join();
    put_task_struct(task.load());
    EXPECT_EQ(ret.load(), 3) << level;
    // 20 s is far below the configured 600 s, so a wait that ran to its timeout could not pass as
    // one ended by the kill.
    EXPECT_LT(t, 20000u) << "the wait went on after the kill";
    EXPECT_EQ(klog_contains("catch a signal of interrupt"), level >= 2) << level;
    env.stop_on_virtual_clock();
    // The second round leaves the global level at 1, which would silence log lines that later
    // tests look for.
    qelt_trace_level = 3;
  }
}

}  // namespace

namespace {

TEST(ClientStart, SummaryCountsWhatIsConfigured) {
  qelt_test::klog_capture_scope log;
  qelt_trace_level = 3;
  client_env env({"conn_subnet_filter = 127.0.0.0/8,10.0.0.0/8", "prefer_mds = 1,2,3", "prefer_oss = 4",
                  "prefer_bps_numa_nodes = 0", "enable_acl = 1", "enable_xattr = 0"});
  ASSERT_EQ(env.start(), 0);
  EXPECT_TRUE(klog_contains("net filters: 2"));
  // A list that is not configured gets no summary line at all, rather than one with a count of 0;
  // the iops line below follows the same rule.
  EXPECT_FALSE(klog_contains("tcp-only filters:"));
  EXPECT_TRUE(klog_contains("prefer mds size: 3"));
  EXPECT_TRUE(klog_contains("prefer osd size: 1"));
  EXPECT_TRUE(klog_contains("load cfg prefer_bps_numa_nodes: 0"));
  EXPECT_TRUE(klog_contains("prefer bps numa nodes size: 1"));
  EXPECT_FALSE(klog_contains("prefer iops numa nodes size:"));
  // Compares the warning with the flag instead of expecting a fixed result: the line must appear
  // exactly when the configuration has acl_forced_xattr set.
  EXPECT_EQ(klog_contains("ACLs enabled, but enable_xattr are not, please recheck it"),
            env.app->conn.cfg->acl_forced_xattr);
}

// The shutdown's flush waits for work in flight, logging the count every 1000 ticks.
TEST(ClientFlush, WaitsForWorkInFlight) {
  qelt_test::klog_capture_scope log;
  qelt_trace_level = 3;
  qelt_test::virtual_clock clock;
  auto* app = static_cast<struct app*>(kzalloc(sizeof(struct app), GFP_KERNEL));
  client_init(app, nullptr);
  // Stands in for a work item: no work is queued, so the flush can end only through the two steps
  // further down.
  atomic64_set(&app->conn.all_inflight_async_works, 1);
  std::atomic<bool> done{false};
  std::thread flusher = qelt_test::managed_thread("umount", [&] {
    client_flush_workqueues(app);
    done = true;
  });
  // 2500 ms of virtual time spans two full 1000-tick waits at 1 ms a tick, hence at least two
  // count lines while the flush is still blocked.
  for (int i = 0; i < 25; i++) clock.advance_ms(100);
  EXPECT_FALSE(done.load());
  EXPECT_GE(klog_count("wait all_inflight_async_works: 1"), 2);
  // The count drops before the completion is signalled, so the woken flush finds 0 and does not go
  // back to waiting.
  atomic64_set(&app->conn.all_inflight_async_works, 0);
  complete(&app->conn.async_works_done);
  while (!done.load()) clock.advance_ms(100);
  // The flusher uses app until it returns, so it is joined before the object is taken down and
  // freed.
  flusher.join();
  client_uninit(app);
  kfree(app);
}

}  // namespace
