// Module load and unload: the exact log lines and their order, every load step failing in turn
// with exactly the earlier steps undone in reverse, the trace level, the file system type that
// refuses to go, and the /proc directory and kernel symbol hooks that never fail the load.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "kernel/fs.h"
#include "kernel/host/kclock.h"
#include "kernel/host/kfault.h"
#include "kernel/host/klog.h"
#include "kernel/host/kproc.h"
#include "kernel/host/path_redirect.h"
#include "kernel/printk.h"
#include "kernel/proc_fs.h"
#include "kernel/slab.h"
#include "kernel/time.h"
#include "source/app/client_mount.h"
#include "source/common/net/sock/sock_lib.h"
#include "source/fs/aio.h"
#include "source/fs/inode.h"
#include "source/fs/pagecache.h"
#include "source/fs/seqfs.h"
#include "source/fs/shrink.h"
#include "source/main/main.h"
#include "source/module/client_slab.h"
#include "source/net/fs/opt_lib.h"
#include "source/net/fs/reqresp.h"
#include "source/os/log.h"

// Loads and unloads the module inside the test process and judges the result by the captured log
// lines, by what each load step leaves in global state, and by the recorded order of step calls.
// The fixture supplies a small symbol file, a virtual clock and the default trace level, and saves
// the step table so that a test may overwrite its function pointers. Faults are armed shortly
// before the call that should meet them. The log capture is cleared between phases, so a
// comparison covers just the lines since then.
extern struct file* sock_lib_poll_file;

namespace {

// Checked against both places that report the version and used in the expected load and unload
// lines, so a version change must be made here too.
const char* const VERSION = "6.13.1.0.981rovo";

// The module's lines as "<level> <func>: <text>"; other kernel lines as they are.
std::vector<std::string> module_lines() {
  std::vector<std::string> out;
  for (const std::string& l : klog_captured_lines()) {
    // The scan widths 15 and 63 leave room for the terminator in these buffers.
    char level[16], func[64];
    size_t text_at = l.find("): ");
    // A line such as "qelt: warn (func:init_module ...): failed to init sock" becomes "warn
    // init_module: failed to init sock". The name ends at the first space, and the 3 skips the "):
    // " before the text.
    if (l.rfind("qelt: ", 0) == 0 && text_at != std::string::npos &&
        sscanf(l.c_str(), "qelt: %15s (func:%63[^ ]", level, func) == 2)
      out.push_back(std::string(level) + " " + func + ": " + l.substr(text_at + 3));
    else
      out.push_back(l);
  }
  return out;
}

bool has_line(const std::string& line) {
  for (const std::string& l : module_lines())
    if (l == line) return true;
  return false;
}

// What each step leaves behind while it is made.
bool step_present(int step) {
  // One surviving object is enough to count a step as present. That is strict when checking that
  // nothing is left, but after a load it shows only that some part of the step was made.
  switch (step) {
    case QELT_STEP_PAGECACHE:
      return qelt_pcache || qelt_pcache_pool || qelt_racache || qelt_racache_pool;
    case QELT_STEP_MPOOLS:
      return qelt_bh_cache || qelt_bh_pool;
    case QELT_STEP_SOCK:
      return sock_lib_poll_file != nullptr;
    case QELT_STEP_ICACHE:
      return qelt_icache || qelt_icache_pool;
    case QELT_STEP_SLAB:
      return g_cs_ctl != nullptr;
    case QELT_STEP_AIO:
      for (aio_task_op_t op : g_aio_ops)
        if (op) return true;
      return false;
    case QELT_STEP_MCACHE:
      return qelt_iocache || rw_file_state_pool;
    case QELT_STEP_FS:
      return get_fs_type("qelt") != nullptr;
  }
  return false;
}

bool nothing_left() {
  for (int s = 0; s < QELT_MODULE_STEPS; s++)
    if (step_present(s)) return false;
  // The /proc directory belongs to none of the steps above, so it is looked up separately.
  return kproc_lookup("fs/qelt") == nullptr;
}

// Wraps every step of the table to record the creates and destroys that run.
std::vector<std::string> g_calls;
// The original table. The recording wrappers call through it and TearDown restores from it, so it
// must be filled before the steps are wrapped.
struct qelt_module_step g_saved[QELT_MODULE_STEPS];
// The step functions take no argument, so the index is a template parameter and each table slot
// gets its own function.
template <int I>
bool rec_create() {
  // Recorded before the call, so a create that fails is in the list as well.
  g_calls.push_back(std::string("create ") + g_saved[I].name);
  return g_saved[I].create();
}
template <int I>
void rec_destroy() {
  g_calls.push_back(std::string("destroy ") + g_saved[I].name);
  g_saved[I].destroy();
}
template <int... I>
void wrap_steps(std::integer_sequence<int, I...>) {
  ((qelt_module_steps[I].create = rec_create<I>, qelt_module_steps[I].destroy = rec_destroy<I>), ...);
}

class module_load : public ::testing::Test {
 protected:
  std::string kallsyms_path;

