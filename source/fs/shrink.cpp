// Keeping the mount's caches within its limits: the kernel addresses that the cache-shrink hooks
// need (learned by kprobe and from /proc/kallsyms at load), the inode count brought within
// max_inode_cache_counts by pruning unused dentries, and cached pages dropped within a budget from
// a random start (of files whose attributes are older than the cache time, unless the limit is
// hard).
#include "source/fs/shrink.h"

#include "kernel/atomic.h"
#include "kernel/dcache.h"
#include "kernel/fs.h"
#include "kernel/kprobes.h"
#include "kernel/pagemap.h"
#include "kernel/random.h"
#include "kernel/sched.h"
#include "kernel/slab.h"
#include "kernel/time.h"
#include "source/app/app.h"
#include "source/fs/inode.h"
#include "source/os/log.h"
#include "source/os/os_mem.h"

unsigned long qe_shrink_slab;
unsigned long qe_mem_cgroup_iter;
unsigned long qe_get_slabinfo;
unsigned long qe_inode_sb_list_lock;

#define QELT_KALLSYMS_PATH "/proc/kallsyms"
#define QELT_KALLSYMS_CHUNK 4096
#define QELT_KALLSYMS_LINE 256

// The address a kprobe on the symbol resolves to, or 0; the probe is removed at once.
static unsigned long __qelt_probe_symbol(const char* name) {
  struct kprobe kp = {};
  kp.symbol_name = name;
  if (register_kprobe(&kp) < 0) return 0;
  unsigned long addr = (unsigned long)kp.addr;
  unregister_kprobe(&kp);
  return addr;
}

void qelt_init_shrink_slab_once() {
  qe_shrink_slab = __qelt_probe_symbol("shrink_slab");
  if (qe_shrink_slab) qelt_debug("shrink_slab: %pK", (void*)qe_shrink_slab);
  qe_mem_cgroup_iter = __qelt_probe_symbol("mem_cgroup_iter");
  if (qe_mem_cgroup_iter) qelt_debug("mem_cgroup: %pK", (void*)qe_mem_cgroup_iter);
  qe_get_slabinfo = __qelt_probe_symbol("get_slabinfo");
  if (qe_get_slabinfo) qelt_debug("slabinfo: %pK", (void*)qe_get_slabinfo);
  if (!qe_shrink_slab) {
    qe_mem_cgroup_iter = 0;
    qe_get_slabinfo = 0;
    qelt_info("unsupport shrink qelt_inode caches");
  }
}

void qelt_uninit_shrink_slab_once() {
  qe_shrink_slab = 0;
  qe_mem_cgroup_iter = 0;
  qe_get_slabinfo = 0;
}

bool qelt_support_shrink_inode_cache() { return qe_shrink_slab != 0; }

bool qelt_support_shrink_page_cache() { return true; }

static int __qelt_hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// One kallsyms line "<hex address> <type> <name>[\t[module]]": the address when the name is
// the one looked for, else 0.
static unsigned long __qelt_kallsyms_match(const char* line, const char* name) {
  unsigned long addr = 0;
  const char* p = line;
  for (int d; (d = __qelt_hex_digit(*p)) >= 0; p++) addr = addr << 4 | (unsigned long)d;
  if (p == line || p[0] != ' ' || !p[1] || p[2] != ' ') return 0;
  p += 3;
  while (*name && *p == *name) {
    p++;
    name++;
  }
  if (*name || (*p != '\0' && *p != '\t' && *p != ' ')) return 0;
  return addr;
}

void qelt_init_drop_cache_once() {
  qe_inode_sb_list_lock = 0;
  struct file* f = filp_open(QELT_KALLSYMS_PATH, O_RDONLY, 0);
  if (IS_ERR_OR_NULL(f)) {
    qelt_warn("failed to open file: '%s'", QELT_KALLSYMS_PATH);
    return;
  }
  char* chunk = static_cast<char*>(os_kmalloc(QELT_KALLSYMS_CHUNK));
  char line[QELT_KALLSYMS_LINE];
  size_t len = 0;
  bool overlong = false;  // the rest of a line too long to be a symbol we look for
  loff_t pos = 0;
  ssize_t n;
  while (!qe_inode_sb_list_lock && (n = kernel_read(f, chunk, QELT_KALLSYMS_CHUNK, &pos)) > 0) {
    for (ssize_t i = 0; i < n && !qe_inode_sb_list_lock; i++) {
      char c = chunk[i];
      if (c != '\n') {
        if (len + 1 < sizeof(line))
          line[len++] = c;
        else
          overlong = true;
        continue;
      }
      line[len] = '\0';
      if (!overlong) qe_inode_sb_list_lock = __qelt_kallsyms_match(line, "inode_sb_list_lock");
      len = 0;
      overlong = false;
    }
  }
  kfree(chunk);
  filp_close(f, nullptr);
}

