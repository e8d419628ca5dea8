// The /proc bridge mounted inside the test program over entries the test makes: views read as
// files and render afresh, tunables take writes from uid 0 or gid 0 only, the caller's ids reach the
// module, refused renders and removed entries give the errors a /proc user expects.
#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "host/lib/proc_bridge.h"
#include "kernel/host/kproc.h"
#include "kernel/proc_fs.h"
#include "kernel/sched.h"
#include "kernel/seq_file.h"
#include "source/fs/seqfs.h"
#include "source/main/main.h"
#include "tests/support/kernel_thread_helpers.h"
#include "tests/support/mount_env.h"
#include "tests/support/run_as.h"
#include "tests/unit/seqfs/seqfs_fixture.h"

namespace {

std::atomic<int> g_value{1};

int show_value(struct seq_file* m, void*) {
  seq_printf(m, "value %d\n", g_value.load());
  return 0;
}
int show_caller(struct seq_file* m, void*) {
  seq_printf(m, "%u %u\n", current->fsuid.val, current->fsgid.val);
  return 0;
}
int show_big(struct seq_file* m, void*) {
  for (int i = 0; i < 40000; i++) seq_printf(m, "%06d\n", i);  // 280000 bytes: many FUSE reads
  return 0;
}
int show_refused(struct seq_file*, void*) { return -1; }

int tunable_open(struct inode*, struct file* file) { return single_open(file, show_value, nullptr); }
ssize_t tunable_write(struct file*, const char __user* buf, size_t len, loff_t*) {
  char kbuf[16] = {};
  if (len >= sizeof(kbuf) || copy_from_user(kbuf, buf, len)) return -EFAULT;
  int v;
  if (sscanf(kbuf, "%d", &v) != 1) return -EINVAL;
  g_value = v;
  return (ssize_t)len;
}
const struct proc_ops tunable_ops = {
    .proc_open = tunable_open,
    .proc_read = seq_read,
    .proc_write = tunable_write,
    .proc_lseek = seq_lseek,
    .proc_release = single_release,
};

// Every use of the mount goes through a program of its own (fork/exec, bounded by timeout), never
// through a thread of this process, which serves the mount.
int sh(uid_t uid, gid_t gid, const std::string& cmd, std::string* out) {
  return qelt_test::run_as(uid, gid, {"/usr/bin/timeout", "20", "/bin/sh", "-c", cmd}, out);
}
std::string out_of(uid_t uid, gid_t gid, const std::string& cmd, int* rc = nullptr) {
  std::string out;
  int r = sh(uid, gid, cmd, &out);
  if (rc) *rc = r;
  return out;
}
std::string root_out(const std::string& cmd, int* rc = nullptr) { return out_of(0, 0, cmd, rc); }

class proc_bridge : public ::testing::Test {
 protected:
  std::unique_ptr<qelt_test::mount_env> env;
  std::string mnt;
  struct fuse* fuse = nullptr;
  std::thread loop;