  void SetUp() override {
    // A small symbol table instead of the machine's, so loads are quick and deterministic.
    char tmpl[] = "/tmp/qelt_kallsyms_XXXXXX";
    int fd = mkstemp(tmpl);
    ASSERT_GE(fd, 0);
    // The longer name stands before the exact one, so a prefix match would pick the address ending
    // in c0 instead of c8.
    const char text[] =
        "ffffffff81000000 T _stext\n"
        "ffffffff82a0e0c0 D inode_sb_list_lock_extra\n"
        "ffffffff82a0e0c8 D inode_sb_list_lock\n"
        "ffffffffc0a01000 t helper\t[other]\n";
    // The minus one leaves out the string's terminating null.
    ASSERT_EQ(::write(fd, text, sizeof(text) - 1), (ssize_t)sizeof(text) - 1);
    ::close(fd);
    kallsyms_path = tmpl;
    kfs_set_path_redirect("/proc/kallsyms", kallsyms_path.c_str());
    // Rate limits count per call site over 5000 ticks: a fresh window for every test.
    kclock_set_virtual(true);
    kclock_advance_ms(10000);
    qelt_trace_level = 3;
    // Copied before a test can wrap the steps; otherwise the wrappers would call themselves.
    for (int i = 0; i < QELT_MODULE_STEPS; i++) g_saved[i] = qelt_module_steps[i];
    g_calls.clear();
    klog_set_quiet(true);
    klog_capture_start();
    klog_capture_clear();
  }
  void TearDown() override {
    klog_capture_stop();
    klog_set_quiet(false);
    // Puts the real steps back, since the table is global and the next test would otherwise run
    // through the wrappers.
    for (int i = 0; i < QELT_MODULE_STEPS; i++) qelt_module_steps[i] = g_saved[i];
    // A fault that was armed but never met would otherwise hit a later test.
    kfault_clear_all();
    kfault_clear_fs();
    kfs_clear_path_redirects();
    unlink(kallsyms_path.c_str());
    qelt_trace_level = 3;
    kclock_set_virtual(false);
  }
};

}  // namespace

