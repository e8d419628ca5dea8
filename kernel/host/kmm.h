// The host's face of the page cache: the bridge's hook that drops the kernel's own mapped pages
// of a file whenever ours are unmapped or invalidated (the kernel keeps pages of shared mappings
// of our direct-I/O files; see the FUSE bridge).
#pragma once

#include "kernel/pagemap.h"

// Called with the byte range (len 0: to the end of the file); nullptr removes it. It runs in
// the caller's context, so it must only queue the invalidation, never wait for the kernel.
typedef void (*kmm_unmap_hook_t)(struct address_space* mapping, loff_t start, loff_t len);
void kmm_set_unmap_hook(kmm_unmap_hook_t hook);
