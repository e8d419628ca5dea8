// The module's /proc tree served as a FUSE file system: directories list the tree, views read
// as files, tunables take ordinary writes from uid 0 or gid 0 only. Every read renders afresh
// (direct I/O, no attribute caching), so the files behave as /proc files do.
//
// Which kernel headers may share a translation unit with libc's and libfuse's: docs/DEVELOPING.md,
// "Kernel headers beside libc's".
#pragma once

#define FUSE_USE_VERSION 312
#include <fuse.h>

// The operation table of the bridge.
const struct fuse_operations* qelt_proc_bridge_ops();
