// The /proc bridge mounted inside the test program over entries the test makes: views read as
// files and render afresh, tunables take writes from root only, the caller's ids reach the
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
#include "tests/support/kernel_thread_helpers.h"
#include "tests/support/mount_env.h"
#include "tests/support/run_as.h"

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

std::string read_all(const std::string& path, int* err = nullptr) {
  int fd = open(path.c_str(), O_RDONLY);
  if (fd < 0) {
    if (err) *err = errno;
    return "";
  }
  std::string out;
  char buf[8192];
  ssize_t n;
  while ((n = read(fd, buf, sizeof(buf))) > 0) out.append(buf, (size_t)n);
  if (err) *err = n < 0 ? errno : 0;
  close(fd);
  return out;
}

// 0, or the errno of the open or the write.
int write_text(const std::string& path, const char* text) {
  int fd = open(path.c_str(), O_WRONLY | O_TRUNC);
  if (fd < 0) return errno;
  ssize_t n = write(fd, text, strlen(text));
  int err = n < 0 ? errno : 0;
  close(fd);
  return err;
}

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
  std::vector<std::string> names;
  DIR* d = opendir((mnt + "/fs/t_bridge").c_str());
  ASSERT_NE(d, nullptr);
  while (struct dirent* e = readdir(d)) names.push_back(e->d_name);
  closedir(d);
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{".", "..", "big", "caller", "refused", "tunable", "view"}));
  struct stat st;
  ASSERT_EQ(stat(p("view").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode, (mode_t)(S_IFREG | 0444));
  ASSERT_EQ(stat(p("tunable").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode, (mode_t)(S_IFREG | 0664));
  EXPECT_EQ(stat(p("absent").c_str(), &st), -1);
  EXPECT_EQ(errno, ENOENT);
}

TEST_F(proc_bridge, views_render_afresh_on_every_read) {
  EXPECT_EQ(read_all(p("view")), "value 1\n");
  g_value = 22;
  EXPECT_EQ(read_all(p("view")), "value 22\n") << "nothing is cached between reads";
  std::string big = read_all(p("big"));
  ASSERT_EQ(big.size(), 280000u);
  EXPECT_EQ(big.substr(big.size() - 7), "039999\n");
  int err = 0;
  EXPECT_EQ(read_all(p("refused"), &err), "");
  EXPECT_EQ(err, EPERM);
  // An entry removed while mounted is gone from the tree at once.
  remove_proc_entry("fs/t_bridge/view", nullptr);
  EXPECT_EQ(access(p("view").c_str(), F_OK), -1);
}

TEST_F(proc_bridge, root_writes_tunables_with_ordinary_writes) {
  EXPECT_EQ(write_text(p("tunable"), "5\n"), 0);
  EXPECT_EQ(g_value, 5);
  EXPECT_EQ(read_all(p("tunable")), "value 5\n");
  EXPECT_EQ(write_text(p("tunable"), "x"), EINVAL);
  EXPECT_EQ(write_text(p("view"), "7"), EACCES) << "a view takes no writes";
  EXPECT_EQ(g_value, 5);
}

TEST_F(proc_bridge, other_users_read_but_never_write_and_their_ids_reach_the_module) {
  std::string out;
  EXPECT_EQ(qelt_test::run_as(65534, 65534, {"/bin/cat", p("caller")}, &out), 0);
  EXPECT_EQ(out, "65534 65534\n");
  EXPECT_EQ(qelt_test::run_as(65534, 65534, {"/bin/cat", p("view")}, &out), 0);
  EXPECT_EQ(out, "value 1\n");
  const std::string write_tunable = "echo 9 > " + p("tunable");
  EXPECT_NE(qelt_test::run_as(65534, 65534, {"/bin/sh", "-c", write_tunable}, &out), 0);
  EXPECT_NE(out.find("Permission denied"), std::string::npos) << out;
  // Group root does not make a writer either: tunables are root's alone.
  EXPECT_NE(qelt_test::run_as(65534, 0, {"/bin/sh", "-c", write_tunable}, &out), 0);
  EXPECT_NE(out.find("Permission denied"), std::string::npos) << out;
  EXPECT_EQ(g_value, 1);
  EXPECT_EQ(read_all(p("caller")), "0 0\n");
  // And root's own shell write goes through the O_TRUNC open.
  EXPECT_EQ(qelt_test::run_as(0, 0, {"/bin/sh", "-c", "echo 4 > " + p("tunable")}, &out), 0) << out;
  EXPECT_EQ(g_value, 4);
}
