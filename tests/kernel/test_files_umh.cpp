// Kernel file access, the file system type registry, kprobes that find nothing, and user-mode
// helpers (argument vector, environment, standard input, descriptors, exit status).
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "kernel/fs.h"
#include "kernel/host/kfault.h"
#include "kernel/host/path_redirect.h"
#include "kernel/kprobes.h"
#include "kernel/umh.h"

namespace {

// Runs the calls against real host objects: temporary files and child processes. A failure comes
// back as a negative errno or as an error pointer, so a file handle is checked with IS_ERR before
// it is used. temp_file writes its content on construction and unlinks its path on destruction,
// which gives a test a private file. run_sh lets a helper test put its check into a shell script
// and read the verdict from the returned status. Fault hooks and path redirects stay in force
// after the call that sets them, so the tests using them clear them again.
struct temp_file {
  std::string path;
  explicit temp_file(const char* content) {
    // mkstemp fills in the X characters in place, so the template has to be a writable array, and
    // path can be copied from it only after the call.
    char tmpl[] = "/tmp/qelt_kfile_XXXXXX";
    int fd = mkstemp(tmpl);
    path = tmpl;
    if (fd >= 0) {
      // strlen leaves out the terminating null, so "abcdefgh" makes a file of exactly 8 bytes, the
      // size the first test expects.
      ssize_t n = ::write(fd, content, strlen(content));
      (void)n;
      ::close(fd);
    }
  }
  ~temp_file() { unlink(path.c_str()); }
};

// Runs /bin/sh -c with the script and hands back the raw result. With the default wait mode that
// is a wait status, not a plain exit code: "exit 3" gives 768.
int run_sh(const char* script, int wait = UMH_WAIT_PROC) {
  char sh[] = "/bin/sh", dash_c[] = "-c";
  // The argument vector takes non-const pointers, so the script is copied into a buffer that is
  // writable and lives until the call returns.
  std::string s = script;
  char* argv[] = {sh, dash_c, s.data(), nullptr};
  return call_usermodehelper("/bin/sh", argv, nullptr, wait);
}

}  // namespace

TEST(kernel_files, read_at_positions_write_and_errors) {
  temp_file t("abcdefgh");
  struct file* f = filp_open(t.path.c_str(), O_RDONLY, 0);
  ASSERT_FALSE(IS_ERR(f));
  EXPECT_EQ(file_inode(f)->i_size, 8);
  char buf[16] = {};
  // The explicit position moves with each read: from 2, three bytes take it to 5. The next read
  // asks for 16 bytes but gets the 3 that remain, and the one after that gets 0.
  loff_t pos = 2;
  EXPECT_EQ(kernel_read(f, buf, 3, &pos), 3);
  EXPECT_EQ(std::string(buf, 3), "cde");
  EXPECT_EQ(pos, 5);
  EXPECT_EQ(kernel_read(f, buf, sizeof(buf), &pos), 3);
  EXPECT_EQ(kernel_read(f, buf, sizeof(buf), &pos), 0) << "end of file";
  // Reads through &pos did not move the file's own position, so this one starts at byte 0 and
  // leaves f_pos at 1.
  EXPECT_EQ(kernel_read(f, buf, 1, nullptr), 1) << "nullptr: the file's own position";
  EXPECT_EQ(f->f_pos, 1);
  EXPECT_EQ(kernel_write(f, "x", 1, &pos), -EBADF) << "opened read-only";
  // User-mode helpers must not inherit the module's descriptors.
  EXPECT_TRUE(fcntl(f->f_hostfd, F_GETFD) & FD_CLOEXEC);
  EXPECT_EQ(filp_close(f, nullptr), 0);

  f = filp_open(t.path.c_str(), O_WRONLY | O_APPEND, 0);
  ASSERT_FALSE(IS_ERR(f));
  // Position 0 asks for the start of the file, but O_APPEND overrides it. XY lands after the 8
  // existing bytes and the reread returns 10.
  pos = 0;
  EXPECT_EQ(kernel_write(f, "XY", 2, &pos), 2);
  filp_close(f, nullptr);
  f = filp_open(t.path.c_str(), O_RDONLY, 0);
  pos = 0;
  EXPECT_EQ(kernel_read(f, buf, sizeof(buf), &pos), 10);
  EXPECT_EQ(std::string(buf, 10), "abcdefghXY") << "an append file writes at its end";
  filp_close(f, nullptr);

  EXPECT_EQ(PTR_ERR(filp_open("/nonexistent/qelt", O_RDONLY, 0)), -ENOENT);
  EXPECT_EQ(PTR_ERR(filp_open("", O_RDONLY, 0)), -ENOENT);
}

