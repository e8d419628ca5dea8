// Credentials of the current task: the ids, groups and umask that permission checks and new
// inodes use. The host sets them on the task of each request (kernel/host/task_request.h).
#pragma once

#include "kernel/sched.h"
#include "kernel/types.h"

struct group_info {
  int ngroups;
  kgid_t gid[NGROUPS_K];
};

struct cred {
  kuid_t uid;
  kgid_t gid;
  kuid_t euid;
  kgid_t egid;
  kuid_t fsuid;
  kgid_t fsgid;
  struct group_info* group_info;
  struct user_namespace* user_ns;
};

// A view of the current task's credentials, valid until they change.
const struct cred* current_cred();
static inline kuid_t current_fsuid() { return current->fsuid; }
static inline kgid_t current_fsgid() { return current->fsgid; }
static inline kuid_t current_uid() { return current->uid; }
static inline kgid_t current_gid() { return current->gid; }
static inline kuid_t current_euid() { return current->fsuid; }
static inline unsigned int current_umask() { return current->umask; }
static inline struct user_namespace* current_user_ns() { return &init_user_ns; }

// Whether the current task is in the group (its fsgid or one of its supplementary groups).
bool in_group_p(kgid_t grp);
bool in_egroup_p(kgid_t grp);

// Capabilities: the task with fsuid 0 holds them all, every other none.
#define CAP_CHOWN 0
#define CAP_DAC_OVERRIDE 1
#define CAP_DAC_READ_SEARCH 2
#define CAP_FOWNER 3
#define CAP_FSETID 4
#define CAP_KILL 5
#define CAP_SETGID 6
#define CAP_SETUID 7
#define CAP_LINUX_IMMUTABLE 9
#define CAP_SYS_ADMIN 21
#define CAP_SYS_RESOURCE 24
#define CAP_MKNOD 27
bool capable(int cap);
bool ns_capable(struct user_namespace* ns, int cap);

// Credentials of the task's own for work done on someone else's behalf: prepare_creds copies the
// current task's (put_cred frees the copy), override_creds makes new_cred the task's until
// revert_creds is given what it returned.
struct cred* prepare_creds();
void put_cred(const struct cred* cred);
const struct cred* override_creds(const struct cred* new_cred);
void revert_creds(const struct cred* old);
