// Address discovery for the cache-shrink hooks.
#include "source/fs/shrink.h"

#include "kernel/fs.h"
#include "kernel/kprobes.h"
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
