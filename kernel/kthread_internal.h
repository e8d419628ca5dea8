// What the kernel's own service threads (the timer thread, workqueue workers) are started with.
#pragma once

#include "kernel/kthread.h"

namespace kernel_internal {
// kthread_create_on_node for the kernel's own service threads (timer thread, workqueue
// workers): same thread, but not subject to the test's creation-failure hook.
struct task_struct* kthread_create_service(int (*threadfn)(void* data), void* data, const char* namefmt, ...)
    __printf(3, 4);
}  // namespace kernel_internal
