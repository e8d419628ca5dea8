// The module's /proc tree served as a FUSE file system: directories list the tree, views read
// as files, tunables take ordinary writes from root only. Every read renders afresh (direct I/O,
// no attribute caching), so the files behave as /proc files do.
#pragma once

#define FUSE_USE_VERSION 312
#include <fuse.h>

// The operation table of the bridge.
const struct fuse_operations* qelt_proc_bridge_ops();
