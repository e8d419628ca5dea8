// Fault injection, for tests: each hook makes the next `count` matching operations of the kernel
// fail (count < 0: until cleared), so that error paths run on demand. The module and devcluster
// never include this header; tests and the host do.
#pragma once

#include "kernel/types.h"

// Memory. A failing allocation with __GFP_NOFAIL still succeeds: must-not-fail requests never
// fail. A name of NULL matches every cache or pool. A pool's name is its cache's name, or
// "kmalloc-<size>" for a kmalloc pool; pools with their own allocator match only NULL.
void kfault_fail_kmalloc(int count);                                 // kmalloc family and vmalloc
void kfault_fail_cache_create(const char* name, int count);          // kmem_cache_create of that name
void kfault_fail_cache_alloc(const char* name, int count);           // kmem_cache_alloc from that cache
void kfault_fail_mempool_create(const char* cache_name, int count);  // pool over that cache
void kfault_clear_memory();

// Files: opens of `path` fail with `err` (a negative errno); registrations or unregistrations of
// file system types fail with `err`.
void kfault_fail_filp_open(const char* path, int err, int count);
void kfault_fail_register_filesystem(int err, int count);
void kfault_fail_unregister_filesystem(int err, int count);
void kfault_clear_fs();

// Sockets: creations fail with `err` (a negative errno).
void kfault_fail_sock_create(int err, int count);
void kfault_clear_net();

// Threads: creations fail with -ENOMEM (0 clears). The kernel's own service threads are exempt.
void kfault_fail_kthread_create(int count);

// Workqueues: alloc_workqueue returns NULL (0 clears).
void kfault_fail_workqueue_alloc(int count);

// Every hook above, so one call leaves no injected failure anywhere.
void kfault_clear_all();
