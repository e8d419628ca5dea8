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

struct app;
struct super_block;

// Our own caches are shrunk at most this many passes per cleaner cycle.
#define QELT_SHRINK_MAX_PASSES 4

// Objects of the inode cache "qelt_icache", as its slab counts them.
u64 qelt_inode_get_total_inodes();
// Brings the inode count within the mount's max_inode_cache_counts: the kernel's slab shrink
// needs the learned addresses, which this platform never has; the mount's unused dentries (and
// the inodes only they hold) are pruned instead, for a bounded number of passes.
void qelt_inode_shrink_slabs(struct app* app);
// Under the super block's inode-list lock: its inodes and the sum of their cached pages.
void qelt_get_nr_pages_and_inodes(struct super_block* sb, u64* pages, u64* inodes);
// Drops cached pages of the mount's inodes from a random start below modulus, within budget;
// returns what is left of the budget.
u64 qelt_drop_pagecache(struct super_block* sb, u64 budget, u64 modulus);