void qelt_uninit_drop_cache_once() {}

// --- the mount's limits ----------------------------------------------------------------------------

u64 qelt_inode_get_total_inodes() {
  extern struct kmem_cache* qelt_icache;
  extern mempool_t* qelt_icache_pool;
  if (!qelt_icache) return 0;
  // The pool's reserve is taken from the cache too, but holds no inode.
  const long n =
      kmem_cache_live_objects(qelt_icache) - (qelt_icache_pool ? mempool_reserve_count(qelt_icache_pool) : 0);
  return n > 0 ? (u64)n : 0;
}

void qelt_inode_shrink_slabs(struct app* app) {
  u32 limit = (u32)READ_ONCE(app->max_inode_cache_counts);
  struct super_block* sb = smp_load_acquire(&app->sb);
  if (!limit || !sb) return;
  const u64 before = qelt_inode_get_total_inodes();
  u64 n = before;
  if (n < limit) {
    qelt_debug("nr_inodes: %llu, max_inode_cache_counts: %u", (unsigned long long)n, limit);
    return;
  }
  // Inodes held by open files or dentries in use stay; the passes end regardless.
  for (int pass = 0; pass < QELT_SHRINK_MAX_PASSES && n > limit; pass++) {
    shrink_dcache_sb(sb);
    n = qelt_inode_get_total_inodes();
    limit = (u32)READ_ONCE(app->max_inode_cache_counts);
    if (!limit) break;
  }
  qelt_debug("nr_inodes: %llu, max_inode_cache_counts: %u", (unsigned long long)n, limit);
  if (n < before)
    qelt_debug("shrinked qelt_inodes: %llu, current: %llu, max_inode_cache_counts: %u",
               (unsigned long long)(before - n), (unsigned long long)n, limit);
}

void qelt_get_nr_pages_and_inodes(struct super_block* sb, u64* pages, u64* inodes) {
  u64 p = 0, i = 0;
  spin_lock(&sb->s_inode_list_lock);
  struct inode* inode;
  list_for_each_entry(inode, &sb->s_inodes, i_sb_list) {
    i++;
    if (inode->i_mapping) p += __atomic_load_n(&inode->i_mapping->nrpages, __ATOMIC_RELAXED);
  }
  spin_unlock(&sb->s_inode_list_lock);
  *pages = p;
  *inodes = i;
}

// Attributes refreshed within the cache time (plus a second's grace) keep their pages unless the
// limit is hard.
static bool __qelt_pages_droppable(struct app* app, struct inode* inode) {
  if (READ_ONCE(app->page_cache_hardlimit)) return true;
  const struct qelt_timespec t = qelt_inode_attr_time(inode);
  struct timespec64 now;
  ktime_get_ts64(&now);
  const s64 age_ms = (now.tv_sec - t.sec) * 1000 + (now.tv_nsec - t.nsec) / 1000000;
  return age_ms > (s64)READ_ONCE(app->cache_file_valid_ms) + 1024;
}

u64 qelt_drop_pagecache(struct super_block* sb, u64 budget, u64 modulus) {
  struct app* app = static_cast<struct app*>(sb->s_fs_info);
  if (!budget || !modulus || !app || !READ_ONCE(app->max_page_cache_gbytes)) return 0;
  if (!down_read_trylock(&sb->s_umount)) return 0;
  u64 skip = get_random_u32() % modulus;
  struct inode* prev = nullptr;
  spin_lock(&sb->s_inode_list_lock);
  struct inode* inode;
  list_for_each_entry(inode, &sb->s_inodes, i_sb_list) {
    if (skip) {
      skip--;
      continue;
    }
    spin_lock(&inode->i_lock);
    if ((inode->i_state & (I_NEW | I_FREEING | I_WILL_FREE)) || !inode->i_mapping || !inode->i_mapping->nrpages) {
      spin_unlock(&inode->i_lock);
      continue;
    }
    atomic_inc(&inode->i_count);
    spin_unlock(&inode->i_lock);
    spin_unlock(&sb->s_inode_list_lock);
    if (!READ_ONCE(app->max_page_cache_gbytes)) {
      iput(prev);
      prev = inode;
      spin_lock(&sb->s_inode_list_lock);
      break;
    }
    bool stop = false;
    if (__qelt_pages_droppable(app, inode)) {
      const u64 dropped = invalidate_mapping_pages(inode->i_mapping, 0, (pgoff_t)-1);
      if (dropped >= budget) {
        budget = 0;
        stop = true;
      } else {
        budget -= dropped;
      }
    }
    iput(prev);
    prev = inode;
    cond_resched();
    spin_lock(&sb->s_inode_list_lock);
    if (stop) break;
  }
  spin_unlock(&sb->s_inode_list_lock);
  iput(prev);
  up_read(&sb->s_umount);
  return budget;
}
