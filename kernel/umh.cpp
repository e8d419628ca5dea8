// call_usermodehelper over posix_spawn: the child's descriptors beyond 0-2 are closed before the
// program starts, and only that child is waited for.
#include "kernel/umh.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

#include "kernel/errno.h"
#include "kernel/sched.h"

namespace {

char g_env_home[] = "HOME=/";
char g_env_term[] = "TERM=linux";
char g_env_path[] = "PATH=/sbin:/bin:/usr/sbin:/usr/bin";
char* g_default_envp[] = {g_env_home, g_env_term, g_env_path, nullptr};

int wait_child(pid_t pid, int* status) {
  for (;;) {
    pid_t r = waitpid(pid, status, 0);
    if (r == pid) return 0;
    if (r < 0 && errno != EINTR) return -errno;
  }
}

}  // namespace

int call_usermodehelper(const char* path, char** argv, char** envp, int wait) {
  if (!path || path[0] != '/') return -EINVAL;
  char* default_argv[] = {const_cast<char*>(path), nullptr};
  if (!argv) argv = default_argv;
  if (!envp) envp = g_default_envp;

  posix_spawn_file_actions_t fa;
  if (posix_spawn_file_actions_init(&fa) != 0) return -ENOMEM;
  int err = posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  if (!err) err = posix_spawn_file_actions_addclosefrom_np(&fa, 3);
  posix_spawnattr_t attr;
  bool attr_ok = !err && posix_spawnattr_init(&attr) == 0;
  if (attr_ok) {
    // The helper starts with default signal dispositions and an empty mask, as a fresh process.
    sigset_t all, none;
    sigfillset(&all);
    sigemptyset(&none);
    posix_spawnattr_setsigdefault(&attr, &all);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  }
  pid_t pid = -1;
  if (!err) err = posix_spawn(&pid, path, &fa, attr_ok ? &attr : nullptr, argv, envp);
  if (attr_ok) posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&fa);
  if (err) return -err;

  if ((wait & 0x03) != UMH_WAIT_PROC) {
    // Nobody waits here; reap the child when it ends so it leaves no zombie.
    std::thread([pid] {
      int st;
      wait_child(pid, &st);
    }).detach();
    return 0;
  }
  int status = 0;
  task_io_busy_begin();
  int ret = wait_child(pid, &status);
  task_io_busy_end();
  if (ret) return ret;
  return status;
}
