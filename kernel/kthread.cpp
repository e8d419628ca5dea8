// Kernel threads on POSIX threads. The creator makes the task asleep, the thread binds it and
// sleeps until woken; its record (kthread_info) lives until both the thread and any kthread_stop are done.
#include "kernel/kthread.h"

#include <pthread.h>

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <new>

#include "kernel/completion.h"
#include "kernel/host/kfault.h"
#include "kernel/kthread_internal.h"
#include "kernel/list.h"
#include "kernel/printk.h"
#include "kernel/sched_internal.h"

struct kthread_info {
  int (*fn)(void* data);
  void* data;
  char name[TASK_COMM_LEN];
  struct task_struct* task;
  std::atomic<bool> should_stop;
  struct completion started;  // the task exists and is bound to the thread
  struct completion exited;   // fn has returned (or was skipped)
  // Guarded by g_kthread_mu.
  int result;
  int refs;     // the thread's own, one per kthread_stop in progress
  bool zombie;  // ended on its own while someone held the task: kept for a later kthread_stop
  struct list_head zombie_entry;
};

namespace {

std::mutex g_kthread_mu;
// Records of threads that ended on their own while their task was still held elsewhere.
LIST_HEAD(g_zombies);
std::atomic<int> g_fail_create{0};

bool kthread_fault_consume() {
  int n = g_fail_create.load();
  while (n != 0) {
    if (n < 0) return true;  // until cleared
    if (g_fail_create.compare_exchange_weak(n, n - 1)) return true;
  }
  return false;
}

// Drops one reference; the caller holds g_kthread_mu. True when the record must be freed.
bool kthread_info_put_locked(struct kthread_info* info) {
  if (--info->refs > 0) return false;
  if (info->task) info->task->kthread = nullptr;
  return true;
}

void kthread_finish(struct kthread_info* info, int ret) {
  struct task_struct* t = info->task;
  {
    std::lock_guard<std::mutex> g(g_kthread_mu);
    info->result = ret;
  }
  complete_all(&info->exited);
  bool free_it = false;
  {
    std::lock_guard<std::mutex> g(g_kthread_mu);
    // One reference to the task is the thread's own; another holder may still call kthread_stop.
    if (!info->should_stop.load() && t->usage.load() > 1) {
      info->zombie = true;
      list_add_tail(&info->zombie_entry, &g_zombies);
    } else {
      free_it = kthread_info_put_locked(info);
    }
  }
  if (free_it) delete info;
}

void* kthread_main(void* arg) {
  auto* info = static_cast<struct kthread_info*>(arg);
  kernel_internal::task_attach_current(info->task);
  complete(&info->started);
  // The task was made asleep, so a wake_up_process that came before this point is kept.
  schedule();
  int ret = -EINTR;
  if (!info->should_stop.load()) ret = info->fn(info->data);
  kthread_finish(info, ret);
  kernel_internal::task_detach_current();
  return nullptr;
}

// Releases a task that no thread ever bound: it is bound to the caller for a moment, so that
// its release also ends its count as a running kernel thread.
void kthread_release_unstarted(struct task_struct* t) {
  struct task_struct* self = current;
  kernel_internal::task_attach_current(t);
  kernel_internal::task_detach_current();
  kernel_internal::task_attach_current(self);
}

struct task_struct* kthread_create_va(bool fault_hook, int (*threadfn)(void*), void* data, const char* namefmt,
                                      va_list ap) {
  if (fault_hook && kthread_fault_consume()) return ERR_PTR<struct task_struct>(-ENOMEM);
  auto* info = new (std::nothrow) kthread_info();
  if (!info) return ERR_PTR<struct task_struct>(-ENOMEM);
  info->fn = threadfn;
  info->data = data;
  vsnprintf(info->name, sizeof(info->name), namefmt, ap);
  info->should_stop.store(false);
  init_completion(&info->started);
  init_completion(&info->exited);
  info->result = 0;
  info->refs = 1;
  info->zombie = false;
  INIT_LIST_HEAD(&info->zombie_entry);
  // Made here, so that it counts as a running kernel thread (holding back a virtual-time
  // advance) from now until it first sleeps.
  struct task_struct* t = kernel_internal::task_alloc(info->name, true);
  t->flags |= PF_KTHREAD;
  t->kthread = info;
  t->state.store(TASK_UNINTERRUPTIBLE);
  info->task = t;

  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  pthread_t th;
  int err = pthread_create(&th, &attr, kthread_main, info);
  pthread_attr_destroy(&attr);
  if (err) {
    kthread_release_unstarted(t);
    delete info;
    return ERR_PTR<struct task_struct>(-ENOMEM);
  }
  // The pid is known once the thread has bound the task.
  wait_for_completion(&info->started);
  return t;
}

}  // namespace

struct task_struct* kthread_create_on_node(int (*threadfn)(void* data), void* data, int, const char* namefmt, ...) {
  va_list ap;
  va_start(ap, namefmt);
  struct task_struct* t = kthread_create_va(true, threadfn, data, namefmt, ap);
  va_end(ap);
  return t;
}

namespace kernel_internal {
struct task_struct* kthread_create_service(int (*threadfn)(void* data), void* data, const char* namefmt, ...) {
  va_list ap;
  va_start(ap, namefmt);
  struct task_struct* t = kthread_create_va(false, threadfn, data, namefmt, ap);
  va_end(ap);
  return t;
}
}  // namespace kernel_internal

bool kthread_should_stop() {
  struct kthread_info* info = current->kthread;
  return info && info->should_stop.load();
}

int kthread_stop(struct task_struct* k) {
  if (WARN_ON(IS_ERR_OR_NULL(k))) return -EINVAL;
  get_task_struct(k);
  struct kthread_info* info;
  {
    std::lock_guard<std::mutex> g(g_kthread_mu);
    info = k->kthread;
    if (info) {
      info->refs++;
      info->should_stop.store(true);
    }
  }
  if (!info) {
    // Not a kernel thread, or one whose record is gone: nothing to wait for.
    put_task_struct(k);
    return -EINTR;
  }
  wake_up_process(k);
  wait_for_completion(&info->exited);
  bool free_it;
  int ret;
  {
    std::lock_guard<std::mutex> g(g_kthread_mu);
    ret = info->result;
    if (info->zombie) {
      info->zombie = false;
      list_del_init(&info->zombie_entry);
      (void)kthread_info_put_locked(info);
    }
    free_it = kthread_info_put_locked(info);
  }
  if (free_it) delete info;
  put_task_struct(k);
  return ret;
}

int kthread_stop_put(struct task_struct* k) {
  int ret = kthread_stop(k);
  put_task_struct(k);
  return ret;
}

void kfault_fail_kthread_create(int count) { g_fail_create.store(count); }
