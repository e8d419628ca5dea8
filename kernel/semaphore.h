// Counting semaphore: down takes one unit and sleeps while none is left, up gives one back and
// wakes one waiter.
#pragma once

#include "kernel/sched.h"
#include "kernel/spinlock.h"
#include "kernel/wait.h"

struct semaphore {
  spinlock_t lock;  // guards count
  unsigned int count;
  struct wait_queue_head wait;  // exclusive waiters
};

#define __SEMAPHORE_INITIALIZER(name, n) \
  { {}, (n), __WAIT_QUEUE_HEAD_INITIALIZER((name).wait) }
#define DEFINE_SEMAPHORE(name, n) struct semaphore name = __SEMAPHORE_INITIALIZER(name, n)

// Starts the semaphore's life in place with val units; the memory may be zero-filled.
void sema_init(struct semaphore* sem, int val);

void down(struct semaphore* sem);
// 0 with a unit taken, or -EINTR when a fatal (killable) or any (interruptible) signal came.
int down_killable(struct semaphore* sem);
int down_interruptible(struct semaphore* sem);
// 0 when a unit was taken, 1 when none was left (the kernel's inverted sense).
int down_trylock(struct semaphore* sem);
// 0 with a unit taken, -ETIME when none came within timeout ticks.
int down_timeout(struct semaphore* sem, long timeout);
void up(struct semaphore* sem);
