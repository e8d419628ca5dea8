// Read-write semaphore with the kernel's writer preference: once a writer waits, new readers
// wait behind it, so a steady stream of readers cannot starve a writer.
#pragma once

#include "kernel/sched.h"
#include "kernel/spinlock.h"
#include "kernel/wait.h"

struct rw_semaphore {
  spinlock_t lock;  // guards count and writers_waiting
  long count;       // readers holding it, or -1 while a writer holds it
  int writers_waiting;
  struct wait_queue_head wait;  // readers wait shared, writers exclusively
  const char* name;
};

#define __RWSEM_INITIALIZER(name) \
  { {}, 0, 0, __WAIT_QUEUE_HEAD_INITIALIZER((name).wait), #name }
#define DECLARE_RWSEM(name) struct rw_semaphore name = __RWSEM_INITIALIZER(name)

// Starts the semaphore's life in place; the memory may be zero-filled.
void __init_rwsem(struct rw_semaphore* sem, const char* name);
#define init_rwsem(sem) __init_rwsem((sem), #sem)

void down_read(struct rw_semaphore* sem);
// 0 with the lock held, or -EINTR when a fatal (killable) or any (interruptible) signal came.
int down_read_killable(struct rw_semaphore* sem);
int down_read_interruptible(struct rw_semaphore* sem);
// 1 when taken. Fails while a writer holds or waits for the lock.
int down_read_trylock(struct rw_semaphore* sem);
void up_read(struct rw_semaphore* sem);

void down_write(struct rw_semaphore* sem);
int down_write_killable(struct rw_semaphore* sem);
int down_write_trylock(struct rw_semaphore* sem);
void up_write(struct rw_semaphore* sem);
// The writer becomes a reader without letting another writer in between.
void downgrade_write(struct rw_semaphore* sem);

int rwsem_is_locked(struct rw_semaphore* sem);
int rwsem_is_contended(struct rw_semaphore* sem);

#define down_read_nested(sem, subclass) ((void)(subclass), down_read(sem))
#define down_write_nested(sem, subclass) ((void)(subclass), down_write(sem))