  void SetUp() override {
    // The test reads the mount from its own threads: the guard ends those reads if the server
    // threads ever stop answering.
    env = std::make_unique<qelt_test::mount_env>();
    if (!env->ok()) GTEST_SKIP() << env->error();
    ASSERT_NE(proc_mkdir("fs/t_bridge", nullptr), nullptr);
    ASSERT_NE(proc_create_single_data("fs/t_bridge/view", 0444, nullptr, show_value, nullptr), nullptr);
    ASSERT_NE(proc_create_single_data("fs/t_bridge/caller", 0444, nullptr, show_caller, nullptr), nullptr);
    ASSERT_NE(proc_create_single_data("fs/t_bridge/big", 0444, nullptr, show_big, nullptr), nullptr);
    ASSERT_NE(proc_create_single_data("fs/t_bridge/refused", 0444, nullptr, show_refused, nullptr), nullptr);
    ASSERT_NE(proc_create_data("fs/t_bridge/tunable", 0664, nullptr, &tunable_ops, nullptr), nullptr);
    g_value = 1;

    mnt = env->make_dir("proc");
    ASSERT_FALSE(mnt.empty());
    char arg0[] = "test", dash_o[] = "-o", opts[] = "fsname=qelt-proc-test,allow_other";
    char* argv[] = {arg0, dash_o, opts, nullptr};
    struct fuse_args args = FUSE_ARGS_INIT(3, argv);
    fuse = fuse_new(&args, qelt_proc_bridge_ops(), sizeof(struct fuse_operations), nullptr);
    fuse_opt_free_args(&args);
    ASSERT_NE(fuse, nullptr);
    ASSERT_EQ(fuse_mount(fuse, mnt.c_str()), 0);
    loop = std::thread([this] {
      struct fuse_loop_config* cfg = fuse_loop_cfg_create();
      fuse_loop_mt(fuse, cfg);
      fuse_loop_cfg_destroy(cfg);
    });
  }

  void TearDown() override {
    if (fuse) {
      // A close reaches the bridge as a release after the closing call has returned: let every
      // one arrive before the mount goes.
      EXPECT_TRUE(qelt_test::wait_until([] { return kproc_open_files() == 0; }));
      fuse_exit(fuse);
      // Detaching the mount ends every reader of /dev/fuse; the loop returns before anything
      // closes the device under its readers.
      umount2(mnt.c_str(), MNT_DETACH);
      if (loop.joinable()) loop.join();
      fuse_unmount(fuse);
      fuse_destroy(fuse);
    }
    remove_proc_subtree("fs/t_bridge", nullptr);
    env.reset();
  }

  std::string p(const char* rel) { return mnt + "/fs/t_bridge/" + rel; }
};

}  // namespace

TEST_F(proc_bridge, lists_and_shows_modes) {
  EXPECT_EQ(root_out("ls -a " + mnt + "/fs/t_bridge"), ".\n..\nbig\ncaller\nrefused\ntunable\nview\n");
  EXPECT_EQ(root_out("stat -c '%f %a %u' " + p("view") + " " + p("tunable") + " " + mnt + "/fs/t_bridge"),
            "8124 444 0\n81b4 664 0\n416d 555 0\n");
  int rc = 0;
  EXPECT_NE(root_out("stat " + p("absent"), &rc).find("No such file or directory"), std::string::npos);
  EXPECT_NE(rc, 0);
  EXPECT_NE(root_out("mkdir " + mnt + "/fs/t_bridge/x", &rc), "");
  EXPECT_NE(rc, 0) << "nothing is made in the tree by hand";
}

TEST_F(proc_bridge, views_render_afresh_on_every_read) {
  EXPECT_EQ(root_out("cat " + p("view")), "value 1\n");
  g_value = 22;
  EXPECT_EQ(root_out("cat " + p("view")), "value 22\n") << "nothing is cached between reads";
  EXPECT_EQ(root_out("wc -c < " + p("big") + "; tail -n 1 " + p("big")), "280000\n039999\n");
  int rc = 0;
  EXPECT_NE(root_out("cat " + p("refused"), &rc).find("Operation not permitted"), std::string::npos);
  EXPECT_NE(rc, 0);
  // An entry removed while mounted is gone from the tree at once.
  remove_proc_entry("fs/t_bridge/view", nullptr);
  EXPECT_NE(root_out("cat " + p("view"), &rc).find("No such file or directory"), std::string::npos);
}

TEST_F(proc_bridge, root_writes_tunables_with_ordinary_writes) {
  int rc = 0;
  root_out("echo 5 > " + p("tunable"), &rc);
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(g_value, 5);
  EXPECT_EQ(root_out("cat " + p("tunable")), "value 5\n");
  EXPECT_NE(root_out("/bin/echo x > " + p("tunable"), &rc).find("Invalid argument"), std::string::npos);
  EXPECT_NE(root_out("echo 7 > " + p("view"), &rc).find("Permission denied"), std::string::npos)
      << "a view takes no writes";
  EXPECT_EQ(g_value, 5);
}