TEST(kernel_files, fault_hook_and_redirect) {
  temp_file t("redirected");
  kfs_set_path_redirect("/proc/kallsyms", t.path.c_str());
  struct file* f = filp_open("/proc/kallsyms", O_RDONLY, 0);
  ASSERT_FALSE(IS_ERR(f));
  char buf[32] = {};
  loff_t pos = 0;
  EXPECT_EQ(kernel_read(f, buf, sizeof(buf), &pos), 10);
  // The buffer was zeroed beforehand, so the 10 bytes read end in a null and compare as a string.
  EXPECT_STREQ(buf, "redirected");
  filp_close(f, nullptr);
  // Cleared while the temporary file still exists, so no later open is sent to an unlinked path.
  kfs_clear_path_redirects();

  kfault_fail_filp_open("/dev/null", -EMFILE, 1);
  EXPECT_EQ(PTR_ERR(filp_open("/dev/null", O_RDONLY, 0)), -EMFILE);
  f = filp_open("/dev/null", O_RDONLY, 0);
  EXPECT_FALSE(IS_ERR(f)) << "the hook fails only the given count";
  filp_close(f, nullptr);
  kfault_clear_fs();
}

TEST(kernel_files, filesystem_registry) {
  // The registry hands back the registered object itself, so these are static and stay valid even
  // if an assertion ends the test early. The first two share a name but not an address, which
  // shows that duplicates are judged by name.
  static struct file_system_type a = {.name = "t_regfs", .owner = THIS_MODULE};
  static struct file_system_type a2 = {.name = "t_regfs", .owner = THIS_MODULE};
  static struct file_system_type dotted = {.name = "t.fs", .owner = THIS_MODULE};
  EXPECT_EQ(get_fs_type("t_regfs"), nullptr);
  ASSERT_EQ(register_filesystem(&a), 0);
  EXPECT_EQ(register_filesystem(&a2), -EBUSY);
  EXPECT_EQ(register_filesystem(&dotted), -EINVAL);
  EXPECT_EQ(get_fs_type("t_regfs"), &a);

  kfault_fail_unregister_filesystem(-EBUSY, 1);
  EXPECT_EQ(unregister_filesystem(&a), -EBUSY);
  EXPECT_EQ(get_fs_type("t_regfs"), &a) << "a refused unregistration keeps the type";
  EXPECT_EQ(unregister_filesystem(&a), 0);
  // The type is already gone after the successful call above, so a second removal is an error.
  EXPECT_EQ(unregister_filesystem(&a), -EINVAL);
  EXPECT_EQ(get_fs_type("t_regfs"), nullptr);

  // A refused registration must leave no trace: the lookup finds nothing and the same object can
  // be registered right after.
  kfault_fail_register_filesystem(-ENOMEM, 1);
  EXPECT_EQ(register_filesystem(&a), -ENOMEM);
  EXPECT_EQ(get_fs_type("t_regfs"), nullptr);
  EXPECT_EQ(register_filesystem(&a), 0);
  EXPECT_EQ(unregister_filesystem(&a), 0);
  kfault_clear_fs();
}

TEST(kernel_files, kprobes_find_nothing) {
  struct kprobe kp = {};
  kp.symbol_name = "shrink_slab";
  EXPECT_EQ(register_kprobe(&kp), -ENOENT);
  EXPECT_EQ(kp.addr, nullptr);
  // Unregistering a probe whose registration failed has to be tolerated.
  unregister_kprobe(&kp);
  EXPECT_EQ(kallsyms_lookup_name("shrink_slab"), 0ul);
}

