// Cache-shrink hooks learned at module load: the addresses of the unexported kernel functions
// that shrink slab caches, and the kernel symbol used when dropping cached pages. Where the
// kernel has none of them the features that need them stay off; the load never fails here.
#pragma once

#include "kernel/types.h"

extern unsigned long qe_shrink_slab;
extern unsigned long qe_mem_cgroup_iter;
extern unsigned long qe_get_slabinfo;
extern unsigned long qe_inode_sb_list_lock;

// Learns the three addresses with a kprobe each; without shrink_slab all three are forgotten.
void qelt_init_shrink_slab_once();
void qelt_uninit_shrink_slab_once();
bool qelt_support_shrink_inode_cache();
// Dropping cached pages needs no kernel hook: always true.
bool qelt_support_shrink_page_cache();

// Looks up inode_sb_list_lock in "/proc/kallsyms".
void qelt_init_drop_cache_once();
void qelt_uninit_drop_cache_once();
