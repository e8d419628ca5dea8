// Module entry and exit: the load steps in their fixed order, undone in reverse when one fails;
// unload releases everything in its own fixed order.
#include "source/main/main.h"

#include "source/app/client_mount.h"
#include "source/common/net/msg/nodes/hb_msgs.h"
#include "source/common/net/sock/sock_lib.h"
#include "source/fs/aio.h"
#include "source/fs/export.h"
#include "source/fs/inode.h"
#include "source/fs/pagecache.h"
#include "source/fs/seqfs.h"
#include "source/fs/shrink.h"
#include "source/module/client_slab.h"
#include "source/net/fs/opt_lib.h"
#include "source/net/fs/reqresp.h"
#include "source/os/log.h"

#define QELT_FS_NAME "qelt"

const struct qelt_modinfo qelt_module_info = {
    QELT_FS_NAME,
    QELT_CLIENT_VERSION_STR,
    "qelt developers",
    "client of the qelt distributed parallel file system",
};

const char* client_get_version_str() { return QELT_CLIENT_VERSION_STR; }

static bool __qelt_register_fs_step() { return qelt_ops_register_fs() == 0; }

// Load never undoes the registration (it is the last step); unload unregisters on its own.
static void __qelt_unregister_fs_step() { qelt_ops_unregister_fs(); }

struct qelt_module_step qelt_module_steps[QELT_MODULE_STEPS] = {
    {.name = "pagecache", .create = qelt_pagecache_init, .destroy = qelt_pagecache_release},
    {.name = "emergency pools",
     .create = qelt_ops_opt_lib_init_emergency_pools,
     .destroy = qelt_ops_opt_lib_release_emergency_pools},
    {.name = "sock", .create = sock_lib_init_once, .destroy = sock_lib_uninit_once},
    {.name = "icache", .create = qelt_ops_init_inode_cache, .destroy = qelt_ops_destroy_inode_cache},
    {.name = "slab", .create = qelt_client_slab_init, .destroy = qelt_client_slab_release},
    {.name = "aio", .create = qelt_aio_init, .destroy = qelt_aio_release},
    {.name = "mcache",
     .create = qelt_ops_reqresp_init_msg_buff_cache,
     .destroy = qelt_ops_reqresp_destroy_msg_buff_cache},
    {.name = "fs", .create = __qelt_register_fs_step, .destroy = __qelt_unregister_fs_step},
};

static_assert(QELT_STEP_FS == QELT_MODULE_STEPS - 1, "the file system type is the last step");

static bool __qelt_step_create(int step) { return qelt_module_steps[step].create(); }
static void __qelt_step_destroy(int step) { qelt_module_steps[step].destroy(); }

int init_module() {
  int step;

  // Each load starts at the default level, whatever an earlier life of the module left.
  qelt_trace_level = QELT_LOG_DEFAULT_LEVEL;
  qelt_ops_export_module_load();

  step = QELT_STEP_PAGECACHE;
  if (!__qelt_step_create(step)) {
    qelt_warn("failed to alloc pools");
    goto undo;
  }
  step = QELT_STEP_MPOOLS;
  if (!__qelt_step_create(step)) {
    qelt_warn("failed to alloc mpools");
    goto undo;
  }
  step = QELT_STEP_SOCK;
  if (!__qelt_step_create(step)) {
    qelt_warn("failed to init sock");
    goto undo;
  }
  step = QELT_STEP_ICACHE;
  if (!__qelt_step_create(step)) {
    qelt_warn("failed to init icache");
    goto undo;
  }
  step = QELT_STEP_SLAB;
  if (!__qelt_step_create(step)) {
    qelt_warn("failed to init slab");
    goto undo;
  }
  step = QELT_STEP_AIO;
  __qelt_step_create(step);  // filling the table cannot fail
  step = QELT_STEP_MCACHE;
  if (!__qelt_step_create(step)) {
    qelt_warn("faile to init mcache");
    goto undo;
  }
  step = QELT_STEP_FS;
  if (!__qelt_step_create(step)) {
    qelt_warn("failed to registe qelt");
    goto undo;
  }

  seqfs_create_general_dir();
  qelt_init_shrink_slab_once();
  qelt_init_drop_cache_once();
  qelt_info("registered %s succ, modinfo: %s", QELT_FS_NAME, client_get_version_str());
  return 0;

undo:
  // The failed step cleaned up after itself; the ones before it go in reverse.
  while (step-- > 0) __qelt_step_destroy(step);
  return -1;
}

void cleanup_module() {
  qelt_info("unregister enter");
  qelt_uninit_drop_cache_once();
  qelt_uninit_shrink_slab_once();
  seqfs_remove_general_dir();
  qelt_info("release sysfs");
  // The kernel may refuse once while the type is still busy; a second refusal is a bug.
  if (qelt_ops_unregister_fs() != 0 && qelt_ops_unregister_fs() != 0) WARN_ONCE(1, "qelt exit");
  qelt_info("release fs");
  __qelt_step_destroy(QELT_STEP_MCACHE);
  qelt_info("release mcache");
  __qelt_step_destroy(QELT_STEP_ICACHE);
  qelt_info("release icache");
  __qelt_step_destroy(QELT_STEP_AIO);
  qelt_info("release aiocache");
  __qelt_step_destroy(QELT_STEP_SLAB);
  qelt_info("release slab");
  __qelt_step_destroy(QELT_STEP_SOCK);
  qelt_info("release sock");
  __qelt_step_destroy(QELT_STEP_MPOOLS);
  qelt_info("release pools");
  __qelt_step_destroy(QELT_STEP_PAGECACHE);
  qelt_info("unregistered exit %s modinfo: %s", QELT_FS_NAME, client_get_version_str());
}
