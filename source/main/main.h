// Module load and unload: `init_module` makes the process-wide pools and caches that every
// mount shares, registers the file system type, creates /proc/fs/qelt and learns the kernel
// hooks; `cleanup_module` takes it all down again. These are C++ functions, apart from the C
// library's init_module system call of the same name.
#pragma once

#include "kernel/types.h"

// 0 when the module is ready, -1 when a step failed (the earlier steps are undone).
int init_module();
// Never fails.
void cleanup_module();
// The client's version text, the same as the version of the module information block.
const char* client_get_version_str();

// One pool-making step of the load, in load order: its create and destroy operations. A step
// that fails has released what it made itself. Load and unload reach the steps through this
// table only (tests wrap its entries to watch the order).
struct qelt_module_step {
  const char* name = nullptr;
  bool (*create)() = nullptr;
  void (*destroy)() = nullptr;
};

// The steps, by their place in the load.
enum {
  QELT_STEP_PAGECACHE,
  QELT_STEP_MPOOLS,
  QELT_STEP_SOCK,
  QELT_STEP_ICACHE,
  QELT_STEP_SLAB,
  QELT_STEP_AIO,
  QELT_STEP_MCACHE,
  QELT_STEP_FS,
};
#define QELT_MODULE_STEPS 8
extern struct qelt_module_step qelt_module_steps[QELT_MODULE_STEPS];

// The module information block.
struct qelt_modinfo {
  const char* name;
  const char* version;
  const char* author;
  const char* description;
};
extern const struct qelt_modinfo qelt_module_info;
