// Tasks, sleeping and waking, signals.
#include "kernel/sched.h"

#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <thread>

#include "kernel/clock_internal.h"
#include "kernel/cpuset.h"
#include "kernel/host/kclock.h"
#include "kernel/sched_internal.h"
#include "util/busy_poll.h"

struct user_namespace init_user_ns;

namespace {

std::atomic<int> g_nr_running_managed{0};

// Drops the thread's task at its end; the pointer itself is the plain kernel_current_task.
struct current_holder {
  bool armed = false;  // set on the thread's first task, so the destructor is registered then
  ~current_holder() {
    if (kernel_current_task) {
      struct task_struct* t = kernel_current_task;
      kernel_current_task = nullptr;
      put_task_struct(t);
    }
  }
};
thread_local current_holder t_current;

pid_t sys_gettid() { return (pid_t)syscall(SYS_gettid); }

struct task_struct* task_new(const char* name, bool managed) {
  auto* t = new task_struct();
  set_task_comm(t, name);
  t->pid = 0;
  t->tgid = getpid();
  t->flags = managed ? PF_KTHREAD : 0;
  t->prio_nice = 0;
  t->fsuid.val = geteuid();
  t->fsgid.val = getegid();
  t->uid = t->fsuid;
  t->gid = t->fsgid;
  t->ngroups = 0;
  t->umask = 022;
  t->state.store(TASK_RUNNING);
  t->sleeping = false;
  t->vt_managed = managed;
  t->io_busy = 0;
  t->wake_fd = -1;
  t->host_polling = false;
  t->wake_writes = 0;
  t->wake_reads = 0;
  t->poll_table = nullptr;
  t->sigpending.store(false);
  t->sigkill.store(false);
  t->usage.store(1);
  t->kthread = nullptr;
  t->journal_info = nullptr;
  return t;
}

}  // namespace

thread_local struct task_struct* kernel_current_task = nullptr;

struct task_struct* get_current_slow() {
  if (kernel_current_task != nullptr) return kernel_current_task;
  char name[TASK_COMM_LEN] = "user";
  pthread_getname_np(pthread_self(), name, sizeof(name));
  struct task_struct* t = task_new(name, false);
  t->pid = sys_gettid();
  kernel_current_task = t;
  t_current.armed = true;
  return t;
}

void get_task_struct(struct task_struct* t) { t->usage.fetch_add(1); }

void put_task_struct(struct task_struct* t) {
  if (t->usage.fetch_sub(1) != 1) return;
  if (t->wake_fd >= 0) close(t->wake_fd);
  delete t;
}

void set_task_comm(struct task_struct* t, const char* name) {
  std::lock_guard<std::mutex> g(t->lk);
  std::strncpy(t->comm, name ? name : "", TASK_COMM_LEN - 1);
  t->comm[TASK_COMM_LEN - 1] = '\0';
}

char* get_task_comm(char* buf, struct task_struct* t) {
  std::lock_guard<std::mutex> g(t->lk);
  std::memcpy(buf, t->comm, TASK_COMM_LEN);
  return buf;
}

int signal_pending_state(unsigned int state, struct task_struct* t) {
  if (!(state & (TASK_INTERRUPTIBLE | TASK_WAKEKILL))) return 0;
  if (!signal_pending(t)) return 0;
  return (state & TASK_INTERRUPTIBLE) || fatal_signal_pending(t);
}

namespace kernel_internal {

void task_mark_awake_locked(struct task_struct* t) {
  if (t->sleeping) {
    t->sleeping = false;
    if (t->vt_managed && !t->io_busy) g_nr_running_managed.fetch_add(1);
  }
}

void task_kick_locked(struct task_struct* t) {
  if (t->host_polling) {
    if (t->wake_writes == t->wake_reads) {
      const u64 one = 1;
      (void)!write(t->wake_fd, &one, sizeof(one));
    }
    t->wake_writes++;
    return;
  }
  t->cv.notify_all();
}

struct task_struct* task_alloc(const char* name, bool managed) {
  struct task_struct* t = task_new(name, managed);
  // Counted as running from creation, so that a settle does not miss a thread not yet started.
  if (managed) g_nr_running_managed.fetch_add(1);
  return t;
}

void task_attach_current(struct task_struct* t) {
  t->pid = sys_gettid();
  kernel_current_task = t;
  t_current.armed = true;
  char name[TASK_COMM_LEN];
  get_task_comm(name, t);
  pthread_setname_np(pthread_self(), name);
}

void task_detach_current() {
  struct task_struct* t = kernel_current_task;
  if (!t) return;
  {
    std::lock_guard<std::mutex> g(t->lk);
    if (t->vt_managed && !(t->sleeping && !t->io_busy)) g_nr_running_managed.fetch_sub(1);
    t->vt_managed = false;
    t->state.store(TASK_DEAD);
  }
  kernel_current_task = nullptr;
  put_task_struct(t);
}

int nr_running_managed() { return g_nr_running_managed.load(); }

}  // namespace kernel_internal

