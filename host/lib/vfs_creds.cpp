// The caller of a request as the file system sees it: its ids, umask and (when a check asks)
// supplementary groups on the worker's task, and the process that owns its POSIX locks.
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "host/lib/vfs_bridge_internal.h"
#include "kernel/host/task_request.h"

namespace vfs_bridge_internal {

namespace {

void interrupt_task(fuse_req_t, void* data) { ktask_interrupt((struct task_struct*)data); }

}  // namespace

// The supplementary groups of the caller's thread, from its /proc status in one read (libfuse's
// reader reads the file twice); below 0 when it cannot be read.
int caller_groups(pid_t pid, gid_t* out, int max) {
  char path[64];
  snprintf(path, sizeof(path), "/proc/%d/task/%d/status", (int)pid, (int)pid);
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -errno;
  char buf[8192];
  ssize_t len = read(fd, buf, sizeof(buf) - 1);
  close(fd);
  if (len <= 0) return -EIO;
  buf[len] = 0;
  const char* p = strstr(buf, "\nGroups:");
  if (!p) return -EIO;
  p += 8;
  int n = 0;
  for (;;) {
    char* end;
    unsigned long g = strtoul(p, &end, 10);
    if (end == p) break;
    if (n < max) out[n] = (gid_t)g;
    n++;
    p = end;
  }
  return n;
}

request_scope::request_scope(fuse_req_t req, bool with_groups, pid_t tgid) {
  const struct fuse_ctx* ctx = fuse_req_ctx(req);
  const pid_t pid = ctx->pid ? ctx->pid : tgid;
  struct ktask_request r = {ctx->uid, ctx->gid, pid, tgid, (unsigned int)ctx->umask, 0, nullptr, nullptr};
  if (with_groups && ctx->pid) r.groups_of = caller_groups;
  ktask_begin_request(&r);
  fuse_req_interrupt_func(req, interrupt_task, current);
  t_names_dropped = false;
}

request_scope::~request_scope() { ktask_end_request(); }

// The process of the caller's thread: POSIX locks belong to processes, and FUSE names the
// thread. Costs a read of the caller's /proc status, so only lock paths ask.
pid_t caller_tgid(fuse_req_t req) {
  const pid_t pid = fuse_req_ctx(req)->pid;
  char path[64];
  snprintf(path, sizeof(path), "/proc/%d/status", (int)pid);
  FILE* f = fopen(path, "re");
  if (!f) return pid;
  pid_t tgid = pid;
  char line[256];
  while (fgets(line, sizeof(line), f))
    if (sscanf(line, "Tgid: %d", &tgid) == 1) break;
  fclose(f);
  return tgid > 0 ? tgid : pid;
}

}  // namespace vfs_bridge_internal
