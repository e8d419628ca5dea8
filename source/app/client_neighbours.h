// What client start and stop call of subsystems that are not built yet, in their least form:
// the client-cache manager and cleaner and the deferred file-handle releases (the inode
// operations are in client_iops.h). Each module object embeds its os_thread first; each goes
// when its subsystem brings the real one.
#pragma once

#include "kernel/types.h"

struct app;

void qelt_inode_flush_all_defer_gc_fh(struct app* app);
