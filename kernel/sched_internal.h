// What the scheduler shares with the kernel's own thread machinery (kthreads, workqueues, timers,
// the clock, sockets and poll tables): sleeps that also wait on host descriptors, and the tasks of
// the threads the kernel starts.
#pragma once

#include "kernel/sched.h"

struct poll_wqueues;

namespace kernel_internal {
// A host descriptor that a sleep also waits on: the poll bits wanted, and those that fired.
struct host_wait {
  int fd;  // < 0: left out
  unsigned int events;
  unsigned int revents;
  // A busy poll's probe of a lone descriptor, in place of a poll: the events it saw (> 0; then
  // the wait ends), 0 for none yet, < 0 when it cannot probe now (a poll serves). Null: none.
  int (*probe)(void* arg);
  void* probe_arg;
};
// As schedule_timeout, and the sleep also ends when one of the n host descriptors shows one of
// its events (its revents set; 0 for the others). The wait is the host's poll, so a socket's
// readiness wakes the task directly; on the virtual clock the poll has no time limit and an
// advance past the deadline wakes it.
long schedule_timeout_host(struct host_wait* w, int n, long timeout);
// With t->lk held: make a sleeping task look at its state again (condition or event descriptor).
void task_kick_locked(struct task_struct* t);
// A new task for a thread the kernel starts; counted as running until it first sleeps.
struct task_struct* task_alloc(const char* name, bool managed);
// Bind the calling thread to a task made by task_alloc (takes over one reference).
void task_attach_current(struct task_struct* t);
// The calling thread ends: it no longer counts as running; the task is released.
void task_detach_current();
// Number of the kernel's own threads that are running (not asleep), for settling.
int nr_running_managed();
// schedule_timeout of a task whose poll table holds host descriptors: sleeps over them and
// returns true with the ticks left in *left; false (nothing done) when the table holds none
// (kernel/poll.cpp).
bool poll_table_schedule(struct poll_wqueues* pwq, long timeout, long* left);
}  // namespace kernel_internal