int wake_up_state(struct task_struct* t, unsigned int mask) {
  std::lock_guard<std::mutex> g(t->lk);
  unsigned int s = t->state.load();
  if (!(s & mask)) return 0;
  t->state.store(TASK_RUNNING);
  kernel_internal::task_mark_awake_locked(t);
  kernel_internal::task_kick_locked(t);
  return 1;
}

int wake_up_process(struct task_struct* t) { return wake_up_state(t, TASK_NORMAL); }

void send_sig_k(int sig, struct task_struct* t) {
  std::lock_guard<std::mutex> g(t->lk);
  t->sigpending.store(true);
  if (sig == SIGKILL_K) t->sigkill.store(true);
  unsigned int s = t->state.load();
  if (signal_pending_state(s, t)) {
    t->state.store(TASK_RUNNING);
    kernel_internal::task_mark_awake_locked(t);
    kernel_internal::task_kick_locked(t);
  }
}

void flush_signals(struct task_struct* t) {
  std::lock_guard<std::mutex> g(t->lk);
  t->sigpending.store(false);
  t->sigkill.store(false);
}

namespace {

// Real milliseconds for a host poll that should end at the deadline (rounded up, so the poll
// does not end a tick early and spin).
int host_poll_ms(unsigned long deadline, unsigned long now) {
  const long left = (long)(deadline - now);
  if (left <= 0) return 0;
  return left > 0x7fffffffL ? 0x7fffffff : (int)left + 1;
}

// The host descriptors of w as a poll array, with one slot more for the event descriptor.
struct host_fds {
  static constexpr int k_stack = 16;
  struct pollfd stack_fds[k_stack + 1];
  std::unique_ptr<struct pollfd[]> heap;
  struct pollfd* fds = stack_fds;
  host_fds(const struct kernel_internal::host_wait* w, int n) {
    if (n > k_stack) {
      heap.reset(new struct pollfd[(size_t)n + 1]);
      fds = heap.get();
    }
    for (int i = 0; i < n; i++) {
      fds[i].fd = w[i].fd;
      fds[i].events = (short)w[i].events;
      fds[i].revents = 0;
    }
  }
};

// Polls the host descriptors of w without sleeping until one fires (true), the task is woken or
// signalled, or the spin's end passes, giving the CPU away between polls to whoever wants it.
// Without t->lk.
bool host_busy_poll(struct task_struct* t, struct kernel_internal::host_wait* w, int n, u64 end_ns) {
  host_fds h(w, n);
  // A lone descriptor waited on for input only may be probed by its owner instead (a receive
  // that does not wait): a hit is then the receive itself, and needs no poll before it.
  const bool probe = n == 1 && w[0].probe && w[0].fd >= 0 && !(w[0].events & (POLLOUT | POLLWRNORM | POLLWRBAND));
  for (;;) {
    const int ev = probe ? w[0].probe(w[0].probe_arg) : -1;
    if (ev > 0) {
      w[0].revents = (unsigned int)ev;
      return true;
    }
    if (ev < 0 && ::poll(h.fds, (nfds_t)n, 0) > 0) {
      bool fired = false;
      for (int i = 0; i < n; i++) {
        w[i].revents = w[i].fd >= 0 ? (unsigned int)(unsigned short)h.fds[i].revents : 0;
        if (w[i].revents) fired = true;
      }
      if (fired) return true;
    }
    if (t->state.load() == TASK_RUNNING || t->sigpending.load()) return false;
    if (busy_poll::now_ns() >= end_ns) return false;
    busy_poll::relax();
  }
}

// One host poll over w and the task's event descriptor, with t->lk released meanwhile. Returns
// true when a host descriptor fired. With lk held on entry and on return.
bool host_poll_once(struct task_struct* t, std::unique_lock<std::mutex>& g, struct kernel_internal::host_wait* w, int n,
                    int timeout_ms) {
  host_fds h(w, n);
  struct pollfd* fds = h.fds;
  fds[n].fd = t->wake_fd;
  fds[n].events = POLLIN;
  fds[n].revents = 0;
  t->host_polling = true;
  g.unlock();
  const int r = ::poll(fds, (nfds_t)n + 1, timeout_ms);
  g.lock();
  t->host_polling = false;
  // Take back what wakers wrote, so the next poll does not end at once.
  if (t->wake_writes != t->wake_reads) {
    u64 v;
    (void)!read(t->wake_fd, &v, sizeof(v));
    t->wake_reads = t->wake_writes;
  }
  bool fired = false;
  for (int i = 0; i < n; i++) {
    w[i].revents = r > 0 && w[i].fd >= 0 ? (unsigned int)(unsigned short)fds[i].revents : 0;
    if (w[i].revents) fired = true;
  }
  return fired;
}

// The sleep of schedule_timeout, over the host descriptors w when n > 0.
long schedule_common(long timeout, struct kernel_internal::host_wait* w, int n) {
  struct task_struct* t = current;
  const bool finite = timeout >= 0 && timeout < MAX_SCHEDULE_TIMEOUT;
  if (timeout < 0) timeout = 0;
  // Only a finite sleep reads the clock: once here (which serves the first round), once more
  // each later round and once at the end.
  unsigned long now = finite ? jiffies : 0;
  const unsigned long deadline = now + (finite ? (unsigned long)timeout : 0);
  for (int i = 0; i < n; i++) w[i].revents = 0;
  if (n > 0 && t->wake_fd < 0) {
    t->wake_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    // Without an event descriptor the task cannot be woken inside a poll: poll in short slices.
  }

  // A wait on host descriptors may first poll them for a bounded while (util/busy_poll.h).
  bool timed = false, spun = false, hit = false;
  const u64 spin_ns = n > 0 ? busy_poll::budget_ns(&timed) : 0;
  const u64 start_ns = timed ? busy_poll::now_ns() : 0;

  kernel_internal::vt_sleeper sl{t, deadline, false};
  if (finite) kernel_internal::clock_register_sleeper(&sl);
  {
    std::unique_lock<std::mutex> g(t->lk);
    for (bool first = true;; first = false) {
      unsigned int s = t->state.load();
      if (s == TASK_RUNNING) break;
      if (signal_pending_state(s, t)) break;
      if (finite && !first) now = jiffies;
      if (finite && !time_before(now, deadline)) break;
      if (first && spin_ns) {
        spun = true;
        g.unlock();
        hit = host_busy_poll(t, w, n, start_ns + spin_ns);
        g.lock();
        if (hit) break;
        continue;
      }
      if (!t->sleeping) {
        t->sleeping = true;
        if (t->vt_managed && !t->io_busy) g_nr_running_managed.fetch_sub(1);
      }
      if (n > 0) {
        int ms = finite && !kclock_is_virtual() ? host_poll_ms(deadline, now) : -1;
        if (t->wake_fd < 0 && (ms < 0 || ms > 1)) ms = 1;
        if (host_poll_once(t, g, w, n, ms)) break;
      } else if (finite && !kclock_is_virtual()) {
        long left = (long)(deadline - now);
        if (left < 0) left = 0;
        t->cv.wait_for(g, std::chrono::milliseconds(left) + std::chrono::microseconds(50));
      } else {
        t->cv.wait(g);
      }
    }
    kernel_internal::task_mark_awake_locked(t);
    t->state.store(TASK_RUNNING);
  }
  if (timed) busy_poll::note(busy_poll::now_ns() - start_ns, spun, hit);
  if (finite) kernel_internal::clock_unregister_sleeper(&sl);
  if (!finite) return MAX_SCHEDULE_TIMEOUT;
  long left = (long)(deadline - jiffies);
  return left > 0 ? left : 0;
}

}  // namespace

