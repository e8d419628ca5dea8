// Poll tables: the entries a file's or socket's poll operation registers the waiting task with,
// and the host descriptors of the sockets polled with the table, over which the task's sleeps in
// it poll the host (poll_table_schedule, from schedule_timeout).
#include "kernel/poll.h"

#include <cstring>

#include "kernel/poll_internal.h"
#include "kernel/sched.h"
#include "kernel/sched_internal.h"
#include "kernel/slab.h"

// Lets one task wait on many wait queues and host descriptors at once. poll_initwait makes a table
// the task's current one; poll operations then reach __pollwait through the table, which queues an
// entry, and a matching wakeup runs pollwake, which sets triggered and wakes the task. Sockets add
// host descriptors with poll_record_host, poll_table_schedule sleeps over them, and
// poll_take_host_seen collects what that sleep saw. Tables nest through outer, so poll_freewait
// belongs in the same task, innermost table first.
#define POLL_TABLE_PAGE_ENTRIES 32
// Wait queues link to the entries by address, so a full page is never moved or resized; a new one
// is put in front of it.
struct poll_table_page {
  struct poll_table_page* next;
  int used;
  struct poll_table_entry entries[POLL_TABLE_PAGE_ENTRIES];
};

// A null key names no events and wakes the task regardless. Otherwise the events must overlap the
// entry's key: a wakeup for EPOLLOUT (0x4) on an entry asking for EPOLLIN (0x1) returns 0 and
// leaves the task asleep.
static int pollwake(struct wait_queue_entry* wait, unsigned mode, int sync, void* key) {
  (void)sync;
  struct poll_table_entry* entry = container_of(wait, struct poll_table_entry, wait);
  if (key && !(key_to_poll(key) & entry->key)) return 0;
  struct poll_wqueues* pwq = entry->owner;
  // Set before the wakeup, so that a task which runs at once already sees it.
  __atomic_store_n(&pwq->triggered, 1, __ATOMIC_SEQ_CST);
  return wake_up_state(pwq->polling_task, mode);
}

static struct poll_table_entry* poll_get_entry(struct poll_wqueues* p) {
  if (p->inline_index < N_INLINE_POLL_ENTRIES) return &p->inline_entries[p->inline_index++];
  struct poll_table_page* page = p->table;
  if (!page || page->used == POLL_TABLE_PAGE_ENTRIES) {
    auto* fresh = static_cast<struct poll_table_page*>(kzalloc(sizeof(struct poll_table_page), GFP_KERNEL));
    if (!fresh) {
      // The poll operation gets no result from a registration, so the failure is left here for the
      // code that owns the table.
      p->error = -ENOMEM;
      return nullptr;
    }
    fresh->next = page;
    p->table = fresh;
    page = fresh;
  }
  return &page->entries[page->used++];
}

static void __pollwait(struct file* filp, wait_queue_head_t* wait_address, poll_table* pt) {
  struct poll_wqueues* pwq = container_of(pt, struct poll_wqueues, pt);
  struct poll_table_entry* entry = poll_get_entry(pwq);
  if (!entry) return;
  entry->filp = filp;
  entry->wait_address = wait_address;
  entry->key = pt->_key;
  entry->owner = pwq;
  entry->wait.flags = 0;
  entry->wait.private_ = pwq->polling_task;
  entry->wait.func = pollwake;
  INIT_LIST_HEAD(&entry->wait.entry);
  // Queued last: from here on a wakeup may call pollwake, which reads key and owner.
  add_wait_queue(wait_address, &entry->wait);
}

void poll_initwait(struct poll_wqueues* pwq) {
  struct task_struct* tsk = current;
  init_poll_funcptr(&pwq->pt, __pollwait);
  pwq->table = nullptr;
  pwq->polling_task = tsk;
  pwq->triggered = 0;
  pwq->error = 0;
  pwq->inline_index = 0;
  pwq->io_waits = 0;
  pwq->nr_host = 0;
  pwq->host_cap = N_INLINE_POLL_ENTRIES;
  pwq->host = pwq->host_inline;
  pwq->outer = tsk->poll_table;
  tsk->poll_table = pwq;
}

