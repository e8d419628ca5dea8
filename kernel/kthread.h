// Kernel threads: each is a thread of its own bound to a task (PF_KTHREAD, counted for
// virtual-time settling). A created thread sleeps until wake_up_process starts it; it ends
// when its function returns, or is asked to end by kthread_stop.
#pragma once

#include "kernel/errno.h"
#include "kernel/sched.h"
#include "kernel/types.h"

// The task of the new thread, or ERR_PTR(-ENOMEM) / ERR_PTR(-EAGAIN) when it cannot be made.
// The name is formatted and cut to 15 characters.
struct task_struct* kthread_create_on_node(int (*threadfn)(void* data), void* data, int node, const char* namefmt, ...)
    __printf(4, 5);
#define kthread_create(threadfn, data, namefmt, ...) \
  kthread_create_on_node(threadfn, data, NUMA_NO_NODE, namefmt, ##__VA_ARGS__)
#define kthread_run(threadfn, data, namefmt, ...)                                     \
  ({                                                                                  \
    struct task_struct* __k = kthread_create(threadfn, data, namefmt, ##__VA_ARGS__); \
    if (!IS_ERR(__k)) wake_up_process(__k);                                           \
    __k;                                                                              \
  })

// True in a kernel thread that kthread_stop has asked to end.
bool kthread_should_stop();
// Asks the thread to end, wakes it, waits until its function has returned and gives its result.
// A thread never woken is started so that it ends at once, without running its function
// (-EINTR). The caller must keep the task alive: the thread must not have ended on its own
// unless the caller holds a reference (get_task_struct).
int kthread_stop(struct task_struct* k);
// kthread_stop, then drops the caller's reference to the task.
int kthread_stop_put(struct task_struct* k);