namespace kernel_internal {
long schedule_timeout_host(struct host_wait* w, int n, long timeout) { return schedule_common(timeout, w, n); }
}  // namespace kernel_internal

long schedule_timeout(long timeout) {
  struct poll_wqueues* pwq = current->poll_table;
  long left;
  if (pwq && kernel_internal::poll_table_schedule(pwq, timeout, &left)) return left;
  return schedule_common(timeout, nullptr, 0);
}

void schedule() { (void)schedule_timeout(MAX_SCHEDULE_TIMEOUT); }

long schedule_timeout_interruptible(long timeout) {
  set_current_state(TASK_INTERRUPTIBLE);
  return schedule_timeout(timeout);
}
long schedule_timeout_killable(long timeout) {
  set_current_state(TASK_KILLABLE);
  return schedule_timeout(timeout);
}
long schedule_timeout_uninterruptible(long timeout) {
  set_current_state(TASK_UNINTERRUPTIBLE);
  return schedule_timeout(timeout);
}
long schedule_timeout_idle(long timeout) {
  set_current_state(TASK_IDLE);
  return schedule_timeout(timeout);
}

void msleep(unsigned int msecs) {
  long timeout = (long)msecs_to_jiffies(msecs) + 1;
  while (timeout) timeout = schedule_timeout_uninterruptible(timeout);
}

unsigned long msleep_interruptible(unsigned int msecs) {
  long timeout = (long)msecs_to_jiffies(msecs) + 1;
  while (timeout && !signal_pending(current)) timeout = schedule_timeout_interruptible(timeout);
  return jiffies_to_msecs((unsigned long)timeout);
}

void ssleep(unsigned int secs) { msleep(secs * 1000); }

void usleep_range(unsigned long min, unsigned long) { msleep((unsigned int)((min + 999) / 1000)); }

void cond_resched() { std::this_thread::yield(); }
void yield() { std::this_thread::yield(); }

void set_user_nice(struct task_struct* t, long nice) { t->prio_nice = (int)nice; }

unsigned int num_online_cpus() {
  unsigned int n = std::thread::hardware_concurrency();
  return n ? n : 1;
}
unsigned int num_possible_cpus() { return num_online_cpus(); }
int numa_node_id() { return cpu_to_node(smp_processor_id()); }
int smp_processor_id() {
  int c = sched_getcpu();
  return c < 0 ? 0 : c;
}

// Only the task itself changes io_busy, and only while awake; others read it under t->lk and
// only while the task sleeps (it set sleeping under that lock after its last change), so the
// count needs no lock of its own: every socket wait changes it twice.
void task_io_busy_begin() { current->io_busy++; }
void task_io_busy_end() { current->io_busy--; }
