// kprobes and kallsyms: the module only uses them to learn addresses of kernel functions that
// are not exported. This platform has no such functions, so every lookup finds nothing.
#pragma once

#include "kernel/errno.h"
#include "kernel/types.h"

typedef u8 kprobe_opcode_t;
struct kprobe;
struct pt_regs;
typedef int (*kprobe_pre_handler_t)(struct kprobe*, struct pt_regs*);
typedef void (*kprobe_post_handler_t)(struct kprobe*, struct pt_regs*, unsigned long flags);

struct kprobe {
  const char* symbol_name;
  kprobe_opcode_t* addr;
  unsigned int offset;
  kprobe_pre_handler_t pre_handler;
  kprobe_post_handler_t post_handler;
};

// No symbol resolves here: -ENOENT, and addr stays as it was.
static inline int register_kprobe(struct kprobe*) { return -ENOENT; }
static inline void unregister_kprobe(struct kprobe*) {}
static inline unsigned long kallsyms_lookup_name(const char*) { return 0; }