TEST_F(proc_bridge, other_users_read_but_only_uid_or_gid_0_writes_and_the_ids_reach_the_module) {
  int rc = 0;
  EXPECT_EQ(out_of(65534, 65534, "cat " + p("caller")), "65534 65534\n");
  EXPECT_EQ(out_of(65534, 65534, "cat " + p("view")), "value 1\n");
  const std::string write_tunable = "echo 9 > " + p("tunable");
  EXPECT_NE(out_of(65534, 65534, write_tunable, &rc).find("Permission denied"), std::string::npos);
  EXPECT_NE(rc, 0);
  EXPECT_EQ(g_value, 1);
  // Group root writes: the mode's group bits and the gid check both let it.
  out_of(65534, 0, write_tunable, &rc);
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(g_value, 9);
  EXPECT_EQ(root_out("cat " + p("caller")), "0 0\n");
  root_out("echo 4 > " + p("tunable"), &rc);
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(g_value, 4);
}

namespace {

// A mount's own /proc directory through the bridge: the client object of a mount with its
// directory, the module loaded for it.
class proc_bridge_mount_dir : public proc_bridge {
 protected:
  static void SetUpTestSuite() { ASSERT_EQ(init_module(), 0); }
  static void TearDownTestSuite() { cleanup_module(); }
  std::unique_ptr<qelt_test::seqfs_client> client;
  std::string dir;

  void SetUp() override {
    proc_bridge::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    client = std::make_unique<qelt_test::seqfs_client>(std::vector<std::string>{"admin_access_code = abcd"});
    ASSERT_TRUE(client->built);
    dir = mnt + "/" + client->dir() + "/";
  }
  void TearDown() override {
    // The directory goes before the mount of the tree, as at unmount.
    client.reset();
    proc_bridge::TearDown();
  }
};

// An accepted value for each tunable and what root's echo of it gives.
struct echo_case {
  const char* entry;
  const char* value;
  const char* error;  // nullptr: accepted
};
const echo_case k_echoes[] = {
    {"log_level", "3", nullptr},
    {"enable_aio", "0", nullptr},
    {"projquota_sync_sec", "5", nullptr},
    {"osd_upd_stats_sec", "30", nullptr},
    {"core_sync_timeout_sec", "2", nullptr},
    {"enable_local_sla", "1", nullptr},
    {"enable_esxi_nfs", "0", nullptr},
    {"enable_benchmark", "0", nullptr},
    {"enable_qos", "1", nullptr},
    {"enable_projquota", "1", nullptr},
    {"pcc_register", "/mnt/cache", "Bad address"},
    {"pcc_unregister", "x", nullptr},
    {"enable_pcc", "0", nullptr},
    {"pcc_expire_secs", "599", "Invalid argument"},
    {"pcc_purge", "1", nullptr},
    {"enable_remote_fsync", "1", nullptr},
    {"enable_ro_open", "1", nullptr},
    {"enable_single_mode", "1", nullptr},
    {"enable_dump_msg", "0", nullptr},
    {"enable_symlink_cache", "1", nullptr},
    {"enable_hardlink_as_symlink", "0", nullptr},
    {"enable_max_page_cache_hardlimit", "0", nullptr},
    {"defer_close_interval_ms", "0", nullptr},
    {"cache_page_valid_ms", "1000", nullptr},
    {"cache_dir_valid_ms", "1000", nullptr},
    {"cache_file_valid_ms", "1000", nullptr},
    {"cache_inode_valid_ms", "1000", nullptr},
    {"cache_readdir_valid_ms", "0", nullptr},
    {"max_inode_cache_counts", "0", nullptr},
    {"max_page_cache_gbytes", "0", nullptr},
    {"rdma_mode", "3", nullptr},
    {"max_defer_close_files", "0", nullptr},
    {"enable_admin", "abcd", nullptr},
};

}  // namespace

