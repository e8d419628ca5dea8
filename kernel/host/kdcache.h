// The host's face of the dentry cache: the bridge's hook told of every d_invalidate, so that it
// can drop the kernel's own entry for the name too.
#pragma once

#include "kernel/dcache.h"

// Called at the start of d_invalidate with the dentry still hashed under its parent; nullptr
// removes it. It runs in the caller's context, so it must only queue the invalidation.
typedef void (*kdcache_invalidate_hook_t)(struct dentry* dentry);
void kdcache_set_invalidate_hook(kdcache_invalidate_hook_t hook);
