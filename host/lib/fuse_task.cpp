// Credentials of a FUSE request copied into the kernel task of the thread that serves it.
#include "host/lib/fuse_task.h"

#include "kernel/sched.h"

uid_t qelt_host_task_from_request() {
  struct fuse_context* ctx = fuse_get_context();
  struct task_struct* t = current;
  uid_t uid = ctx ? ctx->uid : 0;
  gid_t gid = ctx ? ctx->gid : 0;
  t->fsuid = make_kuid(&init_user_ns, uid);
  t->fsgid = make_kgid(&init_user_ns, gid);
  t->uid = t->fsuid;
  t->gid = t->fsgid;
  t->umask = ctx ? ctx->umask : 022;
  gid_t groups[NGROUPS_K];
  int n = ctx ? fuse_getgroups(NGROUPS_K, groups) : 0;
  // A caller with more groups than we keep, or groups that cannot be read, gets none extra.
  if (n < 0 || n > NGROUPS_K) n = 0;
  for (int i = 0; i < n; i++) t->groups[i] = groups[i];
  t->ngroups = n;
  return uid;
}
