// A program run as another user, its output gathered through a pipe.
#include "tests/support/run_as.h"

#include <fcntl.h>
#include <grp.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

namespace qelt_test {

int run_as(uid_t uid, gid_t gid, std::vector<std::string> args, std::string* out, std::vector<std::string> env) {
  std::vector<char*> argv, envp;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  // The mount tests' run directory goes with every command, as mount.qelt and qeltd find it there.
  const char* run_dir = getenv("QELT_RUN_DIR");
  bool named = false;
  for (const std::string& e : env) named = named || e.rfind("QELT_RUN_DIR=", 0) == 0;
  if (run_dir && !named && !env.empty()) env.push_back(std::string("QELT_RUN_DIR=") + run_dir);
  // So does the FUSE channel the suite runs its mounts on (a qeltd started by a command takes it).
  const char* channel = getenv("QELT_FUSE_CHANNEL");
  if (channel && !env.empty()) env.push_back(std::string("QELT_FUSE_CHANNEL=") + channel);
  for (std::string& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return 300;
  pid_t pid = fork();
  if (pid == 0) {
    if (setgroups(0, nullptr) != 0 || setresgid(gid, gid, gid) != 0 || setresuid(uid, uid, uid) != 0) _exit(100);
    dup2(fds[1], 1);
    dup2(fds[1], 2);
    if (env.empty())
      execv(argv[0], argv.data());
    else
      execve(argv[0], argv.data(), envp.data());
    _exit(101);
  }
  close(fds[1]);
  out->clear();
  char buf[512];
  ssize_t n;
  while ((n = read(fds[0], buf, sizeof(buf))) > 0) out->append(buf, (size_t)n);
  close(fds[0]);
  int st = 0;
  waitpid(pid, &st, 0);
  return WIFEXITED(st) ? WEXITSTATUS(st) : 200;
}

}  // namespace qelt_test