TEST(umh, exit_status_and_signals_in_wait_encoding) {
  EXPECT_EQ(run_sh("exit 0"), 0);
  // The exit code sits in the second byte of the wait status, while a terminating signal sits in
  // the low bits. That is why the next check expects a bare 9.
  EXPECT_EQ(run_sh("exit 3"), 3 << 8);
  EXPECT_EQ(run_sh("kill -9 $$"), 9);
  char* argv[] = {const_cast<char*>("/bin/true"), nullptr};
  EXPECT_EQ(call_usermodehelper("/bin/true", argv, nullptr, UMH_WAIT_EXEC), 0);
  EXPECT_EQ(call_usermodehelper("/bin/true", nullptr, nullptr, UMH_NO_WAIT), 0);
}

TEST(umh, refuses_relative_and_missing_programs) {
  char* argv[] = {const_cast<char*>("true"), nullptr};
  EXPECT_EQ(call_usermodehelper("true", argv, nullptr, UMH_WAIT_PROC), -EINVAL);
  EXPECT_EQ(call_usermodehelper("bin/true", argv, nullptr, UMH_WAIT_PROC), -EINVAL);
  EXPECT_EQ(call_usermodehelper(nullptr, argv, nullptr, UMH_WAIT_PROC), -EINVAL);
  // A program that cannot be executed is reported as an errno in both wait modes, not as an exit
  // status of the child.
  EXPECT_EQ(call_usermodehelper("/nonexistent/qelt_prog", argv, nullptr, UMH_WAIT_PROC), -ENOENT);
  EXPECT_EQ(call_usermodehelper("/nonexistent/qelt_prog", argv, nullptr, UMH_WAIT_EXEC), -ENOENT);
}

TEST(umh, no_shell_fixed_environment_null_stdin_no_inherited_fds) {
  // Arguments reach the program as they are: no shell splits or expands them.
  char echo_args[] = "/bin/sh";
  char c[] = "-c";
  char script[] = "[ \"$1\" = 'a b;$(x)' ] && [ $# -eq 1 ]";
  // After -c and its script, sh takes the next argument as $0. This filler makes the argument
  // under test $1 and the count in $# equal to 1.
  char zero[] = "sh";
  char arg[] = "a b;$(x)";
  char* argv[] = {echo_args, c, script, zero, arg, nullptr};
  EXPECT_EQ(call_usermodehelper("/bin/sh", argv, nullptr, UMH_WAIT_PROC), 0);

  // Set in the test process itself. A helper started with a null envp must get the fixed
  // environment, not a copy of this one.
  setenv("QELT_UMH_LEAK", "1", 1);
  EXPECT_EQ(run_sh("[ -z \"$QELT_UMH_LEAK\" ] && [ \"$PATH\" = /sbin:/bin:/usr/sbin:/usr/bin ] && [ \"$HOME\" = / ]"),
            0);
  unsetenv("QELT_UMH_LEAK");
  char env_a[] = "QELT_GIVEN=yes";
  char* envp[] = {env_a, nullptr};
  char s2[] = "[ \"$QELT_GIVEN\" = yes ]";
  char* argv2[] = {echo_args, c, s2, nullptr};
  EXPECT_EQ(call_usermodehelper("/bin/sh", argv2, envp, UMH_WAIT_PROC), 0);

  EXPECT_EQ(run_sh("[ \"$(readlink /proc/self/fd/0)\" = /dev/null ]"), 0);
  int fd = ::open("/dev/null", O_RDONLY);  // deliberately without O_CLOEXEC
  // The helper has descriptors 0 to 2 of its own, so looking for a leaked one is meaningful only
  // from 3 up.
  ASSERT_GE(fd, 3);
  std::string check = "[ ! -e /proc/self/fd/" + std::to_string(fd) + " ]";
  EXPECT_EQ(run_sh(check.c_str()), 0);
  ::close(fd);
}

TEST(umh, waits_for_its_own_child_only) {
  // This child exits with 7 and stays unreaped while the helper runs. A wait for just any child
  // could collect it, and the waitpid below would then fail.
  pid_t other = fork();
  ASSERT_GE(other, 0);
  if (other == 0) _exit(7);
  EXPECT_EQ(run_sh("exit 2"), 2 << 8);
  int st = 0;
  ASSERT_EQ(waitpid(other, &st, 0), other) << "another child is left for its own parent";
  EXPECT_EQ(WEXITSTATUS(st), 7);
}
