// One call that clears the fault hooks of every subsystem. It lives apart from the subsystems so
// that none of them (the allocator least of all) depends on the others for it.
#include "kernel/host/kfault.h"

void kfault_clear_all() {
  kfault_clear_memory();
  kfault_clear_fs();
  kfault_clear_net();
  kfault_fail_kthread_create(0);
  kfault_fail_workqueue_alloc(0);
}
