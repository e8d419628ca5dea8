// Tasks: one task_struct for every thread that runs kernel or module code, with its name, pid,
// credentials, signal state and sleep state. Sleeping follows the kernel's protocol: set the
// task state, test the condition, schedule(); a wake-up between the two is never lost.
#pragma once

#include <atomic>
#include <condition_variable>
#include <mutex>

#include "kernel/time.h"
#include "kernel/types.h"

#define TASK_COMM_LEN 16

#define TASK_RUNNING 0x0000
#define TASK_INTERRUPTIBLE 0x0001
#define TASK_UNINTERRUPTIBLE 0x0002
#define TASK_DEAD 0x0080
#define TASK_WAKEKILL 0x0100
#define TASK_NOLOAD 0x0400
#define TASK_KILLABLE (TASK_WAKEKILL | TASK_UNINTERRUPTIBLE)
#define TASK_IDLE (TASK_UNINTERRUPTIBLE | TASK_NOLOAD)
#define TASK_NORMAL (TASK_INTERRUPTIBLE | TASK_UNINTERRUPTIBLE)

#define PF_KTHREAD 0x00200000
#define PF_MEMALLOC_NOFS 0x00040000

#define SIGKILL_K 9
#define SIGXFSZ_K 25

typedef struct {
  uid_t val;
} kuid_t;
typedef struct {
  gid_t val;
} kgid_t;
struct user_namespace {
  int unused;
};
extern struct user_namespace init_user_ns;
static inline uid_t from_kuid(struct user_namespace*, kuid_t k) { return k.val; }
static inline gid_t from_kgid(struct user_namespace*, kgid_t k) { return k.val; }
static inline uid_t from_kuid_munged(struct user_namespace*, kuid_t k) { return k.val; }
static inline gid_t from_kgid_munged(struct user_namespace*, kgid_t k) { return k.val; }
static inline kuid_t make_kuid(struct user_namespace*, uid_t u) { return kuid_t{u}; }
static inline kgid_t make_kgid(struct user_namespace*, gid_t g) { return kgid_t{g}; }
static inline bool uid_eq(kuid_t a, kuid_t b) { return a.val == b.val; }
static inline bool gid_eq(kgid_t a, kgid_t b) { return a.val == b.val; }
#define GLOBAL_ROOT_UID (kuid_t{0})
#define GLOBAL_ROOT_GID (kgid_t{0})

#define NGROUPS_K 64

struct kthread_info;
struct poll_wqueues;

struct task_struct {
  char comm[TASK_COMM_LEN];
  pid_t pid;
  pid_t tgid;
  unsigned int flags;  // PF_*
  int prio_nice;

  // Credentials of the caller; FUSE request threads set them from the request.
  kuid_t fsuid;
  kgid_t fsgid;
  kuid_t uid;
  kgid_t gid;
  int ngroups;
  gid_t groups[NGROUPS_K];
  unsigned int umask;

  // Sleep state, guarded by lk.
  std::mutex lk;
  std::condition_variable cv;
  std::atomic<unsigned int> state;
  bool sleeping;    // inside schedule() and counted as not running
  bool vt_managed;  // a thread of the kernel's own (kthread, worker): counted for settling
  int io_busy;      // inside an I/O wait that should hold back a virtual-time advance
  // A sleep that waits on host descriptors is a poll over them and wake_fd (an event descriptor,
  // made on first use); while host_polling, whoever wakes the task writes wake_fd. wake_writes
  // counts those writes and wake_reads what the task has taken back, so it reads only when owed.
  int wake_fd;
  bool host_polling;
  u64 wake_writes;
  u64 wake_reads;
  struct poll_wqueues* poll_table;  // the poll table the task is polling with, if any

  // Signals: any signal pending, and SIGKILL pending.
  std::atomic<bool> sigpending;
  std::atomic<bool> sigkill;

  std::atomic<int> usage;
  struct kthread_info* kthread;  // set for threads made by kthread_create_on_node
  void* journal_info;
};

// The task of the calling thread; made on first use for threads that the kernel did not start.
// The pointer is read inline: an exchange over a socket asks for it a few dozen times.
extern thread_local struct task_struct* kernel_current_task;
struct task_struct* get_current_slow();
static inline struct task_struct* get_current() {
  struct task_struct* t = kernel_current_task;
  return __builtin_expect(t != nullptr, 1) ? t : get_current_slow();
}
#define current (get_current())

void get_task_struct(struct task_struct* t);
void put_task_struct(struct task_struct* t);

static inline pid_t task_pid_nr(struct task_struct* t) { return t->pid; }
static inline pid_t task_tgid_nr(struct task_struct* t) { return t->tgid; }

// Names are cut to 15 characters, as the kernel does.
void set_task_comm(struct task_struct* t, const char* name);
char* get_task_comm(char* buf, struct task_struct* t);
#define __get_task_comm(buf, len, t) get_task_comm(buf, t)

static inline void set_current_state(unsigned int s) { current->state.store(s, std::memory_order_seq_cst); }
static inline void __set_current_state(unsigned int s) { current->state.store(s, std::memory_order_relaxed); }

// Sleep until woken, until the timeout (ticks) passes, or, in an interruptible or killable
// state, until a matching signal is pending. Returns the ticks left (0 on timeout).
long schedule_timeout(long timeout);
long schedule_timeout_interruptible(long timeout);
long schedule_timeout_killable(long timeout);
long schedule_timeout_uninterruptible(long timeout);
long schedule_timeout_idle(long timeout);
void schedule();
static inline void io_schedule() { schedule(); }
static inline long io_schedule_timeout(long t) { return schedule_timeout(t); }

// Wake a task sleeping in one of the states of mask. Returns 1 when it was woken.
int wake_up_state(struct task_struct* t, unsigned int mask);
int wake_up_process(struct task_struct* t);

// Signals.
static inline int signal_pending(struct task_struct* t) { return t->sigpending.load() ? 1 : 0; }
static inline int fatal_signal_pending(struct task_struct* t) { return t->sigkill.load() ? 1 : 0; }
static inline int __fatal_signal_pending(struct task_struct* t) { return fatal_signal_pending(t); }
int signal_pending_state(unsigned int state, struct task_struct* t);
// Post a signal to a task (SIGKILL_K is the fatal one); wakes its interruptible or killable wait.
void send_sig_k(int sig, struct task_struct* t);
static inline void force_sig_kill(struct task_struct* t) { send_sig_k(SIGKILL_K, t); }
void flush_signals(struct task_struct* t);

void msleep(unsigned int msecs);
unsigned long msleep_interruptible(unsigned int msecs);
void ssleep(unsigned int secs);
void usleep_range(unsigned long min, unsigned long max);
static inline void udelay(unsigned long) {}
static inline void mdelay(unsigned long ms) { msleep((unsigned int)ms); }

void cond_resched();
void yield();
void set_user_nice(struct task_struct* t, long nice);

unsigned int num_online_cpus();
unsigned int num_possible_cpus();
int numa_node_id();
int smp_processor_id();
#define raw_smp_processor_id() smp_processor_id()
#define NUMA_NO_NODE (-1)

// I/O waits that should hold back a virtual-time advance (a request in flight on a socket).
void task_io_busy_begin();
void task_io_busy_end();