TEST_F(module_load, load_and_unload_log_exact_lines_in_order) {
  EXPECT_STREQ(client_get_version_str(), VERSION);
  EXPECT_STREQ(qelt_module_info.version, VERSION) << "the module information block says the same";
  ASSERT_EQ(init_module(), 0);
  // The kprobes find nothing here, so the shrink hook says so at info.
  EXPECT_EQ(module_lines(), (std::vector<std::string>{
                                "info qelt_init_shrink_slab_once: unsupport shrink qelt_inode caches",
                                std::string("info init_module: registered qelt succ, modinfo: ") + VERSION,
                            }));
  for (int s = 0; s < QELT_MODULE_STEPS; s++) EXPECT_TRUE(step_present(s)) << qelt_module_steps[s].name;
  struct proc_dir_entry* dir = kproc_lookup("fs/qelt");
  ASSERT_NE(dir, nullptr);
  // The lookup is paired with a put, done before the unload takes the directory away.
  kproc_put(dir);
  EXPECT_EQ(pages_block_size, 256u);
  EXPECT_EQ(mempool_reserve_count(qelt_pcache_pool), 256);
  EXPECT_EQ(mempool_reserve_count(qelt_racache_pool), 256);
  EXPECT_EQ(mempool_reserve_count(qelt_bh_pool), 256);
  EXPECT_EQ(mempool_reserve_count(qelt_icache_pool), 128);
  EXPECT_EQ(mempool_reserve_count(rw_file_state_pool), 256);
  EXPECT_EQ(kmem_cache_size(qelt_bh_cache), 8192u);
  EXPECT_STREQ(kmem_cache_name(qelt_icache), "qelt_icache");
  EXPECT_EQ(qe_inode_sb_list_lock, 0xffffffff82a0e0c8ul) << "the exact symbol, not a longer name";
  EXPECT_FALSE(qelt_support_shrink_inode_cache());
  // The type is registered and refuses mounts for now.
  struct file_system_type* t = get_fs_type("qelt");
  ASSERT_NE(t, nullptr);
  // Being registered is not enough to mount: the call must give an error pointer.
  EXPECT_TRUE(IS_ERR(t->mount(t, 0, "qelt:/", nullptr)));

  klog_capture_clear();
  cleanup_module();
  std::vector<std::string> want;
  // The unload is compared as one complete list, so a missing, extra or swapped line fails the
  // test.
  for (const char* l : {"unregister enter", "release sysfs", "release fs", "release mcache", "release icache",
                        "release aiocache", "release slab", "release sock", "release pools"})
    want.push_back(std::string("info cleanup_module: ") + l);
  want.push_back(std::string("info cleanup_module: unregistered exit qelt modinfo: ") + VERSION);
  EXPECT_EQ(module_lines(), want);
  EXPECT_TRUE(nothing_left());
}

TEST_F(module_load, each_failing_step_undoes_exactly_the_earlier_ones_in_reverse) {
  struct fail_case {
    int step;
    // Kept as a function so that a fault is armed only when its own case runs; each is set to fire
    // once.
    std::function<void()> arm;
    const char* warning;
  };
  // The warning texts must match the log letter for letter, spelling included.
  const std::vector<fail_case> cases = {
      {QELT_STEP_PAGECACHE, [] { kfault_fail_cache_create("qelt_racache", 1); }, "failed to alloc pools"},
      {QELT_STEP_MPOOLS, [] { kfault_fail_mempool_create("qelt_bhcache", 1); }, "failed to alloc mpools"},
      {QELT_STEP_SOCK, [] { kfault_fail_filp_open("/dev/null", -EMFILE, 1); }, "failed to init sock"},
      {QELT_STEP_ICACHE, [] { kfault_fail_mempool_create("qelt_icache", 1); }, "failed to init icache"},
      {QELT_STEP_SLAB, [] { kfault_fail_mempool_create("kmalloc-64", 1); }, "failed to init slab"},
      {QELT_STEP_MCACHE, [] { kfault_fail_cache_create("qelt_iocache", 1); }, "faile to init mcache"},
      {QELT_STEP_FS, [] { kfault_fail_register_filesystem(-EBUSY, 1); }, "failed to registe qelt"},
  };
  // Done once for all the cases; TearDown undoes it.
  wrap_steps(std::make_integer_sequence<int, QELT_MODULE_STEPS>());
  for (const fail_case& c : cases) {
    SCOPED_TRACE(g_saved[c.step].name);
    kclock_advance_ms(10000);
    g_calls.clear();
    klog_capture_clear();
    c.arm();
    // The result is -1 whichever error was armed, so -EMFILE and -EBUSY do not reach the caller.
    EXPECT_EQ(init_module(), -1);
    std::vector<std::string> want;
    // If step 2 fails, the list is create 0, 1, 2 and then destroy 1, 0. The failing step gets no
    // destroy call, so its create must clean up its own partial work, which the check that nothing
    // is left confirms.
    for (int s = 0; s <= c.step; s++) want.push_back(std::string("create ") + g_saved[s].name);
    for (int s = c.step - 1; s >= 0; s--) want.push_back(std::string("destroy ") + g_saved[s].name);
    EXPECT_EQ(g_calls, want);
    EXPECT_TRUE(has_line(std::string("warn init_module: ") + c.warning));
    EXPECT_FALSE(has_line(std::string("info init_module: registered qelt succ, modinfo: ") + VERSION));
    EXPECT_TRUE(nothing_left());
    kfault_clear_all();
    kfault_clear_fs();
  }
  // After all of that a load still works from scratch.
  ASSERT_EQ(init_module(), 0);
  cleanup_module();
  EXPECT_TRUE(nothing_left());
}

