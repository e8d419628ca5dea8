// os_thread: the kernel-thread wrapper that every background component embeds as its first
// member; a thread ends only when its body returns after seeing the stop request. Also the
// condition (wait queue plus caller-held mutex) and the sleep that only SIGKILL cuts short.
#pragma once

#include <atomic>

#include "kernel/errno.h"
#include "kernel/mutex.h"
#include "kernel/sched.h"
#include "kernel/types.h"
#include "kernel/wait.h"

#define OS_THREAD_NAME_LEN 16

// Sleep states of a condition wait.
#define OS_CONDITION_INTERRUPTIBLE 1
#define OS_CONDITION_UNINTERRUPTIBLE 2

struct os_condition {
  struct wait_queue_head queue;
};

struct os_thread;
typedef void (*os_thread_run_fn)(struct os_thread* thread);

struct os_thread {
  bool terminate_requested;  // the stop request; under mutex
  struct mutex mutex;
  struct os_condition terminate_cond;  // woken (all) by the stop request
  bool stopped;                        // true after init and once the body has returned; under mutex
  struct os_condition stopped_cond;    // woken (all) when the body has returned
  char name[OS_THREAD_NAME_LEN];
  struct task_struct* task;  // result of the last creation; unset or an error value is never joined
  os_thread_run_fn run_fn;
  // Set once the run routine has stopped touching the object (its last unlock has returned),
  // so that a joiner may free the object as soon as a join returns.
  std::atomic<bool> run_left;
};

void os_condition_init(struct os_condition* cond);
// Entered and left with mutex held; releases it while asleep. state is
// OS_CONDITION_INTERRUPTIBLE or OS_CONDITION_UNINTERRUPTIBLE; timeout_ms 0 means no limit.
// Nothing is reported: the caller tests its predicate again.
void os_condition_timed_wait_singal(struct os_condition* cond, struct mutex* mutex, int state, u32 timeout_ms);
static inline void os_condition_wake_one(struct os_condition* cond) { wake_up(&cond->queue); }
static inline void os_condition_wake_all(struct os_condition* cond) { wake_up_all(&cond->queue); }

void os_thread_init(struct os_thread* thread, const char* name, os_thread_run_fn run_fn);
static inline void os_thread_uninit(struct os_thread*) {}
// True when the kernel thread was created and woken.
bool os_thread_start(struct os_thread* thread);
// The stop request; returns at once.
void os_thread_self_terminate(struct os_thread* thread);
// Returns once the body has returned.
void os_thread_join(struct os_thread* thread);
// True when the body has returned within timeout_ms (0: warn once and wait without limit).
bool os_thread_timed_join(struct os_thread* thread, u32 timeout_ms);
bool os_thread_get_self_terminate(struct os_thread* thread);
// The idle wait of a body between rounds: ends early on the stop request.
bool os_thread_wait_self_terminate(struct os_thread* thread, u32 timeout_ms);
// Sleeps ms milliseconds; only a fatal signal ends it early. Nothing for ms <= 0.
void os_thread_sleep(s32 ms);
static inline const char* os_thread_get_name(struct os_thread* thread) { return thread->name; }
// The calling task's name, cut to 15 characters, into a 16-byte buffer.
void os_thread_get_current_thread_name(char* buf);
// A thread that started may be joined; one whose creation failed (or never started) may not.
static inline bool os_thread_was_started(const struct os_thread* thread) {
  return thread->task && !IS_ERR(thread->task);
}
