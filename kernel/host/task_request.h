// The host's face of task credentials: a request arriving from the kernel (a FUSE request) runs
// on a worker whose task takes the caller's ids, groups, umask, pid and name for the request,
// and an interrupt of that request becomes a pending signal on the task.
#pragma once

#include "kernel/sched.h"

struct ktask_request {
  uid_t uid;  // also the fsuid
  gid_t gid;  // also the fsgid
  pid_t pid;
  pid_t tgid;          // 0: same as pid
  unsigned int umask;  // applied to modes of new inodes
  int ngroups;         // supplementary groups; more than NGROUPS_K are cut
  const gid_t* groups;
  const char* comm;  // nullptr keeps the worker's name
  // With groups nullptr: asked for the groups of pid the first time a check needs them, since
  // reading them costs more than most requests and most requests never look. Answers their
  // number (more than max: none kept), or below 0 when they cannot be read (none).
  int (*groups_of)(pid_t pid, gid_t* out, int max) = nullptr;
};

// Puts the request's caller on the current task; clears any signal left by an earlier request.
void ktask_begin_request(const struct ktask_request* req);
// The worker's own identity again (the ids and name it had before the first request).
void ktask_end_request();
// The request running on t was interrupted: a signal is pending on t and its interruptible
// waits end.
void ktask_interrupt(struct task_struct* t);
// Every request in progress gets a fatal signal (its waits and retries end), as the requests of a
// process that is killed: for a host that stops while requests still wait on a cluster.
void ktask_kill_requests();