void poll_freewait(struct poll_wqueues* pwq) {
  // Each entry leaves its queue before its storage goes away, so the queue heads must still exist
  // at this point.
  for (int i = 0; i < pwq->inline_index; i++)
    remove_wait_queue(pwq->inline_entries[i].wait_address, &pwq->inline_entries[i].wait);
  struct poll_table_page* page = pwq->table;
  while (page) {
    for (int i = 0; i < page->used; i++) remove_wait_queue(page->entries[i].wait_address, &page->entries[i].wait);
    struct poll_table_page* next = page->next;
    kfree(page);
    page = next;
  }
  pwq->table = nullptr;
  pwq->inline_index = 0;
  if (pwq->host != pwq->host_inline) kfree(pwq->host);
  pwq->host = pwq->host_inline;
  pwq->nr_host = 0;
  struct task_struct* tsk = current;
  if (tsk->poll_table == pwq) tsk->poll_table = pwq->outer;
  if (pwq->io_waits) {
    pwq->io_waits = 0;
    task_io_busy_end();
  }
}

namespace kernel_internal {

// The calling task's own poll_wqueues behind p, or null.
static struct poll_wqueues* poll_table_of_current(poll_table* p) {
  // Only a table set up by poll_initwait is known to sit inside a poll_wqueues; for others
  // container_of would yield a bad pointer.
  if (!p || p->_qproc != __pollwait) return nullptr;
  struct poll_wqueues* pwq = container_of(p, struct poll_wqueues, pt);
  return pwq->polling_task == current ? pwq : nullptr;
}

void poll_note_io_wait(poll_table* p) {
  struct poll_wqueues* pwq = poll_table_of_current(p);
  if (!pwq) return;
  // Only the first registration begins the busy state; poll_freewait ends it once, however many
  // were counted.
  if (pwq->io_waits++ == 0) task_io_busy_begin();
}

bool poll_record_host(poll_table* p, int fd, __poll_t events, int (*probe)(void*), void* probe_arg) {
  struct poll_wqueues* pwq = poll_table_of_current(p);
  if (!pwq) return false;
  for (int i = 0; i < pwq->nr_host; i++) {
    if (pwq->host[i].fd == fd) {
      pwq->host[i].events |= events;
      // Registering again revives an entry that an error or hang-up had silenced.
      pwq->host[i].quiet = false;
      if (probe) pwq->host[i].probe = probe, pwq->host[i].probe_arg = probe_arg;
      return true;
    }
  }
  if (pwq->nr_host == pwq->host_cap) {
    const int cap = pwq->host_cap * 2;
    auto* bigger =
        static_cast<struct poll_host_entry*>(kmalloc_array((size_t)cap, sizeof(struct poll_host_entry), GFP_KERNEL));
    if (!bigger) {
      pwq->error = -ENOMEM;
      return false;
    }
    memcpy(bigger, pwq->host, sizeof(*bigger) * (size_t)pwq->nr_host);
    if (pwq->host != pwq->host_inline) kfree(pwq->host);
    pwq->host = bigger;
    pwq->host_cap = cap;
  }
  pwq->host[pwq->nr_host++] = {fd, events, 0, false, probe, probe_arg};
  return true;
}

__poll_t poll_take_host_seen(int fd) {
  struct poll_wqueues* pwq = current->poll_table;
  if (!pwq) return 0;
  for (int i = 0; i < pwq->nr_host; i++) {
    if (pwq->host[i].fd != fd) continue;
    const __poll_t seen = pwq->host[i].revents;
    pwq->host[i].revents = 0;
    return seen;
  }
  return 0;
}

bool poll_table_schedule(struct poll_wqueues* pwq, long timeout, long* left) {
  const int n = pwq->nr_host;
  if (n == 0 || pwq->polling_task != current) return false;
  constexpr int k_stack = 32;
  struct host_wait stack_w[k_stack];
  struct host_wait* w = stack_w;
  if (n > k_stack) {
    w = static_cast<struct host_wait*>(kmalloc_array((size_t)n, sizeof(*w), GFP_KERNEL));
    if (!w) return false;
  }
  for (int i = 0; i < n; i++) {
    const struct poll_host_entry& e = pwq->host[i];
    // A quiet entry keeps its place with descriptor -1, so that w[i] and host[i] stay paired when
    // the results are copied back.
    w[i] = {e.quiet ? -1 : e.fd, e.events, 0, e.probe, e.probe_arg};
  }
  *left = schedule_timeout_host(w, n, timeout);
  for (int i = 0; i < n; i++) {
    struct poll_host_entry& e = pwq->host[i];
    e.revents = w[i].revents;
    // With EPOLLIN | EPOLLOUT (0x5) awaited and EPOLLOUT (0x4) seen, only EPOLLIN (0x1) is left
    // for the next sleep, until a poll registers the other again.
    e.events &= ~w[i].revents;
    if (w[i].revents & (EPOLLERR | EPOLLHUP | EPOLLNVAL)) e.quiet = true;
  }
  if (w != stack_w) kfree(w);
  return true;
}

}  // namespace kernel_internal
