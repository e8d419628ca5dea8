// os_thread and os_condition: start, stop request, joins, timed waits and the sleep that only
// SIGKILL cuts short.
#include "source/os/os_thread.h"

#include "kernel/kthread.h"
#include "kernel/printk.h"
#include "kernel/string.h"
#include "source/os/log.h"

// Jiffies for a millisecond count, kept one below the unlimited timeout.
static long __os_ms_to_jiffies(u64 ms) {
  // msecs_to_jiffies takes a 32-bit count, so larger values are capped first; uncapped,
  // 0x100000001 ms would shrink to 1 ms.
  unsigned long j = msecs_to_jiffies((unsigned int)(ms > 0xFFFFFFFFull ? 0xFFFFFFFFull : ms));
  if (j >= (unsigned long)MAX_SCHEDULE_TIMEOUT) j = (unsigned long)MAX_SCHEDULE_TIMEOUT - 1;
  return (long)j;
}

void os_condition_init(struct os_condition* cond) { __init_waitqueue_head(&cond->queue, "&this->queue"); }

void os_condition_timed_wait_singal(struct os_condition* cond, struct mutex* mutex, int state, u32 timeout_ms) {
  struct wait_queue_entry wait;
  init_waitqueue_entry(&wait, current);
  // The task joins the queue and sets its sleep state before the mutex is released. A waker that
  // changes the predicate under the mutex therefore finds it queued, and the wake-up makes the
  // schedule call return instead of being lost.
  prepare_to_wait_exclusive(&cond->queue, &wait,
                            state == OS_CONDITION_INTERRUPTIBLE ? TASK_INTERRUPTIBLE : TASK_UNINTERRUPTIBLE);
  mutex_unlock(mutex);
  if (timeout_ms == 0)
    schedule();
  else
    schedule_timeout(__os_ms_to_jiffies(timeout_ms));
  mutex_lock(mutex);
  finish_wait(&cond->queue, &wait);
}

void os_thread_init(struct os_thread* thread, const char* name, os_thread_run_fn run_fn) {
  __mutex_init(&thread->mutex, "&this->mutex");
  os_condition_init(&thread->terminate_cond);
  os_condition_init(&thread->stopped_cond);
  thread->terminate_requested = false;
  // A join on a thread that was initialised but not started returns at once because of this.
  thread->stopped = true;
  strscpy(thread->name, name, sizeof(thread->name));
  thread->run_fn = run_fn;
  thread->run_left.store(true);
}

static int __os_thread_run(void* arg) {
  struct os_thread* thread = static_cast<struct os_thread*>(arg);
  thread->run_fn(thread);
  // The flag changes and the wake-up happens under the mutex, so a joiner either sees stopped or
  // is already on the queue.
  mutex_lock(&thread->mutex);
  thread->stopped = true;
  os_condition_wake_all(&thread->stopped_cond);
  mutex_unlock(&thread->mutex);
  // This must stay the last access to the object: once a joiner sees run_left it may free the
  // thread. The release store pairs with the acquire load in __os_thread_wait_run_left.
  thread->run_left.store(true, std::memory_order_release);
  return 0;
}

// After a join has seen the body return: let the run routine's last unlock finish before the
// caller may free the object. The routine is at most a few instructions from there.
static void __os_thread_wait_run_left(struct os_thread* thread) {
  while (!thread->run_left.load(std::memory_order_acquire)) yield();
}

bool os_thread_start(struct os_thread* thread) {
  mutex_lock(&thread->mutex);
  // These are reset before the thread exists, so they cannot overwrite what the body's end sets.
  // If creation then fails, stopped stays false and a join would wait forever, hence
  // os_thread_was_started.
  thread->stopped = false;
  thread->terminate_requested = false;
  thread->run_left.store(false);
  mutex_unlock(&thread->mutex);

  // The new thread does not run until wake_up_process, so task is already stored when the body
  // begins.
  struct task_struct* task = kthread_create_on_node(__os_thread_run, thread, NUMA_NO_NODE, "%s", thread->name);
  thread->task = task;
  if (IS_ERR(task)) {
    qelt_err("failed to create kthread: %s", thread->name);
    return false;
  }
  wake_up_process(task);
  return true;
}

void os_thread_self_terminate(struct os_thread* thread) {
  mutex_lock(&thread->mutex);
  thread->terminate_requested = true;
  os_condition_wake_all(&thread->terminate_cond);
  mutex_unlock(&thread->mutex);
}

void os_thread_join(struct os_thread* thread) {
  mutex_lock(&thread->mutex);
  // The wait can end without the body having returned, so the flag is tested again after each
  // wake-up or 1000 ms.
  while (!thread->stopped)
    os_condition_timed_wait_singal(&thread->stopped_cond, &thread->mutex, OS_CONDITION_UNINTERRUPTIBLE, 1000);
  mutex_unlock(&thread->mutex);
  __os_thread_wait_run_left(thread);
}

bool os_thread_timed_join(struct os_thread* thread, u32 timeout_ms) {
  mutex_lock(&thread->mutex);
  if (!thread->stopped) {
    WARN_ONCE(timeout_ms == 0, "uninterruptible wait timeout is zero");
    // This waits once and does not loop; the flag read afterwards decides the result, so a body
    // that ends right at the time limit still counts as joined.
    os_condition_timed_wait_singal(&thread->stopped_cond, &thread->mutex, OS_CONDITION_UNINTERRUPTIBLE, timeout_ms);
  }
  bool stopped = thread->stopped;
  mutex_unlock(&thread->mutex);
  // After a false result the thread may still use the object, so the caller must not free it.
  if (stopped) __os_thread_wait_run_left(thread);
  return stopped;
}

bool os_thread_get_self_terminate(struct os_thread* thread) {
  mutex_lock(&thread->mutex);
  bool requested = thread->terminate_requested;
  mutex_unlock(&thread->mutex);
  return requested;
}

bool os_thread_wait_self_terminate(struct os_thread* thread, u32 timeout_ms) {
  mutex_lock(&thread->mutex);
  // Testing under the mutex first means that a request made before this call returns true without
  // sleeping. A signal can also end the wait, and then the result is false before the timeout.
  if (!thread->terminate_requested)
    os_condition_timed_wait_singal(&thread->terminate_cond, &thread->mutex, OS_CONDITION_INTERRUPTIBLE, timeout_ms);
  bool requested = thread->terminate_requested;
  mutex_unlock(&thread->mutex);
  return requested;
}

void os_thread_sleep(s32 ms) {
  if (ms <= 0) return;
  long timeout = __os_ms_to_jiffies((u64)ms);
  // The fixed deadline keeps repeated wake-ups from lengthening the sleep. With jiffies at 1000
  // and a timeout of 500 it is 1500, and waking at 1200 leaves 300.
  unsigned long deadline = jiffies + (unsigned long)timeout;
  long left = schedule_timeout_interruptible(timeout);
  // Woken early: only SIGKILL ends the sleep; any other signal or wake-up sleeps the rest,
  // in a state that signals do not wake.
  while (left > 0) {
    if (fatal_signal_pending(current)) return;
    // The unsigned difference read as signed stays right when jiffies wraps, and is zero or
    // negative once the deadline has passed.
    left = (long)(deadline - jiffies);
    if (left <= 0) return;
    left = schedule_timeout_idle(left);
  }
}

void os_thread_get_current_thread_name(char* buf) { get_task_comm(buf, current); }
