// Credentials of the current task, and the host's per-request setting of them.
#include "kernel/cred.h"

#include <cstring>
#include <mutex>
#include <set>

#include "kernel/host/task_request.h"

namespace {

// A worker's own identity, kept while it runs a request for someone else.
struct identity {
  kuid_t fsuid, uid;
  kgid_t fsgid, gid;
  int ngroups;
  gid_t groups[NGROUPS_K];
  unsigned int umask;
  pid_t pid, tgid;
  char comm[TASK_COMM_LEN];
};
thread_local bool t_saved;
thread_local identity t_self;
// Storage behind the pointer current_cred() returns. Each call refills it, so an older pointer on
// the same thread shows the newer values.
thread_local struct group_info t_groups;
thread_local struct cred t_cred;
// The request's groups while they are still to be read (see ktask_request::groups_of).
thread_local int (*t_groups_of)(pid_t, gid_t*, int);
thread_local pid_t t_groups_pid;
// The tasks inside a request now, so that a host that ends for good can end their waits.
std::mutex g_requests_lock;
std::set<struct task_struct*> g_requests;
thread_local bool t_in_request;

// Reads the groups at first need, for the pid of the request. The callback is cleared after one
// call whatever it returned, and a failure or a count above NGROUPS_K leaves the task with no
// supplementary groups.
void load_groups(struct task_struct* t) {
  if (!t_groups_of) return;
  gid_t got[NGROUPS_K];
  int n = t_groups_of(t_groups_pid, got, NGROUPS_K);
  t_groups_of = nullptr;
  if (n < 0 || n > NGROUPS_K) n = 0;
  for (int i = 0; i < n; i++) t->groups[i] = got[i];
  t->ngroups = n;
}

template <typename To, typename From>
void copy_identity(To* to, const From* from) {
  // Used in both directions, from task to saved identity and back, so both types need the same
  // field names and array sizes.
  to->fsuid = from->fsuid;
  to->fsgid = from->fsgid;
  to->uid = from->uid;
  to->gid = from->gid;
  to->ngroups = from->ngroups;
  memcpy(to->groups, from->groups, sizeof(to->groups));
  to->umask = from->umask;
  to->pid = from->pid;
  to->tgid = from->tgid;
  memcpy(to->comm, from->comm, sizeof(to->comm));
}

}  // namespace

const struct cred* current_cred() {
  struct task_struct* t = current;
  load_groups(t);
  t_groups.ngroups = t->ngroups;
  for (int i = 0; i < t->ngroups && i < NGROUPS_K; i++) t_groups.gid[i] = kgid_t{t->groups[i]};
  t_cred.uid = t->uid;
  t_cred.gid = t->gid;
  t_cred.euid = t->fsuid;
  t_cred.egid = t->fsgid;
  t_cred.fsuid = t->fsuid;
  t_cred.fsgid = t->fsgid;
  t_cred.group_info = &t_groups;
  t_cred.user_ns = &init_user_ns;
  return &t_cred;
}

namespace {
// The cred and its groups share one allocation, so freeing the box frees both.
struct cred_box {
  struct cred c;
  struct group_info groups;
};

// euid and egid of the given cred are not read; current_cred() derives them from fsuid and fsgid.
void set_task_creds(struct task_struct* t, const struct cred* c) {
  t->uid = c->uid;
  t->gid = c->gid;
  t->fsuid = c->fsuid;
  t->fsgid = c->fsgid;
  const int n = c->group_info ? c->group_info->ngroups : 0;
  t->ngroups = n;
  for (int i = 0; i < n && i < NGROUPS_K; i++) t->groups[i] = c->group_info->gid[i].val;
  // The groups are the ones given, never those of a request still to be read.
  t_groups_of = nullptr;
}
}  // namespace

struct cred* prepare_creds() {
  const struct cred* cur = current_cred();
  auto* b = new cred_box{};
  b->c = *cur;
  b->groups = *cur->group_info;
  // The copied pointer still names the thread's shared t_groups, which the next current_cred()
  // call overwrites; point it at the box's own copy.
  b->c.group_info = &b->groups;
  return &b->c;
}

// Steps back from the cred to its box, so it takes only what prepare_creds() or override_creds()
// returned, or null; the view from current_cred() is not in a box.
void put_cred(const struct cred* cred) {
  if (cred) delete container_of(const_cast<struct cred*>(cred), cred_box, c);
}

const struct cred* override_creds(const struct cred* new_cred) {
  // The snapshot comes first and also reads groups still pending, which set_task_creds() would
  // otherwise discard.
  struct cred* old = prepare_creds();
  set_task_creds(current, new_cred);
  return old;
}

// Frees old as well, so it serves for one revert. Nested overrides must be undone in reverse
// order.
void revert_creds(const struct cred* old) {
  set_task_creds(current, old);
  put_cred(old);
}

bool in_group_p(kgid_t grp) {
  struct task_struct* t = current;
  // Checked before load_groups(), so a match on fsgid spares the callback.
  if (gid_eq(grp, t->fsgid)) return true;
  load_groups(t);
  for (int i = 0; i < t->ngroups && i < NGROUPS_K; i++)
    if (t->groups[i] == grp.val) return true;
  return false;
}

bool in_egroup_p(kgid_t grp) { return in_group_p(grp); }

bool capable(int) { return current->fsuid.val == 0; }
bool ns_capable(struct user_namespace*, int cap) { return capable(cap); }

void ktask_begin_request(const struct ktask_request* req) {
  struct task_struct* t = current;
  // Saved once per thread. A second request must not save the ids of the first as the worker's
  // own.
  if (!t_saved) {
    copy_identity(&t_self, t);
    t_saved = true;
  }
  t->uid.val = req->uid;
  t->fsuid.val = req->uid;
  t->gid.val = req->gid;
  t->fsgid.val = req->gid;
  t->umask = req->umask;
  t->pid = req->pid;
  // A tgid of 0 stands for the pid: pid 120 with tgid 0 gives 120.
  t->tgid = req->tgid ? req->tgid : req->pid;
  int n = req->ngroups < 0 ? 0 : req->ngroups;
  if (n > NGROUPS_K) n = NGROUPS_K;
  for (int i = 0; i < n; i++) t->groups[i] = req->groups[i];
  t->ngroups = n;
  // A groups array that was given wins; the callback is kept only without one.
  t_groups_of = req->groups ? nullptr : req->groups_of;
  t_groups_pid = req->pid;
  if (req->comm) set_task_comm(t, req->comm);
  flush_signals(t);
  if (!t_in_request) {
    std::lock_guard<std::mutex> g(g_requests_lock);
    g_requests.insert(t);
    t_in_request = true;
  }
}

void ktask_end_request() {
  struct task_struct* t = current;
  // Leaves the set before the signals are flushed. ktask_kill_requests() holds the same lock
  // through its loop, so its kill either came before the erase and is flushed below, or does not
  // reach this task.
  if (t_in_request) {
    std::lock_guard<std::mutex> g(g_requests_lock);
    g_requests.erase(t);
    t_in_request = false;
  }
  // A callback left over would later overwrite the worker's restored groups.
  t_groups_of = nullptr;
  if (t_saved) copy_identity(t, &t_self);
  flush_signals(t);
}

void ktask_interrupt(struct task_struct* t) { send_sig_k(2, t); }

void ktask_kill_requests() {
  std::lock_guard<std::mutex> g(g_requests_lock);
  for (struct task_struct* t : g_requests) force_sig_kill(t);
}