TEST_F(module_load, trace_level_two_silences_unload_but_not_warnings_and_each_load_starts_at_three) {
  const std::string loaded = std::string("info init_module: registered qelt succ, modinfo: ") + VERSION;
  ASSERT_EQ(init_module(), 0);
  qelt_trace_level = 2;  // as a mount or /proc may leave it
  klog_capture_clear();
  cleanup_module();
  // The unload's lines are all at info, which level 2 suppresses.
  EXPECT_TRUE(module_lines().empty());

  qelt_trace_level = 5;
  kfault_fail_cache_create("qelt_icache", 1);
  EXPECT_EQ(init_module(), -1);
  // The level is back at 3 although this load failed, so it is reset before the failing step.
  EXPECT_EQ(qelt_trace_level, 3);
  // The warning stands alone: the load stopped before the info lines that a complete one prints.
  EXPECT_EQ(module_lines(), (std::vector<std::string>{"warn init_module: failed to init icache"}));

  qelt_trace_level = 2;
  klog_capture_clear();
  ASSERT_EQ(init_module(), 0);
  EXPECT_EQ(qelt_trace_level, 3) << "a load runs at the default level";
  EXPECT_TRUE(has_line(loaded));
  cleanup_module();
  EXPECT_TRUE(nothing_left());
}

TEST_F(module_load, a_refused_unregistration_is_retried_once_then_warned_once) {
  ASSERT_EQ(init_module(), 0);
  // One refusal: the first try fails and the second removes the type.
  kfault_fail_unregister_filesystem(-EBUSY, 1);
  klog_capture_clear();
  cleanup_module();
  EXPECT_EQ(klog_count("qelt exit"), 0) << "the second try went through";
  EXPECT_TRUE(nothing_left());

  for (int round = 0; round < 2; round++) {
    // Opens a new rate-limit window, so silence in the second round can only come from the warning
    // being one-time.
    kclock_advance_ms(10000);
    ASSERT_EQ(init_module(), 0);
    // Two refusals use up both tries, so the type stays registered after the unload.
    kfault_fail_unregister_filesystem(-EBUSY, 2);
    klog_capture_clear();
    cleanup_module();
    EXPECT_EQ(klog_count("qelt exit"), round == 0 ? 1 : 0) << "a one-time warning";
    EXPECT_TRUE(has_line(std::string("info cleanup_module: unregistered exit qelt modinfo: ") + VERSION));
    // The pools went all the same; only the type stayed registered.
    for (int s = 0; s < QELT_STEP_FS; s++) EXPECT_FALSE(step_present(s)) << qelt_module_steps[s].name;
    // Removes the leftover type by hand; the next load would otherwise fail to register the same
    // name.
    ASSERT_EQ(unregister_filesystem(&qelt_fs_type), 0);
  }
}

TEST_F(module_load, proc_dir_and_kallsyms_failures_do_not_stop_the_load) {
  // Someone else's fs/qelt: the load warns, goes on, and leaves that directory alone.
  ASSERT_NE(proc_mkdir("fs/qelt", nullptr), nullptr);
  // Replaces the fixture's redirect with a path that does not exist, so a single load meets both
  // failures.
  kfs_set_path_redirect("/proc/kallsyms", "/nonexistent/kallsyms");
  ASSERT_EQ(init_module(), 0);
  EXPECT_TRUE(has_line("warn seqfs_create_general_dir: failed to create seqfs dir: fs/qelt"));
  EXPECT_TRUE(has_line("warn qelt_init_drop_cache_once: failed to open file: '/proc/kallsyms'"));
  // Zero stands for a symbol that was not found.
  EXPECT_EQ(qe_inode_sb_list_lock, 0ul);
  cleanup_module();
  struct proc_dir_entry* dir = kproc_lookup("fs/qelt");
  EXPECT_NE(dir, nullptr);
  // The check above does not stop the test, so the put is guarded against a null entry.
  if (dir) kproc_put(dir);
  // The test made this directory and must remove it before the last check, which looks for the
  // same path.
  EXPECT_EQ(remove_proc_subtree("fs/qelt", nullptr), 0);
  EXPECT_TRUE(nothing_left());
}