TEST_F(proc_bridge_mount_dir, cat_every_entry_and_echo_to_every_tunable_as_root_and_as_a_user) {
  std::vector<std::string> views, tunables;
  for (const qelt_proc_file* f = qelt_proc_files; f->name[0]; f++) views.push_back(f->name);
  for (const qelt_proc_file_rw* f = qelt_proc_files_rw; f->name[0]; f++) tunables.push_back(f->name);
  int rc = 0;
  EXPECT_EQ(root_out("stat -c '%a %u %g' " + dir), "555 0 0\n");
  EXPECT_EQ(root_out("cd " + dir + " && stat -c '%a' config enable_admin"), "444\n664\n");

  // Without admin mode the admin-only views refuse root and the user alike.
  for (uid_t uid : {0u, 65534u}) {
    EXPECT_NE(out_of(uid, uid, "cat " + dir + "mds_nodes", &rc).find("Operation not permitted"), std::string::npos);
    EXPECT_NE(rc, 0);
    EXPECT_EQ(out_of(uid, uid, "cat " + dir + "version"), "6.13.1.0.981rovo\n");
  }
  // One shell per user and pass, each entry's result on a line of its own.
  auto echo_all = [&](uid_t uid) {
    std::string script, want;
    for (const echo_case& e : k_echoes)
      script += std::string("if { echo ") + e.value + " > " + dir + e.entry + "; } 2>/dev/null; then echo " + e.entry +
                " ok; else echo " + e.entry + " refused; fi; ";
    return out_of(uid, uid, script);
  };
  auto cat_all = [&](uid_t uid) {
    std::string script;
    for (const std::vector<std::string>* list : {&views, &tunables})
      for (const std::string& e : *list)
        script += "if cat " + dir + e + " > /dev/null 2>&1; then echo " + e + " ok; else echo " + e + " refused; fi; ";
    return out_of(uid, uid, script);
  };
  // The user's writes are refused, the right code included.
  std::string refused_all, root_want;
  for (const echo_case& e : k_echoes) {
    refused_all += std::string(e.entry) + " refused\n";
    root_want += std::string(e.entry) + (e.error ? " refused\n" : " ok\n");
  }
  EXPECT_EQ(echo_all(65534), refused_all);
  // Settings are read back through the tree: this thread shares no lock with the bridge's.
  EXPECT_EQ(root_out("cat " + dir + "enable_admin " + dir + "enable_ro_open"), "0\n0\n");

  // Root's echoes: every accepted value is taken, every refusal reaches the shell with its error.
  root_out("echo abcd > " + dir + "enable_admin", &rc);
  ASSERT_EQ(rc, 0);
  EXPECT_EQ(echo_all(0), root_want);
  for (const echo_case& e : k_echoes) {
    if (!e.error) continue;
    const std::string out = root_out("/bin/echo " + std::string(e.value) + " > " + dir + e.entry, &rc);
    EXPECT_NE(out.find(e.error), std::string::npos) << e.entry << ": " << out;
  }
  EXPECT_EQ(root_out("cat " + dir + "enable_admin " + dir + "enable_ro_open " + dir + "osd_upd_stats_sec"),
            "1\n1\n30 (default: 10s)\n");

  // In admin mode every entry reads whole, as root and as the user.
  std::string all_ok;
  for (const std::vector<std::string>* list : {&views, &tunables})
    for (const std::string& e : *list) all_ok += e + " ok\n";
  EXPECT_EQ(cat_all(0), all_ok);
  EXPECT_EQ(cat_all(65534), all_ok);
  EXPECT_EQ(out_of(65534, 65534, "cat " + dir + "version"), "6.13.1.0.981rovo in admin mode\n");
  EXPECT_EQ(out_of(65534, 65534, "cat " + dir + "enable_ro_open"), "1\n");
}
